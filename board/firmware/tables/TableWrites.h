// Stores into the firmware's tables page. UEFI firmware keeps its system table and service
// tables in ordinary memory, and programs patch them: a loader replaces LoadImage, StartImage,
// Exit and ExitBootServices in the boot-services table and recomputes its CRC (UEFI 2.10
// section 4.2.1). The board lets such a store through and names it in a warning (the table, the
// slot, the old and the new pointer); a call through a patched slot then runs the guest's code.
// A store anywhere else on the page (the console protocols, the configuration table, the vendor
// string) stops the run as the write to read-only memory it was before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/machine/Machine.h"

namespace board {

// A pointer-sized field of one of the tables a program may patch, as it reads now.
struct TableSlot {
  const char *Table; // "boot services table"
  std::string Field; // "slot LoadImage", "ConOut"
  uint64_t Address;  // of the field
  uint64_t Value;
};
// Every field of the system, boot-services and runtime-services tables whose value lies in
// [Begin, Begin + Size): a slot that points into an image once it is unloaded.
std::vector<TableSlot> TableSlotsInto(const Machine &Cpu, uint64_t Begin, uint64_t Size);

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
