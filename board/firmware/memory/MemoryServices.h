// The memory services of the boot-services table (UEFI 2.10 section 7.2): AllocatePages,
// FreePages and GetMemoryMap on the board's page memory, AllocatePool and FreePool on its pool
// (with the --fail-alloc faults), and ExitBootServices (section 7.4), which takes the memory
// map's key and hands the map over. Each slot's handler, as the dispatcher's table binds it.
#pragma once

#include <cstdint>
#include <vector>

#include "board/base/Faults.h"
#include "board/firmware/dispatch/BootCall.h"
#include "board/firmware/dispatch/GuestCalls.h"
#include "board/firmware/events/EventTable.h"
#include "board/firmware/memory/DriverMemory.h"
#include "board/firmware/memory/Pages.h"
#include "board/firmware/memory/Pool.h"

namespace board {

class ImageTable;

class MemoryServices {
public:
  MemoryServices(BootCall &Call, EventTable &Events, GuestCalls &Nested,
                 const AllocFaultMap &Faults)
      : Call(Call), Memory(Call.Memory), Events(Events), Nested(Nested), Faults(Faults) {}

  // ExitBootServices takes the image handles of this table; without one, the boot's one image.
  void UseImages(ImageTable &Table) { Images = &Table; }
  // What AllocatePages handed out; Release unmaps what is still mapped (a reused engine's next
  // boot makes its own).
  const PageMemory &PagesHandedOut() const { return Pages; }
  PageMemory &PageMap() { return Pages; }

  uint64_t AllocatePages(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t FreePages(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t GetMemoryMap(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t AllocatePool(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t FreePool(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ExitBootServices(Machine &Cpu, std::vector<uint64_t> &Args);

private:
  BootCall &Call;
  Pool &Memory;
  EventTable &Events;
  GuestCalls &Nested;
  const AllocFaultMap &Faults; // by 1-based AllocatePool call
  ImageTable *Images = nullptr;
  PageMemory Pages;

  uint64_t Injected(AllocFault Fault, DriverMemory &Guest, uint64_t BufferPtr);
  // ExitBootServices after the before-exit group's notify functions ran: the map key checked,
  // then the exit group's notify functions, then the boot services gone.
  Verdict FinishExit(Machine &Cpu, uint64_t MapKey, uint64_t At);
};

} // namespace board
