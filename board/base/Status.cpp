/*
 * Maps status values to names and back by searching one table expanded from the header's list.
 */
#include "board/base/Status.h"

#include <cerrno>
#include <cstdlib>

namespace board {

namespace {
struct StatusEntry {
  uint64_t Value;
  const char *Name;
};
#define BOARD_EFI_STATUS_ENTRY(Name, Value) {Name, #Name},
const StatusEntry STATUSES[] = {BOARD_EFI_STATUSES(BOARD_EFI_STATUS_ENTRY)};
#undef BOARD_EFI_STATUS_ENTRY
} // namespace

std::string StatusName(uint64_t Status) {
  for (const auto &Entry : STATUSES) {
    if (Entry.Value == Status) {
      return Entry.Name;
    }
  }
  // Bit 63 decides: 0x8000000000000010 gives "error", 6 gives "warning".
  return IsError(Status) ? "error" : "warning";
}

bool ParseStatus(const std::string &Text, uint64_t &Status) {
  for (const auto &Entry : STATUSES) {
    if (Text == Entry.Name) {
      Status = Entry.Value;
      return true;
    }
  }
  // strtoull would turn empty text into 0, which is EFI_SUCCESS.
  if (Text.empty()) {
    return false;
  }
  char *End = nullptr;
  // strtoull sets errno on overflow but never clears it.
  errno = 0;
  // Base 0 reads 010 as 8; Status is overwritten even on failure.
  Status = std::strtoull(Text.c_str(), &End, 0);
  return errno == 0 && *End == '\0';
}

std::string WithStatus(const std::string &Why, uint64_t Status) {
  return Why + ": " + StatusName(Status);
}

} // namespace board
