// Hostile images against the board's bounds and the firmware's own records
// (tests/board/images/Hostile.cpp and HostileLoads.cpp): whatever they do, the board holds,
// stays bounded, and names what was done and by whom.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "BoardFixture.h"
#include "board/firmware/images/Images.h"

namespace {

using boardtest::EachCall;
using boardtest::ReadImage;
using boardtest::RunBoard;
using boardtest::ScratchDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t INVALID_PARAMETER = 0x8000000000000002;
constexpr uint64_t UNSUPPORTED = 0x8000000000000003;
constexpr uint64_t OUT_OF_RESOURCES = 0x8000000000000009;
constexpr uint64_t ACCESS_DENIED = 0x800000000000000F;

std::string ImagePath(const std::string &Name) {
  return std::string(MISBEHAVE_DIR) + "/" + Name + ".efi";
}

std::string AllProblems(const board::BootResult &R) {
  return testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
}

// The statuses of every call of one service, in order.
std::vector<uint64_t> StatusesOf(const board::BootResult &R, const std::string &Name) {
  std::vector<uint64_t> Out;
  for (const auto &Call : EachCall(R)) {
    if (Call.Name == Name) {
      Out.push_back(Call.Status);
    }
  }
  return Out;
}

// many-sections.efi has 93 sections: with its headers 94 mappings each time it is laid out, and
// the images may hold 600. Twelve copies (1,128) are refused before any of them boots, by the
// library as a named limit and by the command line as bad input.
TEST(HostileImages, MoreMappingsThanTheBoardHoldsAreRefusedBeforeAnyBoots) {
  const board::PeImage Image = ReadImage(ImagePath("many-sections"));
  const board::ImageList Twelve(12, &Image);
  const board::BootResult R = board::Boot(Twelve, {});
  EXPECT_TRUE(R.Runs.empty());
  ASSERT_EQ(1u, R.Notes.size());
  EXPECT_EQ(board::NoteKind::BoardLimit, R.Notes[0].Kind);
  EXPECT_EQ("not booted: the images have 1128 headers and sections to map: the board maps 600 at "
            "most",
            R.Notes[0].Text);

  std::vector<std::string> Paths;
  for (int Copy = 0; Copy < 12; Copy++) {
    Paths.push_back(ImagePath("many-sections"));
  }
  const auto Refused = RunBoard(Paths);
  EXPECT_EQ(2, Refused.Exit);
  EXPECT_THAT(Refused.Output, HasSubstr("the images have 1128 headers and sections to map"));
  EXPECT_THAT(Refused.Output, Not(HasSubstr("Boot report")));
}

// The board has 32 image handles and records slots: a 33rd image is bad input, said before any
// image is read.
TEST(HostileImages, MoreImagesThanTheBoardHoldsAreBadInput) {
  std::vector<std::string> Paths;
  for (int Copy = 0; Copy < 33; Copy++) {
    Paths.push_back(ImagePath("unload-victim"));
  }
  const auto Refused = RunBoard(Paths);
  EXPECT_EQ(2, Refused.Exit);
  EXPECT_THAT(Refused.Output, HasSubstr("33 images given: the board holds 32 at most"));
  const board::PeImage Image = ReadImage(ImagePath("unload-victim"));
  const board::BootResult R = board::Boot(board::ImageList(33, &Image), {});
  EXPECT_TRUE(R.Runs.empty());
  EXPECT_THAT(AllProblems(R), HasSubstr("33 images given: the board holds 32 at most"));
}

// loads-sections (3 mappings: headers, .text, .rdata) loads many-sections 12 times: six fit the
// 600 (3 + 6 * 94 = 567), each later LoadImage is EFI_OUT_OF_RESOURCES, the limit named.
TEST(HostileImages, LoadImagePastTheMappingsIsANamedLimit) {
  const board::BootResult R = board::Boot(ReadImage(ImagePath("loads-sections")), {});
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_TRUE(R.Runs[0].Returned);
  const std::vector<uint64_t> Expected = {SUCCESS,          SUCCESS,          SUCCESS,
                                          SUCCESS,          SUCCESS,          SUCCESS,
                                          OUT_OF_RESOURCES, OUT_OF_RESOURCES, OUT_OF_RESOURCES,
                                          OUT_OF_RESOURCES, OUT_OF_RESOURCES, OUT_OF_RESOURCES};
  EXPECT_EQ(Expected, StatusesOf(R, "LoadImage"));
  EXPECT_THAT(testing::PrintToString(board::Texts(R, board::NoteLevel::Warning)),
              HasSubstr("LoadImage call 7: the board maps 600 image headers and sections at "
                        "most, 567 of them taken, and the image has 94: EFI_OUT_OF_RESOURCES"));
}

// A 60 MiB image of zero-fill data loaded and unloaded 31 times (32 images in all, the board's
// number): every call succeeds (UEFI 7.4: an image not started is unloaded with EFI_SUCCESS).
TEST(HostileImages, LoadAndUnloadOfALargeZeroFillImageThirtyOneTimes) {
  const board::BootResult R = board::Boot(ReadImage(ImagePath("loads-zero-fill")), {});
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(std::vector<uint64_t>(31, SUCCESS), StatusesOf(R, "LoadImage"));
  EXPECT_EQ(std::vector<uint64_t>(31, SUCCESS), StatusesOf(R, "UnloadImage"));
  EXPECT_TRUE(board::Texts(R, board::NoteLevel::Problem).empty()) << AllProblems(R);
}

// Unloading poisons what the image touched and leaves the pages nothing touched without host
// memory: the 60 MiB of zero-fill data cost nothing once the image is gone.
TEST(HostileImages, UnloadPoisonsOnlyWhatWasTouched) {
  board::Machine Cpu;
  board::Handles Database;
  board::PageMemory Map;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error) && board::MapRegion(Cpu, board::IMAGE_RECORD_REGION, Error)) << Error;
  constexpr uint64_t BASE = 0x200000000;
  board::ImageTable Images(Cpu, Database, Map, BASE, BASE);
  const board::PeImage Image = ReadImage(ImagePath("zero-fill"));
  std::string Problem;
  const board::ImageEntry *Laid = Images.Load(Image, {}, Problem);
  ASSERT_NE(nullptr, Laid) << Problem;
  ASSERT_TRUE(Images.Unload(Laid->Handle));
  // .data is the third section, at RVA 0x3000, 60 MiB long; the headers are the first page.
  EXPECT_FALSE(Cpu.Touched(BASE + 0x3000 + (30 << 20)));
  EXPECT_FALSE(Cpu.Touched(BASE + 0x3000 + (60 << 20) - 0x1000));
  EXPECT_TRUE(Cpu.Touched(BASE));
  uint32_t Word = 0;
  ASSERT_TRUE(Cpu.Read(BASE, &Word, 4));
  EXPECT_EQ(0xDEDEDEDEu, Word);
}

