// Memory as the driver sees it, for the firmware's stores and loads through pointers the driver
// passed (AllocatePool's Buffer, HandleProtocol's Interface, an install's Handle). A service
// stores only where the driver itself could have stored: nowhere in its read-only pages (image
// headers, code, read-only data), the firmware's tables and traps, the device windows, pool
// memory outside a live buffer, guard pages or unmapped memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/firmware/memory/Pool.h"
#include "board/machine/Machine.h"

namespace board {

class DriverMemory {
public:
  DriverMemory(Machine &Cpu, const Pool &Memory) : Engine(Cpu), Memory(Memory) {}

  // Why the driver could not itself load (Write false) or store Size bytes at Address, as a
  // short phrase ("in the firmware's tables", "in read-only memory"); nothing when it could.
  std::optional<std::string> Refusal(uint64_t Address, uint64_t Size, bool Write) const;

  // The one checked writer: stores Size bytes at Address when the driver could have, and
  // returns whether it did. Nothing is written otherwise.
  bool GuestWrite(uint64_t Address, const void *Bytes, uint64_t Size);
  bool GuestWrite64(uint64_t Address, uint64_t Value) { return GuestWrite(Address, &Value, 8); }
  // Loads 8 bytes where the driver could have loaded them.
  bool GuestRead64(uint64_t Address, uint64_t &Value) const;
  // Loads Size bytes where the driver could have loaded them; nothing is read otherwise.
  bool GuestRead(uint64_t Address, void *Bytes, uint64_t Size) const;

  // The same store and load where Refusal has just said the driver could make them, nothing
  // mapped or unmapped since but a new buffer's own pages: the check is not made twice.
  void StoreChecked64(uint64_t Address, uint64_t Value) { Engine.Write(Address, &Value, 8); }
  void LoadChecked64(uint64_t Address, uint64_t &Value) const { Engine.Read64(Address, Value); }

  const Machine &Cpu() const { return Engine; }

private:
  Machine &Engine;
  const Pool &Memory;

  std::optional<std::string> PoolRefusal(uint64_t Address, uint64_t Size) const;
};

} // namespace board
