// Images that call the console protocols and the runtime services with good and bad arguments:
// each call's status is the one UEFI 2.10 lists for it (sections 12.3 and 12.4 for the consoles,
// 8.2 and 8.3 for variables and time), what the image printed is kept per stream, and
// ResetSystem (8.5.1) ends the run by the driver's choice, no fault. The images check what they
// read back themselves and return EFI_SUCCESS only when it is right.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "BoardFixture.h"
#include "board/base/Status.h"
#include "board/firmware/events/Clock.h"
#include "board/report/Report.h"

namespace {

using boardtest::ReadImage;

board::BootResult BootImage(const std::string &Name, const board::BoardConfig &Config = {}) {
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi"), Config);
}

struct ExpectedCall {
  const char *Name;
  uint64_t Status;
};

void ExpectCalls(const board::BootResult &R, const std::vector<ExpectedCall> &Expected) {
  const auto Calls = boardtest::EachCall(R);
  ASSERT_EQ(Expected.size(), Calls.size());
  for (size_t Index = 0; Index < Expected.size(); Index++) {
    EXPECT_EQ(Expected[Index].Name, Calls[Index].Name) << "call " << Index + 1;
    EXPECT_EQ(board::StatusName(Expected[Index].Status), board::StatusName(Calls[Index].Status))
        << "call " << Index + 1 << ", " << Expected[Index].Name;
  }
}

constexpr uint64_t SUCCESS = 0, WARN_UNKNOWN_GLYPH = 1;
constexpr uint64_t ERR = 1ULL << 63;
constexpr uint64_t INVALID_PARAMETER = ERR | 2, UNSUPPORTED = ERR | 3, BUFFER_TOO_SMALL = ERR | 5,
                   NOT_READY = ERR | 6, NOT_FOUND = ERR | 14;

// UEFI 12.4: an 80x25 console has one mode, 0; attributes are bits 0-6; a position outside
// 80x25 and a character without a glyph are EFI_UNSUPPORTED (OutputString skips it with
// EFI_WARN_UNKNOWN_GLYPH); ConIn has no key pending (EFI_NOT_READY). A member given another
// protocol as This, or a null string, is refused as an invalid parameter, and named.
TEST(FirmwareCalls, ConsoleMembersAnswerAsTheSpecificationLists) {
  const board::BootResult R = BootImage("console-calls");
  ASSERT_EQ(1U, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(0U, R.Runs[0].Status) << "the image's own checks of what it read back";
  ExpectCalls(R, {{"HandleProtocol", SUCCESS},
                  {"ConOut.OutputString", SUCCESS},
                  {"ConOut.OutputString", WARN_UNKNOWN_GLYPH}, // TAB
                  {"ConOut.TestString", SUCCESS},
                  {"ConOut.TestString", UNSUPPORTED}, // U+4E00
                  {"ConOut.QueryMode", SUCCESS},
                  {"ConOut.QueryMode", UNSUPPORTED}, // mode 1
                  {"ConOut.SetMode", SUCCESS},
                  {"ConOut.SetMode", UNSUPPORTED}, // mode 5
                  {"ConOut.SetAttribute", SUCCESS},
                  {"ConOut.SetAttribute", UNSUPPORTED}, // 0x80
                  {"ConOut.SetCursorPosition", SUCCESS},
                  {"ConOut.SetCursorPosition", UNSUPPORTED}, // column 80
                  {"ConOut.SetCursorPosition", UNSUPPORTED}, // row 25
                  {"ConOut.EnableCursor", SUCCESS},
                  {"ConOut.ClearScreen", SUCCESS},
                  {"ConOut.Reset", SUCCESS},
                  {"ConOut.OutputString", INVALID_PARAMETER}, // StdErr as This
                  {"StdErr.OutputString", SUCCESS},
                  {"ConIn.Reset", SUCCESS},
                  {"ConIn.ReadKeyStroke", NOT_READY},
                  {"ConOut.OutputString", INVALID_PARAMETER}}); // null string
  EXPECT_THAT(
      board::Texts(R, board::NoteLevel::Problem),
      testing::ElementsAre("ConOut.OutputString: This 0x6000003A0 is not ConOut (0x600000330): "
                           "EFI_INVALID_PARAMETER",
                           "ConOut.OutputString: String is null: EFI_INVALID_PARAMETER"));
  ASSERT_EQ(2U, R.Console.size());
  EXPECT_EQ(u"Hello from the board\r\ntabhere\r\n", R.Console[0].Text);
  EXPECT_EQ(1U, R.Console[0].Unrendered);
  EXPECT_EQ(u"to stderr\r\n", R.Console[1].Text);
}

// The report's Console section and the JSON carry each stream's text.
TEST(FirmwareCalls, ConsoleTextAppearsInTheReportAndTheJson) {
  const board::BootResult R = BootImage("console-calls");
  const board::PeImage Image = ReadImage(std::string(MISBEHAVE_DIR) + "/console-calls.efi");
  const board::BoardConfig Config;
  const board::ReportInput In{"console-calls.efi", &Image, &Config, &R};
  std::ostringstream Text, Json;
  board::WriteReport(Text, In, false);
  EXPECT_THAT(
      Text.str(),
      testing::HasSubstr("Console   ConOut 2 lines, 31 characters; 1 without a glyph, skipped\n"
                         "          | Hello from the board\n"
                         "          | tabhere\n"
                         "          StdErr 1 line, 11 characters\n"
                         "          | to stderr\n"));
  board::WriteJson(Json, In);
  const auto Parsed = nlohmann::json::parse(Json.str());
  EXPECT_EQ("Hello from the board\r\ntabhere\r\n", Parsed["console"]["ConOut"]["text"]);
  EXPECT_EQ(1, Parsed["console"]["ConOut"]["unrendered"]);
  EXPECT_EQ("to stderr\r\n", Parsed["console"]["StdErr"]["text"]);
}

// UEFI 8.3: GetTime needs Time; SetTime refuses a day outside its month (2023-02-29) and takes a
// leap day (2024-02-29). UEFI 8.2: a variable read with too small a DataSize is
// EFI_BUFFER_TOO_SMALL with the size written back; a name no variable has is EFI_NOT_FOUND;
// runtime access without boot-service access, and new attributes for an existing variable, are
// EFI_INVALID_PARAMETER; appending keeps the attributes; attributes 0 or size 0 delete, and
// deleting what is not there is EFI_NOT_FOUND; GetNextVariableName walks the store and ends with
// EFI_NOT_FOUND. Services the platform lacks answer EFI_UNSUPPORTED, as do authenticated
// writes, which the board does not verify (a warning: the board's limit).
// UEFI 8.3: the time of day runs on the board's one clock. Stall(1.5 s) moves GetTime on 1.5 s
// from the board's start time (2025-01-01 00:00:00), and a time SetTime gave runs on from there:
// 2024-12-31 23:59:59 and 2 s of Stall read 2025-01-01 00:00:01, with SetTime's time zone.
TEST(FirmwareCalls, TimeOfDayRunsOnTheBoardClock) {
  const board::BootResult R = BootImage("clock-runs");
  ASSERT_TRUE(R.Runs.at(0).Returned);
  EXPECT_EQ(0U, R.Runs[0].Status) << "the image's own checks of the times it read";
  ExpectCalls(R, {{"GetTime", SUCCESS},
                  {"Stall", SUCCESS},
                  {"GetTime", SUCCESS},
                  {"SetTime", SUCCESS},
                  {"Stall", SUCCESS},
                  {"GetTime", SUCCESS}});
}

// UEFI 12.3: ConIn's WaitForKey is an event of the firmware's. No key was typed (no --keys),
// so CheckEvent answers EFI_NOT_READY, and a WaitForEvent on it alone waits for a key that
// never comes: the run ends there cleanly, named, as a machine waits at an unanswered prompt.
TEST(FirmwareCalls, WaitForKeyIsAnEventNoKeySignals) {
  const board::BootResult R = BootImage("waits-for-key");
  ASSERT_FALSE(R.Runs.at(0).Returned);
  const auto Calls = boardtest::EachCall(R);
  ASSERT_EQ(2U, Calls.size());
  EXPECT_EQ("CheckEvent", Calls[0].Name);
  EXPECT_EQ(board::StatusName(NOT_READY), board::StatusName(Calls[0].Status));
  EXPECT_EQ("WaitForEvent", Calls[1].Name) << "the wait that ended the run";
  EXPECT_THAT(board::Texts(R, board::NoteLevel::Problem), testing::IsEmpty());
  EXPECT_THAT(
      board::Texts(R, board::NoteLevel::Warning),
      testing::ElementsAre(testing::HasSubstr("WaitForEvent call 1: waited for a key; none left")));
  EXPECT_THAT(R.Runs[0].Reset, testing::HasSubstr("waited for a key; none left"));
}

// EFI_TIME against 100 ns units since 1900-01-01 00:00:00, over the Gregorian calendar: 1900 is
// no leap year (divisible by 100), 2000 is one (by 400), 2024 is one (by 4).
TEST(FirmwareCalls, TimeOfDayCountsTheGregorianCalendar) {
  struct Case {
    board::efi::Time Time;
    uint64_t Units;
  };
  constexpr uint64_t DAY = 864000000000ULL; // 86400 s in 100 ns units
  const Case Cases[] = {
      {{1900, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{1900, 1, 1, 0, 0, 1, 0, 200, 0, 0, 0}, 10000002},
      {{1900, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 59 * DAY},     // 31 + 28: no 1900-02-29
      {{2000, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0}, 36583 * DAY}, // 36524 days to 2000, + 31 + 28
      {{2000, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 36584 * DAY},  // the leap day counted
      {{2025, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 45656 * DAY},  // + 25 years, 7 leap days
      {{2024, 12, 31, 23, 59, 59, 0, 0, 0, 0, 0}, 45656 * DAY - 10000000},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(C.Units, board::UnitsSince1900(C.Time)) << C.Time.Year << "-" << +C.Time.Month;
    const board::efi::Time Back = board::TimeAt(C.Units);
    EXPECT_EQ(C.Time.Year, Back.Year);
    EXPECT_EQ(C.Time.Month, Back.Month);
    EXPECT_EQ(C.Time.Day, Back.Day);
    EXPECT_EQ(C.Time.Second, Back.Second);
    EXPECT_EQ(C.Time.Nanosecond, Back.Nanosecond);
  }
}

TEST(FirmwareCalls, RuntimeServicesAnswerAsTheSpecificationLists) {
  const board::BootResult R = BootImage("runtime-calls");
  ASSERT_TRUE(R.Runs.at(0).Returned);
  EXPECT_EQ(0U, R.Runs[0].Status) << "the image's own checks of what it read back";
  ExpectCalls(R, {{"GetTime", SUCCESS},
                  {"GetTime", INVALID_PARAMETER},
                  {"SetTime", SUCCESS},
                  {"GetTime", SUCCESS},
                  {"SetTime", INVALID_PARAMETER},
                  {"GetWakeupTime", UNSUPPORTED},
                  {"SetWakeupTime", UNSUPPORTED},
                  {"GetNextHighMonotonicCount", SUCCESS}, // 8.5.2, served before and after EBS
                  {"SetVariable", SUCCESS},
                  {"GetVariable", BUFFER_TOO_SMALL},
                  {"GetVariable", SUCCESS},
                  {"GetVariable", NOT_FOUND},
                  {"GetVariable", INVALID_PARAMETER}, // null name
                  {"SetVariable", INVALID_PARAMETER}, // RT without BS
                  {"SetVariable", INVALID_PARAMETER}, // other attributes
                  {"SetVariable", SUCCESS},           // append
                  {"QueryVariableInfo", SUCCESS},
                  {"QueryVariableInfo", INVALID_PARAMETER}, // attributes 0
                  {"GetNextVariableName", BUFFER_TOO_SMALL},
                  {"GetNextVariableName", SUCCESS},
                  {"GetNextVariableName", NOT_FOUND},
                  {"SetVariable", SUCCESS},   // deleted
                  {"SetVariable", NOT_FOUND}, // deleted again
                  {"SetVariable", UNSUPPORTED},
                  {"UpdateCapsule", INVALID_PARAMETER}, // CapsuleCount 0 (UEFI 8.5.3)
                  {"ConvertPointer", UNSUPPORTED}});    // 8.4.2: only inside SetVirtualAddressMap
  EXPECT_EQ(7U, board::Texts(R, board::NoteLevel::Problem).size())
      << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
  EXPECT_THAT(board::Texts(R, board::NoteLevel::Warning),
              testing::ElementsAre("SetVariable: attributes NV|BS|AT, 4 bytes: EFI_UNSUPPORTED"));
  EXPECT_TRUE(R.Variables.empty()) << "the one variable made was deleted";
  EXPECT_EQ(10U, R.VariableAccesses.size());
}

// ResetSystem ends the run where it is called: the run did not return, the reset is named with
// its type, status and reset string, as a warning, and the boot is clean (exit 0).
TEST(FirmwareCalls, ResetSystemEndsTheRunAndIsNamed) {
  const board::BootResult R = BootImage("resets");
  ASSERT_EQ(1U, R.Runs.size());
  EXPECT_FALSE(R.Runs[0].Returned);
  EXPECT_THAT(R.Runs[0].Reset,
              testing::StartsWith("the driver reset the system with "
                                  "ResetSystem(EfiResetShutdown, EFI_SUCCESS): \"update done\""));
  EXPECT_TRUE(board::Texts(R, board::NoteLevel::Problem).empty());
  ASSERT_EQ(1U, board::Texts(R, board::NoteLevel::Warning).size());
  EXPECT_EQ(board::EXIT_CLEAN, board::ExitStatusOf(R));
  EXPECT_EQ(u"resetting\r\n", R.Console.at(0).Text);
  const auto Calls = boardtest::EachCall(R);
  ASSERT_EQ(2U, Calls.size());
  EXPECT_EQ("ResetSystem", Calls[1].Name);
}

// UEFI 7.3, InstallConfigurationTable: a new GUID adds an entry, the same GUID again replaces its
// table, a null table removes it, removing it again is EFI_NOT_FOUND and a null GUID
// EFI_INVALID_PARAMETER; NumberOfTableEntries follows and the system table's CRC32 is
// recomputed each time (the image checks both, with CalculateCrc32).
TEST(FirmwareCalls, InstallConfigurationTableAddsReplacesAndRemoves) {
  const board::BootResult R = BootImage("config-tables");
  ASSERT_TRUE(R.Runs.at(0).Returned);
  EXPECT_EQ(0U, R.Runs[0].Status) << "the image's own checks of what it read back";
  ExpectCalls(R, {{"CalculateCrc32", SUCCESS},
                  {"InstallConfigurationTable", SUCCESS},
                  {"CalculateCrc32", SUCCESS},
                  {"InstallConfigurationTable", SUCCESS},
                  {"InstallConfigurationTable", SUCCESS},
                  {"CalculateCrc32", SUCCESS},
                  {"InstallConfigurationTable", NOT_FOUND},
                  {"InstallConfigurationTable", INVALID_PARAMETER}});
  EXPECT_THAT(board::Texts(R, board::NoteLevel::Problem),
              testing::ElementsAre(
                  "InstallConfigurationTable call 5: Guid is null: EFI_INVALID_PARAMETER"));
}

} // namespace
