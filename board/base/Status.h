// EFI_STATUS values the board returns and names (UEFI 2.10 appendix D).
#pragma once

#include <cstdint>
#include <string>

namespace board {

constexpr uint64_t EFI_ERROR_BIT = 1ULL << 63;

// Every status the board returns or names, once: its name and its value (appendix D, tables
// D-3 and D-4: the error codes with the high bit set, the warnings without). The constants, the
// names StatusName gives and the names ParseStatus takes are all made from this list.
// clang-format off
#define BOARD_EFI_STATUSES(X)                          \
  X(EFI_SUCCESS, 0)                                    \
  X(EFI_LOAD_ERROR, EFI_ERROR_BIT | 1)                 \
  X(EFI_INVALID_PARAMETER, EFI_ERROR_BIT | 2)          \
  X(EFI_UNSUPPORTED, EFI_ERROR_BIT | 3)                \
  X(EFI_BAD_BUFFER_SIZE, EFI_ERROR_BIT | 4)            \
  X(EFI_BUFFER_TOO_SMALL, EFI_ERROR_BIT | 5)           \
  X(EFI_NOT_READY, EFI_ERROR_BIT | 6)                  \
  X(EFI_DEVICE_ERROR, EFI_ERROR_BIT | 7)               \
  X(EFI_WRITE_PROTECTED, EFI_ERROR_BIT | 8)            \
  X(EFI_OUT_OF_RESOURCES, EFI_ERROR_BIT | 9)           \
  X(EFI_VOLUME_CORRUPTED, EFI_ERROR_BIT | 10)          \
  X(EFI_VOLUME_FULL, EFI_ERROR_BIT | 11)               \
  X(EFI_NO_MEDIA, EFI_ERROR_BIT | 12)                  \
  X(EFI_MEDIA_CHANGED, EFI_ERROR_BIT | 13)             \
  X(EFI_NOT_FOUND, EFI_ERROR_BIT | 14)                 \
  X(EFI_ACCESS_DENIED, EFI_ERROR_BIT | 15)             \
  X(EFI_NO_MAPPING, EFI_ERROR_BIT | 17)                \
  X(EFI_TIMEOUT, EFI_ERROR_BIT | 18)                   \
  X(EFI_ALREADY_STARTED, EFI_ERROR_BIT | 20)           \
  X(EFI_ABORTED, EFI_ERROR_BIT | 21)                   \
  X(EFI_SECURITY_VIOLATION, EFI_ERROR_BIT | 26)        \
  X(EFI_WARN_UNKNOWN_GLYPH, 1)                         \
  X(EFI_WARN_DELETE_FAILURE, 2)                        \
  X(EFI_WARN_WRITE_FAILURE, 3)                         \
  X(EFI_WARN_BUFFER_TOO_SMALL, 4)                      \
  X(EFI_WARN_STALE_DATA, 5)
// clang-format on

#define BOARD_EFI_STATUS_CONSTANT(Name, Value) constexpr uint64_t Name = Value;
BOARD_EFI_STATUSES(BOARD_EFI_STATUS_CONSTANT)
#undef BOARD_EFI_STATUS_CONSTANT

constexpr bool IsError(uint64_t Status) { return (Status & EFI_ERROR_BIT) != 0; }

// "EFI_SUCCESS", "EFI_OUT_OF_RESOURCES", "EFI_WARN_..."; "error" or "warning" if unnamed.
std::string StatusName(uint64_t Status);
// A message that ends in the status a service answers with: "Why: EFI_INVALID_PARAMETER", the
// name made from the constant the service returns, never spelt beside it.
std::string WithStatus(const std::string &Why, uint64_t Status);
// The reverse, also taking numbers (0x8000000000000014); false for an unknown name.
bool ParseStatus(const std::string &Text, uint64_t &Status);

} // namespace board
