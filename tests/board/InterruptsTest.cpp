// The timer's interrupt, the clock it runs on and the rules of UEFI 2.10 section 7.1 for notify
// functions and the TPL, against images that rely on them (tests/board/images/Interrupts.cpp).
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// PE/COFF 3.4: the optional header's Subsystem, 10 for an EFI application (UEFI 2.10 2.1.1).
constexpr size_t OPTIONAL_SUBSYSTEM = 68;
constexpr uint16_t EFI_APPLICATION = 10;

board::BootResult BootImage(const std::string &Name) {
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off; // test images are not NX-compatible
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi"), Config);
}

struct SelfCheck {
  const char *Image;
  const char *Rule; // what the image checks
};
class ChecksHold : public ::testing::TestWithParam<SelfCheck> {};

// Each image returns EFI_SUCCESS only when every check it makes held, else the number of the
// first that failed, and the board finds nothing wrong with it.
TEST_P(ChecksHold, ImageReturnsSuccess) {
  const board::BootResult R = BootImage(GetParam().Image);
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(0u, R.Runs[0].Status) << GetParam().Rule << ": check " << R.Runs[0].Status;
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}
INSTANTIATE_TEST_SUITE_P(
    Images, ChecksHold,
    ::testing::Values(
        // 7.1: a timer's notify function runs when it expires, between two instructions of a
        // loop that calls no service; the interrupted loop keeps every register and its flags;
        // GetTime reads the clock the instructions ran on (2025-01-01 00:00:00 at the entry).
        SelfCheck{"interrupt-spin", "a 1 ms timer interrupts a spin; registers survive"},
        // 7.1: a periodic timer fires once each period: 5 times in Stall(55 ms) of 10 ms;
        // 7.5: a 10 s Stall and a 10 s wait on a timer move the clock 20 s on.
        SelfCheck{"interrupt-stall", "a 10 ms periodic timer in Stall(55 ms); 10 s waits"},
        // 8.3: the clock stops at 9999-12-31 23:59:59, the last time EFI_TIME holds, through a
        // Stall of 2^63 - 18 units, a SetTime there and a Stall of every microsecond.
        SelfCheck{"clock-end", "the clock saturates at the end of EFI_TIME"}),
    [](const auto &Info) {
      std::string Name = Info.param.Image;
      std::replace(Name.begin(), Name.end(), '-', '_');
      return Name;
    });