// FreePool of a pointer no AllocatePool returned, from 20,000 call sites: the notes keep 4,096
// whole and one more counts the rest (the first and the last kept); the call logs keep 16,384
// entries each and count every call. Nothing of the 20,000 goes uncounted.
TEST(HostileImages, DistinctCallSitesAreBoundedInTotal) {
  const board::BootResult R = board::Boot(ReadImage(ImagePath("free-flood")), {});
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_TRUE(R.Runs[0].Returned);
  uint64_t Misuses = 0;
  size_t PastBound = 0;
  for (const auto &Note : R.Notes) {
    if (Note.Kind == board::NoteKind::ServiceMisuse) {
      Misuses += Note.Count;
    }
    if (Note.PastBound) {
      PastBound++;
      EXPECT_EQ(20000u - 4096u, Note.Count);
      EXPECT_THAT(Note.Text, HasSubstr("from pc"));
      EXPECT_THAT(Note.LastText, HasSubstr("FreePool of"));
    }
  }
  EXPECT_EQ(20000u, Misuses);
  EXPECT_EQ(1u, PastBound);
  EXPECT_LE(R.Notes.size(), 4096u + 2);
  EXPECT_LE(R.Calls.size(), 4u * 16384);
  uint64_t Frees = 0;
  for (const auto &Call : R.Calls) {
    Frees += Call.Name == "FreePool" ? Call.Count : 0;
  }
  EXPECT_EQ(20000u, Frees);
  EXPECT_THAT(testing::PrintToString(board::Texts(R, board::NoteLevel::Warning)),
              HasSubstr("the board keeps 16384 entries of each event log"));
}

