// The boot services the driver may call, and the trap every EFI_BOOT_SERVICES slot points at.
// One table binds each slot (UEFI 2.10 section 4.4 order) to its name and its handler, so the
// slot list, the names and the dispatch cannot drift apart.
#pragma once

#include <cstdint>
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

class BootServices : public TrapHandler {
public:
  using Handler = uint64_t (BootServices::*)(Machine &Cpu, std::vector<uint64_t> &Args);
  struct Slot {
    const char *Name;
    Handler Serve; // null: a service the driver has no business using
  };
  static constexpr unsigned SLOT_COUNT = efi::BOOT_SERVICE_SLOTS;
  static const Slot SLOTS[]; // SLOT_COUNT entries, checked where it is defined

  BootServices(Pool &Memory, Handles &Database, ServiceFaults Faults, Journal &Record)
      : Memory(Memory), Database(Database), Faults(std::move(Faults)), Record(Record) {}

  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  void Reset();

  const std::vector<ServiceCall> &Calls() const { return Log; }

private:
  Pool &Memory;
  Handles &Database;
  ServiceFaults Faults;
  Journal &Record;
  unsigned AllocCalls = 0, InstallCalls = 0, UninstallCalls = 0, HandleProtocolCalls = 0;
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

  uint64_t AllocatePool(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t FreePool(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t HandleProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t InstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t UninstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Injected(AllocFault Fault, DriverMemory &Guest, uint64_t BufferPtr);
};

} // namespace board
