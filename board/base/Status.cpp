#include "board/base/Status.h"

#include <cerrno>
#include <cstdlib>

namespace board {

namespace {
struct StatusEntry {
  uint64_t Value;
  const char *Name;
};
const StatusEntry STATUSES[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_ERROR_BIT | 4, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_ERROR_BIT | 6, "EFI_NOT_READY"},
    {EFI_ERROR_BIT | 7, "EFI_DEVICE_ERROR"},
    {EFI_ERROR_BIT | 8, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ERROR_BIT | 12, "EFI_NO_MEDIA"},
    {EFI_ERROR_BIT | 13, "EFI_MEDIA_CHANGED"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_ERROR_BIT | 18, "EFI_TIMEOUT"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ERROR_BIT | 21, "EFI_ABORTED"},
    {EFI_ERROR_BIT | 26, "EFI_SECURITY_VIOLATION"},
    {1, "EFI_WARN_UNKNOWN_GLYPH"},
    {2, "EFI_WARN_DELETE_FAILURE"},
    {3, "EFI_WARN_WRITE_FAILURE"},
    {4, "EFI_WARN_BUFFER_TOO_SMALL"},
    {5, "EFI_WARN_STALE_DATA"},
};
} // namespace

std::string StatusName(uint64_t Status) {
  for (const auto &Entry : STATUSES) {
    if (Entry.Value == Status) {
      return Entry.Name;
    }
  }
  return IsError(Status) ? "error" : "warning";
}

bool ParseStatus(const std::string &Text, uint64_t &Status) {
  for (const auto &Entry : STATUSES) {
    if (Text == Entry.Name) {
      Status = Entry.Value;
      return true;
    }
  }
  if (Text.empty()) {
    return false;
  }
  char *End = nullptr;
  errno = 0;
  Status = std::strtoull(Text.c_str(), &End, 0);
  return errno == 0 && *End == '\0';
}

} // namespace board
