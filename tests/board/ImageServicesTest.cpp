// The image services (UEFI 2.10 section 7.4) against a parent image that loads child images from
// buffers it carries and from a file on a disk (tests/board/images/ImageParent.cpp and
// ImageChild.cpp, tests/board/drivers/LoadsFromDisk.cpp): LoadImage, StartImage, Exit and
// UnloadImage with good and bad arguments, ExitData passed back, failed drivers unloaded, the
// images' Unload functions called, and the handles an image made connected before StartImage
// returns.
#include <gmock/gmock.h>

#include <algorithm>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t ERROR_BIT = 1ULL << 63;
constexpr uint64_t LOAD_ERROR = ERROR_BIT | 1;
constexpr uint64_t INVALID_PARAMETER = ERROR_BIT | 2;
constexpr uint64_t UNSUPPORTED = ERROR_BIT | 3;
constexpr uint64_t DEVICE_ERROR = ERROR_BIT | 7;
constexpr uint64_t NOT_FOUND = ERROR_BIT | 14;
constexpr uint64_t ABORTED = ERROR_BIT | 21;

board::BootResult BootImage(const std::string &Name, std::vector<board::DiskConfig> Disks = {}) {
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off; // test images are not NX-compatible
  Config.Disks = std::move(Disks);
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi"), Config);
}

struct Expected {
  const char *Name;
  uint64_t Status;
  const char *Rule;
};

// Every call of the parent and of the children it starts, in order, with what section 7.4 gives
// it (an indented rule: a call a child makes).
const Expected PARENT_CALLS[] = {
    {"InstallMultipleProtocolInterfaces", SUCCESS, "the parent's driver binding"},
    {"LoadImage", NOT_FOUND, "7.4: SourceBuffer and DevicePath both null"},
    {"LoadImage", INVALID_PARAMETER, "7.4: ImageHandle is null"},
    {"LoadImage", INVALID_PARAMETER, "7.4: ParentImageHandle is no image's handle"},
    {"LoadImage", LOAD_ERROR, "7.4: the image format is not understood"},
    {"AllocatePool", SUCCESS, "a copy of a child"},
    {"LoadImage", UNSUPPORTED, "7.4: the image type (subsystem 13) is not supported"},
    {"FreePool", SUCCESS, ""},
    {"StartImage", INVALID_PARAMETER, "7.4: ImageHandle is no image handle"},
    {"LoadImage", SUCCESS, "the child that exits, from a buffer"},
    {"HandleProtocol", SUCCESS, "its loaded image protocol"},
    {"StartImage", ABORTED, "7.4: the exit code of the image, from its Exit"},
    {"HandleProtocol", SUCCESS, "  the child's own loaded image protocol"},
    {"Exit", INVALID_PARAMETER, "  7.4: the parent is not the image executing"},
    {"CreateEvent", SUCCESS, ""},
    {"SignalEvent", SUCCESS, ""},
    {"Exit", INVALID_PARAMETER, "  7.4: from a notify function, not the image's entry"},
    {"CloseEvent", SUCCESS, ""},
    {"AllocatePool", SUCCESS, "  the ExitData, from the pool as 7.4 wants it"},
    {"Exit", ABORTED, "  7.4: does not return; its ExitStatus is kept"},
    {"FreePool", SUCCESS, "the caller frees the ExitData"},
    {"HandleProtocol", INVALID_PARAMETER, "7.4: a driver that exits with an error is unloaded"},
    {"LoadImage", SUCCESS, "the child that fails"},
    {"StartImage", DEVICE_ERROR, "7.4: the exit code of the image, its entry's status"},
    {"UnloadImage", INVALID_PARAMETER, "7.4: unloaded already, no image handle"},
    {"LoadImage", SUCCESS, "the child with an Unload function"},
    {"StartImage", SUCCESS, ""},
    {"HandleProtocol", SUCCESS, ""},
    {"InstallProtocolInterface", SUCCESS, "  on its image handle"},
    {"UnloadImage", SUCCESS, "7.4: its Unload function returned EFI_SUCCESS"},
    {"UninstallProtocolInterface", SUCCESS, "  in its Unload function"},
    {"UnloadImage", INVALID_PARAMETER, "7.4: unloaded already"},
    {"LoadImage", SUCCESS, "the child that stays"},
    {"StartImage", SUCCESS, ""},
    {"InstallMultipleProtocolInterfaces", SUCCESS, "  a new handle"},
    {"StartImage", INVALID_PARAMETER, "7.4: the image has already been started"},
    {"Exit", INVALID_PARAMETER, "7.4: started, but not the image executing"},
    {"UnloadImage", UNSUPPORTED, "7.4: started, and no Unload function"},
    {"LoadImage", SUCCESS, ""},
    {"Exit", SUCCESS, "7.4: loaded and not started: unloaded"},
    {"StartImage", INVALID_PARAMETER, "7.4: unloaded by that Exit"},
    {"LoadImage", SUCCESS, ""},
    {"UnloadImage", SUCCESS, "7.4: not started: unloaded"},
};

