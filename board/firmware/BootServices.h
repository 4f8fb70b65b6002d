// The boot services, and the trap every EFI_BOOT_SERVICES slot points at. One table binds each
// slot (UEFI 2.10 section 4.4 order) to its name and its handler, so the slot list, the names
// and the dispatch cannot drift apart. An allow-list of service names holds an image to the
// services it is designed to call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/base/Faults.h"
#include "board/firmware/DriverMemory.h"
#include "board/firmware/FirmwareTables.h"
#include "board/firmware/Handles.h"
#include "board/firmware/Pool.h"
#include "board/machine/Machine.h"

namespace board {

// One call, or a run of them from one pc: Count calls, the first with Args and Status, the
// last with LastArgs and LastStatus. Identical calls with nothing in between make one entry;
// so does every call past KEPT_PER_PC from one pc.
struct ServiceCall {
  uint64_t Seq;
  unsigned Run;
  std::string Name;
  std::vector<uint64_t> Args; // for the variadic services, the pairs as passed
  uint64_t Status;
  uint64_t Pc = 0; // the driver's call instruction
  uint64_t Count = 1;
  std::vector<uint64_t> LastArgs = Args;
  uint64_t LastStatus = Status;
};

struct ServiceFaults {
  AllocFaultMap Alloc;
  InstallStatusMap Install;
};

// The services an image may call by name: every one (nothing), or only those listed; a call of
// any other is a problem naming it.
using ServiceAllowList = std::optional<std::set<std::string>>;
// Whether Name is a service an allow-list may name: a boot service of the slot table.
bool IsServiceName(const std::string &Name);

// What the protocol services need of the event services (UEFI 2.10 section 7.1): whether a
// value is an event the image made, and SignalEvent for RegisterProtocolNotify's events.
class EventSignals {
public:
  virtual bool IsEvent(uint64_t Event) const = 0;
  virtual void Signal(uint64_t Event) = 0;

protected:
  ~EventSignals() = default;
};

class BootServices : public TrapHandler {
public:
  using Handler = uint64_t (BootServices::*)(Machine &Cpu, std::vector<uint64_t> &Args);
  struct Slot {
    const char *Name;
    Handler Serve; // null: a service the board does not model
  };
  static constexpr unsigned SLOT_COUNT = efi::BOOT_SERVICE_SLOTS;
  static const Slot SLOTS[]; // SLOT_COUNT entries, checked where it is defined

  BootServices(Pool &Memory, Handles &Database, ServiceFaults Faults, Journal &Record,
               ServiceAllowList Allowed = std::nullopt)
      : Memory(Memory), Database(Database), Faults(std::move(Faults)), Record(Record),
        Allowed(std::move(Allowed)) {}

  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  void Reset();
  // The event services RegisterProtocolNotify's events belong to; none: no value is an event.
  void SetEvents(EventSignals *Signals) { Events = Signals; }

  const std::vector<ServiceCall> &Calls() const { return Log; }

private:
  Pool &Memory;
  Handles &Database;
  ServiceFaults Faults;
  Journal &Record;
  ServiceAllowList Allowed;
  EventSignals *Events = nullptr;
  unsigned AllocCalls = 0, InstallCalls = 0, UninstallCalls = 0, HandleProtocolCalls = 0;
  std::array<unsigned, SLOT_COUNT> CallsOf{}; // of the services numbered by Numbered
  unsigned Serving = 0;                       // the slot of the call being served
  std::vector<ServiceCall> Log;
  Repeats Kept;
  uint64_t Caller = 0; // the driver's call into the service being served

  // A call against the service's section, and one refused for want of resources, from Caller.
  void Misuse(std::string Text) {
    Record.Problem(NoteKind::ServiceMisuse, Caller, std::move(Text));
  }
  void Limit(std::string Text) { Record.Warning(NoteKind::ServiceLimit, Caller, std::move(Text)); }
  void Keep(unsigned Slot, std::vector<uint64_t> Args, uint64_t Status);
  bool VariadicPairs(Machine &Cpu, const std::string &Prefix, std::vector<uint64_t> &Args);
  static std::string Named(const char *Service, unsigned Call);
  uint64_t Answer(const std::string &Prefix, const ServiceAnswer &Reply);
  // "OpenProtocol call 2: " for the call being served, counted by its slot.
  std::string Numbered();
  void SignalInstalls();
  // A buffer from the pool the caller frees with FreePool, filled with Bytes; nothing when the
  // pool cannot hold it (a warning named by Prefix).
  std::optional<uint64_t> ReturnedBuffer(Machine &Cpu, const std::string &Prefix,
                                         const std::vector<uint8_t> &Bytes);
  // Why a pointer argument is no place the service may store Size bytes: null, or where the
  // driver could not store; nothing when it is.
  std::optional<std::string> OutRefusal(Machine &Cpu, const char *Name, uint64_t Pointer,
                                        uint64_t Size);

  uint64_t AllocatePool(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t FreePool(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t HandleProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t InstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t UninstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Injected(AllocFault Fault, DriverMemory &Guest, uint64_t BufferPtr);

  // The rest of the protocol database (ProtocolServices.cpp).
  uint64_t InstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ReinstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t UninstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t RegisterProtocolNotify(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateHandle(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateDevicePath(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t OpenProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CloseProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t OpenProtocolInformation(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ProtocolsPerHandle(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateHandleBuffer(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  // The image services and the driver model's connections, which the board does not model.
  uint64_t NotModelled(Machine &Cpu, std::vector<uint64_t> &Args);
  // LocateHandle's search for LocateHandle and LocateHandleBuffer; Found empty on an error.
  uint64_t Search(Machine &Cpu, const std::string &Prefix, std::vector<uint64_t> &Found, bool Take);
};

} // namespace board
