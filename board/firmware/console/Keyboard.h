// The board's keyboard: the keystrokes `--keys` queues, in the EFI_INPUT_KEY form of UEFI 2.10
// section 12.3.3 (a scan code for the keys that have one, else a Unicode character), read one at
// a time by ConIn's ReadKeyStroke and ReadKeyStrokeEx. The text is parsed once, with the escapes
// below; a malformed escape is refused with the offset and the reason.
//
//   printable ASCII   the character itself (Unicode character, scan code 0)
//   a LF or CR byte  Enter; a tab byte, Tab
//   \n \r            Enter (CHAR_CARRIAGE_RETURN, 0x000D)
//   \t \b            Tab (0x0009), Backspace (0x0008)
//   \e               Escape (SCAN_ESC, 0x17)
//   \\ \{            a backslash, an opening brace
//   {up} {down} {right} {left} {home} {end} {insert} {delete} {pgup} {pgdn}
//   {F1} ... {F12} {esc} {enter} {tab} {backspace} {space}
//                    the key of that name (names in any case; UEFI 12.3, the scan code table)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

// UEFI 12.3.3, EFI_INPUT_KEY.
struct KeyStroke {
  uint16_t ScanCode = 0;
  char16_t UnicodeChar = 0;
  bool operator==(const KeyStroke &) const = default;
};

// UEFI 12.3, EFI scan codes.
constexpr uint16_t SCAN_NULL = 0x00;
constexpr uint16_t SCAN_UP = 0x01;
constexpr uint16_t SCAN_DOWN = 0x02;
constexpr uint16_t SCAN_RIGHT = 0x03;
constexpr uint16_t SCAN_LEFT = 0x04;
constexpr uint16_t SCAN_HOME = 0x05;
constexpr uint16_t SCAN_END = 0x06;
constexpr uint16_t SCAN_INSERT = 0x07;
constexpr uint16_t SCAN_DELETE = 0x08;
constexpr uint16_t SCAN_PAGE_UP = 0x09;
constexpr uint16_t SCAN_PAGE_DOWN = 0x0A;
constexpr uint16_t SCAN_F1 = 0x0B; // F1 to F10 are 0x0B to 0x14
constexpr uint16_t SCAN_F11 = 0x15;
constexpr uint16_t SCAN_F12 = 0x16;
constexpr uint16_t SCAN_ESC = 0x17;

// The most keystrokes one --keys text may queue.
constexpr size_t MAX_KEYS = 4096;

// Parses Text into Keys; false with Error ("at offset 3: unknown key name {f13}") when an escape
// is malformed, a byte is not printable ASCII, or there are more than MAX_KEYS keystrokes.
bool ParseKeys(const std::string &Text, std::vector<KeyStroke> &Keys, std::string &Error);

} // namespace board