// Each image service answers what section 7.4 gives, the parent's and its children's calls
// interleaved as the children run inside StartImage. The parent returns 0 only when the child's
// loaded image protocol was as LoadImage must make it (ParentHandle the parent, no device, the
// image laid out afresh with its SizeOfImage, boot-service code and data, no Unload), the
// ExitData came back byte for byte, and a child whose entry returned left ExitDataSize 0 and
// ExitData null.
TEST(ImageServices, EachCallAnswersAsSectionSevenFourSays) {
  const board::BootResult R = BootImage("image-parent");
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "checks failed: " << R.Runs[0].Status;
  const auto Calls = EachCall(R);
  ASSERT_LE(std::size(PARENT_CALLS), Calls.size());
  for (size_t Index = 0; Index < std::size(PARENT_CALLS); Index++) {
    EXPECT_EQ(PARENT_CALLS[Index].Name, Calls[Index].Name) << "call " << Index + 1;
    EXPECT_EQ(PARENT_CALLS[Index].Status, Calls[Index].Status)
        << "call " << Index + 1 << " " << PARENT_CALLS[Index].Name << ": "
        << PARENT_CALLS[Index].Rule;
  }
  // Exit is a legal way out at any depth: the child's x19 and stack pointer at its Exit are no
  // return-state problem.
  for (const auto &Note : R.Notes) {
    EXPECT_NE(board::NoteKind::ReturnState, Note.Kind) << Note.Text;
  }
  const auto Problems = RunProblems(R);
  EXPECT_THAT(Problems, Contains(HasSubstr("Exit call 1: image 0x3FFFFF000 is not the image "
                                           "executing (0x3FFFFF001 is): EFI_INVALID_PARAMETER")));
  EXPECT_THAT(Problems,
              Contains(HasSubstr("Exit call 2: image 0x3FFFFF001 is not the image executing: Exit "
                                 "called from the notify function")));
  EXPECT_THAT(Problems, Contains(HasSubstr("StartImage call 6: image 0x3FFFFF004 was started "
                                           "already: EFI_INVALID_PARAMETER")));
  const auto Warnings = Texts(R, board::NoteLevel::Warning);
  EXPECT_THAT(Warnings, Contains(HasSubstr("LoadImage call 4: the loader refuses the image")));
}

