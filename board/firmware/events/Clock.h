// The board's clock as GetTime and SetTime see it (UEFI 2.10 section 8.3): the time of day on
// the board's one clock, which timers and Stall run on too.
#pragma once

#include "board/firmware/events/EventTable.h"
#include "board/firmware/tables/FirmwareTables.h"
#include "board/machine/Machine.h"

namespace board {

class BoardClock {
public:
  virtual ~BoardClock() = default;
  // The time when the image asks, on the CPU that asks.
  virtual efi::Time Now(const Machine &Cpu) = 0;
  // Time has been checked against the ranges of EFI_TIME.
  virtual void Set(const Machine &Cpu, const efi::Time &Time) = 0;
};

// Every boot starts at 2025-01-01 00:00:00 in no particular time zone, so that a boot reads the
// same times every run.
constexpr efi::Time BOARD_START_TIME = {2025, 1, 1, 0, 0, 0, 0, 0, efi::EFI_UNSPECIFIED_TIMEZONE,
                                        0,    0};

// The time of day on the board's one clock (EventTable: Stall and the instructions executed),
// from BOARD_START_TIME at the entry. SetTime moves the date and time and keeps the clock
// running from there; the time zone and daylight fields are kept as SetTime gave them.
class RunningClock : public BoardClock {
public:
  explicit RunningClock(EventTable &Events);
  efi::Time Now(const Machine &Cpu) override;
  void Set(const Machine &Cpu, const efi::Time &Time) override;

private:
  EventTable &Events;
  // The time last set (BOARD_START_TIME at first), in 100 ns units since 1900-01-01 00:00:00,
  // and the clock's count then: the time now is the one plus what the count ran on since, up to
  // the last moment EFI_TIME holds, where it stays. Unsigned throughout, so nothing overflows.
  uint64_t SetUnits;
  uint64_t SetAt = 0;
  int16_t TimeZone = efi::EFI_UNSPECIFIED_TIMEZONE;
  uint8_t Daylight = 0;
};

// The last moment EFI_TIME holds (UEFI 8.3.1: Year up to 9999), in the units below.
uint64_t LastTimeUnits();

// EFI_TIME and 100 ns units since 1900-01-01 00:00:00 (the first year EFI_TIME allows), both
// ways, over the proleptic Gregorian calendar; Time's date fields are in range.
uint64_t UnitsSince1900(const efi::Time &Time);
efi::Time TimeAt(uint64_t Units);

// Why Time is no valid EFI_TIME (UEFI 8.3.1: each field's range, the day within its month),
// or empty.
const char *TimeRefusal(const efi::Time &Time);

} // namespace board