// 7.1 (CreateEventEx): "All notification functions will be executed in the order specified by
// their NotifyTpl": highest first. Within one level UEFI 2.10 gives no order; the
// board keeps the order they were signalled in. Signalled at TPL_HIGH_LEVEL as 1 (TPL 8),
// 2 (TPL 9), 3 (TPL 16), 4 (TPL 9), 5 (TPL 8), each calls Stall with its number once
// RestoreTPL lowers the TPL.
TEST(Interrupts, PendingNotifyFunctionsRunHighestTplFirst) {
  const board::BootResult R = BootImage("notify-order");
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  std::vector<uint64_t> Order;
  for (const auto &Call : EachCall(R)) {
    if (Call.Name == "Stall") {
      Order.push_back(Call.Args.at(0));
    }
  }
  EXPECT_THAT(Order, ElementsAre(3, 2, 4, 1, 5));
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

// 7.1, table "TPL Restrictions": AllocatePool, InstallProtocolInterface, SetVariable and
// OutputString at TPL_HIGH_LEVEL and LoadImage at TPL_NOTIFY are each above their level; an
// AllocatePool at TPL_NOTIFY is not. Each call is still served: the entry returns.
TEST(Interrupts, ServicesAboveTheirTplAreNamed) {
  const board::BootResult R = BootImage("tpl-restricted");
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_THAT(
      RunProblems(R),
      ElementsAre(
          MatchesRegex("boot service AllocatePool called at TPL_HIGH_LEVEL: UEFI 7.1 "
                       "allows Memory Allocation Services at TPL_NOTIFY or below .*"),
          MatchesRegex("boot service InstallProtocolInterface called at TPL_HIGH_LEVEL: "
                       "UEFI 7.1 allows Protocol Handler Services at TPL_NOTIFY or below .*"),
          MatchesRegex("runtime service SetVariable called at TPL_HIGH_LEVEL: UEFI 7.1 "
                       "allows Variable Services at TPL_CALLBACK or below .*"),
          MatchesRegex("ConOut.OutputString called at TPL_HIGH_LEVEL: UEFI 7.1 allows "
                       "Simple Text Output Protocol at TPL_NOTIFY or below .*"),
          MatchesRegex("boot service LoadImage called at TPL_NOTIFY: UEFI 7.1 allows "
                       "LoadImage\\(\\) below TPL_CALLBACK .*")));
}

struct Misuse {
  const char *Image;
  bool Returns;        // the entry returns (the misuse is named and the boot goes on)
  const char *Problem; // the one problem, as a pattern
};
class MisuseNamed : public ::testing::TestWithParam<Misuse> {};

TEST_P(MisuseNamed, AsTheOneProblem) {
  const board::BootResult R = BootImage(GetParam().Image);
  ASSERT_EQ(GetParam().Returns, R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  if (GetParam().Returns) {
    EXPECT_EQ(0u, R.Runs[0].Status) << "check " << R.Runs[0].Status << " failed";
  }
  EXPECT_THAT(RunProblems(R), ElementsAre(MatchesRegex(GetParam().Problem)));
}
INSTANTIATE_TEST_SUITE_P(
    Images, MisuseNamed,
    ::testing::Values(
        // A notify function is a function of the image (7.1, EFI_EVENT_NOTIFY): the firmware's
        // own addresses are none, and the board calls none of them.
        Misuse{"notify-trap", false,
               "the firmware calls only code of a loaded image, and boot service SignalEvent at "
               "0x[0-9A-F]+ is none; not called \\(in notify function 0x[0-9A-F]+ of event "
               "0x401000010 at TPL_CALLBACK called after the service called from pc "
               "0x2000010[0-9A-F]{2}\\)"},
        Misuse{"notify-entry-return", false,
               "the firmware calls only code of a loaded image, and the entry-return trap at "
               "0x[0-9A-F]+ is none; not called .*"},
        Misuse{"notify-board-return", false,
               "the firmware calls only code of a loaded image, and board return trap 0 at "
               "0x[0-9A-F]+ is none; not called .*"},
        // 1,000 events of one group whose notify function signals the group again: the
        // notify budget ends the boot.
        Misuse{"notify-flood", false,
               "notify functions called 65536 times in this boot, the board's notify budget; the "
               "next would be notify function 0x2000010[0-9A-F]{2} of event 0x[0-9A-F]+ .*"},
        // 7.1: a notify function returns at the TPL it was called at; the TPL is put back.
        Misuse{"notify-stays-high", true,
               "notify function 0x2000010[0-9A-F]{2} of event 0x401000010 at TPL_CALLBACK "
               "returned at TPL_HIGH_LEVEL, not at the TPL_CALLBACK it was called at; the TPL is "
               "put back to TPL_APPLICATION"},
        // 7.1: a TPL_NOTIFY notify function cannot lower the TPL below its own; the waiting
        // TPL_CALLBACK notify function runs only once it returned.
        Misuse{"notify-restores-low", true,
               "RestoreTPL call 1: OldTpl TPL_APPLICATION is below TPL_NOTIFY, the level of the "
               "notify function that calls it; the TPL stays at TPL_NOTIFY"},
        // A stop inside a notify function the timer's interrupt called names the interrupt and
        // the instruction it came before.
        Misuse{
            "interrupt-runaway", false,
            "driver ran past the instruction budget of 20000000 at pc 0x2000010[0-9A-F]{2} \\(in "
            "notify function 0x2000010[0-9A-F]{2} of event 0x401000010 at TPL_CALLBACK called "
            "at the timer interrupt before pc 0x2000010[0-9A-F]{2}\\)"},
        // 7.5: only the boot manager disables the watchdog when an image returns; a driver's
        // left armed resets the platform later.
        Misuse{"watchdog-left", true,
               "the entry returned with the watchdog armed for 1 s by SetWatchdogTimer call 1: "
               "nothing disables it when a driver returns, and it resets the platform when it "
               "expires \\(UEFI 7.5\\)"}),
    [](const auto &Info) {
      std::string Name = Info.param.Image;
      std::replace(Name.begin(), Name.end(), '-', '_');
      return Name;
    });

// UEFI 7.5: "If control is returned to the firmware's boot manager, the watchdog timer must be
// disabled." The image that leaves it armed as a driver, made an application: the boot manager
// disables it, so it is a warning and no problem.
TEST(Interrupts, AnApplicationLeavingTheWatchdogArmedIsAWarning) {
  std::ifstream In(std::string(MISBEHAVE_DIR) + "/watchdog-left.efi", std::ios::binary);
  std::vector<uint8_t> File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(File.empty());
  Patch<uint16_t>(File, Locate(File).Optional + OPTIONAL_SUBSYSTEM, EFI_APPLICATION);
  const ScratchDir Scratch;
  const std::string Path = Scratch.File("watchdog-left-application.efi");
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(File.data()),
             static_cast<std::streamsize>(File.size()));
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off;
  const board::BootResult R = board::Boot(ReadImage(Path), Config);
  ASSERT_TRUE(R.Runs.at(0).Returned);
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
  std::vector<std::string> Warnings;
  for (const auto &N : R.Notes) {
    if (N.Level == board::NoteLevel::Warning) {
      Warnings.push_back(board::NoteLine(N));
    }
  }
  EXPECT_THAT(Warnings, ::testing::Contains("the entry returned with the watchdog armed for 1 s by "
                                            "SetWatchdogTimer call 1: the boot manager disables "
                                            "it when an application returns (UEFI 7.5)"));
}

} // namespace
