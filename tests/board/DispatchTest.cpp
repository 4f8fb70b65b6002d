// Several images in one boot, as a dispatcher starts them (UEFI 2.10 section 2.1.2, section 7.4
// LoadImage and StartImage): each in its own room above the load base with its own image handle
// and records, in the order given; an image whose entry fails is unloaded and the next one
// still starts; an image calls the code of one loaded before it.
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "BoardFixture.h"

namespace {

using namespace boardtest;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t ERROR_BIT = 1ULL << 63;
constexpr uint64_t UNSUPPORTED = ERROR_BIT | 3, DEVICE_ERROR = ERROR_BIT | 7;

std::string TestImage(const std::string &Name) {
  return std::string(MISBEHAVE_DIR) + "/" + Name + ".efi";
}

// The provider installs an interface whose function lies in its own code; the user calls it
// and installs its own when the answer is right, else fails; "fails" returns EFI_UNSUPPORTED.
// Each image's room is 1 MiB (the images are under 1 MiB), so load N is at 0x200000000 +
// (N - 1) MiB, its handle 0x3FFFFF000 + N - 1; an image whose entry returned an error is
// unloaded and has no loaded image protocol left.
TEST(SeveralImages, EachStartsInTurnAndAFailureIsUnloaded) {
  struct Case {
    const char *Scenario;
    std::vector<std::string> Names;
    std::vector<uint64_t> Statuses;
  };
  const Case Cases[] = {
      {"the user after the provider", {"dispatch-provider", "dispatch-user"}, {SUCCESS, SUCCESS}},
      {"a failing image first, then the two",
       {"dispatch-fails", "dispatch-provider", "dispatch-user"},
       {UNSUPPORTED, SUCCESS, SUCCESS}},
      {"a failing image between the two",
       {"dispatch-provider", "dispatch-fails", "dispatch-user"},
       {SUCCESS, UNSUPPORTED, SUCCESS}},
      {"the user before the provider finds nothing",
       {"dispatch-user", "dispatch-provider"},
       {DEVICE_ERROR, SUCCESS}},
  };
  for (const Case &C : Cases) {
    std::vector<board::PeImage> Files;
    for (const std::string &Name : C.Names) {
      Files.push_back(ReadImage(TestImage(Name)));
    }
    board::ImageList Images;
    for (const board::PeImage &File : Files) {
      Images.push_back(&File);
    }
    const board::BootResult R = board::Boot(Images, {});
    ASSERT_EQ(C.Names.size(), R.Runs.size()) << C.Scenario;
    std::vector<uint64_t> Kept; // the handles of the images still loaded
    for (size_t Index = 0; Index < R.Runs.size(); Index++) {
      const board::RunResult &Run = R.Runs[Index];
      EXPECT_EQ(C.Names[Index] + ".efi", Run.FileName) << C.Scenario;
      EXPECT_TRUE(Run.Returned) << C.Scenario;
      EXPECT_EQ(C.Statuses[Index], Run.Status) << C.Scenario << ", load " << Index + 1;
      EXPECT_EQ(0x200000000u + 0x100000 * Index, Run.LoadBase) << C.Scenario;
      EXPECT_EQ(0x3FFFFF000u + Index, Run.ImageHandle) << C.Scenario;
      EXPECT_EQ(C.Statuses[Index] != SUCCESS, Run.Unloaded) << C.Scenario;
      if (!Run.Unloaded) {
        Kept.push_back(Run.ImageHandle);
      }
    }
    std::vector<uint64_t> Loaded;
    for (const auto &Reading : R.LoadedImages) {
      Loaded.push_back(Reading.Handle);
      EXPECT_EQ(R.Runs[Reading.Run].LoadBase, Reading.Fields.ImageBase) << C.Scenario;
      EXPECT_EQ("\\" + R.Runs[Reading.Run].FileName, Reading.FilePathText) << C.Scenario;
      EXPECT_EQ(0u, Reading.Fields.ParentHandle) << "started by the board itself";
    }
    EXPECT_EQ(Kept, Loaded) << C.Scenario;
    EXPECT_TRUE(RunProblems(R).empty())
        << C.Scenario << ": " << ::testing::PrintToString(RunProblems(R));
  }
}

// The memory-protection profile is checked for every image before any starts: one image that
// breaks it (NX_COMPAT, 0x100, cleared in its DllCharacteristics) refuses the boot under
// --protection on, the rule naming that file; the others are not started either.
TEST(SeveralImages, OneImageBreakingTheProfileRefusesTheBoot) {
  const board::PeImage Provider = ReadImage(TestImage("dispatch-provider"));
  board::PeImage User = ReadImage(TestImage("dispatch-user"));
  User.DllCharacteristics &= ~uint16_t{0x100};
  board::BoardConfig On;
  On.Protection = board::ProtectionMode::On;
  const board::BootResult R = board::Boot(board::ImageList{&Provider, &User}, On);
  EXPECT_FALSE(R.Started);
  EXPECT_TRUE(R.Runs.empty());
  const auto Problems = board::Texts(R, board::NoteLevel::Problem);
  ASSERT_EQ(1u, Problems.size());
  EXPECT_THAT(Problems[0],
              ::testing::StartsWith("memory protection: dispatch-user.efi: NX_COMPAT"));
}

// On the command line: the report has an Image block per image and a Load section naming each
// file; the JSON lists every image and each run's file; a file after the first that is no image
// is exit 2 naming it, before anything boots.
TEST(SeveralImages, CommandLineReportsEachImage) {
  ScratchDir Scratch;
  const std::string Json = Scratch.File("run.json");
  const Command Booted = RunBoard({"--json", Json, TestImage("dispatch-provider"),
                                   TestImage("dispatch-fails"), TestImage("dispatch-user")});
  EXPECT_EQ(0, Booted.Exit) << Booted.Output;
  for (const char *Line :
       {"\nImage 1   ", "\nImage 2   ", "\nImage 3   ",
        "\nLoad 1    dispatch-provider.efi at 0x200000000 (preferred 0x140000000)",
        "\nLoad 2    dispatch-fails.efi at 0x200100000",
        "\nLoad 3    dispatch-user.efi at 0x200200000", "returned EFI_UNSUPPORTED", " loads 3;"}) {
    EXPECT_THAT(Booted.Output, ::testing::HasSubstr(Line));
  }
  std::ifstream In(Json);
  const auto Document = nlohmann::json::parse(In);
  ASSERT_EQ(3u, Document["images"].size());
  EXPECT_EQ(TestImage("dispatch-fails"), Document["images"][1]["path"]);
  ASSERT_EQ(3u, Document["runs"].size());
  EXPECT_EQ("dispatch-user.efi", Document["runs"][2]["file"]);
  EXPECT_EQ(true, Document["runs"][1]["unloaded"]);
  EXPECT_EQ("0x200200000", Document["runs"][2]["loadBase"]);
  EXPECT_EQ("3", Document["options"]["loads"]);

  const std::string NotAnImage = Scratch.File("notes.efi");
  std::ofstream(NotAnImage) << "no PE file";
  const Command Refused = RunBoard({TestImage("dispatch-provider"), NotAnImage});
  EXPECT_EQ(2, Refused.Exit);
  EXPECT_THAT(Refused.Output, ::testing::StartsWith("efi-board: " + NotAnImage + ": "));
  EXPECT_EQ(1, std::count(Refused.Output.begin(), Refused.Output.end(), '\n')) << Refused.Output;
}

} // namespace
