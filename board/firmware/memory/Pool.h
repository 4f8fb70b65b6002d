// Pool memory: the allocator behind AllocatePool and FreePool, and the watch over every access
// the driver makes to pool memory (each store with its width; nothing outside a live
// allocation, nothing in freed memory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/base/MemoryMap.h"
#include "board/machine/Machine.h"

namespace board {

struct PoolAllocation {
  unsigned Call; // 1-based call of the service that made it: AllocatePool, or By
  unsigned Run;
  uint32_t PoolType;
  uint64_t Size;
  uint64_t Address;
  bool Freed = false;
  const char *By = nullptr; // the service that returned it to its caller; null: AllocatePool
  uint64_t Pc = 0;          // the driver's call into that service
  uint64_t FreedPc = 0;     // the driver's FreePool that freed it; 0 while it is live
};

// "the 16-byte buffer of AllocatePool call 1 (pc 0x200001118)", or of the service that
// returned it, and ", freed by FreePool at pc 0x..." once freed: a memory problem names the
// allocation it is about.
std::string AllocationName(const PoolAllocation &Allocation);
// Where the byte at Address lies against Allocation: "offset 16 of <AllocationName>, 1 byte
// past its end" (the first byte after it), "offset 3 of <...>" inside it, "2 bytes before the
// start of <...>" below it.
std::string PlaceIn(const PoolAllocation &Allocation, uint64_t Address);

// One store into a pool buffer, or a run of them from one pc: Count stores, the first at
// Offset into Allocation, the last at LastOffset into LastAllocation. Stores from one pc of one
// width into one buffer with nothing in between, each at the same offset or Width bytes past
// the one before (Stride 0 or Width), make one entry: store i of it is at Offset + i * Stride.
// Every store past KEPT_PER_PC from one pc adds to the last entry kept (Folded: the stores in
// it no longer follow the stride).
struct PoolStore {
  uint64_t Seq;
  unsigned Run;
  unsigned Allocation; // index into the allocations
  uint64_t Offset;
  unsigned Width;
  uint64_t Pc = 0; // the storing instruction
  uint64_t Count = 1;
  unsigned LastAllocation = Allocation;
  uint64_t LastOffset = Offset;
  uint64_t Stride = 0;
  bool Folded = false;
};

// Which side of each buffer its guard page sits on.
enum class GuardPlacement {
  End,   // the buffer ends as close to the guard page after it as its alignment allows
  Start, // the buffer starts as close to the guard page before it as its alignment allows
};

// Where a fault in a pool guard page lands: past the end of the allocation below the page, or
// before the start of the one above it.
struct GuardHit {
  unsigned Call; // the AllocatePool call whose allocation it belongs to
  bool Overrun;  // past the end (else before the start)
  size_t Index;  // the allocation, in Allocations()
};

// Layout, as firmware heap guards do it. Every buffer is aligned to exactly the configured
// alignment N (its address is N modulo 16: 8 gives an address 8- but not 16-aligned) and gets
// whole pages of its own, mapped when it is allocated, beside a guard page that is never mapped:
// - guard at the end: data pages from the next free page, PageUp(Size + 15) bytes of them, then
//   the guard page; the buffer sits at the highest address N modulo 16 that still ends at or
//   before the guard. It ends exactly at the guard when N % 16 + Size is a multiple of 16 (for
//   N = 8: sizes 8, 24, 40, ...); otherwise the alignment wins and up to 15 bytes lie between
//   its end and the guard. (A size that is merely a multiple of N cannot always end there: an
//   address exactly 8-aligned plus 16 bytes is never 16-aligned.)
// - guard at the start: the guard page at the next free page, then max(1 page, PageUp(N % 16 +
//   Size)) data pages; the buffer starts N % 16 bytes into the first of them.
// What catches what: an access to a guard page faults in the CPU (it is unmapped) and is named
// as an overrun or underrun of its neighbour; an access to the bytes of a data page outside the
// buffer (the alignment gap, the rest of the page) is stopped by the pool watch, which stops
// any access outside a live allocation, but for a read inside aligned 16-byte granules that each
// hold a byte of a live buffer (a granule never reaches a guard page, which is page-aligned). So a
// one-byte overrun or underrun is caught in both placements: one side by the guard page, the other
// by the watch.
class Pool : public AccessHandler {
public:
  Pool(unsigned Alignment, GuardPlacement Placement, Journal &Record)
      : Alignment(Alignment), Placement(Placement), Record(Record) {}

  bool Attach(Machine &Cpu, std::string &Error);
  // Back to an empty pool: every page handed out is unmapped again, so the engine can boot
  // another image with the same layout.
  void Reset();
  // Takes over the engine Previous is attached to and the pool watch with it. Previous's pages
  // stay mapped but hidden (kept): an allocation of this pool that wants exactly a kept region
  // takes it back and refills it, one whose pages or guard page overlap kept pages unmaps those
  // first. Regions kept before Previous and not taken back by it are unmapped now.
  void TakeOver(Machine &Cpu, Pool &Previous);

