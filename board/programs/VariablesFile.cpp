#include "board/programs/VariablesFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "board/base/Status.h"

namespace board {

namespace {

using json = nlohmann::json;

// A file larger than this is no variable store: the store itself holds 128 KiB.
constexpr std::streamoff MAX_FILE = 1 << 20;

int HexValue(char C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  if (C >= 'a' && C <= 'f') {
    return C - 'a' + 10;
  }
  if (C >= 'A' && C <= 'F') {
    return C - 'A' + 10;
  }
  return -1;
}

// Appends to Bytes, and on a bad digit leaves the pairs already converted there. Empty text
// succeeds with no bytes, so a caller that needs data must check for that itself.
bool HexBytesOf(const std::string &Text, std::vector<uint8_t> &Bytes) {
  if (Text.size() % 2 != 0) {
    return false;
  }
  for (size_t At = 0; At < Text.size(); At += 2) {
    const int High = HexValue(Text[At]), Low = HexValue(Text[At + 1]);
    if (High < 0 || Low < 0) {
      return false;
    }
    Bytes.push_back(static_cast<uint8_t>(High * 16 + Low));
  }
  return true;
}

// Registry form, 8-4-4-4-12 hex digits; the first three fields are stored little-endian
// (UEFI 2.10 appendix A).
bool GuidOf(const std::string &Text, GuidBytes &Guid) {
  static const size_t DASHES[] = {8, 13, 18, 23};
  if (Text.size() != 36) {
    return false;
  }
  std::string Digits;
  for (size_t At = 0; At < Text.size(); At++) {
    const bool Dash = At == DASHES[0] || At == DASHES[1] || At == DASHES[2] || At == DASHES[3];
    // Refuses both a missing dash and a dash in the wrong place, so exactly 32 characters reach
    // Digits and the 16 indexed reads below stay in range.
    if (Dash != (Text[At] == '-')) {
      return false;
    }
    if (!Dash) {
      Digits += Text[At];
    }
  }
  std::vector<uint8_t> Bytes;
  if (!HexBytesOf(Digits, Bytes)) {
    return false;
  }
  // ORDER gives the text byte for each stored byte: 8BE4DF61-93CA-11D2 is stored as 61 DF E4 8B,
  // CA 93, D2 11, and the last eight bytes keep their order.
  const uint8_t ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t Index = 0; Index < 16; Index++) {
    Guid[Index] = Bytes[ORDER[Index]];
  }
  return true;
}

// UTF-8 into UCS-2; false for malformed text or a character outside the Basic Multilingual
// Plane, which CHAR16 cannot hold.
bool Ucs2Of(const std::string &Text, std::u16string &Out) {
  for (size_t At = 0; At < Text.size();) {
    const auto Lead = static_cast<uint8_t>(Text[At]);
    const unsigned Length = Lead < 0x80             ? 1
                            : (Lead & 0xE0) == 0xC0 ? 2
                            : (Lead & 0xF0) == 0xE0 ? 3
                                                    : 0;
    // Length 0 covers a stray continuation byte and the lead of a four-byte sequence; the second
    // test stops a sequence cut off by the end of the text.
    if (Length == 0 || At + Length > Text.size()) {
      return false;
    }
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. C3 A9 gives
    // 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    uint32_t Code = Length == 1 ? Lead : Length == 2 ? Lead & 0x1F : Lead & 0x0F;
    for (unsigned Index = 1; Index < Length; Index++) {
      const auto Next = static_cast<uint8_t>(Text[At + Index]);
      if ((Next & 0xC0) != 0x80) {
        return false;
      }
      Code = (Code << 6) | (Next & 0x3F);
    }
    // A zero character and the surrogate range are refused too, though both would fit in a
    // char16_t.
    if (Code == 0 || (Code >= 0xD800 && Code <= 0xDFFF)) {
      return false;
    }
    Out += static_cast<char16_t>(Code);
    At += Length;
  }
  return true;
}

// "data" as hex pairs ("656E6700"), or as text: {"text": "eng\u0000"} is the text's UTF-8 bytes
// as they stand, {"ucs2": "Boot"} its CHAR16 code units little-endian (UEFI 2.10 section 2.3.1);
// neither adds a terminating null, which the text holds itself when the variable wants one.
bool DataOf(const json &Value, std::vector<uint8_t> &Bytes) {
  if (Value.is_string()) {
    return HexBytesOf(Value.get<std::string>(), Bytes);
  }
  if (!Value.is_object() || Value.size() != 1 || !Value.begin().value().is_string()) {
    return false;
  }
  const std::string Key = Value.begin().key(), Text = Value.begin().value().get<std::string>();
  if (Key == "text") {
    Bytes.assign(Text.begin(), Text.end());
    return true;
  }
  std::u16string Units;
  // A null inside is a character like any other here: Ucs2Of refuses it, so nulls are put back.
  size_t From = 0;
  for (size_t Null = Text.find('\0'); Key == "ucs2"; Null = Text.find('\0', From)) {
    std::u16string Part;
    const std::string Piece = Text.substr(From, Null == std::string::npos ? Null : Null - From);
    if (!Ucs2Of(Piece, Part)) {
      return false;
    }
    Units += Part;
    if (Null == std::string::npos) {
      break;
    }
    Units += u'\0';
    From = Null + 1;
  }
  if (Key != "ucs2") {
    return false;
  }
  for (const char16_t Unit : Units) {
    Bytes.push_back(static_cast<uint8_t>(Unit & 0xFF));
    Bytes.push_back(static_cast<uint8_t>(Unit >> 8));
  }
  return true;
}

bool AttributesOf(const json &Value, uint32_t &Attributes) {
  // A negative or fractional number is not unsigned, so it falls through to the array test and is
  // refused there.
  if (Value.is_number_unsigned()) {
    const uint64_t Number = Value.get<uint64_t>();
    Attributes = static_cast<uint32_t>(Number);
    // APPEND_WRITE is a way of writing, not something a stored variable has.
    return Number <= EFI_VARIABLE_ATTRIBUTES_DEFINED && (Number & EFI_VARIABLE_APPEND_WRITE) == 0;
  }
  if (!Value.is_array()) {
    return false;
  }
  Attributes = 0;
  for (const json &Name : Value) {
    // An element that is not a string becomes empty text, which matches no name and is refused. A
    // repeated name just sets its bit again, and an empty array succeeds with 0.
    const std::string Text = Name.is_string() ? Name.get<std::string>() : "";
    const uint32_t Bit = Text == "NV"   ? EFI_VARIABLE_NON_VOLATILE
                         : Text == "BS" ? EFI_VARIABLE_BOOTSERVICE_ACCESS
                         : Text == "RT" ? EFI_VARIABLE_RUNTIME_ACCESS
                                        : 0;
    if (Bit == 0) {
      return false;
    }
    Attributes |= Bit;
  }
  return true;
}

// One entry of the array; Why names its fault.
bool EntryOf(const json &Entry, Variable &V, std::string &Why) {
  if (!Entry.is_object()) {
    Why = "is not an object";
    return false;
  }
  for (const auto &[Key, Value] : Entry.items()) {
    if (Key != "name" && Key != "guid" && Key != "attributes" && Key != "data") {
      Why = "has the unknown field \"" + Key + "\" (fields: name, guid, attributes, data)";
      return false;
    }
  }
  const auto Text = [&Entry](const char *Key) {
    return Entry.contains(Key) && Entry[Key].is_string() ? Entry[Key].get<std::string>()
                                                         : std::string();
  };
  if (!Ucs2Of(Text("name"), V.Name) || V.Name.empty() || V.Name.size() >= MAX_VARIABLE_NAME) {
    Why = "\"name\" is not a string of 1 to " + std::to_string(MAX_VARIABLE_NAME - 1) +
          " characters of the Basic Multilingual Plane";
    return false;
  }
  if (!GuidOf(Text("guid"), V.Vendor)) {
    Why = "\"guid\" is not a GUID in registry form (8BE4DF61-93CA-11D2-AA0D-00E098032B8C)";
    return false;
  }
  if (!Entry.contains("attributes") || !AttributesOf(Entry["attributes"], V.Attributes)) {
    Why = "\"attributes\" is not an array of NV, BS and RT, nor a number up to 0xFF without "
          "APPEND_WRITE";
    return false;
  }
  if ((V.Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    Why = "has no access attribute (BS or RT): SetVariable would delete it";
    return false;
  }
  if (!Entry.contains("data") || !DataOf(Entry["data"], V.Data) || V.Data.empty()) {
    Why = "\"data\" is not at least one byte as hex pairs (\"DEADBEEF\"), {\"text\": \"...\"} "
          "(its UTF-8 bytes) or {\"ucs2\": \"...\"} (CHAR16, little-endian)";
    return false;
  }
  return true;
}

} // namespace

bool ParseVariables(const std::string &Text, std::vector<Variable> &Out, std::string &Error) {
  json File;
  try {
    File = json::parse(Text);
  } catch (const json::parse_error &Failure) {
    // The byte the parser stopped at (1-based), as a line and a column of the file.
    const size_t At = std::min<size_t>(Failure.byte == 0 ? 0 : Failure.byte - 1, Text.size());
    const size_t LineStart = At == 0 ? 0 : Text.rfind('\n', At - 1);
    const size_t Line =
        1 + static_cast<size_t>(
                std::count(Text.begin(), Text.begin() + static_cast<std::ptrdiff_t>(At), '\n'));
    const size_t Column = LineStart == std::string::npos || At == 0 ? At + 1 : At - LineStart;
    // The parser's own words after its position: "syntax error while parsing ...".
    std::string Why = Failure.what();
    const size_t Colon = Why.find(": ", Why.find("column"));
    Why = Colon == std::string::npos ? Why : Why.substr(Colon + 2);
    Error = "not JSON at line " + std::to_string(Line) + ", column " + std::to_string(Column) +
            ": " + Why;
    return false;
  }
  if (!File.is_object() || File.size() != 1 || !File.contains("variables") ||
      !File["variables"].is_array()) {
    Error = "not an object with the one field \"variables\", an array";
    return false;
  }
  VariableStore Store; // each entry as SetVariable would store it
  size_t Number = 0;
  for (const json &Entry : File["variables"]) {
    Number++;
    const std::string Which = "entry " + std::to_string(Number) + " ";
    Variable V;
    std::string Why;
    if (!EntryOf(Entry, V, Why)) {
      Error = Which + Why;
      return false;
    }
    if (Store.Find(V.Name, V.Vendor) != nullptr) {
      Error = Which + "repeats the name and GUID of an entry before it";
      return false;
    }
    const VariableAnswer Stored = Store.Set(V.Name, V.Vendor, V.Attributes, V.Data);
    if (Stored.Status != EFI_SUCCESS) {
      Error = Which + "is no variable SetVariable stores (" +
              (Stored.Why.empty() ? "attributes " + AttributeText(V.Attributes) : Stored.Why) +
              ": " + StatusName(Stored.Status) + ")";
      return false;
    }
    Out.push_back(std::move(V));
  }
  return true;
}

bool ReadVariablesFile(const std::string &Path, std::vector<Variable> &Out, std::string &Error) {
  // Only a regular file: a FIFO would hold the board before anything ran, a directory reads as
  // nothing. O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat Info {};
  if (Fd < 0 || fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    Error = "--variables " + Path + ": not a regular file that can be read";
    if (Fd >= 0) {
      close(Fd);
    }
    return false;
  }
  // Refused by its size before a byte is read; a file that grows meanwhile is read no further
  // than one byte past the bound, which refuses it all the same.
  if (Info.st_size > MAX_FILE) {
    close(Fd);
    Error = "--variables " + Path + ": larger than 1 MiB";
    return false;
  }
  std::string Text(static_cast<size_t>(MAX_FILE) + 1, '\0');
  size_t Done = 0;
  bool Failed = false;
  while (Done < Text.size()) {
    const ssize_t Got = read(Fd, Text.data() + Done, Text.size() - Done);
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    if (Got <= 0) {
      Failed = Got < 0;
      break;
    }
    Done += static_cast<size_t>(Got);
  }
  close(Fd);
  if (Failed) {
    Error = "--variables " + Path + ": cannot be read";
    return false;
  }
  if (static_cast<std::streamoff>(Done) > MAX_FILE) {
    Error = "--variables " + Path + ": larger than 1 MiB";
    return false;
  }
  Text.resize(Done);
  if (!ParseVariables(Text, Out, Error)) {
    Error = "--variables " + Path + ": " + Error;
    return false;
  }
  return true;
}

} // namespace board
