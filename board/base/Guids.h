// GUIDs the board knows by name, as stored in memory (EFI_GUID layout), and the UEFI text forms
// of GUIDs and device paths (UEFI 2.10 appendix A and section 10.6.1.2). The protocols the UEFI
// specification defines are one table of registry form and name (UEFI_PROTOCOLS); everything
// that names a protocol reads it from there.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

using GuidBytes = std::array<uint8_t, 16>;

// The stored bytes of a GUID in registry form ("5B1B31A1-9562-11D2-8E3F-00A0C969723B"): the
// 32-bit and two 16-bit fields little-endian, then the last eight bytes in order (UEFI 2.10
// appendix A). A malformed text does not compile where it is used in a constant expression.
constexpr GuidBytes GuidOf(const char (&Text)[37]) {
  constexpr uint8_t ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  const auto Digit = [](char C) -> uint8_t {
    if (C >= '0' && C <= '9')
      return static_cast<uint8_t>(C - '0');
    if (C >= 'A' && C <= 'F')
      return static_cast<uint8_t>(C - 'A' + 10);
    throw "a GUID is written in upper-case hexadecimal digits";
  };
  GuidBytes Bytes{};
  unsigned At = 0;
  for (unsigned Index = 0; Index < 16; Index++) {
    if (At == 8 || At == 13 || At == 18 || At == 23) {
      if (Text[At] != '-')
        throw "a GUID's groups are separated by '-'";
      At++;
    }
    Bytes[ORDER[Index]] = static_cast<uint8_t>(Digit(Text[At]) << 4 | Digit(Text[At + 1]));
    At += 2;
  }
  return Bytes;
}

// {0D51905B-B77E-452A-A2C0-ECA0CC8D514A}
inline constexpr GuidBytes MMIO_DEVICE_PROTOCOL_GUID_BYTES = {
    0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A, 0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A};
// {C7D35798-E4D2-4A93-B145-54889F02584B}
inline constexpr GuidBytes AHCI_DEVICE_TYPE_GUID_BYTES = {
    0x98, 0x57, 0xD3, 0xC7, 0xD2, 0xE4, 0x93, 0x4A, 0xB1, 0x45, 0x54, 0x88, 0x9F, 0x02, 0x58, 0x4B};
// {09576E91-6D3F-11D2-8E39-00A0C969723B}
inline constexpr GuidBytes EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES = {
    0x91, 0x6E, 0x57, 0x09, 0x3F, 0x6D, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B};

// UEFI 2.10 section 9.1: EFI_LOADED_IMAGE_PROTOCOL_GUID and
// EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID.
inline constexpr GuidBytes EFI_LOADED_IMAGE_PROTOCOL_GUID_BYTES =
    GuidOf("5B1B31A1-9562-11D2-8E3F-00A0C969723B");
inline constexpr GuidBytes EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID_BYTES =
    GuidOf("BC62157E-3E33-4FEC-9920-2D3B36D750DF");
static_assert(GuidOf("09576E91-6D3F-11D2-8E39-00A0C969723B") ==
              EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES);

// The protocols the firmware serves or reads itself, as the sections that define them give
// their GUIDs: UEFI 2.10 11.1 (driver binding), 10.5 and 10.6 (device path utilities and to
// text), 19.5 (decompress), 12.3 and 12.4 (simple text input and output), 12.2 (simple text
// input ex), 13.4 (simple file system), 13.7 (disk I/O), 13.9 (block I/O).
inline constexpr GuidBytes EFI_DRIVER_BINDING_PROTOCOL_GUID_BYTES =
    GuidOf("18A031AB-B443-4D1A-A5C0-0C09261E9F71");
inline constexpr GuidBytes EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID_BYTES =
    GuidOf("0379BE4E-D706-437D-B037-EDB82FB772A4");
inline constexpr GuidBytes EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID_BYTES =
    GuidOf("8B843E20-8132-4852-90CC-551A4E4A7F1C");
inline constexpr GuidBytes EFI_DECOMPRESS_PROTOCOL_GUID_BYTES =
    GuidOf("D8117CFE-94A6-11D4-9A3A-0090273FC14D");
inline constexpr GuidBytes EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID_BYTES =
    GuidOf("387477C1-69C7-11D2-8E39-00A0C969723B");
inline constexpr GuidBytes EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID_BYTES =
    GuidOf("DD9E7534-7762-4698-8C14-F58517A625AA");
inline constexpr GuidBytes EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID_BYTES =
    GuidOf("387477C2-69C7-11D2-8E39-00A0C969723B");
inline constexpr GuidBytes EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID_BYTES =
    GuidOf("964E5B22-6459-11D2-8E39-00A0C969723B");
inline constexpr GuidBytes EFI_DISK_IO_PROTOCOL_GUID_BYTES =
    GuidOf("CE345171-BA0B-11D2-8E4F-00A0C969723B");
inline constexpr GuidBytes EFI_BLOCK_IO_PROTOCOL_GUID_BYTES =
    GuidOf("964E5B21-6459-11D2-8E39-00A0C969723B");
static_assert(GuidOf("0D51905B-B77E-452A-A2C0-ECA0CC8D514A") == MMIO_DEVICE_PROTOCOL_GUID_BYTES);

// A protocol by its GUID and the name the report gives it.
struct NamedProtocol {
  GuidBytes Guid;
  const char *Name;
};
// The protocols of the UEFI 2.10 specification that boot-service drivers install and open, by
// name, and the MMIO device record this system publishes.
extern const NamedProtocol UEFI_PROTOCOLS[];
extern const unsigned UEFI_PROTOCOL_COUNT;

// Registry form, e.g. 0D51905B-B77E-452A-A2C0-ECA0CC8D514A.
std::string GuidText(const uint8_t *Bytes);
inline std::string GuidText(const GuidBytes &Guid) { return GuidText(Guid.data()); }

// Name of a protocol GUID the board knows (UEFI_PROTOCOLS), or its registry form.
std::string ProtocolName(const GuidBytes &Guid);

// Text form of a device path whose nodes have already been validated: VenHw(GUID,DATA) for
// hardware vendor nodes, Path(TYPE,SUBTYPE,DATA) for anything else, nodes joined by '/' and
// instances by ','.
std::string DevicePathText(const std::vector<uint8_t> &Path);

} // namespace board
