// The task priority, event, timer and miscellaneous boot services (UEFI 2.10 sections 7.1 and
// 7.5) against images that call them (tests/board/images/Events.cpp), and the board's calls
// into the guest that run notify functions.
#include <gmock/gmock.h>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t INVALID_PARAMETER = 0x8000000000000002;
constexpr uint64_t UNSUPPORTED = 0x8000000000000003;
constexpr uint64_t NOT_READY = 0x8000000000000006;

board::BootResult BootEvents(const std::string &Name, uint64_t Budget = 20000000) {
  board::BoardConfig Config;
  Config.InstructionBudget = Budget;
  Config.Protection = board::ProtectionMode::Off; // test images are not NX-compatible
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi"), Config);
}

struct Expected {
  const char *Name;
  uint64_t Status; // RaiseTPL: the level it returns
  const char *Rule;
};

// Every call the statuses image makes, in order, with what the UEFI rules give it.
const Expected STATUSES[] = {
    {"RaiseTPL", 4, "7.1: returns the previous level, TPL_APPLICATION for an entry"},
    {"RaiseTPL", 16, "7.1: raising below the current level is an error (the level stays)"},
    {"RaiseTPL", 16, "7.1: a level above TPL_HIGH_LEVEL is an error"},
    {"RestoreTPL", SUCCESS, "7.1: restoring above the current level is an error"},
    {"RestoreTPL", SUCCESS, "7.1: back to TPL_APPLICATION"},
    {"CreateEvent", SUCCESS, "7.1: type 0, no notification"},
    {"CreateEvent", INVALID_PARAMETER, "7.1: Type 0x1 is no event type"},
    {"CreateEvent", INVALID_PARAMETER, "7.1: EVT_NOTIFY_WAIT and EVT_NOTIFY_SIGNAL together"},
    {"CreateEvent", INVALID_PARAMETER, "7.1: a notify type with a null NotifyFunction"},
    {"CreateEvent", INVALID_PARAMETER, "7.1: NotifyTpl TPL_APPLICATION for a notify type"},
    {"CreateEvent", INVALID_PARAMETER, "7.1: Event is null"},
    {"CreateEvent", SUCCESS, "a signal event at TPL_CALLBACK"},
    {"CreateEvent", SUCCESS, "a wait event at TPL_NOTIFY"},
    {"CreateEventEx", SUCCESS, "7.1: an event in a group of the image's own"},
    {"CreateEventEx", INVALID_PARAMETER, "7.1: EVT_SIGNAL_EXIT_BOOT_SERVICES with a group"},
    {"CheckEvent", NOT_READY, "7.1: not signalled"},
    {"SignalEvent", SUCCESS, ""},
    {"CheckEvent", SUCCESS, "7.1: signalled: cleared and EFI_SUCCESS"},
    {"CheckEvent", INVALID_PARAMETER, "7.1: an EVT_NOTIFY_SIGNAL event"},
    {"CheckEvent", NOT_READY, "7.1: its notify function runs and does not signal it"},
    {"CheckEvent", SUCCESS, "7.1: its notify function runs and signals it"},
    {"SignalEvent", SUCCESS, "called by that notify function"},
    {"SignalEvent", INVALID_PARAMETER, "no event"},
    {"SetTimer", INVALID_PARAMETER, "7.1: not an EVT_TIMER event"},
    {"CloseEvent", SUCCESS, ""},
    {"CloseEvent", INVALID_PARAMETER, "closed already"},
    {"CreateEvent", SUCCESS, "EVT_TIMER"},
    {"SetTimer", INVALID_PARAMETER, "7.1: Type 3 is no EFI_TIMER_DELAY"},
    {"SetTimer", SUCCESS, "TimerRelative, 2 ms"},
    {"WaitForEvent", INVALID_PARAMETER, "7.1: NumberOfEvents 0"},
    {"WaitForEvent", INVALID_PARAMETER, "7.1: an EVT_NOTIFY_SIGNAL event"},
    {"WaitForEvent", SUCCESS, "7.1: the timer signals it; Index 0"},
    {"RaiseTPL", 4, ""},
    {"WaitForEvent", UNSUPPORTED, "7.1: above TPL_APPLICATION"},
    {"RestoreTPL", SUCCESS, ""},
    {"SetTimer", SUCCESS, "TimerCancel"},
    {"GetNextMonotonicCount", SUCCESS, ""},
    {"GetNextMonotonicCount", INVALID_PARAMETER, "7.5: Count is null"},
    {"Stall", SUCCESS, ""},
    {"SetWatchdogTimer", SUCCESS, "7.5: 300 s with a code above the firmware's"},
    {"SetWatchdogTimer", SUCCESS, "7.5: Timeout 0 disarms"},
    {"SetWatchdogTimer", INVALID_PARAMETER, "7.5: a code the firmware reserves"},
    {"CalculateCrc32", SUCCESS, "7.5"},
    {"CalculateCrc32", INVALID_PARAMETER, "7.5: Data is null"},
    {"CalculateCrc32", INVALID_PARAMETER, "7.5: DataSize is 0"},
    {"CalculateCrc32", INVALID_PARAMETER, "7.5: Crc32 is null"},
    {"CopyMem", SUCCESS, "returns nothing"},
    {"SetMem", SUCCESS, "returns nothing"},
};

