// The board's clock as GetTime and SetTime see it (UEFI 2.10 section 8.3). One interface, so
// that a clock that runs with the board's time can take the place of the fixed one.
#pragma once

#include "board/firmware/FirmwareTables.h"

namespace board {

class BoardClock {
public:
  virtual ~BoardClock() = default;
  virtual efi::Time Now() const = 0;
  // Time has been checked against the ranges of EFI_TIME.
  virtual void Set(const efi::Time &Time) = 0;
};

// Every boot starts at 2025-01-01 00:00:00 in no particular time zone, and the clock stands
// still unless SetTime moves it: a boot reads the same time every run.
constexpr efi::Time BOARD_START_TIME = {2025, 1, 1, 0, 0, 0, 0, 0, efi::EFI_UNSPECIFIED_TIMEZONE,
                                        0,    0};

class FixedClock : public BoardClock {
public:
  efi::Time Now() const override { return Current; }
  void Set(const efi::Time &Time) override { Current = Time; }

private:
  efi::Time Current = BOARD_START_TIME;
};

// Why Time is no valid EFI_TIME (UEFI 8.3.1: each field's range, the day within its month),
// or empty.
const char *TimeRefusal(const efi::Time &Time);

} // namespace board
