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

struct ServiceCall {
  uint64_t Seq;
  unsigned Run;
  std::string Name;
  std::vector<uint64_t> Args; // for the variadic services, the pairs as passed
  uint64_t Status;
  uint64_t Pc = 0; // the driver's call instruction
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

  BootServices(Pool &Memory, Handles &Database, ServiceFaults Faults, EventClock &Clock)
      : Memory(Memory), Database(Database), Faults(std::move(Faults)), Clock(Clock) {}

  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  void Reset();

  const std::vector<ServiceCall> &Calls() const { return Log; }
  const Notes &Problems() const { return ProblemNotes; }
  const Notes &Warnings() const { return WarningNotes; }

private:
  Pool &Memory;
  Handles &Database;
  ServiceFaults Faults;
  EventClock &Clock;
  unsigned AllocCalls = 0, InstallCalls = 0, UninstallCalls = 0, HandleProtocolCalls = 0;
  std::vector<ServiceCall> Log;
  Notes ProblemNotes, WarningNotes;

  void Problem(std::string Text) { ProblemNotes.push_back({Clock.Take(), std::move(Text)}); }
  void Warning(std::string Text) { WarningNotes.push_back({Clock.Take(), std::move(Text)}); }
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
