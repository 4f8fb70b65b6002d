// The image handle and the firmware's record of each loaded image (UEFI 2.10 sections 7.4, 9.1
// and 9.2), the names the report gives the protocols UEFI 2.10 defines, and the report
// of an image that installs the driver-model protocols on its own image handle.
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "BoardFixture.h"
#include "board/firmware/images/LoadedImage.h"

namespace {

using namespace boardtest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Misbehave(const std::string &Name) {
  return std::string(MISBEHAVE_DIR) + "/" + Name + ".efi";
}

std::vector<std::string> ProtocolNames(const board::HandleEntry &Handle) {
  std::vector<std::string> Names;
  for (const auto &Entry : Handle.Protocols) {
    Names.push_back(board::ProtocolName(Entry.Guid));
  }
  return Names;
}

// The stored bytes follow the registry form: Data1, Data2 and Data3 little-endian, then the
// eight bytes in order (appendix A); EFI_LOADED_IMAGE_PROTOCOL_GUID is
// 5B1B31A1-9562-11D2-8E3F-00A0C969723B.
TEST(ProtocolNames, GuidBytesAndNamesFromTheSpecification) {
  EXPECT_THAT(board::EFI_LOADED_IMAGE_PROTOCOL_GUID_BYTES,
              ElementsAreArray({0xA1, 0x31, 0x1B, 0x5B, 0x62, 0x95, 0xD2, 0x11, 0x8E, 0x3F, 0x00,
                                0xA0, 0xC9, 0x69, 0x72, 0x3B}));
  const std::pair<board::GuidBytes, const char *> Cases[] = {
      {board::GuidOf("18A031AB-B443-4D1A-A5C0-0C09261E9F71"), "driver binding"},
      {board::GuidOf("107A772C-D5E1-11D4-9A46-0090273FC14D"), "component name"},
      {board::GuidOf("6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14"), "component name 2"},
      {board::GuidOf("BC62157E-3E33-4FEC-9920-2D3B36D750DF"), "loaded image device path"},
      {board::GuidOf("09576E91-6D3F-11D2-8E39-00A0C969723B"), "device path"},
      {board::GuidOf("964E5B21-6459-11D2-8E39-00A0C969723B"), "block I/O"},
      {board::GuidOf("CE345171-BA0B-11D2-8E4F-00A0C969723B"), "disk I/O"},
      {board::GuidOf("964E5B22-6459-11D2-8E39-00A0C969723B"), "simple file system"},
      {board::GuidOf("387477C2-69C7-11D2-8E39-00A0C969723B"), "simple text output"},
      {board::GuidOf("387477C1-69C7-11D2-8E39-00A0C969723B"), "simple text input"},
      // A GUID UEFI 2.10 does not define is shown in registry form.
      {board::GuidOf("01234567-89AB-CDEF-0123-456789ABCDEF"),
       "01234567-89AB-CDEF-0123-456789ABCDEF"},
  };
  for (const auto &[Guid, Name] : Cases) {
    EXPECT_EQ(Name, board::ProtocolName(Guid));
  }
  // One name per GUID in the table.
  for (unsigned A = 0; A < board::UEFI_PROTOCOL_COUNT; A++) {
    for (unsigned B = A + 1; B < board::UEFI_PROTOCOL_COUNT; B++) {
      EXPECT_NE(board::UEFI_PROTOCOLS[A].Guid, board::UEFI_PROTOCOLS[B].Guid)
          << board::UEFI_PROTOCOLS[A].Name << " and " << board::UEFI_PROTOCOLS[B].Name;
    }
  }
}

// Section 10.3.5.4: a media file path node (type 4, sub-type 4, length 4 + the CHAR16 name with
// its null), then End Entire Device Path (7F FF 04 00). "\ab.efi" is 7 characters and a null:
// length 4 + 16 = 20.
TEST(LoadedImageRecords, FilePathIsOneMediaFileNodeAndEnd) {
  const std::vector<uint8_t> Expected = {0x04, 0x04, 0x14, 0x00, '\\', 0,    'a',  0,
                                         'b',  0,    '.',  0,    'e',  0,    'f',  0,
                                         'i',  0,    0,    0,    0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(Expected, board::FilePathOf("ab.efi"));
  EXPECT_EQ("\\ab.efi", board::DevicePathText(board::FilePathOf("ab.efi")));
}

// Section 7.4, LoadImage: the memory types of an image's code and data follow its subsystem.
TEST(LoadedImageRecords, MemoryTypesFollowTheSubsystem) {
  struct Case {
    uint16_t Subsystem;
    uint32_t Code, Data;
  };
  for (const Case &C : {Case{10, 1, 2},    // EfiLoaderCode, EfiLoaderData
                        Case{11, 3, 4},    // EfiBootServicesCode, EfiBootServicesData
                        Case{12, 5, 6}}) { // EfiRuntimeServicesCode, EfiRuntimeServicesData
    board::ImageRecordFacts Facts;
    Facts.ImageBase = 0x200000000;
    Facts.ImageSize = 0x4000;
    Facts.Subsystem = C.Subsystem;
    Facts.FileName = "x.efi";
    const auto P = board::LoadedImageOf(Facts, 0x1234);
    EXPECT_EQ(C.Code, P.ImageCodeType) << C.Subsystem;
    EXPECT_EQ(C.Data, P.ImageDataType) << C.Subsystem;
    EXPECT_EQ(0x1000u, P.Revision);
    EXPECT_EQ(0x200000000u, P.ImageBase);
    EXPECT_EQ(0x4000u, P.ImageSize);
    EXPECT_EQ(0x1234u, P.FilePath);
    EXPECT_EQ(board::SYSTEM_TABLE, P.SystemTable);
    EXPECT_EQ(0u, P.Unload);
  }
}

// The image finds its EFI_LOADED_IMAGE_PROTOCOL through HandleProtocol on the handle its entry
// got and checks every field against section 9.1 (tests/board/images/LoadedImage.cpp, IMAGE 1:
// the status is the mask of the checks that failed, 0 when all held), at two load bases. It
// sets Unload to a function of its own, which the record keeps.
TEST(LoadedImageRecords, TheImageReadsItsOwnRecord) {
  const board::PeImage Image = ReadImage(Misbehave("reads-loaded-image"));
  for (const uint64_t Base : {0x200000000ULL, 0x300000000ULL}) {
    board::BoardConfig Config;
    Config.LoadBase = Base;
    const board::BootResult R = board::Boot(Image, Config);
    ASSERT_EQ(1u, R.Runs.size());
    EXPECT_TRUE(R.Runs[0].Returned);
    EXPECT_EQ(0u, R.Runs[0].Status) << "mask of the failed checks";
    EXPECT_EQ(0, board::ExitStatusOf(R))
        << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
    // The image handle is the firmware's, the lowest of its handles (the consoles follow), below
    // the handles an image makes; the image made none.
    EXPECT_TRUE(R.Handles.empty());
    ASSERT_FALSE(R.FirmwareHandles.empty());
    EXPECT_EQ(0x3FFFFF000u, R.FirmwareHandles[0].Value);
    EXPECT_THAT(ProtocolNames(R.FirmwareHandles[0]),
                ElementsAre("loaded image", "loaded image device path"));
    ASSERT_EQ(1u, R.LoadedImages.size());
    const auto &Fields = R.LoadedImages[0].Fields;
    EXPECT_EQ(Base, Fields.ImageBase);
    EXPECT_EQ(Image.SizeOfImage, Fields.ImageSize);
    EXPECT_GT(Fields.Unload, Base) << "set by the image to its own function";
    EXPECT_LT(Fields.Unload, Base + Image.SizeOfImage);
    EXPECT_EQ("\\reads-loaded-image.efi", R.LoadedImages[0].FilePathText);
    EXPECT_TRUE(R.Devices.empty()) << "an image handle is no MMIO device";
  }
}

// Each load has a handle of its own (0x3FFFFF000, then 0x3FFFFF001) with its own record; the
// firmware unloads an image whose entry returned an error (section 7.4), and its record goes
// from its handle with it.
TEST(LoadedImageRecords, EachLoadHasItsHandleAndUnloadingTakesItsRecord) {
  board::BoardConfig Twice;
  Twice.LoadTwice = true;
  const board::BootResult Both = board::Boot(ReadImage(Misbehave("reads-loaded-image")), Twice);
  ASSERT_EQ(2u, Both.Runs.size());
  EXPECT_EQ(0u, Both.Runs[1].Status) << "the second load's checks hold as well";
  ASSERT_EQ(2u, Both.LoadedImages.size());
  EXPECT_EQ(0x3FFFFF000u, Both.LoadedImages[0].Handle);
  EXPECT_EQ(0x200000000u, Both.LoadedImages[0].Fields.ImageBase);
  EXPECT_EQ(0x3FFFFF001u, Both.LoadedImages[1].Handle);
  EXPECT_EQ(0x200100000u, Both.LoadedImages[1].Fields.ImageBase) << "1 MiB above the first";
  ASSERT_LE(2u, Both.FirmwareHandles.size());
  EXPECT_EQ(0x3FFFFF001u, Both.FirmwareHandles[1].Value);

  // The third AllocatePool fails: the entry returns EFI_OUT_OF_RESOURCES and is unloaded.
  board::BoardConfig Failing;
  Failing.AllocFaults[3] = board::AllocFault::Fail;
  const board::BootResult Unloaded = board::Boot(DriverImage(), Failing);
  ASSERT_EQ(1u, Unloaded.Runs.size());
  EXPECT_TRUE(Unloaded.Runs[0].Unloaded);
  EXPECT_TRUE(Unloaded.LoadedImages.empty());
  for (const auto &Handle : Unloaded.FirmwareHandles) {
    EXPECT_NE(0x3FFFFF000u, Handle.Value) << "the handle went with its last protocol";
  }
}

// A driver of the UEFI driver model installs its driver binding and component name protocols
// on its own image handle (section 11.1). The report names them on that handle, the handle is
// no MMIO device (no consumer problem) and the boot is clean; the JSON lists the same.
TEST(LoadedImageRecords, ProtocolsOnTheImageHandleAreNamed) {
  const ScratchDir Scratch;
  const std::string Json = Scratch.File("run.json");
  const Command Run = RunBoard({"--json", Json, Misbehave("binds-own-handle")});
  EXPECT_EQ(0, Run.Exit) << Run.Output;
  EXPECT_THAT(Run.Output, HasSubstr("Handles   5: 5 of the firmware's, 0 made by the image\n"
                                    "          0x3FFFFF000  image handle of load 1\n"
                                    "            loaded image  at 0x600040000: revision 0x1000"));
  EXPECT_THAT(Run.Output, HasSubstr("            loaded image device path at 0x600040060\n"
                                    "            driver binding at 0x"));
  EXPECT_THAT(Run.Output, HasSubstr("\n            component name at 0x"));
  EXPECT_THAT(Run.Output, HasSubstr("\n            component name 2 at 0x"));
  EXPECT_THAT(Run.Output, Not(HasSubstr("PROBLEM")));
  EXPECT_THAT(Run.Output, Not(HasSubstr("MMIO")));
  // The image touched neither the UART nor a SATA controller: no SoC section says anything of
  // them.
  EXPECT_THAT(Run.Output, Not(HasSubstr("\nSerial    ")));
  EXPECT_THAT(Run.Output, Not(HasSubstr("\nSATA      ")));
  EXPECT_THAT(Run.Output, HasSubstr("\nProblems  none\n"));

  std::ifstream In(Json);
  const auto Report = nlohmann::json::parse(In);
  // The image handle first; the consoles' handles follow it.
  ASSERT_FALSE(Report["handleDatabase"].empty());
  const auto &Handle = Report["handleDatabase"][0];
  EXPECT_EQ("0x3FFFFF000", Handle["handle"]);
  EXPECT_EQ("firmware", Handle["madeBy"]);
  std::vector<std::string> Names, Guids;
  for (const auto &P : Handle["protocols"]) {
    Names.push_back(P["name"]);
    Guids.push_back(P["guid"]);
  }
  EXPECT_THAT(Names, ElementsAre("loaded image", "loaded image device path", "driver binding",
                                 "component name", "component name 2"));
  EXPECT_EQ("18A031AB-B443-4D1A-A5C0-0C09261E9F71", Guids.at(2));
  EXPECT_TRUE(Report["handles"].empty()) << "no MMIO device was published";
  EXPECT_EQ("\\binds-own-handle.efi", Report["loadedImages"][0]["filePathText"]);
  EXPECT_EQ("0x1000", Report["loadedImages"][0]["revision"]);
  EXPECT_EQ(3, Report["loadedImages"][0]["imageCodeType"]);
  EXPECT_EQ(4, Report["loadedImages"][0]["imageDataType"]);
}

} // namespace