// The journal keeps 4,096 notes whole, whatever their pcs. Past them a repeat of a kept note
// from its pc counts on it, every other note counts on one note of its level (the first past
// the bound, with the last one's text), and the board's notes about how a run ended stay whole.
TEST(HostileImages, TheJournalIsBoundedInTotal) {
  board::Journal Record;
  for (uint64_t N = 0; N < 4096; N++) {
    Record.Problem(board::NoteKind::ServiceMisuse, 0x200000000 + 4 * N,
                   "misuse " + std::to_string(N));
  }
  Record.Problem(board::NoteKind::ServiceMisuse, 0x200000000, "misuse 0");
  Record.Problem(board::NoteKind::ServiceMisuse, 0x300000000, "misuse A");
  Record.Warning(board::NoteKind::Loader, 0x300000004, "warning A");
  Record.Problem(board::NoteKind::DriverModel, std::nullopt, "misuse B");
  Record.Problem(board::NoteKind::Budget, 0x300000008, "ran past the instruction budget");
  Record.Warning(board::NoteKind::Loader, 0x30000000C, "warning B");
  const auto &Notes = Record.Notes();
  ASSERT_EQ(4096u + 3, Notes.size());
  EXPECT_EQ(2u, Notes[0].Count);
  EXPECT_TRUE(Notes[4096].PastBound);
  EXPECT_EQ(board::NoteLevel::Problem, Notes[4096].Level);
  EXPECT_EQ("notes past the 4096 the board keeps, counted here; the first: misuse A (2 in all; "
            "the last: misuse B)",
            board::NoteLine(Notes[4096]));
  EXPECT_EQ("notes past the 4096 the board keeps, counted here; the first: warning A (2 in all; "
            "the last: warning B)",
            board::NoteLine(Notes[4097]));
  EXPECT_FALSE(Notes[4098].PastBound);
  EXPECT_EQ("ran past the instruction budget", Notes[4098].Text);
}

// Image 2 stores its own function as image 1's Unload and unloads image 1: the write into image
// 1's records is a problem naming both, and the planted function is not called (section 9.1:
// Unload is the image's own), so UnloadImage is EFI_UNSUPPORTED and the planter returns
// EFI_SUCCESS, its function never run.
TEST(HostileImages, AnUnloadPlantedByAnotherImageIsNamedAndNotCalled) {
  const board::PeImage Victim = ReadImage(ImagePath("unload-victim"));
  const board::PeImage Planter = ReadImage(ImagePath("unload-planter"));
  const board::BootResult R = board::Boot({&Victim, &Planter}, {});
  ASSERT_EQ(2u, R.Runs.size());
  EXPECT_EQ(SUCCESS, R.Runs[1].Status);
  EXPECT_EQ(std::vector<uint64_t>{UNSUPPORTED}, StatusesOf(R, "UnloadImage"));
  const std::string Problems = AllProblems(R);
  // Unload is at offset 88 of image 1's records slot, the first at 0x600040000.
  EXPECT_THAT(Problems, HasSubstr("image 2 (unload-planter.efi) wrote into the records of image 1 "
                                  "(unload-victim.efi): bytes 0x600040058-0x60004005"));
  EXPECT_THAT(Problems, HasSubstr(" (Unload); "));
  EXPECT_THAT(Problems, HasSubstr("the Unload of image 1 (unload-victim.efi) is"));
  EXPECT_THAT(Problems, HasSubstr("code of image 2 (unload-planter.efi), not its own: not called"));
  EXPECT_NE(0, board::ExitStatusOf(R));
}

