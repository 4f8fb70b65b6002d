/*
 * Turns the text of --keys into a list of keystrokes, one token at a time from left to right.
 * ParseKeys decides by the byte at the current offset: a backslash takes the next byte as its
 * escape, a brace takes a name up to the closing brace and looks it up in a table, and any other
 * accepted byte gives one key. A round either appends one keystroke and moves past its token, or
 * ends the parse through Refuse with the token's offset.
 */
#include "board/firmware/console/Keyboard.h"

#include <cctype>

#include "board/loader/PeImage.h"

namespace board {

namespace {

constexpr char16_t CHAR_BACKSPACE = 0x0008, CHAR_TAB = 0x0009, CHAR_CARRIAGE_RETURN = 0x000D;

struct NamedKey {
  const char *Name;
  KeyStroke Key;
};

// The names {NAME} takes, each with its key (UEFI 12.3's scan code table).
constexpr NamedKey NAMED_KEYS[] = {
    {"up", {SCAN_UP, 0}},           {"down", {SCAN_DOWN, 0}},
    {"right", {SCAN_RIGHT, 0}},     {"left", {SCAN_LEFT, 0}},
    {"home", {SCAN_HOME, 0}},       {"end", {SCAN_END, 0}},
    {"insert", {SCAN_INSERT, 0}},   {"delete", {SCAN_DELETE, 0}},
    {"pgup", {SCAN_PAGE_UP, 0}},    {"pgdn", {SCAN_PAGE_DOWN, 0}},
    {"f1", {SCAN_F1, 0}},           {"f2", {SCAN_F1 + 1, 0}},
    {"f3", {SCAN_F1 + 2, 0}},       {"f4", {SCAN_F1 + 3, 0}},
    {"f5", {SCAN_F1 + 4, 0}},       {"f6", {SCAN_F1 + 5, 0}},
    {"f7", {SCAN_F1 + 6, 0}},       {"f8", {SCAN_F1 + 7, 0}},
    {"f9", {SCAN_F1 + 8, 0}},       {"f10", {SCAN_F1 + 9, 0}},
    {"f11", {SCAN_F11, 0}},         {"f12", {SCAN_F12, 0}},
    {"esc", {SCAN_ESC, 0}},         {"enter", {SCAN_NULL, CHAR_CARRIAGE_RETURN}},
    {"tab", {SCAN_NULL, CHAR_TAB}}, {"backspace", {SCAN_NULL, CHAR_BACKSPACE}},
    {"space", {SCAN_NULL, u' '}},
};
// F2 to F10 are written as offsets from SCAN_F1, so the codes must run without a gap: F10 is 0x0B
// + 9 = 0x14.
static_assert(SCAN_F1 + 9 == 0x14, "UEFI 12.3: F10 is 0x14");

bool Refuse(std::string &Error, size_t At, const std::string &Why) {
  Error = "at offset " + std::to_string(At) + ": " + Why;
  return false;
}

} // namespace

// On failure Keys still holds the strokes parsed before the bad token, so a caller must go by the
// result.
bool ParseKeys(const std::string &Text, std::vector<KeyStroke> &Keys, std::string &Error) {
  Keys.clear();
  for (size_t At = 0; At < Text.size();) {
    // Tested before a token is read, so exactly MAX_KEYS keystrokes pass and the offset is that of
    // the first one too many.
    if (Keys.size() == MAX_KEYS) {
      return Refuse(Error, At, "more than " + std::to_string(MAX_KEYS) + " keystrokes");
    }
    const unsigned char C = static_cast<unsigned char>(Text[At]);
    if (C == '\\') {
      if (At + 1 == Text.size()) {
        return Refuse(Error, At, "\\ ends the text; \\\\ is a backslash");
      }
      const char E = Text[At + 1];
      // Both codes start at 0 and an escape sets one of them: \e gives scan code 0x17 with
      // character 0.
      KeyStroke Key;
      switch (E) {
      case 'n':
      case 'r':
        Key.UnicodeChar = CHAR_CARRIAGE_RETURN;
        break;
      case 't':
        Key.UnicodeChar = CHAR_TAB;
        break;
      case 'b':
        Key.UnicodeChar = CHAR_BACKSPACE;
        break;
      case 'e':
        Key.ScanCode = SCAN_ESC;
        break;
      case '\\':
      case '{':
        Key.UnicodeChar = static_cast<char16_t>(E);
        break;
      default:
        return Refuse(Error, At,
                      "unknown escape \\" + Printable(std::string(1, E)) +
                          " (\\n, \\r, \\t, \\b, \\e, \\\\ and \\{ are known)");
      }
      Keys.push_back(Key);
      At += 2;
    } else if (C == '{') {
      const size_t Close = Text.find('}', At);
      if (Close == std::string::npos) {
        return Refuse(Error, At, "{ without its }; \\{ is a brace");
      }
      std::string Name = Text.substr(At + 1, Close - At - 1);
      // Taken before the name is lowered, so an error quotes it as typed; {PgUp} is looked up as
      // pgup.
      const std::string Shown = Printable(Name);
      for (char &N : Name) {
        N = static_cast<char>(std::tolower(static_cast<unsigned char>(N)));
      }
      const NamedKey *Found = nullptr;
      for (const NamedKey &Named : NAMED_KEYS) {
        if (Name == Named.Name) {
          Found = &Named;
        }
      }
      if (Found == nullptr) {
        return Refuse(Error, At, "unknown key name {" + Shown + "}");
      }
      Keys.push_back(Found->Key);
      // In a{up}b the brace is at 1 and Close is 4, so parsing goes on at 5, the b.
      At = Close + 1;
    } else if (C == '\n' || C == '\r' || C == '\t') {
      // A line break or tab typed into the text itself (a shell's $'...').
      Keys.push_back({SCAN_NULL, C == '\t' ? CHAR_TAB : CHAR_CARRIAGE_RETURN});
      // One byte is one key: a CR followed by a LF gives two Enters.
      At++;
    } else if (C >= 0x20 && C < 0x7F) {
      Keys.push_back({SCAN_NULL, static_cast<char16_t>(C)});
      At++;
    } else {
      return Refuse(Error, At,
                    "byte " + Printable(std::string(1, static_cast<char>(C))) +
                        " is not printable ASCII (write Enter as \\n, Tab as \\t)");
    }
  }
  return true;
}

} // namespace board
