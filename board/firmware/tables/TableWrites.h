// Stores into the firmware's tables page. UEFI firmware keeps its system table and service
// tables in ordinary memory, and programs patch them: a loader replaces LoadImage, StartImage,
// Exit and ExitBootServices in the boot-services table and recomputes its CRC (UEFI 2.10
// section 4.2.1). The board lets such a store through and names it in a warning (the table, the
// slot, the old and the new pointer); a call through a patched slot then runs the guest's code.
// A store anywhere else on the page (the console protocols, the configuration table, the vendor
// string) stops the run as the write to read-only memory it was before.
#pragma once

#include <cstdint>

#include "board/base/Events.h"
#include "board/machine/Machine.h"

namespace board {

class TableWrites : public AccessHandler {
public:
  explicit TableWrites(Journal &Record) : Record(Record) {}
  // Watches the CPU's stores into the tables page of the engine Cpu.
  void Attach(Machine &Cpu);
  // Takes over the engine Previous watches.
  void TakeOver(Machine &Cpu, TableWrites &Previous);
  Verdict OnAccess(const MemoryAccess &Access) override;

private:
  Journal &Record;
  Machine *Cpu = nullptr;
};

} // namespace board