// SetMem 0xFF over another image's loaded image protocol and device path: a problem naming both
// images; the board reads the smashed records back for the report without harm.
TEST(HostileImages, SetMemOverAnotherImagesRecordsIsNamed) {
  const board::PeImage Victim = ReadImage(ImagePath("unload-victim"));
  const board::PeImage Smasher = ReadImage(ImagePath("records-smasher"));
  const board::BootResult R = board::Boot({&Victim, &Smasher}, {});
  ASSERT_EQ(2u, R.Runs.size());
  EXPECT_THAT(AllProblems(R), HasSubstr("image 2 (records-smasher.efi) wrote into the records of "
                                        "image 1 (unload-victim.efi): bytes 0x600040000-"));
  EXPECT_EQ(1, board::ExitStatusOf(R));
  ScratchDir Dir;
  const auto Run = RunBoard({ImagePath("unload-victim"), ImagePath("records-smasher"), "--json",
                             Dir.File("report.json")});
  EXPECT_EQ(1, Run.Exit) << Run.Output;
  EXPECT_THAT(Run.Output, HasSubstr("wrote into the records of image 1"));
}

// The consoles' protocols and an image's loaded image protocol are the firmware's own: taking
// them off or replacing them is refused (EFI_ACCESS_DENIED) and a problem.
TEST(HostileImages, TheFirmwaresOwnProtocolsStay) {
  const board::BootResult R = board::Boot(ReadImage(ImagePath("takes-firmware-protocols")), {});
  EXPECT_EQ((std::vector<uint64_t>{ACCESS_DENIED, ACCESS_DENIED}),
            StatusesOf(R, "UninstallProtocolInterface"));
  EXPECT_EQ(std::vector<uint64_t>{ACCESS_DENIED}, StatusesOf(R, "ReinstallProtocolInterface"));
  const std::string Problems = AllProblems(R);
  EXPECT_THAT(Problems, HasSubstr("simple text output on handle 0x3FFFFFFE0 is the firmware's "
                                  "own, not an image's to uninstall"));
  EXPECT_THAT(Problems, HasSubstr("loaded image on handle 0x3FFFFF000 is the firmware's own, not "
                                  "an image's to replace"));
  EXPECT_THAT(Problems, HasSubstr("loaded image on handle 0x3FFFFF000 is the firmware's own, not "
                                  "an image's to uninstall"));
  // Both records are still on the image handle when the boot ends.
  ASSERT_EQ(1u, R.LoadedImages.size());
}

// An ERET written at run time into a writable and executable section (booted with the
// protection off) runs: it is named an ERET, not the jump to 0 it makes.
TEST(HostileImages, AnEretWrittenAtRunTimeIsNamedAnEret) {
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off;
  const board::BootResult R = board::Boot(ReadImage(ImagePath("eret-at-run-time")), Config);
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_FALSE(R.Runs[0].Returned);
  const std::string Problems = AllProblems(R);
  EXPECT_THAT(Problems, HasSubstr("ERET at pc 0x200004000"));
  EXPECT_THAT(Problems, HasSubstr("an instruction written at run time"));
  EXPECT_THAT(Problems, Not(HasSubstr("fetch")));
}

// --variables on a 3 GiB sparse file is refused by its size, before a byte of it is read, and a
// --json target that is the variables file or the --symbols file (the same inode under another
// name) is refused and the file left as it was.
TEST(HostileImages, TheFrontDoorRefusesByTheFilesThemselves) {
  ScratchDir Dir;
  const std::string Big = Dir.File("big.json");
  std::ofstream(Big).close();
  ASSERT_EQ(0, truncate(Big.c_str(), 3LL << 30));
  const auto Huge = RunBoard({"--variables", Big, ImagePath("unload-victim")});
  EXPECT_EQ(2, Huge.Exit);
  EXPECT_THAT(Huge.Output, HasSubstr("larger than 1 MiB"));

  const std::string Store = Dir.File("vars.json"), Alias = Dir.File("alias.json");
  const std::string Text = "{\"variables\": []}";
  std::ofstream(Store) << Text;
  ASSERT_EQ(0, link(Store.c_str(), Alias.c_str()));
  const auto Refused =
      RunBoard({"--variables", Store, "--json", Alias, ImagePath("unload-victim")});
  EXPECT_EQ(2, Refused.Exit);
  EXPECT_THAT(Refused.Output, HasSubstr("it is the --variables file"));
  std::ifstream Kept(Store);
  EXPECT_EQ(Text, std::string(std::istreambuf_iterator<char>(Kept), {}));

  // The --symbols file by another name is refused the same way, and kept whole.
  std::string Debug = DRIVER_IMAGE;
  Debug.replace(Debug.size() - 4, 4, ".debug.efi");
  const std::string Symbols = Dir.File("symbols.efi"), Other = Dir.File("other.json");
  std::filesystem::copy_file(Debug, Symbols);
  ASSERT_EQ(0, link(Symbols.c_str(), Other.c_str()));
  const auto Debugged = RunBoard({"--symbols", Symbols, "--json", Other, DRIVER_IMAGE});
  EXPECT_EQ(2, Debugged.Exit);
  EXPECT_THAT(Debugged.Output, HasSubstr("it is the debug copy itself"));
  EXPECT_EQ(std::filesystem::file_size(Debug), std::filesystem::file_size(Symbols));
}

