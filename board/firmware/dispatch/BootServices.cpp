#include "board/firmware/dispatch/BootServices.h"

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/dispatch/CallLog.h"

#include <span>
#include <string_view>
#include <utility>

namespace board {

namespace {
constexpr unsigned MAX_VARIADIC_ARGS = 64;
// Room made at once for a variadic list: the handle, seven pairs and the closing null, so that
// the list does not grow pair by pair.
constexpr size_t VARIADIC_ARGS_RESERVED = 16;
// Room made at once in the calls list: a default boot makes a dozen calls.
constexpr size_t CALLS_RESERVED = 16;
// UEFI 7.2, table "Memory Allocation Functions", and the services that return a buffer from
// AllocatePool: what a notify function of the exit-boot-services group may not call (7.4.6).
constexpr std::string_view ALLOCATING[] = {
    "AllocatePages", "FreePages",          "GetMemoryMap",       "AllocatePool",
    "FreePool",      "LocateHandleBuffer", "ProtocolsPerHandle", "OpenProtocolInformation"};
} // namespace

// UEFI 2.10 section 4.4, EFI_BOOT_SERVICES: each slot's descriptor, its name the slot's
// (efi::BootService), its handler, and its arguments as section 7 names them.
// clang-format off
#define ROOM(Room, Handler) &BootServices::Serve<Room, &Room::Handler>
#define SERVICE(Member, Serve, ...) \
  BootServices::Slot{efi::BootService::Member, #Member, Serve, ServiceSignature{{{__VA_ARGS__}}}}
// clang-format on
constexpr BootServices::Slot BootServices::SLOTS[] = {
    SERVICE(RaiseTPL, ROOM(EventServices, RaiseTpl), {"NewTpl", ArgKind::Tpl}),
    SERVICE(RestoreTPL, ROOM(EventServices, RestoreTpl), {"OldTpl", ArgKind::Tpl}),
    SERVICE(AllocatePages, ROOM(MemoryServices, AllocatePages), {"Type", ArgKind::AllocateType},
            {"MemoryType", ArgKind::MemoryType}, {"Pages", ArgKind::Count},
            {"Memory", ArgKind::InOutAddress}),
    SERVICE(FreePages, ROOM(MemoryServices, FreePages), {"Memory", ArgKind::Pointer},
            {"Pages", ArgKind::Count}),
    SERVICE(GetMemoryMap, ROOM(MemoryServices, GetMemoryMap), {"MemoryMapSize", ArgKind::OutCount},
            {"MemoryMap", ArgKind::Pointer}, {"MapKey", ArgKind::OutAddress},
            {"DescriptorSize", ArgKind::OutCount}, {"DescriptorVersion", ArgKind::Pointer}),
    SERVICE(AllocatePool, ROOM(MemoryServices, AllocatePool), {"PoolType", ArgKind::MemoryType},
            {"Size", ArgKind::Count}, {"Buffer", ArgKind::OutAddress}),
    SERVICE(FreePool, ROOM(MemoryServices, FreePool), {"Buffer", ArgKind::Pointer}),
    SERVICE(CreateEvent, ROOM(EventServices, CreateEvent), {"Type", ArgKind::EventType},
            {"NotifyTpl", ArgKind::Tpl}, {"NotifyFunction", ArgKind::Function},
            {"NotifyContext", ArgKind::Pointer}, {"Event", ArgKind::OutAddress}),
    SERVICE(SetTimer, ROOM(EventServices, SetTimer), {"Event", ArgKind::Event},
            {"Type", ArgKind::TimerDelay}, {"TriggerTime", ArgKind::Count}),
    SERVICE(WaitForEvent, ROOM(EventServices, WaitForEvent), {"NumberOfEvents", ArgKind::Count},
            {"Event", ArgKind::Pointer}, {"Index", ArgKind::OutCount}),
    SERVICE(SignalEvent, ROOM(EventServices, SignalEvent), {"Event", ArgKind::Event}),
    SERVICE(CloseEvent, ROOM(EventServices, CloseEvent), {"Event", ArgKind::Event}),
    SERVICE(CheckEvent, ROOM(EventServices, CheckEvent), {"Event", ArgKind::Event}),
    SERVICE(InstallProtocolInterface, ROOM(ProtocolServices, InstallProtocolInterface),
            {"Handle", ArgKind::InOutAddress}, {"Protocol", ArgKind::Guid},
            {"InterfaceType", ArgKind::InterfaceType}, {"Interface", ArgKind::Pointer}),
    SERVICE(ReinstallProtocolInterface, ROOM(ProtocolServices, ReinstallProtocolInterface),
            {"Handle", ArgKind::Handle}, {"Protocol", ArgKind::Guid},
            {"OldInterface", ArgKind::Pointer}, {"NewInterface", ArgKind::Pointer}),
    SERVICE(UninstallProtocolInterface, ROOM(ProtocolServices, UninstallProtocolInterface),
            {"Handle", ArgKind::Handle}, {"Protocol", ArgKind::Guid},
            {"Interface", ArgKind::Pointer}),
    SERVICE(HandleProtocol, ROOM(ProtocolServices, HandleProtocol), {"Handle", ArgKind::Handle},
            {"Protocol", ArgKind::Guid}, {"Interface", ArgKind::OutAddress}),
    SERVICE(Reserved, nullptr),
    SERVICE(RegisterProtocolNotify, ROOM(ProtocolServices, RegisterProtocolNotify),
            {"Protocol", ArgKind::Guid}, {"Event", ArgKind::Event},
            {"Registration", ArgKind::OutAddress}),
    SERVICE(LocateHandle, ROOM(ProtocolServices, LocateHandle), {"SearchType", ArgKind::SearchType},
            {"Protocol", ArgKind::Guid}, {"SearchKey", ArgKind::Hex},
            {"BufferSize", ArgKind::OutCount}, {"Buffer", ArgKind::Pointer}),
    SERVICE(LocateDevicePath, ROOM(ProtocolServices, LocateDevicePath), {"Protocol", ArgKind::Guid},
            {"DevicePath", ArgKind::InOutAddress}, {"Device", ArgKind::OutAddress}),
    SERVICE(InstallConfigurationTable, ROOM(TableServices, InstallConfigurationTable),
            {"Guid", ArgKind::Guid}, {"Table", ArgKind::Pointer}),
    SERVICE(LoadImage, ROOM(ImageServices, LoadImage), {"BootPolicy", ArgKind::Bool},
            {"ParentImageHandle", ArgKind::Handle}, {"DevicePath", ArgKind::Pointer},
            {"SourceBuffer", ArgKind::Pointer}, {"SourceSize", ArgKind::Count},
            {"ImageHandle", ArgKind::OutAddress}),
    SERVICE(StartImage, ROOM(ImageServices, StartImage), {"ImageHandle", ArgKind::Handle},
            {"ExitDataSize", ArgKind::Pointer}, {"ExitData", ArgKind::Pointer}),
    SERVICE(Exit, ROOM(ImageServices, Exit), {"ImageHandle", ArgKind::Handle},
            {"ExitStatus", ArgKind::Hex}, {"ExitDataSize", ArgKind::Count},
            {"ExitData", ArgKind::Pointer}),
    SERVICE(UnloadImage, ROOM(ImageServices, UnloadImage), {"ImageHandle", ArgKind::Handle}),
    SERVICE(ExitBootServices, ROOM(MemoryServices, ExitBootServices),
            {"ImageHandle", ArgKind::Handle}, {"MapKey", ArgKind::Hex}),
    SERVICE(GetNextMonotonicCount, ROOM(EventServices, GetNextMonotonicCount),
            {"Count", ArgKind::OutAddress}),
    SERVICE(Stall, ROOM(EventServices, Stall), {"Microseconds", ArgKind::Count}),
    SERVICE(SetWatchdogTimer, ROOM(EventServices, SetWatchdogTimer), {"Timeout", ArgKind::Count},
            {"WatchdogCode", ArgKind::Hex}, {"DataSize", ArgKind::Count},
            {"WatchdogData", ArgKind::String}),
    SERVICE(ConnectController, ROOM(ConnectServices, ConnectController),
            {"ControllerHandle", ArgKind::Handle}, {"DriverImageHandle", ArgKind::Pointer},
            {"RemainingDevicePath", ArgKind::Pointer}, {"Recursive", ArgKind::Bool}),
    SERVICE(DisconnectController, ROOM(ConnectServices, DisconnectController),
            {"ControllerHandle", ArgKind::Handle}, {"DriverImageHandle", ArgKind::Handle},
            {"ChildHandle", ArgKind::Handle}),
    SERVICE(OpenProtocol, ROOM(ProtocolServices, OpenProtocol), {"Handle", ArgKind::Handle},
            {"Protocol", ArgKind::Guid}, {"Interface", ArgKind::OutAddress},
            {"AgentHandle", ArgKind::Handle}, {"ControllerHandle", ArgKind::Handle},
            {"Attributes", ArgKind::OpenAttributes}),
    SERVICE(CloseProtocol, ROOM(ProtocolServices, CloseProtocol), {"Handle", ArgKind::Handle},
            {"Protocol", ArgKind::Guid}, {"AgentHandle", ArgKind::Handle},
            {"ControllerHandle", ArgKind::Handle}),
    SERVICE(OpenProtocolInformation, ROOM(ProtocolServices, OpenProtocolInformation),
            {"Handle", ArgKind::Handle}, {"Protocol", ArgKind::Guid},
            {"EntryBuffer", ArgKind::OutAddress}, {"EntryCount", ArgKind::OutCount}),
    SERVICE(ProtocolsPerHandle, ROOM(ProtocolServices, ProtocolsPerHandle),
            {"Handle", ArgKind::Handle}, {"ProtocolBuffer", ArgKind::OutAddress},
            {"ProtocolBufferCount", ArgKind::OutCount}),
    SERVICE(LocateHandleBuffer, ROOM(ProtocolServices, LocateHandleBuffer),
            {"SearchType", ArgKind::SearchType}, {"Protocol", ArgKind::Guid},
            {"SearchKey", ArgKind::Hex}, {"NoHandles", ArgKind::OutCount},
            {"Buffer", ArgKind::OutAddress}),
    SERVICE(LocateProtocol, ROOM(ProtocolServices, LocateProtocol), {"Protocol", ArgKind::Guid},
            {"Registration", ArgKind::Hex}, {"Interface", ArgKind::OutAddress}),
    SERVICE(InstallMultipleProtocolInterfaces, ROOM(ProtocolServices, InstallMultiple),
            {"Handle", ArgKind::InOutAddress}, {"Protocols", ArgKind::Protocols}),
    SERVICE(UninstallMultipleProtocolInterfaces, ROOM(ProtocolServices, UninstallMultiple),
            {"Handle", ArgKind::Handle}, {"Protocols", ArgKind::Protocols}),
    SERVICE(CalculateCrc32, ROOM(EventServices, CalculateCrc32), {"Data", ArgKind::Pointer},
            {"DataSize", ArgKind::Count}, {"Crc32", ArgKind::Pointer}),
    SERVICE(CopyMem, ROOM(EventServices, CopyMem), {"Destination", ArgKind::Pointer},
            {"Source", ArgKind::Pointer}, {"Length", ArgKind::Count}),
    SERVICE(SetMem, ROOM(EventServices, SetMem), {"Buffer", ArgKind::Pointer},
            {"Size", ArgKind::Count}, {"Value", ArgKind::Hex}),
    SERVICE(CreateEventEx, ROOM(EventServices, CreateEventEx), {"Type", ArgKind::EventType},
            {"NotifyTpl", ArgKind::Tpl}, {"NotifyFunction", ArgKind::Function},
            {"NotifyContext", ArgKind::Pointer}, {"EventGroup", ArgKind::Guid},
            {"Event", ArgKind::OutAddress}),
};
#undef SERVICE
#undef ROOM
static_assert(sizeof BootServices::SLOTS / sizeof BootServices::SLOTS[0] ==
                  BootServices::SLOT_COUNT,
              "one entry per slot, none missing");
// Each descriptor stands at its slot's index: the table is the layout of UEFI 4.4.1.
static_assert(
    [] {
      for (unsigned Index = 0; Index < BootServices::SLOT_COUNT; Index++) {
        if (efi::Slot(BootServices::SLOTS[Index].Id) != Index) {
          return false;
        }
      }
      return true;
    }(),
    "the descriptors in slot order");
static_assert(BootServices::SLOT_COUNT == BOOT_SERVICE_TRAPS.Count, "one trap per slot");

BootServices::BootServices(Pool &Memory, Handles &Database, ServiceFaults Faults, Journal &Record,
                           GuestCalls &Calls, EventTable &Events, const ServiceAllowList &Allowed)
    : Faults(std::move(Faults)), Nested(Calls), Events(Events),
      Permitted(PermittedSlots<SLOT_COUNT>(Allowed, [](size_t Slot) { return SLOTS[Slot].Name; })),
      Call(Memory, Record), MemoryRoom(Call, Events, Calls, this->Faults.Alloc),
      TableRoom(Call, MemoryRoom.PageMap()), EventRoom(Call, Database, Events, Calls),
      ConnectRoom(Call, Database, Calls),
      ProtocolRoom(Call, Database, Events, ConnectRoom, this->Faults.Install),
      ImageRoom(Call, Database, Events, Calls, ConnectRoom, TableRoom) {
  for (unsigned Slot = 0; Slot < SLOT_COUNT; Slot++) {
    // UEFI 4.4.1: the slot after HandleProtocol is a reserved pointer, no service.
    Permitted[Slot] = Permitted[Slot] && SLOTS[Slot].Id != efi::BootService::Reserved;
  }
  Log.reserve(CALLS_RESERVED);
}

void BootServices::Reset() {
  Call.Counted = {};
  Call.Stopping.reset();
  Call.Phase->MonotonicCount = 0;
  EventRoom.DisarmWatchdog();
  Log.clear();
  Kept.Clear();
}

Verdict BootServices::OnTrap(unsigned Index, Machine &Cpu) {
  Call.Caller = Cpu.CallSite(); // the call into the service, a tail call too
  if (Index >= SLOT_COUNT || !Permitted[Index]) {
    const std::string Name = Index < SLOT_COUNT ? SLOTS[Index].Name : "unknown slot";
    return Verdict::Halt(NoteKind::ServiceMisuse, "driver called boot service " + Name +
                                                      ", which it has no business using (from pc " +
                                                      Hex(Call.Caller) + ")");
  }
  if (const auto Why = Gone(Index)) {
    return Verdict::Halt(NoteKind::ServiceMisuse, "driver called boot service " +
                                                      std::string(SLOTS[Index].Name) + " " + *Why +
                                                      " (from pc " + Hex(Call.Caller) + ")");
  }
  // The clock takes up the instructions run since the last call; timers due fire now.
  Events.Sync(Cpu);
  EventRoom.CheckWatchdog();
  if (Call.Stopping) {
    return std::exchange(Call.Stopping, std::nullopt).value();
  }
  const Slot &Service = SLOTS[Index];
  Call.Serving = Index;
  Call.Name = Service.Name;
  Call.Counted[Index]++;
  std::vector<uint64_t> Args;
  const std::optional<uint64_t> Fault =
      Planned != nullptr ? Planned->Take(Service.Name) : std::nullopt;
  const uint64_t Status = Fault                      ? Unserved(Cpu, Args, *Fault)
                          : Service.Serve == nullptr ? Call.NotModelled(Cpu, Args)
                          : !Arguments(Cpu, Service.Signature, Args)
                              ? EFI_INVALID_PARAMETER
                              : Service.Serve(*this, Cpu, Args);
  const size_t Entry = Keep(Index, std::move(Args), Status);
  // A new entry keeps what its pointers led to; a repeat counts on the one it joined.
  if (ServiceCall &Kept = Log[Entry]; Kept.Count == 1) {
    Kept.Captured = CaptureCall(Cpu, Service.Signature, Kept.Args);
  }
  Cpu.SetX(0, Status);
  if (Call.Stopping) {
    return std::exchange(Call.Stopping, std::nullopt).value();
  }
  // UEFI 7.4, Exit: the image's entry ends here, with its ExitStatus (which the calls list
  // keeps as the call's status); Exit does not return to its caller.
  if (const auto Ended = ImageRoom.TakeExiting()) {
    return Nested.Unwind(Cpu, *Ended);
  }
  // Notify functions the service let run (a lowered TPL, a signal, a timer), and the calls it
  // asked for, run before its caller goes on.
  Verdict After = Nested.AfterService(Cpu, Call.Caller, [this, Entry](uint64_t Settled) {
    ServiceCall &Joined = Log[Entry];
    Joined.LastStatus = Settled;
    if (Joined.Count == 1) {
      Joined.Status = Settled;
    }
  });
  // The service may have set a timer or changed the TPL: the next interrupt follows them.
  Events.Arm(Cpu);
  return After;
}

std::optional<std::string> BootServices::Gone(unsigned Slot) const {
  if (Call.Phase->Stage == FirmwareStage::Runtime) {
    return "after ExitBootServices, when no boot service is left";
  }
  if (Call.Phase->Stage == FirmwareStage::Exiting &&
      std::find(std::begin(ALLOCATING), std::end(ALLOCATING), SLOTS[Slot].Name) !=
          std::end(ALLOCATING)) {
    return "from a notify function of the exit-boot-services group, which may not use the "
           "memory allocation services (UEFI 2.10 section 7.4.6)";
  }
  return std::nullopt;
}

std::string ResultName(const std::string &Service, uint64_t Value) {
  if (Service == "RaiseTPL") {
    return TplName(Value);
  }
  if (Service == "RestoreTPL" || Service == "CopyMem" || Service == "SetMem") {
    return "nothing";
  }
  // The device path members return a pointer, a size or a BOOLEAN.
  if (Service.rfind("DevicePath", 0) == 0) {
    return Hex(Value);
  }
  return StatusName(Value);
}

// An injected fault: the call's registers kept as passed, nothing served, nothing written.
uint64_t BootServices::Unserved(Machine &Cpu, std::vector<uint64_t> &Args, uint64_t Status) {
  for (unsigned Index = 0; Index < 8; Index++) {
    Args.push_back(Cpu.X(Index));
  }
  return Status;
}

std::vector<std::string> BootServices::UnfiredFaults() const {
  std::vector<std::string> Out;
  const unsigned AllocCalls = Call.Counted[efi::SLOT_ALLOCATE_POOL];
  const unsigned InstallCalls = Call.Counted[efi::SLOT_INSTALL_MULTIPLE_PROTOCOL_INTERFACES];
  const unsigned InstallInterfaceCalls =
      Call.Counted[efi::Slot(efi::BootService::InstallProtocolInterface)];
  const auto Calls = [](unsigned N, const char *Service) {
    return (N == 1 ? std::string("1 call") : std::to_string(N) + " calls") + " of " + Service;
  };
  for (const auto &[Number, Fault] : Faults.Alloc) {
    if (Fault != AllocFault::None && Number > AllocCalls) {
      Out.push_back("AllocatePool fault for call " + std::to_string(Number) +
                    " never fired: the image made " + Calls(AllocCalls, "AllocatePool"));
    }
  }
  for (const auto &[Number, Status] : Faults.Install) {
    if (Number <= InstallCalls) {
      continue;
    }
    std::string Text = "--install-status " + std::to_string(Number) + "=" + StatusName(Status) +
                       " never fired: the image made " +
                       Calls(InstallCalls, "InstallMultipleProtocolInterfaces");
    if (InstallInterfaceCalls != 0) {
      Text += " and " + Calls(InstallInterfaceCalls, "InstallProtocolInterface") +
              ", which --fail InstallProtocolInterface:N=STATUS faults";
    }
    Out.push_back(std::move(Text));
  }
  return Out;
}

size_t BootServices::Keep(unsigned Slot, std::vector<uint64_t> Args, uint64_t Status) {
  return KeepCall(Log, Kept, Call.Record, Slot, SLOTS[Slot].Name, Call.Caller, std::move(Args),
                  Status);
}

// A call's arguments as its descriptor lists them, each from its register (AAPCS64: x0 to x7),
// and for a variadic list of protocol pairs every pair up to the closing null; false (after
// naming the fault) when such a list cannot be read to its end.
bool BootServices::Arguments(Machine &Cpu, const ServiceSignature &Signature,
                             std::vector<uint64_t> &Args) {
  const unsigned Count = Signature.Count();
  Args.reserve(Count);
  for (unsigned Index = 0; Index < Count; Index++) {
    if (Signature.Args[Index].Kind == ArgKind::Protocols) {
      return VariadicPairs(Cpu, Args);
    }
    Args.push_back(Cpu.X(Index));
  }
  return true;
}

// Appends the protocol pairs that follow the arguments read so far and the closing null; false
// (after naming the fault) when the list cannot be read to its end.
bool BootServices::VariadicPairs(Machine &Cpu, std::vector<uint64_t> &Args) {
  const BootCall::CallName Name = Call.Current();
  Args.reserve(VARIADIC_ARGS_RESERVED);
  // AAPCS64 passes the variadic arguments like named ones: x0..x7, then 8-byte stack slots.
  const uint64_t Sp = Cpu.Sp();
  for (auto Index = static_cast<unsigned>(Args.size()); Index < MAX_VARIADIC_ARGS; Index++) {
    uint64_t Arg = 0;
    if (Index < 8) {
      Arg = Cpu.X(Index);
    } else if (!Cpu.Read64(Sp + 8ULL * (Index - 8), Arg)) {
      Call.Misuse(WithStatus(Name.Text() + "variadic protocol list runs off the stack at " +
                                 Hex(Sp + 8ULL * (Index - 8)),
                             EFI_INVALID_PARAMETER));
      return false;
    }
    Args.push_back(Arg);
    // The list ends with a null protocol GUID pointer, in an odd argument position.
    if (Index % 2 == 1 && Arg == 0) {
      return true;
    }
  }
  Call.Misuse(WithStatus(Name.Text() + "variadic protocol list has no closing null within " +
                             std::to_string(MAX_VARIADIC_ARGS) + " arguments",
                         EFI_INVALID_PARAMETER));
  return false;
}

} // namespace board