// Each service answers what its section gives for each good and bad argument, and each call is
// in the calls list. The image returns EFI_SUCCESS only when the CRC-32 of "123456789" came back
// as 0xCBF43926, the copy and the fill landed and the wait's Index was 0.
TEST(Events, EachServiceAnswersAsItsSectionSays) {
  const board::BootResult R = BootEvents("event-statuses");
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(SUCCESS, R.Runs[0].Status);
  const auto Calls = EachCall(R);
  ASSERT_EQ(std::size(STATUSES), Calls.size());
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    EXPECT_EQ(STATUSES[Index].Name, Calls[Index].Name) << "call " << Index + 1;
    EXPECT_EQ(STATUSES[Index].Status, Calls[Index].Status)
        << "call " << Index + 1 << " " << STATUSES[Index].Name << ": " << STATUSES[Index].Rule;
  }
  // Each bad call is a problem naming the service and its number.
  const auto Problems = RunProblems(R);
  EXPECT_THAT(
      Problems,
      ::testing::Contains("RaiseTPL call 2: NewTpl TPL_CALLBACK is below the current TPL_NOTIFY"));
  EXPECT_THAT(Problems,
              ::testing::Contains("RestoreTPL call 1: OldTpl TPL_HIGH_LEVEL is above the current "
                                  "TPL_NOTIFY"));
  EXPECT_THAT(Problems, ::testing::Contains(
                            "WaitForEvent call 4: called at TPL_CALLBACK, not TPL_APPLICATION: "
                            "EFI_UNSUPPORTED"));
  EXPECT_EQ(22u, Problems.size()) << ::testing::PrintToString(Problems);
}

// A signal event's notify function runs at its own TPL, at once when the caller's TPL is below
// it, and otherwise when RestoreTPL lowers the TPL below it; signalled twice before it could run,
// it runs once; signalling one event of a group runs the notify function of each; a notify
// function at TPL_CALLBACK that signals a TPL_NOTIFY event has that one's notify function run
// inside it, before SignalEvent returns. The image checks each of these and returns the number of
// the first that failed.
TEST(Events, NotifyFunctionRunsAtItsTplWhenTheTplAllows) {
  const board::BootResult R = BootEvents("notify-tpl");
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "check " << R.Runs[0].Status << " failed";
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
  // The notify function reads its TPL with RaiseTPL(TPL_HIGH_LEVEL), which returns
  // TPL_CALLBACK (8) there: after the first signal, after RestoreTPL(4), after the last.
  std::vector<std::string> Order;
  for (const auto &Call : EachCall(R)) {
    Order.push_back(Call.Name + (Call.Name == "RaiseTPL" ? "=" + std::to_string(Call.Status) : ""));
  }
  EXPECT_THAT(Order,
              ElementsAre("CreateEvent", "SignalEvent", "RaiseTPL=8", "RestoreTPL", "RaiseTPL=4",
                          "SignalEvent", "RestoreTPL", "RaiseTPL=8", "RestoreTPL", "RaiseTPL=4",
                          "SignalEvent", "SignalEvent", "RestoreTPL", "RaiseTPL=8", "RestoreTPL",
                          "RaiseTPL=4", "RestoreTPL", "CloseEvent",
                          // the group: one signal, both notify functions
                          "CreateEventEx", "CreateEventEx", "SignalEvent", "RaiseTPL=8",
                          "RestoreTPL", "RaiseTPL=8", "RestoreTPL",
                          // the outer notify function's SignalEvent runs the inner one
                          "CreateEvent", "CreateEvent", "SignalEvent", "SignalEvent", "RaiseTPL=16",
                          "RestoreTPL"));
}

// A notify function that faults is the driver's fault, named with the call it was in: the
// notify function, its event (the first handle, 0x401000010), its TPL and the service after
// which the board called it.
TEST(Events, FaultInANotifyFunctionNamesTheCall) {
  const board::BootResult R = BootEvents("notify-faults");
  ASSERT_FALSE(R.Runs.at(0).Returned);
  EXPECT_THAT(RunProblems(R),
              ElementsAre(MatchesRegex("null pointer dereference: read of 8 bytes at 0x0 from pc "
                                       "0x2000010[0-9A-F]{2} \\(in notify function 0x2000010[0-9A-"
                                       "F]{2} of event 0x401000010 at TPL_CALLBACK called after "
                                       "the service called from pc 0x2000010[0-9A-F]{2}\\)")));
}