// The Stops a boot made, as (number of children, status), in order.
std::vector<std::pair<uint64_t, uint64_t>> StopsOf(const board::BootResult &R) {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  for (const auto &Event : R.Bindings) {
    if (Event.Member == board::BindingMember::Stop) {
      Out.emplace_back(Event.Children, Event.Status);
    }
  }
  return Out;
}

// A bus driver with 40 children: the disconnect at the end of the boot gives its Stop all 40
// (UEFI 2.10 section 11.1.3: every child opened BY_CHILD_CONTROLLER), then Stop with none; the
// driver let go of all of them, so nothing is left to blame it for.
TEST(HostileImages, StopGetsEveryChild) {
  const board::BootResult R = board::Boot(ReadImage(ImagePath("bus-forty")), {});
  const std::vector<std::pair<uint64_t, uint64_t>> Expected = {{40, SUCCESS}, {0, SUCCESS}};
  EXPECT_EQ(Expected, StopsOf(R));
  EXPECT_TRUE(board::Texts(R, board::NoteLevel::Problem).empty()) << AllProblems(R);
}

// A Stop with children that disconnects the other controller first: the inner Stop gets the
// other's 5 children in a buffer of its own, and the outer Stop still finds its own 3 (it fails
// with EFI_DEVICE_ERROR when it does not).
TEST(HostileImages, NestedDisconnectsGetBuffersOfTheirOwn) {
  const board::BootResult R = board::Boot(ReadImage(ImagePath("nested-disconnect")), {});
  std::vector<std::pair<uint64_t, uint64_t>> Stops = StopsOf(R);
  std::sort(Stops.begin(), Stops.end());
  const std::vector<std::pair<uint64_t, uint64_t>> Expected = {
      {0, SUCCESS}, {0, SUCCESS}, {3, SUCCESS}, {5, SUCCESS}};
  EXPECT_EQ(Expected, Stops);
  EXPECT_TRUE(board::Texts(R, board::NoteLevel::Problem).empty()) << AllProblems(R);
}

// The Starts a boot made, and its Stops with children and without, all of them EFI_SUCCESS.
struct BindingCounts {
  size_t Starts = 0, StopsWithChildren = 0, StopsAlone = 0, Failed = 0;
  bool operator==(const BindingCounts &) const = default;
};
void PrintTo(const BindingCounts &C, std::ostream *Out) {
  *Out << C.Starts << " Starts, " << C.StopsWithChildren << " Stops with children, " << C.StopsAlone
       << " without, " << C.Failed << " failed";
}
BindingCounts CountBindings(const board::BootResult &R) {
  BindingCounts Out;
  for (const auto &Event : R.Bindings) {
    Out.Failed += Event.Member != board::BindingMember::Supported && Event.Status != SUCCESS;
    if (Event.Member == board::BindingMember::Start) {
      Out.Starts++;
    } else if (Event.Member == board::BindingMember::Stop) {
      (Event.Children == 0 ? Out.StopsAlone : Out.StopsWithChildren)++;
    }
  }
  return Out;
}

