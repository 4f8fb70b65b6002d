/*
 * Serves the runtime services table of the emulated firmware. A trap arrives in OnTrap with its
 * slot index, which picks a row of SLOTS giving the name, the argument count and the member to
 * run. Arguments come from registers X0 upward, and the status goes to the log and back to the
 * driver in X0. Refused calls and ResetSystem return a halting verdict instead, so the driver does
 * not resume after them.
 */
#include "board/firmware/RuntimeServices.h"

#include <utility>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"

namespace board {

namespace {

// UEFI 8.5.1, EFI_RESET_TYPE.
const char *const RESET_TYPES[] = {"EfiResetCold", "EfiResetWarm", "EfiResetShutdown",
                                   "EfiResetPlatformSpecific"};
// ResetData starts with a null-terminated string of at most this many characters shown.
constexpr uint64_t MAX_RESET_STRING = 128;

// 1900 is no leap year (divisible by 100 but not by 400), while 2000 is one.
bool LeapYear(unsigned Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Month must already be within 1-12, since it indexes the table as Month - 1.
unsigned DaysIn(unsigned Year, unsigned Month) {
  static const unsigned DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && LeapYear(Year) ? 29 : DAYS[Month - 1];
}

} // namespace

// Gives the first rule that T breaks, or an empty string when it breaks none; callers test for
// empty, not null.
const char *TimeRefusal(const efi::Time &T) {
  if (T.Year < 1900 || T.Year > 9999) {
    return "Year is outside 1900-9999";
  }
  if (T.Month < 1 || T.Month > 12) {
    return "Month is outside 1-12";
  }
  // This has to follow the Month check, because DaysIn would read outside its table for month 0 or
  // 13.
  if (T.Day < 1 || T.Day > DaysIn(T.Year, T.Month)) {
    return "Day is outside its month";
  }
  if (T.Hour > 23 || T.Minute > 59 || T.Second > 59) {
    return "Hour, Minute or Second is out of range";
  }
  if (T.Nanosecond > 999999999) {
    return "Nanosecond is outside 0-999999999";
  }
  // The unspecified value lies outside the range in minutes, so it is let through by name.
  if ((T.TimeZone < -1440 || T.TimeZone > 1440) && T.TimeZone != efi::EFI_UNSPECIFIED_TIMEZONE) {
    return "TimeZone is outside -1440-1440 and not EFI_UNSPECIFIED_TIMEZONE";
  }
  if ((T.Daylight & ~(efi::EFI_TIME_ADJUST_DAYLIGHT | efi::EFI_TIME_IN_DAYLIGHT)) != 0) {
    return "Daylight has undefined bits";
  }
  return "";
}

// UEFI 2.10 section 4.5.1, EFI_RUNTIME_SERVICES, in slot order after the header.
const RuntimeServices::Slot RuntimeServices::SLOTS[efi::RUNTIME_SERVICE_SLOTS] = {
    {"GetTime", &RuntimeServices::GetTime, 2, 0x0001},
    {"SetTime", &RuntimeServices::SetTime, 1, 0x0002},
    {"GetWakeupTime", nullptr, 3, 0x0004},
    {"SetWakeupTime", nullptr, 2, 0x0008},
    {"SetVirtualAddressMap", nullptr, 4, 0x0080}, // only at runtime, which the board never reaches
    {"ConvertPointer", nullptr, 2, 0x0100},
    {"GetVariable", &RuntimeServices::GetVariable, 5, 0x0010},
    {"GetNextVariableName", &RuntimeServices::GetNextVariableName, 3, 0x0020},
    {"SetVariable", &RuntimeServices::SetVariable, 5, 0x0040},
    {"GetNextHighMonotonicCount", nullptr, 1, 0x0200},
    {"ResetSystem", nullptr, 4, 0x0400}, // served by ResetSystem: it ends the run
    {"UpdateCapsule", &RuntimeServices::UpdateCapsule, 3, 0x0800},
    {"QueryCapsuleCapabilities", &RuntimeServices::QueryCapsuleCapabilities, 4, 0x1000},
    {"QueryVariableInfo", &RuntimeServices::QueryVariableInfo, 4, 0x2000},
};
// Ties the table to the trap range: a slot added to one and not the other stops the build.
static_assert(efi::RUNTIME_SERVICE_SLOTS == RUNTIME_SERVICE_TRAPS.Count);
// This is the row's position in SLOTS, counted from 0, and must move with it.
constexpr unsigned RESET_SYSTEM_SLOT = 10;

// ORs the Supported bits of the rows that have a member to run. ResetSystem's bit is the starting
// value because its row holds nullptr and the loop would leave it out. With the table as it stands
// the result is 0x3C73.
uint32_t RuntimeServicesSupported() {
  uint32_t Bits = RuntimeServices::SLOTS[RESET_SYSTEM_SLOT].Supported;
  for (const RuntimeServices::Slot &Service : RuntimeServices::SLOTS) {
    Bits |= Service.Serve != nullptr ? Service.Supported : 0;
  }
  return Bits;
}

Verdict RuntimeServices::OnTrap(unsigned Index, Machine &Cpu) {
  Caller = Cpu.CallSite();
  // The bound comes first, as both Permitted and SLOTS are indexed with Index below.
  if (Index >= efi::RUNTIME_SERVICE_SLOTS) {
    return Verdict::Halt(NoteKind::ServiceMisuse,
                         "driver called runtime-services trap " + std::to_string(Index) +
                             ", which no service owns (from pc " + Hex(Caller) + ")");
  }
  const Slot &Service = SLOTS[Index];
  if (!Permitted[Index]) {
    return Verdict::Halt(NoteKind::ServiceMisuse,
                         "driver called runtime service " + std::string(Service.Name) +
                             ", which it has no business using (from pc " + Hex(Caller) + ")");
  }
  Prefix = std::string(Service.Name) + ": ";
  std::vector<uint64_t> Args;
  for (unsigned Arg = 0; Arg < Service.Arguments; Arg++) {
    Args.push_back(Cpu.X(Arg));
  }
  // A planned fault replaces the service altogether: its status is logged and returned, and no
  // guest memory is written. Standing before the ResetSystem case, it can also make a reset return
  // to the driver.
  if (const auto Fault = Planned != nullptr ? Planned->Take(Service.Name) : std::nullopt) {
    Log.Keep(Index, Service.Name, Caller, std::move(Args), *Fault);
    Cpu.SetX(0, *Fault);
    return Verdict::Continue();
  }
  if (Index == RESET_SYSTEM_SLOT) {
    // Logged before the reset is carried out, with Args copied; ResetSystem reads the registers
    // again itself.
    Log.Keep(Index, Service.Name, Caller, Args, EFI_SUCCESS);
    return ResetSystem(Cpu);
  }
  // UEFI 2.10 lists EFI_UNSUPPORTED for each of these on a platform that does not serve it.
  const uint64_t Status =
      Service.Serve != nullptr ? (this->*Service.Serve)(Cpu, Args) : EFI_UNSUPPORTED;
  // Args went to the service by reference, so the log keeps them as the service left them.
  Log.Keep(Index, Service.Name, Caller, std::move(Args), Status);
  Cpu.SetX(0, Status);
  // A service can end the run by filling Ending. The exchange empties it, so one ending is handed
  // out once, after the status has been logged and stored.
  return Ending ? std::exchange(Ending, std::nullopt).value() : Verdict::Continue();
}

uint64_t RuntimeServices::Invalid(const std::string &Why) {
  Misuse(Why + ": EFI_INVALID_PARAMETER");
  return EFI_INVALID_PARAMETER;
}

// Reports the misuse itself when it fails, so a caller only has to return EFI_INVALID_PARAMETER. A
// null pointer fails even if Refusal has no objection, and the message then carries no reason in
// brackets.
bool RuntimeServices::Writable(const DriverMemory &Guest, const char *What, uint64_t Pointer,
                               uint64_t Size) {
  const auto Why = Guest.Refusal(Pointer, Size, true);
  if (Pointer != 0 && !Why) {
    return true;
  }
  Invalid(std::string(What) + " " + Hex(Pointer) + " is not writable" +
          (Why ? " (" + *Why + ")" : std::string()));
  return false;
}

// UEFI 8.3.2: EFI_INVALID_PARAMETER for a null Time; Capabilities is optional.
uint64_t RuntimeServices::GetTime(Machine &Cpu, std::vector<uint64_t> &Args) {
  DriverMemory Guest(Cpu, Memory);
  // Both pointers are checked before either is written, so a bad Capabilities leaves Time
  // untouched.
  if (!Writable(Guest, "Time", Args[0], sizeof(efi::Time)) ||
      (Args[1] != 0 && !Writable(Guest, "Capabilities", Args[1], sizeof(efi::TimeCapabilities)))) {
    return EFI_INVALID_PARAMETER;
  }
  const efi::Time Now = Clock.Now(Cpu);
  Guest.GuestWrite(Args[0], &Now, sizeof Now);
  if (Args[1] != 0) {
    // One count a second, 50 ppm (in units of 1E-6 ppm), not reset to zero by SetTime.
    const efi::TimeCapabilities Capabilities{1, 50000000, 0, {}};
    Guest.GuestWrite(Args[1], &Capabilities, sizeof Capabilities);
  }
  return EFI_SUCCESS;
}

// UEFI 8.3.3: EFI_INVALID_PARAMETER for a time out of range.
uint64_t RuntimeServices::SetTime(Machine &Cpu, std::vector<uint64_t> &Args) {
  const DriverMemory Guest(Cpu, Memory);
  efi::Time Time{};
  // The time is copied out once, and that same copy is both checked and given to the clock.
  if (Args[0] == 0 || !Guest.GuestRead(Args[0], &Time, sizeof Time)) {
    return Invalid("Time " + Hex(Args[0]) + " is not readable");
  }
  if (const std::string Why = TimeRefusal(Time); !Why.empty()) {
    return Invalid("Time " + Hex(Args[0]) + ": " + Why);
  }
  Clock.Set(Cpu, Time);
  return EFI_SUCCESS;
}

// Returns a verdict rather than a status, which is why SLOTS has no member for it and OnTrap calls
// it directly.
Verdict RuntimeServices::ResetSystem(Machine &Cpu) {
  const uint64_t Type = Cpu.X(0), Status = Cpu.X(1), DataSize = Cpu.X(2), Data = Cpu.X(3);
  std::string Text = "ResetSystem(" +
                     (Type < 4 ? std::string(RESET_TYPES[Type]) : "reset type " + Hex(Type)) +
                     ", " + StatusName(Status) + ")";
  // UEFI 8.5.1: ResetData begins with a null-terminated string describing the reset.
  const DriverMemory Guest(Cpu, Memory);
  std::u16string Reason;
  // A character is read only if both its bytes fit in DataSize: with 5 bytes, indexes 0 and 1 are
  // read and the odd byte is ignored. A null Data reads nothing.
  for (uint64_t Index = 0; Data != 0 && 2 * (Index + 1) <= DataSize && Index < MAX_RESET_STRING;
       Index++) {
    char16_t Char = 0;
    // An unreadable character ends the text like a null does, keeping what came before.
    if (!Guest.GuestRead(Data + 2 * Index, &Char, 2) || Char == 0) {
      break;
    }
    Reason += Char;
  }
  if (!Reason.empty()) {
    std::string Ascii;
    for (const char16_t Char : Reason) {
      // Control and non-ASCII characters become '?', one for each 16-bit unit, so the message
      // stays printable ASCII.
      Ascii += Char >= 0x20 && Char < 0x7F ? static_cast<char>(Char) : '?';
    }
    Text += ": \"" + Ascii + "\"";
  }
  return Verdict::Halt(NoteKind::SystemReset,
                       "the driver reset the system with " + Text + " from pc " + Hex(Caller));
}

} // namespace board
