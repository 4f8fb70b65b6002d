// The variable store behind GetVariable, GetNextVariableName, SetVariable and
// QueryVariableInfo (UEFI 2.10 section 8.2): variables by name and vendor GUID in the order they
// were made, each with its attributes and data, and the rules of SetVariable for attributes,
// deletion and appending. Pure logic: the runtime services read the caller's arguments and
// write the answers back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Guids.h"

namespace board {

// UEFI 8.2.1, the variable attributes.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x01;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
constexpr uint32_t EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
constexpr uint32_t EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10; // deprecated
constexpr uint32_t EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
constexpr uint32_t EFI_VARIABLE_APPEND_WRITE = 0x40;
constexpr uint32_t EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS = 0x80;
constexpr uint32_t EFI_VARIABLE_ATTRIBUTES_DEFINED = 0xFF;
// What a stored variable keeps: APPEND_WRITE is a way of writing, not a property.
constexpr uint32_t EFI_VARIABLE_KEPT_ATTRIBUTES =
    EFI_VARIABLE_ATTRIBUTES_DEFINED & ~EFI_VARIABLE_APPEND_WRITE;
// The board authenticates nothing and keeps no hardware error records.
constexpr uint32_t EFI_VARIABLE_UNSUPPORTED_ATTRIBUTES =
    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;

// "NV|BS|RT" and the like, the attributes by their short names; "0" for none.
std::string AttributeText(uint32_t Attributes);

// Storage the board's store offers, each of non-volatile and volatile variables: a variable
// takes its name (with the null) and its data.
constexpr uint64_t VARIABLE_STORAGE = 0x10000;
constexpr uint64_t MAX_VARIABLE_SIZE = 0x8000;
// Names the store reads end within this many characters.
constexpr uint64_t MAX_VARIABLE_NAME = 512;

// {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}, EFI_GLOBAL_VARIABLE.
inline constexpr GuidBytes EFI_GLOBAL_VARIABLE_GUID_BYTES = {
    0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};

struct Variable {
  std::u16string Name; // without the null
  GuidBytes Vendor;
  uint32_t Attributes;
  std::vector<uint8_t> Data;

  uint64_t Footprint() const { return 2 * (Name.size() + 1) + Data.size(); }
  bool operator==(const Variable &) const = default;
};

// A status and, for an argument the section calls invalid or a request the board cannot serve,
// why (the caller names the service).
struct VariableAnswer {
  uint64_t Status;
  std::string Why = {};
};

class VariableStore {
public:
  const Variable *Find(const std::u16string &Name, const GuidBytes &Vendor) const;
  // The variable after (Name, Vendor), or the first for an empty Name; EFI_NOT_FOUND past the
  // last, EFI_INVALID_PARAMETER when (Name, Vendor) is no variable.
  VariableAnswer Next(const std::u16string &Name, const GuidBytes &Vendor,
                      const Variable *&Found) const;
  // SetVariable's rules (UEFI 8.2.3) for arguments already read: creates, replaces, appends
  // to or deletes the variable. Data is what DataSize bytes the caller passed.
  VariableAnswer Set(const std::u16string &Name, const GuidBytes &Vendor, uint32_t Attributes,
                     const std::vector<uint8_t> &Data);
  // QueryVariableInfo (UEFI 8.2.4) for the class Attributes names.
  struct Room {
    uint64_t Maximum, Remaining, MaximumVariable;
  };
  VariableAnswer Query(uint32_t Attributes, Room &Answer) const;

  const std::vector<Variable> &All() const { return List; }

private:
  std::vector<Variable> List; // in the order they were made

  uint64_t Used(bool NonVolatile) const;
};

// Whether Attributes may be given to SetVariable or QueryVariableInfo at all: defined bits,
// runtime access only with boot-service access (UEFI 8.2.3).
VariableAnswer CheckAttributes(uint32_t Attributes);

// UEFI 2.10 section 3.3: under EFI_GLOBAL_VARIABLE only the variables UEFI 2.10
// defines may be made, each with the attributes its table gives (NV|BS|RT for the writable
// ones), and those the firmware alone maintains (PlatformLangCodes, LangCodes, BootCurrent, ...)
// are read-only: EFI_WRITE_PROTECTED. Deletes is true for a SetVariable that deletes (no access
// attributes, or DataSize 0 without APPEND_WRITE), which needs no attributes of the table.
// EFI_SUCCESS for every other vendor.
VariableAnswer CheckArchitectural(const std::u16string &Name, const GuidBytes &Vendor,
                                  uint32_t Attributes, bool Deletes);

} // namespace board
