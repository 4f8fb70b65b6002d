/*
 * Hands out pool buffers from one mapped range and checks the driver's accesses to it. Allocate
 * moves Next upwards and never reuses space, so a freed buffer keeps its address and its record in
 * Made, and later use of it can be told from a stray access. OnAccess looks each access up in
 * those records, halts on a bad one and logs good writes in Stored.
 */
#include "board/Pool.h"

#include "board/Hex.h"
#include "board/MemoryMap.h"

namespace board {

bool Pool::Attach(Machine &Cpu, std::string &Error) {
  if (!Cpu.Map(POOL_BASE, POOL_SIZE, true, true, false, Error)) {
    Error = "cannot map the pool at " + Hex(POOL_BASE) + ": " + Error;
    return false;
  }
  Cpu.Watch(POOL_BASE, POOL_SIZE, *this);
  Reset();
  return true;
}

// Both lists must be cleared together, because entries in Stored refer to Made by index.
void Pool::Reset() {
  Next = POOL_BASE + GUARD;
  Made.clear();
  Stored.clear();
}

// Rounds Next up to 16, then adds Alignment % 16: with Next at 0x1001 and Alignment 8 the address
// is 0x1018. A refused request changes nothing, so a smaller one may still fit.
std::optional<uint64_t> Pool::Allocate(Machine &Cpu, uint32_t PoolType, uint64_t Size,
                                       unsigned Call) {
  const uint64_t End = POOL_BASE + POOL_SIZE;
  // Exactly the configured alignment: 8 gives an address that is 8 but not 16 aligned.
  const uint64_t Address = ((Next + 15) & ~15ULL) + Alignment % 16;
  // Address is inside the pool, so End - Address cannot wrap; Size is compared, never added.
  if (Address + GUARD > End || Size > End - Address - GUARD) {
    return std::nullopt;
  }
  Next = Address + Size + GUARD;
  Cpu.Fill(Address, POOL_FILL, Size);
  Made.push_back({Call, Clock.Run, PoolType, Size, Address});
  return Address;
}

// Only the exact start address of a buffer matches; a pointer into its middle is Unknown.
Pool::FreeOutcome Pool::Free(Machine &Cpu, uint64_t Address) {
  for (auto &Allocation : Made) {
    if (Allocation.Address != Address) {
      continue;
    }
    if (Allocation.Freed) {
      return FreeOutcome::AlreadyFreed;
    }
    Allocation.Freed = true;
    Cpu.Fill(Address, FREED_FILL, Allocation.Size);
    return FreeOutcome::Freed;
  }
  return FreeOutcome::Unknown;
}

// The whole access must fit in one allocation: 8 bytes at offset 20 of a 24-byte buffer fail, as
// 20 > 24 - 8. The result points into Made, so a later Allocate may invalidate it.
const PoolAllocation *Pool::At(uint64_t Address, uint64_t Size, bool IncludeFreed) const {
  for (const auto &Allocation : Made) {
    if ((IncludeFreed || !Allocation.Freed) && Address >= Allocation.Address &&
        Size <= Allocation.Size && Address - Allocation.Address <= Allocation.Size - Size) {
      return &Allocation;
    }
  }
  return nullptr;
}

std::string Pool::Region(uint64_t Address) const {
  if (Address < POOL_BASE || Address >= POOL_BASE + POOL_SIZE) {
    return {};
  }
  if (At(Address, 1, false) != nullptr)
    return "pool";
  // Reached only when no live buffer holds the address.
  if (At(Address, 1, true) != nullptr)
    return "freed pool";
  return "pool guard zone";
}

Verdict Pool::OnAccess(const MemoryAccess &A) {
  const PoolAllocation *Allocation = At(A.Address, A.Width, false);
  if (Allocation == nullptr) {
    const bool Freed = At(A.Address, A.Width, true) != nullptr;
    return Verdict::Halt(std::string("driver ") + (A.Write ? "write" : "read") + " of " +
                         std::to_string(A.Width) + " bytes at " + Hex(A.Address) +
                         (Freed ? " in freed pool memory" : " outside any pool allocation") +
                         " from pc " + Hex(A.Pc));
  }
  // Only writes are logged and take a clock tick here.
  if (A.Write) {
    Stored.push_back({Clock.Take(), static_cast<unsigned>(Allocation - Made.data()),
                      A.Address - Allocation->Address, A.Width, A.Pc});
  }
  return Verdict::Continue();
}

} // namespace board
