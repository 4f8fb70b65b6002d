// EFI_STATUS values the board returns and names (UEFI 2.10 appendix D).
#pragma once

#include <cstdint>
#include <string>

namespace board {

constexpr uint64_t EFI_ERROR_BIT = 1ULL << 63;
constexpr uint64_t EFI_SUCCESS = 0;
constexpr uint64_t EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr uint64_t EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr uint64_t EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr uint64_t EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr uint64_t EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr uint64_t EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr uint64_t EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr uint64_t EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr uint64_t EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr uint64_t EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;

// The statuses the runtime services and the console protocols answer with.
constexpr uint64_t EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr uint64_t EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr uint64_t EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
constexpr uint64_t EFI_WARN_UNKNOWN_GLYPH = 1;

// The statuses of the file system protocols (UEFI 2.10 section 13.5).
constexpr uint64_t EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr uint64_t EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr uint64_t EFI_WARN_DELETE_FAILURE = 2;

constexpr bool IsError(uint64_t Status) { return (Status & EFI_ERROR_BIT) != 0; }

// "EFI_SUCCESS", "EFI_OUT_OF_RESOURCES", "EFI_WARN_..."; "error" or "warning" if unnamed.
std::string StatusName(uint64_t Status);
// The reverse, also taking numbers (0x8000000000000014); false for an unknown name.
bool ParseStatus(const std::string &Text, uint64_t &Status);

} // namespace board