  // A buffer of Size bytes, filled as reused pool memory is; nothing when the pool cannot
  // hold it (checked without overflow for any Size) or already holds POOL_MAX_BUFFERS live ones.
  // By names a service that returns the buffer to its caller (LocateHandleBuffer and the like).
  std::optional<uint64_t> Allocate(Machine &Cpu, uint32_t PoolType, uint64_t Size, unsigned Call,
                                   const char *By = nullptr);
  // As many buffers live as the pool may hold; freed ones do not count.
  bool Full() const { return Live >= POOL_MAX_BUFFERS; }
  enum class FreeOutcome { Freed, AlreadyFreed, Unknown };
  FreeOutcome Free(Machine &Cpu, uint64_t Address);

  Verdict OnAccess(const MemoryAccess &Access) override;

  const std::vector<PoolAllocation> &Allocations() const { return Made; }
  const std::vector<PoolStore> &Stores() const { return Stored; }
  std::vector<PoolStore> TakeStores() { return std::move(Stored); }
  // Records this boot's stores in Storage's memory (emptied first): a reused engine hands the
  // last boot's log back instead of allocating one each boot.
  void ReuseStores(std::vector<PoolStore> Storage) {
    Stored = std::move(Storage);
    Stored.clear();
    Stored.reserve(STORES_RESERVED);
  }
  // The allocation whose pages (its alignment gap and the rest of its last page included) hold
  // Address, freed ones too; null for none.
  const PoolAllocation *PagesHolder(uint64_t Address) const;
  // The allocation holding [Address, Address + Size), freed ones too if asked.
  const PoolAllocation *At(uint64_t Address, uint64_t Size, bool IncludeFreed) const;
  // "pool", "freed pool", "pool guard zone" (mapped pool bytes outside any buffer), "pool guard
  // page", "unmapped pool", or empty outside the pool.
  std::string Region(uint64_t Address) const;
  // The allocation an unmapped guard page at Address protects: the lower half of the page
  // belongs to the allocation that ends below it, the upper half to the one that starts above
  // it (a one-byte overrun lands at its first byte, a one-byte underrun at its last), falling
  // back to whichever neighbour there is; nothing for a page beside no buffer.
  std::optional<GuardHit> Guarded(uint64_t Address) const;

private:
  static constexpr size_t STORES_RESERVED = 1024; // a default boot stores about 700 times
  // The pages one allocation was given, and its guard page.
  struct Pages {
    uint64_t Begin, End; // data pages, mapped while Mapped
    uint64_t Guard;      // never mapped
    bool Mapped = true;  // false once a freed buffer's pages went back to make room
  };
  unsigned Alignment;
  GuardPlacement Placement;
  Journal &Record;
  Machine *Cpu = nullptr;
  uint64_t Next = 0; // the first page no allocation has used
  std::vector<PoolAllocation> Made;
  std::vector<Pages> Layout; // parallel to Made
  std::vector<PoolStore> Stored;
  Repeats Kept;
  mutable size_t LastAt = 0; // index into Made of the allocation At found last
  unsigned Live = 0;         // allocations not freed
  unsigned MappedCount = 0;  // allocations whose pages are mapped, freed ones included

  static constexpr size_t NO_ALLOCATION = SIZE_MAX;
  static bool Holds(const PoolAllocation &Allocation, uint64_t Address, uint64_t Size,
                    bool IncludeFreed) {
    return (IncludeFreed || !Allocation.Freed) && Address >= Allocation.Address &&
           Size <= Allocation.Size && Address - Allocation.Address <= Allocation.Size - Size;
  }
  // The index of the allocation holding [Address, Address + Size), or NO_ALLOCATION. Buffers
  // never overlap, so the one that held the last access, when it holds this one, is the only one
  // that does; the driver fills one buffer at a time, so that one is tried first, in line.
  size_t Holder(uint64_t Address, uint64_t Size, bool IncludeFreed) const {
    if (LastAt < Made.size() && Holds(Made[LastAt], Address, Size, IncludeFreed)) {
      return LastAt;
    }
    return HolderSearch(Address, Size, IncludeFreed);
  }
  size_t HolderSearch(uint64_t Address, uint64_t Size, bool IncludeFreed) const;
  bool Mapped(uint64_t Address) const;
  // Every aligned 16-byte granule [Address, Address + Size) touches holds a byte of a live buffer.
  bool InLiveGranules(uint64_t Address, uint64_t Size) const;
  bool Released(uint64_t Address) const;
  bool Place(Machine &Cpu, const Pages &Given);
  void ReleaseOldestFreed(Machine &Cpu);
  void Keep();
  void Forget();
  void KeepStore(unsigned Allocation, uint64_t Offset, unsigned Width, uint64_t Pc);
};

} // namespace board
