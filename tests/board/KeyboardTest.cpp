// The keyboard of ConIn: --keys parsed into EFI_INPUT_KEY values (UEFI 2.10 section 12.3's scan
// code table), and a gnu-efi program reading them through ReadKeyStroke, ReadKeyStrokeEx and
// WaitForKey until none is left.
#include <gtest/gtest.h>

#include "PlatformBootHelpers.h"
#include "board/firmware/console/Keyboard.h"

namespace {

using board::KeyStroke;
using namespace platformtest;

struct KeysCase {
  const char *Text;
  std::vector<KeyStroke> Keys;
};

// Each text and the keystrokes UEFI 12.3 gives it: characters as Unicode with scan code 0,
// Enter as CHAR_CARRIAGE_RETURN, the named keys as their scan codes.
const KeysCase GOOD_KEYS[] = {
    {"", {}},
    {"ab", {{0, u'a'}, {0, u'b'}}},
    {"1\n", {{0, u'1'}, {0, 0x000D}}},
    {"\\r\\t\\b", {{0, 0x000D}, {0, 0x0009}, {0, 0x0008}}},
    {"\\e", {{0x17, 0}}},
    {"\\\\\\{", {{0, u'\\'}, {0, u'{'}}},
    {"{up}{down}{right}{left}", {{0x01, 0}, {0x02, 0}, {0x03, 0}, {0x04, 0}}},
    {"{home}{end}{insert}{delete}{pgup}{pgdn}",
     {{0x05, 0}, {0x06, 0}, {0x07, 0}, {0x08, 0}, {0x09, 0}, {0x0A, 0}}},
    {"{F1}{f10}{F11}{F12}", {{0x0B, 0}, {0x14, 0}, {0x15, 0}, {0x16, 0}}},
    {"{ESC}{enter}{tab}{backspace}{space}",
     {{0x17, 0}, {0, 0x000D}, {0, 0x0009}, {0, 0x0008}, {0, u' '}}},
    {"}", {{0, u'}'}}},
};

TEST(KeyboardKeys, EscapesAsTheScanCodeTableGivesThem) {
  for (const KeysCase &Case : GOOD_KEYS) {
    std::vector<KeyStroke> Keys;
    std::string Error;
    EXPECT_TRUE(board::ParseKeys(Case.Text, Keys, Error)) << Case.Text << ": " << Error;
    EXPECT_EQ(Case.Keys, Keys) << Case.Text;
  }
}

// Actual "\n" in the text is Enter too (a shell's $'...' passes it).
TEST(KeyboardKeys, ALineFeedByteIsEnter) {
  std::vector<KeyStroke> Keys;
  std::string Error;
  ASSERT_TRUE(board::ParseKeys(std::string("x\n"), Keys, Error)) << Error;
  EXPECT_EQ((std::vector<KeyStroke>{{0, u'x'}, {0, 0x000D}}), Keys);
}

struct BadKeys {
  const char *Text;
  const char *Error;
};

// Each malformed text and the offset and reason its refusal names.
const BadKeys BAD_KEYS[] = {
    {"ab\\", "at offset 2: \\ ends the text"},
    {"\\q", "at offset 0: unknown escape \\q"},
    {"x{up", "at offset 1: { without its }"},
    {"{F13}", "at offset 0: unknown key name {F13}"},
    {"{}", "at offset 0: unknown key name {}"},
    {"a\x01", "at offset 1: byte \\x01 is not printable ASCII"},
    {"\xc3\xa9", "at offset 0: byte \\xc3 is not printable ASCII"},
};

TEST(KeyboardKeys, MalformedEscapesAreRefusedWithTheirOffset) {
  for (const BadKeys &Case : BAD_KEYS) {
    std::vector<KeyStroke> Keys;
    std::string Error;
    EXPECT_FALSE(board::ParseKeys(Case.Text, Keys, Error)) << Case.Text;
    EXPECT_EQ(0u, Error.rfind(Case.Error, 0)) << Case.Text << ": " << Error;
  }
}

TEST(KeyboardKeys, MoreThanTheLimitIsRefused) {
  std::vector<KeyStroke> Keys;
  std::string Error;
  EXPECT_TRUE(board::ParseKeys(std::string(board::MAX_KEYS, 'k'), Keys, Error)) << Error;
  EXPECT_FALSE(board::ParseKeys(std::string(board::MAX_KEYS + 1, 'k'), Keys, Error));
  EXPECT_NE(std::string::npos, Error.find("more than 4096 keystrokes")) << Error;
}

// A malformed escape on the command line is bad usage: exit 2, naming the option.
TEST(KeyboardBoot, MalformedKeysAreExit2) {
  const boardtest::Command Run =
      boardtest::RunBoard({"--keys", "{nokey}", std::string(GNUEFI_DIR) + "/HelloDriver.efi"});
  EXPECT_EQ(2, Run.Exit) << Run.Output;
  EXPECT_NE(std::string::npos,
            Run.Output.find("bad value for --keys: '{nokey}' (at offset 0: unknown key name "
                            "{nokey})"))
      << Run.Output;
}

// UEFI 12.2 and 12.3: the keys in order through both protocols, WaitForKey (WaitForKeyEx is the
// same event) signalled while one waits; EFI_NOT_READY and the Key untouched when none is left.
// The program's last wait, with no key left and nothing else to end it, ends the run cleanly.
TEST(KeyboardBoot, KeysReadInOrderThenTheWaitEndsTheRun) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-keyboard", {"--keys", "a{up}\\n{F12}\\e"});
  const Checks Expected = {
      {"HandleProtocol.ConsoleInHandle.InputEx", SUCCESS},
      {"InputEx.WaitForKeyEx.IsWaitForKey", YES},
      {"Reset", SUCCESS},
      {"ReadKeyStroke.1", SUCCESS},
      {"ScanCode", 0},
      {"UnicodeChar", 'a'},
      {"ReadKeyStrokeEx.2", SUCCESS},
      {"ScanCode", 0x01}, // SCAN_UP
      {"UnicodeChar", 0},
      // Shift and toggle state not valid: EFI_SHIFT_STATE_VALID and EFI_TOGGLE_STATE_VALID clear.
      {"KeyShiftState", 0},
      {"KeyToggleState", 0},
      {"CheckEvent.Pending", SUCCESS},
      {"WaitForEvent.Pending", SUCCESS},
      {"Index", 0},
      {"ReadKeyStroke.3", SUCCESS},
      {"ScanCode", 0},
      {"UnicodeChar", 0x0D}, // Enter: CHAR_CARRIAGE_RETURN
      // "The device does not support the ability to have its state set".
      {"SetState", UNSUPPORTED},
      {"WaitForEvent.Ex", SUCCESS},
      {"ReadKeyStroke.4", SUCCESS},
      {"ScanCode", 0x16}, // F12
      {"UnicodeChar", 0},
      {"ReadKeyStroke.5", SUCCESS},
      {"ScanCode", 0x17}, // Escape
      {"UnicodeChar", 0},
      {"ReadKeyStroke.None", NOT_READY},
      {"ScanCode", 0x17},
      {"UnicodeChar", 0},
      {"CheckEvent.None", NOT_READY},
  };
  EXPECT_EQ(Expected, B.Found) << B.Run.Output;
  EXPECT_NE(std::string::npos, B.ConOut.find("waiting\r\n")) << B.ConOut;
  EXPECT_EQ(std::string::npos, B.ConOut.find("woke")) << B.ConOut;
  EXPECT_EQ(0, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  const std::string Reset = B.Json["runs"][0].value("reset", "");
  EXPECT_NE(std::string::npos, Reset.find("waited for a key; none left")) << Reset;
  EXPECT_NE(std::string::npos, B.Run.Output.find("ended: ")) << B.Run.Output;
  EXPECT_TRUE(B.Json["problems"].empty()) << B.Json["problems"];
}

// Without --keys the same program finds no key at all: its first read is EFI_NOT_READY, and its
// wait ends the run the same way.
TEST(KeyboardBoot, NoKeysAtAll) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-keyboard", {});
  ASSERT_GE(B.Found.size(), 4u) << B.Run.Output;
  EXPECT_EQ((std::pair<std::string, uint64_t>{"ReadKeyStroke.1", NOT_READY}), B.Found[3]);
  EXPECT_EQ(0, B.Run.Exit) << B.Run.Output;
  EXPECT_NE(std::string::npos, B.Json["runs"][0].value("reset", "").find("none left"))
      << B.Run.Output;
}