struct Chain {
  const char *Image;
  size_t Made; // handles InstallMultipleProtocolInterfaces made
  BindingCounts Calls;
  size_t Left;     // handles of the image's still there when the boot ended
  size_t Problems; // each "Stop ... returned EFI_SUCCESS but left", one per controller
  int Exit;
};
void PrintTo(const Chain &C, std::ostream *Out) { *Out << C.Image; }
class Chains : public testing::TestWithParam<Chain> {};

// Chains of the driver model (UEFI 2.10 section 11.1): each new child is connected in its turn
// and started, and before the boot ends each controller is disconnected once, the last started
// first: every controller with a child gets one Stop with it and one Stop without (11.1.3).
TEST_P(Chains, EachControllerIsStartedAndStoppedOnce) {
  const Chain &C = GetParam();
  const board::BootResult R = board::Boot(ReadImage(ImagePath(C.Image)), {});
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(SUCCESS, R.Runs[0].Status);
  const std::vector<uint64_t> Installs = StatusesOf(R, "InstallMultipleProtocolInterfaces");
  EXPECT_EQ(C.Made, static_cast<size_t>(std::count(Installs.begin(), Installs.end(), SUCCESS)));
  EXPECT_EQ(C.Calls, CountBindings(R));
  EXPECT_EQ(C.Left, R.Handles.size());
  size_t Problems = 0;
  for (const auto &Note : R.Notes) {
    EXPECT_FALSE(Note.PastBound);
    if (Note.Level == board::NoteLevel::Problem) {
      Problems++;
      EXPECT_THAT(Note.Text, MatchesRegex("Stop of driver binding 0x[0-9A-F]+ \\(handle "
                                          "0x400000010\\) on controller 0x[0-9A-F]+ returned "
                                          "EFI_SUCCESS but left .* open.*"));
    }
  }
  EXPECT_EQ(C.Problems, Problems);
  EXPECT_EQ(C.Exit, board::ExitStatusOf(R));
}
INSTANTIATE_TEST_SUITE_P(
    HostileImages, Chains,
    testing::Values(
        // The database holds 1,024 handles (the binding's, the controller, 1,022 children); the
        // child whose own child finds it full is started with none. Each Stop lets go of its
        // child: only the binding and the controller stay.
        Chain{"bus-chain", 1024, {1023, 1022, 1023, 0}, 2, 0, 0},
        // The same chain with a Stop that lets go of nothing: each controller blamed once.
        Chain{"bus-chain-sloppy", 1024, {1023, 1022, 1023, 0}, 1024, 1023, 1},
        // 100 bindings and the controller, and 100 children, one each, the last of a link no
        // binding supports.
        Chain{"binding-chain", 201, {100, 100, 100, 0}, 101, 0, 0}),
    [](const auto &Info) {
      std::string Name = Info.param.Image;
      std::replace(Name.begin(), Name.end(), '-', '_');
      return Name;
    });

// The firmware's buffer for a file LoadImage reads is its own memory (0x620200000), never the
// guest's pool: a volume whose OpenVolume frees the buffer its Root out-pointer points into is
// refused (UEFI 2.10 section 7.2, FreePool: a buffer AllocatePool did not return is
// EFI_INVALID_PARAMETER), the free is named as the driver's, and the load reads the file whole.
TEST(HostileImages, AVolumeThatFreesTheLoadBufferCannotReachIt) {
  const board::BootResult R = board::Boot(ReadImage(ImagePath("frees-load-scratch")), {});
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "the child laid out begins with the file's headers";
  EXPECT_EQ(std::vector<uint64_t>{SUCCESS}, StatusesOf(R, "LoadImage"));
  EXPECT_EQ(std::vector<uint64_t>{INVALID_PARAMETER}, StatusesOf(R, "FreePool"));
  EXPECT_THAT(board::Texts(R, board::NoteLevel::Problem),
              ElementsAre(MatchesRegex("FreePool of 0x620200000, which AllocatePool never "
                                       "returned, from pc 0x2000011[0-9A-F]{2}")));
  for (const auto &Note : R.Notes) {
    EXPECT_EQ(board::NoteKind::ServiceMisuse, Note.Kind) << Note.Text;
  }
  EXPECT_EQ(1, board::ExitStatusOf(R));
}

} // namespace
