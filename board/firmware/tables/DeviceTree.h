// A flattened device tree handed to the images as a configuration table (UEFI 2.10 section 4.6,
// EFI_DTB_TABLE_GUID), checked with libfdt before the board boots: the header (magic, versions,
// block offsets and sizes inside totalsize), totalsize within the file, and a full walk of the
// structure block (tags, nesting, property names in the strings block).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/base/Guids.h"

namespace board {

// UEFI 2.10 section 4.6, the industry-standard configuration tables:
// EFI_DTB_TABLE_GUID {B1B621D5-F19C-41A5-830B-D9152C69AAE0}.
inline constexpr GuidBytes EFI_DTB_TABLE_GUID_BYTES = {
    0xD5, 0x21, 0xB6, 0xB1, 0x9C, 0xF1, 0xA5, 0x41, 0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0};

// The largest device tree the board takes.
constexpr uint64_t MAX_DEVICE_TREE_SIZE = 0x200000; // 2 MiB

// Why Blob is no flattened device tree the board installs, or empty when it is one. Checks the
// header first, then that totalsize fits the bytes given, then the structure.
std::string DeviceTreeRefusal(const std::vector<uint8_t> &Blob);

// Reads Path and checks it; false with Error one line naming the file and the rule broken. On
// success Blob holds the tree's totalsize bytes.
bool ReadDeviceTree(const std::string &Path, std::vector<uint8_t> &Blob, std::string &Error);

} // namespace board
