// Pool memory: the allocator behind AllocatePool and FreePool, and the watch over every access
// the driver makes to pool memory (each store with its width; nothing outside a live
// allocation, nothing in freed memory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/Events.h"
#include "board/Machine.h"

namespace board {

struct PoolAllocation {
  unsigned Call; // 1-based AllocatePool call that made it
  unsigned Run;
  uint32_t PoolType;
  uint64_t Size;
  uint64_t Address;
  bool Freed = false;
};

struct PoolStore {
  uint64_t Seq;
  unsigned Allocation; // index into the allocations
  uint64_t Offset;
  unsigned Width;
  uint64_t Pc = 0; // the storing instruction
};

class Pool : public AccessHandler {
public:
  // Unowned bytes kept around every allocation, so that an overrun lands in no allocation.
  static constexpr uint64_t GUARD = 64;

  Pool(unsigned Alignment, EventClock &Clock) : Alignment(Alignment), Clock(Clock) {}

  bool Attach(Machine &Cpu, std::string &Error);
  void Reset();

  // A buffer of Size bytes, filled as reused pool memory is; nothing when the pool cannot
  // hold it (checked without overflow for any Size).
  std::optional<uint64_t> Allocate(Machine &Cpu, uint32_t PoolType, uint64_t Size, unsigned Call);
  enum class FreeOutcome { Freed, AlreadyFreed, Unknown };
  FreeOutcome Free(Machine &Cpu, uint64_t Address);

  Verdict OnAccess(const MemoryAccess &Access) override;

  const std::vector<PoolAllocation> &Allocations() const { return Made; }
  const std::vector<PoolStore> &Stores() const { return Stored; }
  // The allocation holding [Address, Address + Size), freed ones too if asked.
  const PoolAllocation *At(uint64_t Address, uint64_t Size, bool IncludeFreed) const;
  // "pool", "freed pool", "pool guard zone", or empty outside the pool.
  std::string Region(uint64_t Address) const;

private:
  unsigned Alignment;
  EventClock &Clock;
  uint64_t Next = 0;
  std::vector<PoolAllocation> Made;
  std::vector<PoolStore> Stored;
};

} // namespace board
