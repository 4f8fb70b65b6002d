// The runtime services (UEFI 2.10 section 8) as a platform without a real-time clock alarm or a
// virtual address map serves them before ExitBootServices: GetTime and SetTime on the board's
// clock, the four variable services on the variable store, UpdateCapsule and
// QueryCapsuleCapabilities checking and recording capsules, ResetSystem ending the run, and
// EFI_UNSUPPORTED from every other. One table binds each slot (section 4.5 order) to
// its name and handler; every call is recorded like a boot service's.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/firmware/dispatch/CallLog.h"
#include "board/firmware/dispatch/FaultPlan.h"
#include "board/firmware/dispatch/GuestCalls.h"
#include "board/firmware/dispatch/ServiceNames.h"
#include "board/firmware/dispatch/ServiceSignature.h"
#include "board/firmware/events/Clock.h"
#include "board/firmware/events/EventTable.h"
#include "board/firmware/memory/DriverMemory.h"
#include "board/firmware/runtime/Capsules.h"
#include "board/firmware/runtime/Variables.h"
#include "board/firmware/tables/FirmwarePhase.h"
#include "board/firmware/tables/FirmwareTables.h"
#include "board/machine/Machine.h"

namespace board {

// One call of a variable service, as the report lists what the image read and changed.
struct VariableAccess {
  uint64_t Seq;
  unsigned Run;
  const char *Service; // "GetVariable", "SetVariable", ...
  std::u16string Name;
  GuidBytes Vendor{};
  uint32_t Attributes = 0; // SetVariable's and QueryVariableInfo's; what GetVariable returned
  uint64_t Size = 0;       // bytes of data read or written
  uint64_t Status = 0;
  uint64_t Pc = 0;
};
// Accesses kept in full; later ones are counted.
constexpr size_t MAX_VARIABLE_ACCESSES = 256;

// How a ResetSystem call ended the run.
struct SystemReset {
  std::string Text; // "ResetSystem(EfiResetCold, EFI_SUCCESS)" and its reset string
};

class RuntimeServices : public TrapHandler {
public:
  using Handler = uint64_t (RuntimeServices::*)(Machine &Cpu, std::vector<uint64_t> &Args);
  // A slot's descriptor: the dispatcher reads the call's arguments as Signature lists them.
  struct Slot {
    efi::RuntimeService Id;          // its slot in UEFI 4.5.1's table
    uint32_t Supported;              // its EFI_RT_SUPPORTED_ bit (UEFI 4.6.2)
    const char *Name;                // the slot's name there
    Handler Serve;                   // null: EFI_UNSUPPORTED, as for a platform without the service
    ServiceSignature Signature = {}; // its arguments, as section 8 names them
  };
  static const Slot SLOTS[efi::RUNTIME_SERVICE_SLOTS];

  RuntimeServices(const Pool &Memory, BoardClock &Clock, VariableStore &Store, Journal &Record,
                  const ServiceAllowList &Allowed = std::nullopt)
      : Memory(Memory), Clock(Clock), Store(Store), Record(Record), Log(Record),
        Permitted(PermittedSlots<efi::RUNTIME_SERVICE_SLOTS>(
            Allowed, [](size_t Slot) { return SLOTS[Slot].Name; })) {}

  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  // The stage of the boot the boot services set; without one the services keep their own.
  void UsePhase(FirmwarePhase &Shared) { Phase = &Shared; }
  // SetVirtualAddressMap signals the virtual-address-change events and lets their notify
  // functions run through Calls; without these it converts at once.
  void UseEvents(EventTable &Table, GuestCalls &Calls) {
    Events = &Table;
    Nested = &Calls;
  }
  // Faults injected by name (--fail): a call the plan picks returns its status unserved.
  void UseFaults(FaultPlan &Plan) { Planned = &Plan; }

  const std::vector<ServiceCall> &Calls() const { return Log.Calls(); }
  std::vector<ServiceCall> TakeCalls() { return Log.TakeCalls(); }
  const std::vector<VariableAccess> &Accesses() const { return Kept; }
  // Every capsule UpdateCapsule took, in order.
  const std::vector<CapsuleRecord> &Capsules() const { return CapsuleLog; }
  uint64_t AccessesDropped() const { return Dropped; }

private:
  const Pool &Memory;
  BoardClock &Clock;
  VariableStore &Store;
  Journal &Record;
  CallLog Log;
  FaultPlan *Planned = nullptr;
  std::array<bool, efi::RUNTIME_SERVICE_SLOTS> Permitted; // by slot: the allow-list's verdict
  std::vector<VariableAccess> Kept;
  std::vector<CapsuleRecord> CapsuleLog;
  std::optional<Verdict> Ending; // set by a service that ends the run (a capsule's reset)
  uint64_t Dropped = 0;
  uint64_t Caller = 0;
  std::string Prefix; // "GetVariable: "
  FirmwarePhase OwnPhase;
  FirmwarePhase *Phase = &OwnPhase;
  EventTable *Events = nullptr;
  GuestCalls *Nested = nullptr;

  void Misuse(const std::string &Text) {
    Record.Problem(NoteKind::ServiceMisuse, Caller, Prefix + Text);
  }
  void Limit(const std::string &Text) {
    Record.Warning(NoteKind::ServiceLimit, Caller, Prefix + Text);
  }
  uint64_t Invalid(const std::string &Why);
  void Access(VariableAccess Entry);
  bool Writable(const DriverMemory &Guest, const char *What, uint64_t Pointer, uint64_t Size);
  bool ReadName(const DriverMemory &Guest, uint64_t Pointer, uint64_t MaxBytes,
                std::u16string &Name);
  bool ReadVendor(const DriverMemory &Guest, uint64_t Pointer, GuidBytes &Vendor);

  // Found, or null when it is a variable without EFI_VARIABLE_RUNTIME_ACCESS after
  // ExitBootServices: neither read nor listed then (UEFI 2.10 section 8.2.1).
  const Variable *Visible(const Variable *Found) const;
  VariableAnswer Refusal(const std::u16string &Name, const GuidBytes &Vendor, uint32_t Attributes,
                         uint64_t Size) const;
  uint64_t GetTime(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t SetVirtualAddressMap(Machine &Cpu, std::vector<uint64_t> &Args);
  void FinishVirtual(Machine &Cpu);
  uint64_t ConvertPointer(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t GetNextHighMonotonicCount(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t SetTime(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t GetVariable(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t GetNextVariableName(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t SetVariable(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t QueryVariableInfo(Machine &Cpu, std::vector<uint64_t> &Args);
  Verdict ResetSystem(Machine &Cpu);
  uint64_t UpdateCapsule(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t QueryCapsuleCapabilities(Machine &Cpu, std::vector<uint64_t> &Args);
  // The headers of CapsuleCount capsules at CapsuleHeaderArray; an error status (named) when
  // one cannot be read or taken (Unusable: the status for a header the platform cannot take).
  uint64_t ReadCapsules(const DriverMemory &Guest, uint64_t Array, uint64_t Count,
                        uint64_t Unusable, std::vector<efi::CapsuleHeader> &Headers);
  uint64_t CheckScatterGather(const DriverMemory &Guest, uint64_t List, uint64_t Needed);
};

// The EFI_RT_PROPERTIES_TABLE bits of the services the board serves.
uint32_t RuntimeServicesSupported();

} // namespace board
