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
// UEFI 7.2, AllocatePool: EFI_INVALID_PARAMETER when PoolType is in the range
// EfiMaxMemoryType..0x6FFFFFFF or is EfiPersistentMemory; the OEM (0x70000000..0x7FFFFFFF) and
// OS-vendor (0x80000000..0xFFFFFFFF) types are valid. Nothing past 32 bits is an
// EFI_MEMORY_TYPE.
bool PoolTypeValid(uint64_t Type) {
  if (Type > 0xFFFFFFFFULL || Type == efi::EfiPersistentMemory) {
    return false;
  }
  return Type < efi::EfiMaxMemoryType || Type >= efi::FIRST_OEM_MEMORY_TYPE;
}
// UEFI 7.2, EFI_MEMORY_TYPE: what the firmware allocates the buffers it returns from.
constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4;
} // namespace

// UEFI 2.10 section 4.4, EFI_BOOT_SERVICES: each slot's descriptor, its name the slot's
// (efi::BootService), its handler, and its arguments as section 7 names them.
// clang-format off
#define SERVICE(Member, Serve, ...) \
  BootServices::Slot{efi::BootService::Member, #Member, Serve, ServiceSignature{{{__VA_ARGS__}}}}
// clang-format on
constexpr BootServices::Slot BootServices::SLOTS[] = {
    SERVICE(RaiseTPL, &BootServices::RaiseTpl, {"NewTpl", ArgKind::Tpl}),
    SERVICE(RestoreTPL, &BootServices::RestoreTpl, {"OldTpl", ArgKind::Tpl}),
    SERVICE(AllocatePages, &BootServices::AllocatePages, {"Type", ArgKind::AllocateType},
            {"MemoryType", ArgKind::MemoryType}, {"Pages", ArgKind::Count},
            {"Memory", ArgKind::InOutAddress}),
    SERVICE(FreePages, &BootServices::FreePages, {"Memory", ArgKind::Pointer},
            {"Pages", ArgKind::Count}),
    SERVICE(GetMemoryMap, &BootServices::GetMemoryMap, {"MemoryMapSize", ArgKind::OutCount},
            {"MemoryMap", ArgKind::Pointer}, {"MapKey", ArgKind::OutAddress},
            {"DescriptorSize", ArgKind::OutCount}, {"DescriptorVersion", ArgKind::Pointer}),
    SERVICE(AllocatePool, &BootServices::AllocatePool, {"PoolType", ArgKind::MemoryType},
            {"Size", ArgKind::Count}, {"Buffer", ArgKind::OutAddress}),
    SERVICE(FreePool, &BootServices::FreePool, {"Buffer", ArgKind::Pointer}),
    SERVICE(CreateEvent, &BootServices::CreateEvent, {"Type", ArgKind::EventType},
            {"NotifyTpl", ArgKind::Tpl}, {"NotifyFunction", ArgKind::Function},
            {"NotifyContext", ArgKind::Pointer}, {"Event", ArgKind::OutAddress}),
    SERVICE(SetTimer, &BootServices::SetTimer, {"Event", ArgKind::Event},
            {"Type", ArgKind::TimerDelay}, {"TriggerTime", ArgKind::Count}),
    SERVICE(WaitForEvent, &BootServices::WaitForEvent, {"NumberOfEvents", ArgKind::Count},
            {"Event", ArgKind::Pointer}, {"Index", ArgKind::OutCount}),
    SERVICE(SignalEvent, &BootServices::SignalEvent, {"Event", ArgKind::Event}),
    SERVICE(CloseEvent, &BootServices::CloseEvent, {"Event", ArgKind::Event}),
    SERVICE(CheckEvent, &BootServices::CheckEvent, {"Event", ArgKind::Event}),
    SERVICE(InstallProtocolInterface, &BootServices::InstallProtocolInterface,
            {"Handle", ArgKind::InOutAddress}, {"Protocol", ArgKind::Guid},
            {"InterfaceType", ArgKind::InterfaceType}, {"Interface", ArgKind::Pointer}),
    SERVICE(ReinstallProtocolInterface, &BootServices::ReinstallProtocolInterface,
            {"Handle", ArgKind::Handle}, {"Protocol", ArgKind::Guid},
            {"OldInterface", ArgKind::Pointer}, {"NewInterface", ArgKind::Pointer}),
    SERVICE(UninstallProtocolInterface, &BootServices::UninstallProtocolInterface,
            {"Handle", ArgKind::Handle}, {"Protocol", ArgKind::Guid},
            {"Interface", ArgKind::Pointer}),
    SERVICE(HandleProtocol, &BootServices::HandleProtocol, {"Handle", ArgKind::Handle},
            {"Protocol", ArgKind::Guid}, {"Interface", ArgKind::OutAddress}),
    SERVICE(Reserved, nullptr),
    SERVICE(RegisterProtocolNotify, &BootServices::RegisterProtocolNotify,
            {"Protocol", ArgKind::Guid}, {"Event", ArgKind::Event},
            {"Registration", ArgKind::OutAddress}),
    SERVICE(LocateHandle, &BootServices::LocateHandle, {"SearchType", ArgKind::SearchType},
            {"Protocol", ArgKind::Guid}, {"SearchKey", ArgKind::Hex},
            {"BufferSize", ArgKind::OutCount}, {"Buffer", ArgKind::Pointer}),
    SERVICE(LocateDevicePath, &BootServices::LocateDevicePath, {"Protocol", ArgKind::Guid},
            {"DevicePath", ArgKind::InOutAddress}, {"Device", ArgKind::OutAddress}),
    SERVICE(InstallConfigurationTable, &BootServices::InstallConfigurationTable,
            {"Guid", ArgKind::Guid}, {"Table", ArgKind::Pointer}),
    SERVICE(LoadImage, &BootServices::LoadImage, {"BootPolicy", ArgKind::Bool},
            {"ParentImageHandle", ArgKind::Handle}, {"DevicePath", ArgKind::Pointer},
            {"SourceBuffer", ArgKind::Pointer}, {"SourceSize", ArgKind::Count},
            {"ImageHandle", ArgKind::OutAddress}),
    SERVICE(StartImage, &BootServices::StartImage, {"ImageHandle", ArgKind::Handle},
            {"ExitDataSize", ArgKind::Pointer}, {"ExitData", ArgKind::Pointer}),
    SERVICE(Exit, &BootServices::Exit, {"ImageHandle", ArgKind::Handle},
            {"ExitStatus", ArgKind::Hex}, {"ExitDataSize", ArgKind::Count},
            {"ExitData", ArgKind::Pointer}),
    SERVICE(UnloadImage, &BootServices::UnloadImage, {"ImageHandle", ArgKind::Handle}),
    SERVICE(ExitBootServices, &BootServices::ExitBootServices, {"ImageHandle", ArgKind::Handle},
            {"MapKey", ArgKind::Hex}),
    SERVICE(GetNextMonotonicCount, &BootServices::GetNextMonotonicCount,
            {"Count", ArgKind::OutAddress}),
    SERVICE(Stall, &BootServices::Stall, {"Microseconds", ArgKind::Count}),
    SERVICE(SetWatchdogTimer, &BootServices::SetWatchdogTimer, {"Timeout", ArgKind::Count},
            {"WatchdogCode", ArgKind::Hex}, {"DataSize", ArgKind::Count},
            {"WatchdogData", ArgKind::String}),
    SERVICE(ConnectController, &BootServices::ConnectController,
            {"ControllerHandle", ArgKind::Handle}, {"DriverImageHandle", ArgKind::Pointer},
            {"RemainingDevicePath", ArgKind::Pointer}, {"Recursive", ArgKind::Bool}),
    SERVICE(DisconnectController, &BootServices::DisconnectController,
            {"ControllerHandle", ArgKind::Handle}, {"DriverImageHandle", ArgKind::Handle},
            {"ChildHandle", ArgKind::Handle}),
    SERVICE(OpenProtocol, &BootServices::OpenProtocol, {"Handle", ArgKind::Handle},
            {"Protocol", ArgKind::Guid}, {"Interface", ArgKind::OutAddress},
            {"AgentHandle", ArgKind::Handle}, {"ControllerHandle", ArgKind::Handle},
            {"Attributes", ArgKind::OpenAttributes}),
    SERVICE(CloseProtocol, &BootServices::CloseProtocol, {"Handle", ArgKind::Handle},
            {"Protocol", ArgKind::Guid}, {"AgentHandle", ArgKind::Handle},
            {"ControllerHandle", ArgKind::Handle}),
    SERVICE(OpenProtocolInformation, &BootServices::OpenProtocolInformation,
            {"Handle", ArgKind::Handle}, {"Protocol", ArgKind::Guid},
            {"EntryBuffer", ArgKind::OutAddress}, {"EntryCount", ArgKind::OutCount}),
    SERVICE(ProtocolsPerHandle, &BootServices::ProtocolsPerHandle, {"Handle", ArgKind::Handle},
            {"ProtocolBuffer", ArgKind::OutAddress}, {"ProtocolBufferCount", ArgKind::OutCount}),
    SERVICE(LocateHandleBuffer, &BootServices::LocateHandleBuffer,
            {"SearchType", ArgKind::SearchType}, {"Protocol", ArgKind::Guid},
            {"SearchKey", ArgKind::Hex}, {"NoHandles", ArgKind::OutCount},
            {"Buffer", ArgKind::OutAddress}),
    SERVICE(LocateProtocol, &BootServices::LocateProtocol, {"Protocol", ArgKind::Guid},
            {"Registration", ArgKind::Hex}, {"Interface", ArgKind::OutAddress}),
    SERVICE(InstallMultipleProtocolInterfaces, &BootServices::InstallMultiple,
            {"Handle", ArgKind::InOutAddress}, {"Protocols", ArgKind::Protocols}),
    SERVICE(UninstallMultipleProtocolInterfaces, &BootServices::UninstallMultiple,
            {"Handle", ArgKind::Handle}, {"Protocols", ArgKind::Protocols}),
    SERVICE(CalculateCrc32, &BootServices::CalculateCrc32, {"Data", ArgKind::Pointer},
            {"DataSize", ArgKind::Count}, {"Crc32", ArgKind::Pointer}),
    SERVICE(CopyMem, &BootServices::CopyMem, {"Destination", ArgKind::Pointer},
            {"Source", ArgKind::Pointer}, {"Length", ArgKind::Count}),
    SERVICE(SetMem, &BootServices::SetMem, {"Buffer", ArgKind::Pointer}, {"Size", ArgKind::Count},
            {"Value", ArgKind::Hex}),
    SERVICE(CreateEventEx, &BootServices::CreateEventEx, {"Type", ArgKind::EventType},
            {"NotifyTpl", ArgKind::Tpl}, {"NotifyFunction", ArgKind::Function},
            {"NotifyContext", ArgKind::Pointer}, {"EventGroup", ArgKind::Guid},
            {"Event", ArgKind::OutAddress}),
};
#undef SERVICE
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
    : Memory(Memory), Database(Database), Faults(std::move(Faults)), Record(Record), Nested(Calls),
      Events(Events),
      Permitted(PermittedSlots<SLOT_COUNT>(Allowed, [](size_t Slot) { return SLOTS[Slot].Name; })) {
  for (unsigned Slot = 0; Slot < SLOT_COUNT; Slot++) {
    // UEFI 4.4.1: the slot after HandleProtocol is a reserved pointer, no service.
    Permitted[Slot] = Permitted[Slot] && SLOTS[Slot].Id != efi::BootService::Reserved;
  }
  Log.reserve(CALLS_RESERVED);
}

void BootServices::Reset() {
  Counted = {};
  Stopping.reset();
  Phase->MonotonicCount = 0;
  Dog = {};
  Log.clear();
  Kept.Clear();
}

Verdict BootServices::OnTrap(unsigned Index, Machine &Cpu) {
  Caller = Cpu.CallSite(); // the call into the service, a tail call too
  if (Index >= SLOT_COUNT || !Permitted[Index]) {
    const std::string Name = Index < SLOT_COUNT ? SLOTS[Index].Name : "unknown slot";
    return Verdict::Halt(NoteKind::ServiceMisuse, "driver called boot service " + Name +
                                                      ", which it has no business using (from pc " +
                                                      Hex(Caller) + ")");
  }
  if (const auto Why = Gone(Index)) {
    return Verdict::Halt(NoteKind::ServiceMisuse, "driver called boot service " +
                                                      std::string(SLOTS[Index].Name) + " " + *Why +
                                                      " (from pc " + Hex(Caller) + ")");
  }
  // The clock takes up the instructions run since the last call; timers due fire now.
  Events.Sync(Cpu);
  CheckWatchdog();
  if (Stopping) {
    return std::exchange(Stopping, std::nullopt).value();
  }
  const Slot &Service = SLOTS[Index];
  Serving = Index;
  Counted[Index]++;
  std::vector<uint64_t> Args;
  const std::optional<uint64_t> Fault =
      Planned != nullptr ? Planned->Take(Service.Name) : std::nullopt;
  const uint64_t Status = Fault                      ? Unserved(Cpu, Args, *Fault)
                          : Service.Serve == nullptr ? NotModelled(Cpu, Args)
                          : !Arguments(Cpu, Service.Signature, Args)
                              ? EFI_INVALID_PARAMETER
                              : (this->*Service.Serve)(Cpu, Args);
  const size_t Entry = Keep(Index, std::move(Args), Status);
  // A new entry keeps what its pointers led to; a repeat counts on the one it joined.
  if (ServiceCall &Kept = Log[Entry]; Kept.Count == 1) {
    Kept.Captured = CaptureCall(Cpu, Service.Signature, Kept.Args);
  }
  Cpu.SetX(0, Status);
  if (Stopping) {
    return std::exchange(Stopping, std::nullopt).value();
  }
  // UEFI 7.4, Exit: the image's entry ends here, with its ExitStatus (which the calls list
  // keeps as the call's status); Exit does not return to its caller.
  if (const auto Ended = std::exchange(Exiting, std::nullopt)) {
    return Nested.Unwind(Cpu, *Ended);
  }
  // Notify functions the service let run (a lowered TPL, a signal, a timer), and the calls it
  // asked for, run before its caller goes on.
  Verdict After = Nested.AfterService(Cpu, Caller, [this, Entry](uint64_t Settled) {
    ServiceCall &Call = Log[Entry];
    Call.LastStatus = Settled;
    if (Call.Count == 1) {
      Call.Status = Settled;
    }
  });
  // The service may have set a timer or changed the TPL: the next interrupt follows them.
  Events.Arm(Cpu);
  return After;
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
  const unsigned AllocCalls = Counted[efi::SLOT_ALLOCATE_POOL];
  const unsigned InstallCalls = Counted[efi::SLOT_INSTALL_MULTIPLE_PROTOCOL_INTERFACES];
  const unsigned InstallInterfaceCalls =
      Counted[efi::Slot(efi::BootService::InstallProtocolInterface)];
  const auto Calls = [](unsigned N, const char *Service) {
    return (N == 1 ? std::string("1 call") : std::to_string(N) + " calls") + " of " + Service;
  };
  for (const auto &[Call, Fault] : Faults.Alloc) {
    if (Fault != AllocFault::None && Call > AllocCalls) {
      Out.push_back("AllocatePool fault for call " + std::to_string(Call) +
                    " never fired: the image made " + Calls(AllocCalls, "AllocatePool"));
    }
  }
  for (const auto &[Call, Status] : Faults.Install) {
    if (Call <= InstallCalls) {
      continue;
    }
    std::string Text = "--install-status " + std::to_string(Call) + "=" + StatusName(Status) +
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

// A service the board does not model is the board's limit, not the image's fault: a warning
// and EFI_UNSUPPORTED, and the image goes on. The first eight arguments are kept as passed.
uint64_t BootServices::NotModelled(Machine &Cpu, std::vector<uint64_t> &Args) {
  for (unsigned Index = 0; Index < 8; Index++) {
    Args.push_back(Cpu.X(Index));
  }
  Record.Warning(NoteKind::BoardLimit, Caller,
                 Numbered() + "not modelled by the board: EFI_UNSUPPORTED");
  return EFI_UNSUPPORTED;
}

// UEFI 7.3, RegisterProtocolNotify: each install of the protocol signals the event (its notify
// function runs once the service returns, as the TPL allows).
void BootServices::SignalInstalls() {
  for (const uint64_t Event : Database.TakeSignals()) {
    if (Events.Find(Event) != nullptr) {
      Events.Signal(Event);
    }
  }
}

std::optional<uint64_t> BootServices::ReturnedBuffer(Machine &Cpu, const std::string &Prefix,
                                                     const std::vector<uint8_t> &Bytes) {
  const auto Address = Memory.Allocate(Cpu, EFI_BOOT_SERVICES_DATA, Bytes.size(), Counted[Serving],
                                       SLOTS[Serving].Name);
  if (!Address) {
    Limit(Prefix + "the pool cannot hold the " + std::to_string(Bytes.size()) +
          "-byte buffer the service returns: EFI_OUT_OF_RESOURCES");
    return std::nullopt;
  }
  Cpu.Write(*Address, Bytes.data(), Bytes.size());
  return Address;
}

std::optional<std::string> BootServices::OutRefusal(Machine &Cpu, const char *Name,
                                                    uint64_t Pointer, uint64_t Size) {
  if (Pointer == 0) {
    return std::string(Name) + " is null";
  }
  DriverMemory Guest(Cpu, Memory);
  if (const auto Why = Guest.Refusal(Pointer, Size, true)) {
    return std::string(Name) + " " + Hex(Pointer) + " is not writable (" + *Why + ")";
  }
  return std::nullopt;
}

size_t BootServices::Keep(unsigned Slot, std::vector<uint64_t> Args, uint64_t Status) {
  return KeepCall(Log, Kept, Record, Slot, SLOTS[Slot].Name, Caller, std::move(Args), Status);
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
  const CallName Name = Current();
  Args.reserve(VARIADIC_ARGS_RESERVED);
  // AAPCS64 passes the variadic arguments like named ones: x0..x7, then 8-byte stack slots.
  const uint64_t Sp = Cpu.Sp();
  for (auto Index = static_cast<unsigned>(Args.size()); Index < MAX_VARIADIC_ARGS; Index++) {
    uint64_t Arg = 0;
    if (Index < 8) {
      Arg = Cpu.X(Index);
    } else if (!Cpu.Read64(Sp + 8ULL * (Index - 8), Arg)) {
      Misuse(Name.Text() + "variadic protocol list runs off the stack at " +
             Hex(Sp + 8ULL * (Index - 8)) + ": EFI_INVALID_PARAMETER");
      return false;
    }
    Args.push_back(Arg);
    // The list ends with a null protocol GUID pointer, in an odd argument position.
    if (Index % 2 == 1 && Arg == 0) {
      return true;
    }
  }
  Misuse(Name.Text() + "variadic protocol list has no closing null within " +
         std::to_string(MAX_VARIADIC_ARGS) + " arguments: EFI_INVALID_PARAMETER");
  return false;
}

uint64_t BootServices::Injected(AllocFault Fault, DriverMemory &Guest, uint64_t BufferPtr) {
  switch (Fault) {
  case AllocFault::Fail:
    return EFI_OUT_OF_RESOURCES;
  case AllocFault::FailLeavingJunk:
    Guest.GuestWrite64(BufferPtr, JUNK_POINTER);
    return EFI_OUT_OF_RESOURCES;
  case AllocFault::SucceedNull:
    Guest.GuestWrite64(BufferPtr, 0);
    return EFI_SUCCESS;
  case AllocFault::None:
    break;
  }
  return EFI_SUCCESS;
}

// UEFI 7.2, AllocatePool: EFI_INVALID_PARAMETER for a bad PoolType or a null Buffer,
// EFI_OUT_OF_RESOURCES when the pool cannot hold Size bytes.
uint64_t BootServices::AllocatePool(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t Type = Args[0], Size = Args[1], BufferPtr = Args[2];
  const CallName Name = Current();
  const unsigned Call = Name.Call;
  if (!PoolTypeValid(Type)) {
    Misuse(Name.Text() + "invalid pool type " + std::to_string(Type) + ": EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  DriverMemory Guest(Cpu, Memory);
  if (BufferPtr == 0) {
    Misuse(Name.Text() + "Buffer 0x0 is not writable: EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (const auto Why = Guest.Refusal(BufferPtr, 8, true)) {
    Misuse(Name.Text() + "Buffer " + Hex(BufferPtr) + " is not writable (" + *Why +
           "): EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (const auto Fault = Faults.Alloc.find(Call);
      Fault != Faults.Alloc.end() && Fault->second != AllocFault::None) {
    return Injected(Fault->second, Guest, BufferPtr);
  }
  const auto Address = Memory.Allocate(Cpu, static_cast<uint32_t>(Type), Size, Call);
  if (!Address) {
    // Legitimate to ask; the driver has to cope with the answer.
    Limit(Name.Text() +
          (Memory.Full()
               ? "the pool already holds its " + std::to_string(POOL_MAX_BUFFERS) + " buffers"
               : "size " + Hex(Size) + " is more than the pool holds") +
          ": EFI_OUT_OF_RESOURCES");
    return EFI_OUT_OF_RESOURCES;
  }
  // Checked above, and the new buffer's pages lie apart from every other: still the driver's.
  Guest.StoreChecked64(BufferPtr, *Address);
  return EFI_SUCCESS;
}

uint64_t BootServices::FreePool(Machine &Cpu, std::vector<uint64_t> &Args) {
  // UEFI 7.2, FreePool: EFI_INVALID_PARAMETER for an invalid Buffer; a null one frees nothing.
  if (Args[0] == 0) {
    Harmless("FreePool of NULL from pc " + Hex(Caller) + ": EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  switch (Memory.Free(Cpu, Args[0])) {
  case Pool::FreeOutcome::Freed:
    return EFI_SUCCESS;
  case Pool::FreeOutcome::AlreadyFreed:
    Misuse("double FreePool of " + Hex(Args[0]) + " from pc " + Hex(Caller));
    return EFI_INVALID_PARAMETER;
  case Pool::FreeOutcome::Unknown:
    break;
  }
  Misuse("FreePool of " + Hex(Args[0]) + ", which AllocatePool never returned, from pc " +
         Hex(Caller));
  return EFI_INVALID_PARAMETER;
}

// "AllocatePool call 3: " and the like: every broken call is named with its number.
std::string BootServices::Named(const char *Service, unsigned Call) {
  return std::string(Service) + " call " + std::to_string(Call) + ": ";
}

uint64_t BootServices::Answer(const std::string &Prefix, const ServiceAnswer &Reply) {
  if (!Reply.Problem.empty()) {
    Misuse(Prefix + Reply.Problem + ": " + StatusName(Reply.Status));
  }
  if (!Reply.Warning.empty()) {
    Record.Warning(Reply.WarningKind, Caller,
                   Prefix + Reply.Warning + ": " + StatusName(Reply.Status));
  }
  return Reply.Status;
}

uint64_t BootServices::Answer(const CallName &Name, const ServiceAnswer &Reply) {
  if (Reply.Problem.empty() && Reply.Warning.empty()) {
    return Reply.Status;
  }
  return Answer(Name.Text(), Reply);
}

uint64_t BootServices::HandleProtocol(Machine &Cpu, std::vector<uint64_t> &Args) {
  DriverMemory Guest(Cpu, Memory);
  return Answer(Current(), Database.HandleProtocol(Guest, Args[0], Args[1], Args[2]));
}

uint64_t BootServices::InstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args) {
  const CallName Name = Current();
  const unsigned Call = Name.Call;
  const auto Status = Faults.Install.find(Call);
  if (Status != Faults.Install.end() && IsError(Status->second)) {
    return Status->second;
  }
  DriverMemory Guest(Cpu, Memory);
  const uint64_t Installed =
      Answer(Name, Database.Install(Guest, Args[0], std::span(Args).subspan(1),
                                    [this](uint64_t At) { return ExtentIn(Memory, At); }));
  SignalInstalls();
  if (Installed != EFI_SUCCESS || Status == Faults.Install.end()) {
    return Installed;
  }
  return Status->second; // an injected warning: installed, and the warning returned
}

uint64_t BootServices::UninstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args) {
  const CallName Name = Current();
  const std::vector<uint64_t> Pairs(Args.begin() + 1, Args.end());
  std::vector<uint64_t> Drivers;
  const ServiceAnswer First = Database.Uninstall(Cpu, Args[0], Pairs, &Drivers);
  if (First.Status != EFI_ACCESS_DENIED) {
    return Answer(Name, First);
  }
  // UEFI 7.3: each interface goes as UninstallProtocolInterface takes it, its drivers asked to
  // let go; one that stays fails the whole call.
  const uint64_t Handle = Args[0];
  LetGo(
      Name.Text(), Handle, Drivers,
      [this, Handle, Pairs](Machine &Again) { return Database.Uninstall(Again, Handle, Pairs); },
      false);
  return EFI_INVALID_PARAMETER; // until the drivers let go: the retry sets the status
}

} // namespace board
