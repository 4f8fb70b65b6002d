// GUIDs the board knows by name, as stored in memory (EFI_GUID layout), and the UEFI text forms
// of GUIDs and device paths (UEFI 2.10 appendix A and section 10.6.1.2).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

using GuidBytes = std::array<uint8_t, 16>;

// {0D51905B-B77E-452A-A2C0-ECA0CC8D514A}
inline constexpr GuidBytes MMIO_DEVICE_PROTOCOL_GUID_BYTES = {
    0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A, 0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A};
// {C7D35798-E4D2-4A93-B145-54889F02584B}
inline constexpr GuidBytes AHCI_DEVICE_TYPE_GUID_BYTES = {
    0x98, 0x57, 0xD3, 0xC7, 0xD2, 0xE4, 0x93, 0x4A, 0xB1, 0x45, 0x54, 0x88, 0x9F, 0x02, 0x58, 0x4B};
// {09576E91-6D3F-11D2-8E39-00A0C969723B}
inline constexpr GuidBytes EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES = {
    0x91, 0x6E, 0x57, 0x09, 0x3F, 0x6D, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B};

// Registry form, e.g. 0D51905B-B77E-452A-A2C0-ECA0CC8D514A.
std::string GuidText(const uint8_t *Bytes);
inline std::string GuidText(const GuidBytes &Guid) { return GuidText(Guid.data()); }

// Name of a protocol GUID the board knows, or its registry form.
std::string ProtocolName(const GuidBytes &Guid);

// Text form of a device path whose nodes have already been validated: VenHw(GUID,DATA) for
// hardware vendor nodes, Path(TYPE,SUBTYPE,DATA) for anything else, nodes joined by '/' and
// instances by ','.
std::string DevicePathText(const std::vector<uint8_t> &Path);

} // namespace board
