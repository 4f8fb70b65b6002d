#include "board/firmware/runtime/RuntimeServices.h"

#include <utility>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/tables/Firmware.h"

#include <optional>

namespace board {

namespace {

// UEFI 8.5.1, EFI_RESET_TYPE.
const char *const RESET_TYPES[] = {"EfiResetCold", "EfiResetWarm", "EfiResetShutdown",
                                   "EfiResetPlatformSpecific"};
// ResetData starts with a null-terminated string of at most this many characters shown.
constexpr uint64_t MAX_RESET_STRING = 128;

bool LeapYear(unsigned Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

unsigned DaysIn(unsigned Year, unsigned Month) {
  static const unsigned DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && LeapYear(Year) ? 29 : DAYS[Month - 1];
}

} // namespace

const char *TimeRefusal(const efi::Time &T) {
  if (T.Year < 1900 || T.Year > 9999) {
    return "Year is outside 1900-9999";
  }
  if (T.Month < 1 || T.Month > 12) {
    return "Month is outside 1-12";
  }
  if (T.Day < 1 || T.Day > DaysIn(T.Year, T.Month)) {
    return "Day is outside its month";
  }
  if (T.Hour > 23 || T.Minute > 59 || T.Second > 59) {
    return "Hour, Minute or Second is out of range";
  }
  if (T.Nanosecond > 999999999) {
    return "Nanosecond is outside 0-999999999";
  }
  if ((T.TimeZone < -1440 || T.TimeZone > 1440) && T.TimeZone != efi::EFI_UNSPECIFIED_TIMEZONE) {
    return "TimeZone is outside -1440-1440 and not EFI_UNSPECIFIED_TIMEZONE";
  }
  if ((T.Daylight & ~(efi::EFI_TIME_ADJUST_DAYLIGHT | efi::EFI_TIME_IN_DAYLIGHT)) != 0) {
    return "Daylight has undefined bits";
  }
  return "";
}

// UEFI 2.10 section 4.5.1, EFI_RUNTIME_SERVICES: each slot's descriptor, its name the slot's
// (efi::RuntimeService), its handler, its EFI_RT_SUPPORTED_ bit and its arguments as section 8
// names them. ResetSystem is served apart (ResetSystem): it ends the run.
// clang-format off
#define SERVICE(Member, Serve, Bit, ...)                                  \
  RuntimeServices::Slot{efi::RuntimeService::Member, Bit, #Member, Serve, \
                        ServiceSignature{{{__VA_ARGS__}}}}
// clang-format on
constexpr RuntimeServices::Slot RuntimeServices::SLOTS[efi::RUNTIME_SERVICE_SLOTS] = {
    SERVICE(GetTime, &RuntimeServices::GetTime, 0x0001, {"Time", ArgKind::Pointer},
            {"Capabilities", ArgKind::Pointer}),
    SERVICE(SetTime, &RuntimeServices::SetTime, 0x0002, {"Time", ArgKind::Pointer}),
    SERVICE(GetWakeupTime, nullptr, 0x0004, {"Enabled", ArgKind::Pointer},
            {"Pending", ArgKind::Pointer}, {"Time", ArgKind::Pointer}),
    SERVICE(SetWakeupTime, nullptr, 0x0008, {"Enable", ArgKind::Bool}, {"Time", ArgKind::Pointer}),
    SERVICE(SetVirtualAddressMap, &RuntimeServices::SetVirtualAddressMap, 0x0080,
            {"MemoryMapSize", ArgKind::Count}, {"DescriptorSize", ArgKind::Count},
            {"DescriptorVersion", ArgKind::Count}, {"VirtualMap", ArgKind::Pointer}),
    SERVICE(ConvertPointer, &RuntimeServices::ConvertPointer, 0x0100,
            {"DebugDisposition", ArgKind::Hex}, {"Address", ArgKind::Pointer}),
    SERVICE(GetVariable, &RuntimeServices::GetVariable, 0x0010, {"VariableName", ArgKind::String},
            {"VendorGuid", ArgKind::Guid}, {"Attributes", ArgKind::Pointer},
            {"DataSize", ArgKind::OutCount}, {"Data", ArgKind::Pointer}),
    SERVICE(GetNextVariableName, &RuntimeServices::GetNextVariableName, 0x0020,
            {"VariableNameSize", ArgKind::OutCount}, {"VariableName", ArgKind::String},
            {"VendorGuid", ArgKind::Guid}),
    SERVICE(SetVariable, &RuntimeServices::SetVariable, 0x0040, {"VariableName", ArgKind::String},
            {"VendorGuid", ArgKind::Guid}, {"Attributes", ArgKind::Attributes},
            {"DataSize", ArgKind::Count}, {"Data", ArgKind::Pointer}),
    SERVICE(GetNextHighMonotonicCount, &RuntimeServices::GetNextHighMonotonicCount, 0x0200,
            {"HighCount", ArgKind::Pointer}),
    SERVICE(ResetSystem, nullptr, 0x0400, {"ResetType", ArgKind::ResetType},
            {"ResetStatus", ArgKind::Hex}, {"DataSize", ArgKind::Count},
            {"ResetData", ArgKind::Pointer}),
    SERVICE(UpdateCapsule, &RuntimeServices::UpdateCapsule, 0x0800,
            {"CapsuleHeaderArray", ArgKind::Pointer}, {"CapsuleCount", ArgKind::Count},
            {"ScatterGatherList", ArgKind::Pointer}),
    SERVICE(QueryCapsuleCapabilities, &RuntimeServices::QueryCapsuleCapabilities, 0x1000,
            {"CapsuleHeaderArray", ArgKind::Pointer}, {"CapsuleCount", ArgKind::Count},
            {"MaximumCapsuleSize", ArgKind::OutCount}, {"ResetType", ArgKind::Pointer}),
    SERVICE(QueryVariableInfo, &RuntimeServices::QueryVariableInfo, 0x2000,
            {"Attributes", ArgKind::Attributes}, {"MaximumVariableStorageSize", ArgKind::OutCount},
            {"RemainingVariableStorageSize", ArgKind::OutCount},
            {"MaximumVariableSize", ArgKind::OutCount}),
};
#undef SERVICE
// Each descriptor stands at its slot's index: the table is the layout of UEFI 4.5.1.
static_assert(
    [] {
      for (unsigned Index = 0; Index < efi::RUNTIME_SERVICE_SLOTS; Index++) {
        if (efi::Slot(RuntimeServices::SLOTS[Index].Id) != Index) {
          return false;
        }
      }
      return true;
    }(),
    "the descriptors in slot order");
static_assert(efi::RUNTIME_SERVICE_SLOTS == RUNTIME_SERVICE_TRAPS.Count);
constexpr unsigned RESET_SYSTEM_SLOT = efi::Slot(efi::RuntimeService::ResetSystem);
constexpr unsigned SET_VIRTUAL_ADDRESS_MAP_SLOT =
    efi::Slot(efi::RuntimeService::SetVirtualAddressMap);

uint32_t RuntimeServicesSupported() {
  uint32_t Bits = RuntimeServices::SLOTS[RESET_SYSTEM_SLOT].Supported;
  for (const RuntimeServices::Slot &Service : RuntimeServices::SLOTS) {
    Bits |= Service.Serve != nullptr ? Service.Supported : 0;
  }
  return Bits;
}

Verdict RuntimeServices::OnTrap(unsigned Index, Machine &Cpu) {
  Caller = Cpu.CallSite();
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
  // The arguments as the descriptor lists them, each from its register (AAPCS64: x0 to x7).
  const unsigned Count = Service.Signature.Count();
  Args.reserve(Count);
  for (unsigned Arg = 0; Arg < Count; Arg++) {
    Args.push_back(Cpu.X(Arg));
  }
  if (const auto Fault = Planned != nullptr ? Planned->Take(Service.Name) : std::nullopt) {
    Log.Keep(Index, Service.Name, Caller, std::move(Args), *Fault);
    Cpu.SetX(0, *Fault);
    return Verdict::Continue();
  }
  if (Index == RESET_SYSTEM_SLOT) {
    Log.Keep(Index, Service.Name, Caller, Args, EFI_SUCCESS);
    return ResetSystem(Cpu);
  }
  // UEFI 2.10 lists EFI_UNSUPPORTED for each of these on a platform that does not serve it.
  const uint64_t Status =
      Service.Serve != nullptr ? (this->*Service.Serve)(Cpu, Args) : EFI_UNSUPPORTED;
  Log.Keep(Index, Service.Name, Caller, std::move(Args), Status, &Cpu, &Service.Signature);
  Cpu.SetX(0, Status);
  if (Ending) {
    return std::exchange(Ending, std::nullopt).value();
  }
  // The virtual-address-change notify functions SetVirtualAddressMap signalled run before its
  // caller goes on.
  if (Index == SET_VIRTUAL_ADDRESS_MAP_SLOT && Nested != nullptr) {
    return Nested->AfterService(Cpu, Caller);
  }
  return Verdict::Continue();
}

uint64_t RuntimeServices::Invalid(const std::string &Why) {
  Misuse(WithStatus(Why, EFI_INVALID_PARAMETER));
  return EFI_INVALID_PARAMETER;
}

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
  if (Args[0] == 0 || !Guest.GuestRead(Args[0], &Time, sizeof Time)) {
    return Invalid("Time " + Hex(Args[0]) + " is not readable");
  }
  if (const std::string Why = TimeRefusal(Time); !Why.empty()) {
    return Invalid("Time " + Hex(Args[0]) + ": " + Why);
  }
  Clock.Set(Cpu, Time);
  return EFI_SUCCESS;
}

Verdict RuntimeServices::ResetSystem(Machine &Cpu) {
  const uint64_t Type = Cpu.X(0), Status = Cpu.X(1), DataSize = Cpu.X(2), Data = Cpu.X(3);
  std::string Text = "ResetSystem(" +
                     (Type < 4 ? std::string(RESET_TYPES[Type]) : "reset type " + Hex(Type)) +
                     ", " + StatusName(Status) + ")";
  // UEFI 8.5.1: ResetData begins with a null-terminated string describing the reset.
  const DriverMemory Guest(Cpu, Memory);
  std::u16string Reason;
  for (uint64_t Index = 0; Data != 0 && 2 * (Index + 1) <= DataSize && Index < MAX_RESET_STRING;
       Index++) {
    char16_t Char = 0;
    if (!Guest.GuestRead(Data + 2 * Index, &Char, 2) || Char == 0) {
      break;
    }
    Reason += Char;
  }
  if (!Reason.empty()) {
    std::string Ascii;
    for (const char16_t Char : Reason) {
      Ascii += Char >= 0x20 && Char < 0x7F ? static_cast<char>(Char) : '?';
    }
    Text += ": \"" + Ascii + "\"";
  }
  return Verdict::Halt(NoteKind::SystemReset,
                       "the driver reset the system with " + Text + " from pc " + Hex(Caller));
}

namespace {
// UEFI 8.4.2, ConvertPointer's DebugDisposition: a null pointer may stay null.
constexpr uint64_t EFI_OPTIONAL_PTR = 0x1;
// {13FA7698-C831-49C7-87EA-8F43FCC25196}, EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE (UEFI 7.1).
constexpr GuidBytes EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE_BYTES = {
    0x98, 0x76, 0xFA, 0x13, 0x31, 0xC8, 0xC7, 0x49, 0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96};

// Address in the virtual map, or nothing when no runtime region of it holds Address.
std::optional<uint64_t> Converted(const std::vector<efi::MemoryDescriptor> &Map, uint64_t Address) {
  for (const efi::MemoryDescriptor &Region : Map) {
    if (Address >= Region.PhysicalStart &&
        Address - Region.PhysicalStart < Region.NumberOfPages * PAGE_SIZE) {
      return Region.VirtualStart + (Address - Region.PhysicalStart);
    }
  }
  return std::nullopt;
}
} // namespace

// UEFI 8.4.1, SetVirtualAddressMap(MemoryMapSize, DescriptorSize, DescriptorVersion,
// VirtualMap): once, after ExitBootServices (EFI_UNSUPPORTED before it and after a first
// success); EFI_INVALID_PARAMETER for a DescriptorSize or DescriptorVersion the firmware does not
// take; EFI_NO_MAPPING when a runtime region of the memory map has no descriptor in VirtualMap,
// EFI_NOT_FOUND when a runtime descriptor there is no region of the map. The
// virtual-address-change events are signalled, their notify functions may call ConvertPointer,
// and then the firmware's own runtime pointers are converted.
uint64_t RuntimeServices::SetVirtualAddressMap(Machine &Cpu, std::vector<uint64_t> &Args) {
  if (!Phase->AtRuntime()) {
    Misuse("called before ExitBootServices, when the firmware is not at runtime: "
           "EFI_UNSUPPORTED");
    return EFI_UNSUPPORTED;
  }
  if (Phase->Virtual || Phase->Converting) {
    Misuse(WithStatus("the virtual address map is set already", EFI_UNSUPPORTED));
    return EFI_UNSUPPORTED;
  }
  const uint64_t MapSize = Args[0], Step = Args[1], Version = Args[2], Pointer = Args[3];
  if (Version != efi::EFI_MEMORY_DESCRIPTOR_VERSION) {
    return Invalid("DescriptorVersion " + std::to_string(Version) + " is not " +
                   std::to_string(efi::EFI_MEMORY_DESCRIPTOR_VERSION));
  }
  if (Step < sizeof(efi::MemoryDescriptor) || Step % 8 != 0 || MapSize % Step != 0) {
    return Invalid("DescriptorSize " + std::to_string(Step) +
                   " is no descriptor's size, or MemoryMapSize " + std::to_string(MapSize) +
                   " is no multiple of it");
  }
  constexpr uint64_t MAX_DESCRIPTORS = 4096;
  if (MapSize / Step > MAX_DESCRIPTORS) {
    return Invalid("MemoryMapSize " + std::to_string(MapSize) + " holds more than " +
                   std::to_string(MAX_DESCRIPTORS) + " descriptors");
  }
  const DriverMemory Guest(Cpu, Memory);
  std::vector<efi::MemoryDescriptor> Given;
  for (uint64_t At = 0; At < MapSize; At += Step) {
    efi::MemoryDescriptor Entry{};
    if (Pointer == 0 || !Guest.GuestRead(Pointer + At, &Entry, sizeof Entry)) {
      return Invalid("VirtualMap " + Hex(Pointer) + " is not readable for " +
                     std::to_string(MapSize) + " bytes");
    }
    if ((Entry.Attribute & efi::EFI_MEMORY_RUNTIME) == 0) {
      continue; // the OS maps the rest itself; only the runtime regions move
    }
    bool Known = false;
    for (const efi::MemoryDescriptor &Region : Phase->RuntimeRegions) {
      Known = Known || (Region.PhysicalStart == Entry.PhysicalStart &&
                        Region.NumberOfPages == Entry.NumberOfPages);
    }
    if (!Known) {
      Misuse(WithStatus("VirtualMap has a runtime descriptor at " + Hex(Entry.PhysicalStart) +
                            " (" + std::to_string(Entry.NumberOfPages) +
                            " pages) that is no runtime region of the memory map",
                        EFI_NOT_FOUND));
      return EFI_NOT_FOUND;
    }
    Given.push_back(Entry);
  }
  for (const efi::MemoryDescriptor &Region : Phase->RuntimeRegions) {
    bool Mapped = false;
    for (const efi::MemoryDescriptor &Entry : Given) {
      Mapped = Mapped || Entry.PhysicalStart == Region.PhysicalStart;
    }
    if (!Mapped) {
      Misuse(WithStatus("VirtualMap gives no virtual address for the runtime region at " +
                            Hex(Region.PhysicalStart),
                        EFI_NO_MAPPING));
      return EFI_NO_MAPPING;
    }
  }
  Phase->Map = std::move(Given);
  Phase->Converting = true;
  if (Events != nullptr && Nested != nullptr) {
    for (const EventRecord &Event : Events->All()) {
      if (!Event.Closed && Event.Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
        Events->Signal(Event.Handle);
      }
    }
    Events->SignalGroup(EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE_BYTES);
    GuestRequest Done;
    Done.What = "SetVirtualAddressMap";
    Done.Returned = [this](Machine &Cpu, uint64_t) {
      FinishVirtual(Cpu);
      return Verdict::Continue();
    };
    Nested->Queue(std::move(Done));
  } else {
    FinishVirtual(Cpu);
  }
  return EFI_SUCCESS;
}

void RuntimeServices::FinishVirtual(Machine &Cpu) {
  Phase->Converting = false;
  Phase->Virtual = true;
  ConvertRuntimePointers(
      Cpu, [this](uint64_t Address) { return Converted(Phase->Map, Address).value_or(Address); });
}

// UEFI 8.4.2, ConvertPointer(DebugDisposition, Address): only while SetVirtualAddressMap runs
// its notify functions (EFI_UNSUPPORTED at any other time); EFI_INVALID_PARAMETER for a null
// Address, or a null *Address without EFI_OPTIONAL_PTR; EFI_NOT_FOUND when *Address is in no
// runtime region of the map given.
uint64_t RuntimeServices::ConvertPointer(Machine &Cpu, std::vector<uint64_t> &Args) {
  if (!Phase->Converting) {
    return EFI_UNSUPPORTED; // "not supported by this platform at the time the call is made"
  }
  DriverMemory Guest(Cpu, Memory);
  uint64_t Pointer = 0;
  if (Args[1] == 0 || !Guest.GuestRead64(Args[1], Pointer) || Guest.Refusal(Args[1], 8, true)) {
    return Invalid("Address " + Hex(Args[1]) + " is not a writable pointer");
  }
  if (Pointer == 0) {
    if ((Args[0] & EFI_OPTIONAL_PTR) != 0) {
      return EFI_SUCCESS;
    }
    return Invalid("*Address is null and DebugDisposition lacks EFI_OPTIONAL_PTR");
  }
  const auto Virtual = Converted(Phase->Map, Pointer);
  if (!Virtual) {
    Misuse("*Address " + Hex(Pointer) +
           " is in no runtime region of the virtual map: "
           "EFI_NOT_FOUND");
    return EFI_NOT_FOUND;
  }
  Guest.GuestWrite64(Args[1], *Virtual);
  return EFI_SUCCESS;
}

// UEFI 8.5.2, GetNextHighMonotonicCount(HighCount): the high 32 bits of the platform's
// monotonic counter go up by one and are returned; EFI_INVALID_PARAMETER for a null HighCount.
uint64_t RuntimeServices::GetNextHighMonotonicCount(Machine &Cpu, std::vector<uint64_t> &Args) {
  DriverMemory Guest(Cpu, Memory);
  if (!Writable(Guest, "HighCount", Args[0], 4)) {
    return EFI_INVALID_PARAMETER;
  }
  Phase->MonotonicCount += uint64_t{1} << 32;
  const auto High = static_cast<uint32_t>(Phase->MonotonicCount >> 32);
  Guest.GuestWrite(Args[0], &High, sizeof High);
  return EFI_SUCCESS;
}

} // namespace board
