// The file protocols the firmware calls when it reads a file a driver serves: the simple file
// system protocol (UEFI 2.10 section 13.4) and the file protocol (section 13.5), by the offsets
// of the members the firmware calls, and the fields of EFI_FILE_INFO it reads.
#pragma once

#include <cstdint>

#include "board/base/Guids.h"

namespace board {

namespace file_protocol {
constexpr uint64_t OPEN_VOLUME_OFFSET = 8; // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, after Revision
constexpr uint64_t OPEN_OFFSET = 8;        // EFI_FILE_PROTOCOL: Revision, Open, Close, ...
constexpr uint64_t CLOSE_OFFSET = 16;
constexpr uint64_t READ_OFFSET = 32;
constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

// EFI_FILE_INFO: Size, FileSize, PhysicalSize, three EFI_TIMEs, Attribute, then the
// NUL-terminated CHAR16 FileName.
constexpr uint64_t INFO_FILE_SIZE = 8;
constexpr uint64_t INFO_ATTRIBUTE = 72;
constexpr uint64_t INFO_FILE_NAME = 80;
} // namespace file_protocol

} // namespace board