// The EFI 1.10 rule of StartImage: each handle the image made or changed while it ran is
// connected before StartImage returns. The parent's driver binding is asked about the handle
// of the child that installed a protocol on its image handle (0x3FFFFF003) and about the new
// handle the child that stays made, each between that child's StartImage and the parent's next
// call.
TEST(ImageServices, HandlesAnImageMadeAreConnectedBeforeStartImageReturns) {
  const board::BootResult R = BootImage("image-parent");
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  const auto Calls = EachCall(R);
  // The StartImage calls that succeeded, and the parent's next image service call after each
  // (the children call none but Exit).
  const auto ImageService = [](const board::ServiceCall &C) {
    return C.Name == "LoadImage" || C.Name == "StartImage" || C.Name == "UnloadImage";
  };
  std::vector<std::pair<uint64_t, uint64_t>> Windows;
  for (auto Call = Calls.begin(); Call != Calls.end(); ++Call) {
    if (Call->Name == "StartImage" && Call->Status == SUCCESS) {
      const auto After = std::find_if(Call + 1, Calls.end(), ImageService);
      Windows.emplace_back(Call->Seq, After == Calls.end() ? ~0ULL : After->Seq);
    }
  }
  ASSERT_EQ(2u, Windows.size());
  std::vector<std::vector<uint64_t>> Asked(2);
  for (const auto &Event : R.Bindings) {
    for (size_t W = 0; W < Windows.size(); W++) {
      if (Event.Member == board::BindingMember::Supported && Event.Seq > Windows[W].first &&
          Event.Seq < Windows[W].second) {
        Asked[W].push_back(Event.Controller);
      }
    }
  }
  EXPECT_EQ((std::vector<uint64_t>{0x3FFFFF003}), Asked[0]);
  ASSERT_EQ(1u, Asked[1].size());
  EXPECT_GE(Asked[1][0], 0x400000000u) << "a handle the child made, not one of the firmware's";
}

// A top-level image that calls Exit ends its entry as if it had returned the ExitStatus: with
// no parent image (its ParentHandle is null, so Exit of it is refused), from a notify function
// refused, and from a nested function with x19 changed accepted without a return-state problem;
// it exited with an error, so it is unloaded, and its ExitData, which no StartImage takes, is
// freed by the firmware.
TEST(ImageServices, ExitOfTheTopLevelImageEndsItsEntry) {
  const board::BootResult R = BootImage("child-exits");
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(ABORTED, R.Runs[0].Status);
  EXPECT_TRUE(R.Runs[0].Unloaded);
  std::vector<std::pair<std::string, uint64_t>> Exits;
  for (const auto &Call : EachCall(R)) {
    if (Call.Name == "Exit") {
      Exits.emplace_back(Call.Name, Call.Status);
    }
  }
  EXPECT_EQ((std::vector<std::pair<std::string, uint64_t>>{
                {"Exit", INVALID_PARAMETER}, {"Exit", INVALID_PARAMETER}, {"Exit", ABORTED}}),
            Exits);
  for (const auto &Note : R.Notes) {
    EXPECT_NE(board::NoteKind::ReturnState, Note.Kind) << Note.Text;
  }
  ASSERT_EQ(1u, R.Allocations.size());
  EXPECT_TRUE(R.Allocations[0].Freed) << "the ExitData no one takes";
}

// Section 7.4, Exit: the ExitData buffer must come from AllocatePool. One in the image's own
// data is named as a problem and handed on as none; the image still ends with its ExitStatus.
TEST(ImageServices, ExitDataNotFromThePoolIsRefused) {
  const board::BootResult R = BootImage("child-static-exit-data");
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(ABORTED, R.Runs[0].Status);
  EXPECT_THAT(RunProblems(R),
              Contains(HasSubstr("is not a buffer from AllocatePool holding that many bytes")));
}

// Section 7.4, Exit: not once the image's entry has returned. A driver binding's Supported that
// the board calls after dispatch and that calls Exit of its image is refused with
// EFI_INVALID_PARAMETER and a problem, and the image stays loaded.
TEST(ImageServices, ExitAfterTheEntryReturnedIsRefused) {
  const board::BootResult R = BootImage("child-exits-late");
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(SUCCESS, R.Runs[0].Status);
  EXPECT_FALSE(R.Runs[0].Unloaded);
  std::vector<uint64_t> Exits;
  for (const auto &Call : EachCall(R)) {
    if (Call.Name == "Exit") {
      Exits.push_back(Call.Status);
    }
  }
  ASSERT_FALSE(Exits.empty()) << "the board's connect called Supported";
  for (const uint64_t Status : Exits) {
    EXPECT_EQ(INVALID_PARAMETER, Status);
  }
  EXPECT_THAT(RunProblems(R), Contains(HasSubstr("Exit call 1: image 0x3FFFFF000 is not the image "
                                                 "executing: no image's entry runs")));
}