// UEFI 12.2.3, 12.2.5 and 12.2.6: the extended protocol's null and unknown arguments, each the
// status its section lists and a problem naming the call (exit 1); a program that polls
// ReadKeyStroke without end when no key is left ends the run cleanly after the poll bound.
TEST(KeyboardBoot, ExtendedProtocolMisuseAndEndlessPolling) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-keyboard-misuse", {"--keys", "z"});
  const Checks Expected = {
      {"ReadKeyStrokeEx.NullKeyData", INVALID_PARAMETER},
      {"RegisterKeyNotify.NullFunction", INVALID_PARAMETER},
      {"RegisterKeyNotify.Good", SUCCESS},
      {"UnregisterKeyNotify.Good", SUCCESS},
      {"UnregisterKeyNotify.Again", INVALID_PARAMETER},
      {"ReadKeyStroke.z", 'z'},
  };
  EXPECT_EQ(Expected, B.Found) << B.Run.Output;
  EXPECT_EQ(1, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  EXPECT_NE(std::string::npos, B.Json["runs"][0]
                                   .value("reset", "")
                                   .find("waited for a key; none left (EFI_NOT_READY "
                                         "100000 times in a row"))
      << B.Run.Output;
  EXPECT_NE(std::string::npos, B.Json["problems"].dump().find("KeyData 0x0 is not writable"))
      << B.Json["problems"];
}

} // namespace

namespace {

// A menu that re-arms its own timer while it waits for a key: the key given is read, then only
// the timer ends its waits. An hour on the clock holds 24 expiries of its 150 s timer; the wait
// that would pass the hour ends the run cleanly, as a wait no key can end does.
TEST(KeyboardBoot, AMenuThatReArmsItsTimerEndsAfterAnHour) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-keyboard-menu", {"--keys", "x"});
  const Checks Expected = {{"key", 'x'}};
  EXPECT_EQ(Expected, B.Found) << B.Run.Output;
  size_t Ticks = 0;
  for (size_t At = B.ConOut.find("tick"); At != std::string::npos;
       At = B.ConOut.find("tick", At + 1)) {
    Ticks++;
  }
  EXPECT_EQ(24u, Ticks) << B.ConOut;
  EXPECT_EQ(0, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  EXPECT_NE(std::string::npos, B.Json["runs"][0]
                                   .value("reset", "")
                                   .find("waited for a key; none left (an hour on the clock"))
      << B.Run.Output;
  EXPECT_TRUE(B.Json["problems"].empty()) << B.Json["problems"];
}

} // namespace
