/*
 * Converts between calendar dates and a count of 100 ns units since 1900, and keeps a settable
 * time of day on top of the event table's clock. Setting stores the time given along with the
 * clock's count at that moment; reading adds what the count has gained since and turns the sum
 * back into a date.
 */
#include "board/firmware/events/Clock.h"

namespace board {

namespace {

constexpr uint64_t UNITS_PER_SECOND = 10000000; // 100 ns units
constexpr uint64_t SECONDS_PER_DAY = 86400;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, by the usual era
// arithmetic: 400-year eras of 146097 days, the year taken to begin in March so that the leap
// day falls at its end.
int64_t DaysFromCivil(int64_t Year, unsigned Month, unsigned Day) {
  Year -= Month <= 2 ? 1 : 0;
  // Rounds down for negative years too, so YearOfEra stays within 0 to 399: year -1 gives era -1
  // and year 399 of it.
  const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
  const auto YearOfEra = static_cast<unsigned>(Year - Era * 400);
  // Days since 1 March: April 1 gives (153 + 2) / 5 = 31.
  const unsigned DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
  const unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + static_cast<int64_t>(DayOfEra) - 719468;
}

void CivilFromDays(int64_t Days, int64_t &Year, unsigned &Month, unsigned &Day) {
  Days += 719468;
  const int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  const auto DayOfEra = static_cast<unsigned>(Days - Era * 146097);
  // Takes the leap days out before dividing by 365; the era's last day, 146096, gives 145999 / 365
  // = 399, not 400.
  const unsigned YearOfEra =
      (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const unsigned DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  const unsigned MonthFromMarch = (5 * DayOfYear + 2) / 153;
  Day = DayOfYear - (153 * MonthFromMarch + 2) / 5 + 1;
  Month = MonthFromMarch < 10 ? MonthFromMarch + 3 : MonthFromMarch - 9;
  Year = static_cast<int64_t>(YearOfEra) + Era * 400 + (Month <= 2 ? 1 : 0);
}

const int64_t DAYS_TO_1900 = DaysFromCivil(1900, 1, 1);

} // namespace

// TimeZone and Daylight play no part in the count, and nanoseconds below a full unit are dropped.
uint64_t UnitsSince1900(const efi::Time &Time) {
  const auto Days =
      static_cast<uint64_t>(DaysFromCivil(Time.Year, Time.Month, Time.Day) - DAYS_TO_1900);
  const uint64_t Seconds =
      Days * SECONDS_PER_DAY + Time.Hour * 3600ULL + Time.Minute * 60ULL + Time.Second;
  return Seconds * UNITS_PER_SECOND + Time.Nanosecond / 100;
}

efi::Time TimeAt(uint64_t Units) {
  const uint64_t Seconds = Units / UNITS_PER_SECOND;
  const uint64_t InDay = Seconds % SECONDS_PER_DAY;
  int64_t Year = 0;
  unsigned Month = 0, Day = 0;
  CivilFromDays(static_cast<int64_t>(Seconds / SECONDS_PER_DAY) + DAYS_TO_1900, Year, Month, Day);
  efi::Time Time{};
  Time.Year = static_cast<uint16_t>(Year);
  Time.Month = static_cast<uint8_t>(Month);
  Time.Day = static_cast<uint8_t>(Day);
  Time.Hour = static_cast<uint8_t>(InDay / 3600);
  Time.Minute = static_cast<uint8_t>(InDay / 60 % 60);
  Time.Second = static_cast<uint8_t>(InDay % 60);
  Time.Nanosecond = static_cast<uint32_t>(Units % UNITS_PER_SECOND * 100);
  Time.TimeZone = efi::EFI_UNSPECIFIED_TIMEZONE;
  return Time;
}

uint64_t LastTimeUnits() {
  static const uint64_t Last =
      UnitsSince1900({9999, 12, 31, 23, 59, 59, 0, 999999900, efi::EFI_UNSPECIFIED_TIMEZONE, 0, 0});
  return Last;
}

RunningClock::RunningClock(EventTable &Events)
    : Events(Events), SetUnits(UnitsSince1900(BOARD_START_TIME)) {}

efi::Time RunningClock::Now(const Machine &Cpu) {
  Events.Sync(Cpu); // the instructions run since the last service call count too
  const uint64_t Last = LastTimeUnits();
  const uint64_t Ran = Events.Now() - SetAt; // the clock never runs backwards
  // Compares with the room left rather than the sum, which could wrap. This needs SetUnits to be
  // no later than Last.
  efi::Time Time = TimeAt(Ran > Last - SetUnits ? Last : SetUnits + Ran);
  Time.TimeZone = TimeZone;
  Time.Daylight = Daylight;
  return Time;
}

void RunningClock::Set(const Machine &Cpu, const efi::Time &Time) {
  // Without this, instructions already run would later count as time after the set.
  Events.Sync(Cpu);
  SetUnits = UnitsSince1900(Time);
  SetAt = Events.Now();
  TimeZone = Time.TimeZone;
  Daylight = Time.Daylight;
}

} // namespace board