struct DiskCall {
  const char *Name;
  uint64_t Status;
  const char *Rule;
};

// LoadImage from a device path: the disk's path and a media file path node, the file read
// through the simple file system the parent's cpio driver put on the disk (OpenVolume, Open,
// Read until done, Close, as guest calls inside LoadImage). The child's loaded image protocol
// names the disk as its DeviceHandle and the file node as its FilePath, and its loaded image
// device path is the whole path (the parent checks each and returns 0 when all held); a file
// the volume does not hold is EFI_NOT_FOUND and one that is no image EFI_LOAD_ERROR. The
// firmware's buffer for the file is freed and every file it opened closed.
TEST(ImageServices, LoadImageReadsTheFileThroughTheDiskFileSystem) {
  const board::BootResult R =
      BootImage("loads-from-disk", {{std::string(MISBEHAVE_DIR) + "/image-volume.cpio", 512}});
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "checks failed: " << R.Runs[0].Status;
  const DiskCall Want[] = {
      {"ConnectController", SUCCESS, "the parent's cpio file system on the disk"},
      {"LoadImage", SUCCESS, "7.4: \\child.efi through the simple file system"},
      {"StartImage", SUCCESS, ""},
      {"UnloadImage", SUCCESS, "7.4: its Unload function returned EFI_SUCCESS"},
      {"LoadImage", NOT_FOUND, "7.4: the volume holds no \\missing.efi"},
      {"LoadImage", LOAD_ERROR, "7.4: \\notes.txt is no image"},
  };
  std::vector<board::ServiceCall> Got;
  for (const auto &Call : EachCall(R)) {
    if (Call.Name == "ConnectController" || Call.Name.find("Image") != std::string::npos) {
      Got.push_back(Call);
    }
  }
  ASSERT_LE(std::size(Want), Got.size());
  for (size_t Index = 0; Index < std::size(Want); Index++) {
    EXPECT_EQ(Want[Index].Name, Got[Index].Name) << "call " << Index + 1;
    EXPECT_EQ(Want[Index].Status, Got[Index].Status)
        << "call " << Index + 1 << " " << Want[Index].Name << ": " << Want[Index].Rule;
  }
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
  for (const auto &Stop : R.Stops) {
    EXPECT_TRUE(Stop.Empty()) << "every file LoadImage opened is closed";
  }
  for (const auto &Allocation : R.Allocations) {
    if (Allocation.By != nullptr && std::string(Allocation.By) == "LoadImage") {
      EXPECT_TRUE(Allocation.Freed) << "the firmware's buffer for the file";
    }
  }
}

} // namespace

namespace {

// The report tells an image handle the image's own LoadImage made (the child that stays
// loaded, 0x3FFFFF004) from the board's load of the image and from the consoles.
TEST(ImageServices, TheReportNamesAnImageHandleLoadImageMade) {
  const boardtest::Command Run =
      boardtest::RunBoard({std::string(MISBEHAVE_DIR) + "/image-parent.efi"});
  EXPECT_THAT(Run.Output, HasSubstr("          0x3FFFFF000  image handle of load 1\n"));
  EXPECT_THAT(Run.Output, HasSubstr("          0x3FFFFF004  image handle made by LoadImage\n"
                                    "            loaded image at 0x"));
  EXPECT_THAT(Run.Output, HasSubstr("          0x3FFFFFFD0  the firmware's\n"
                                    "            simple text input at 0x"));
}

} // namespace