// AAPCS64 6.1.1: a notify function must preserve x19 as the entry must; the board checks it on
// the notify function's return as it does on the entry's, and the caller goes on unharmed.
TEST(Events, NotifyFunctionClobberingX19IsNamed) {
  const board::BootResult R = BootEvents("notify-clobbers");
  ASSERT_TRUE(R.Runs.at(0).Returned);
  EXPECT_EQ(SUCCESS, R.Runs[0].Status);
  EXPECT_THAT(RunProblems(R),
              ElementsAre(MatchesRegex("notify function 0x2000010[0-9A-F]{2} of event 0x401000010 "
                                       "at TPL_CALLBACK, called after the service called from pc "
                                       "0x2000010[0-9A-F]{2}: callee-saved register x19 not "
                                       "preserved")));
}

// UEFI 7.1 and 7.5: a 1 ms relative timer (10000 units of 100 ns) has not fired after Stall(500)
// and has after another Stall(600); a 2 ms periodic timer fires 5 times in ten Stall(1000)s and
// not after TimerCancel; WaitForEvent refuses a signal event, writing back its index 0, and
// returns when the clock reaches a timer. The image returns the number of the first check
// that failed.
TEST(Events, TimersFireOnTheClockStallAdvances) {
  const board::BootResult R = BootEvents("timer-stall");
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "check " << R.Runs[0].Status << " failed";
  // The one problem is the refused wait on the signal event.
  EXPECT_THAT(RunProblems(R), ElementsAre(HasSubstr("WaitForEvent call 1: Event[0] 0x401000010 "
                                                    "is an EVT_NOTIFY_SIGNAL event")));
}

} // namespace

namespace {
struct StopCase {
  const char *Image;
  const char *Problem; // the one problem, as a pattern
};
class EventStops : public ::testing::TestWithParam<StopCase> {};

// What ends a run in the event services: the watchdog armed for 1 s expiring in a Stall of 2 s
// (UEFI 7.5: the platform resets); a WaitForEvent that nothing can end (no timer set, no notify
// function: a hang); a notify function that runs on past the budget, named with its call.
TEST_P(EventStops, NameWhatEndedTheRun) {
  const board::BootResult R = BootEvents(GetParam().Image, 100000);
  ASSERT_FALSE(R.Runs.at(0).Returned);
  EXPECT_THAT(RunProblems(R), ElementsAre(MatchesRegex(GetParam().Problem)));
}
INSTANTIATE_TEST_SUITE_P(
    Images, EventStops,
    ::testing::Values(
        StopCase{"watchdog-expires",
                 "watchdog timer expired: armed for 1 s by SetWatchdogTimer call 1 .*the platform "
                 "resets.*"},
        StopCase{"waits-forever", "WaitForEvent call 1: waits for events that nothing can "
                                  "signal.*the boot would hang.*"},
        StopCase{"notify-runaway",
                 "driver ran past the instruction budget of 100000 at pc 0x2000010[0-9A-F]{2} "
                 "\\(in notify function 0x2000010[0-9A-F]{2} of event 0x401000010 at TPL_NOTIFY "
                 "called after the service called from pc 0x2000010[0-9A-F]{2}\\)"}));
} // namespace

namespace {
// The trace gives each call's result as the service returns it: RaiseTPL the TPL it returns
// (TPL_CALLBACK inside the notify function, TPL_APPLICATION at the entry's level), RestoreTPL
// nothing (UEFI 7.1: it returns VOID), the others a status; each argument by its name and, a
// TPL, by the name of its level (UEFI 7.1: TPL_CALLBACK 8, TPL_NOTIFY 16, TPL_HIGH_LEVEL 31).
TEST(Events, TraceNamesWhatEachServiceReturns) {
  const Command Run =
      RunBoard({"--protection", "off", "--trace", std::string(MISBEHAVE_DIR) + "/notify-tpl.efi"});
  EXPECT_EQ(0, Run.Exit) << Run.Output;
  EXPECT_THAT(Run.Output, HasSubstr("call RaiseTPL(NewTpl TPL_HIGH_LEVEL) = TPL_CALLBACK"));
  EXPECT_THAT(Run.Output, HasSubstr("call RaiseTPL(NewTpl TPL_NOTIFY) = TPL_APPLICATION"));
  EXPECT_THAT(Run.Output, HasSubstr("call RestoreTPL(OldTpl TPL_CALLBACK) = nothing"));
  EXPECT_THAT(Run.Output, HasSubstr("call SignalEvent(Event 0x401000010) = EFI_SUCCESS"));
}
} // namespace
