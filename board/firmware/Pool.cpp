#include "board/firmware/Pool.h"

#include <algorithm>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"

namespace board {

bool Pool::Attach(Machine &Cpu, std::string &Error) {
  // Nothing to map yet: pages are mapped as buffers are allocated. The watch covers the whole
  // pool from the start.
  (void)Error;
  this->Cpu = &Cpu;
  Cpu.Watch(POOL_BASE, POOL_SIZE, *this);
  Reset();
  return true;
}

void Pool::Reset() {
  if (Cpu != nullptr) {
    for (const auto &Given : Layout) {
      Cpu->Unmap(Given.Begin, Given.End - Given.Begin);
    }
  }
  Next = POOL_BASE;
  Made.clear();
  Layout.clear();
  Stored.clear();
  Kept.Clear();
}

void Pool::TakeOver(Machine &Cpu, Pool &Previous) {
  Previous.Reset();
  Cpu.Retarget(Previous, *this);
  this->Cpu = &Cpu;
  Reset();
}

std::optional<uint64_t> Pool::Allocate(Machine &Cpu, uint32_t PoolType, uint64_t Size,
                                       unsigned Call) {
  // Exactly the configured alignment: 8 gives an address that is 8 but not 16 aligned.
  const uint64_t Offset = Alignment % 16;
  // Size is bounded before any sum is formed, so nothing below can wrap.
  if (Size > POOL_SIZE || Made.size() >= POOL_MAX_BUFFERS) {
    return std::nullopt;
  }
  Pages Given;
  uint64_t Address;
  if (Placement == GuardPlacement::End) {
    Given.Begin = Next;
    Given.End = Next + PageUp(Size + 15);
    Given.Guard = Given.End;
    const uint64_t Latest = Given.Guard - Size;
    Address = Latest - ((Latest - Offset) % 16);
  } else {
    Given.Guard = Next;
    Given.Begin = Next + PAGE_SIZE;
    Given.End = Given.Begin + std::max(PAGE_SIZE, PageUp(Offset + Size));
    Address = Given.Begin + Offset;
  }
  const uint64_t Used = std::max(Given.End, Given.Guard + PAGE_SIZE);
  if (Used > POOL_BASE + POOL_SIZE) {
    return std::nullopt;
  }
  std::string Error;
  if (!Cpu.Map(Given.Begin, Given.End - Given.Begin, true, true, false, Error)) {
    return std::nullopt; // the layout never overlaps: this is an engine out of memory
  }
  Next = Used;
  Cpu.Fill(Given.Begin, POOL_FILL, Given.End - Given.Begin);
  Made.push_back({Call, Record.Run, PoolType, Size, Address});
  Layout.push_back(Given);
  return Address;
}

Pool::FreeOutcome Pool::Free(Machine &Cpu, uint64_t Address) {
  for (auto &Allocation : Made) {
    if (Allocation.Address != Address) {
      continue;
    }
    if (Allocation.Freed) {
      return FreeOutcome::AlreadyFreed;
    }
    // Freed pages stay mapped, so that a later use is named by the watch as a use after free.
    Allocation.Freed = true;
    Cpu.Fill(Address, FREED_FILL, Allocation.Size);
    return FreeOutcome::Freed;
  }
  return FreeOutcome::Unknown;
}

const PoolAllocation *Pool::At(uint64_t Address, uint64_t Size, bool IncludeFreed) const {
  for (const auto &Allocation : Made) {
    if ((IncludeFreed || !Allocation.Freed) && Address >= Allocation.Address &&
        Size <= Allocation.Size && Address - Allocation.Address <= Allocation.Size - Size) {
      return &Allocation;
    }
  }
  return nullptr;
}

bool Pool::Mapped(uint64_t Address) const {
  for (const auto &Given : Layout) {
    if (Address >= Given.Begin && Address < Given.End) {
      return true;
    }
  }
  return false;
}

std::optional<GuardHit> Pool::Guarded(uint64_t Address) const {
  const uint64_t Page = PageDown(Address);
  if (Address < POOL_BASE || Address >= POOL_BASE + POOL_SIZE || Mapped(Page)) {
    return std::nullopt;
  }
  // Any unmapped page beside a buffer's pages guards it: with the guard at the start, the page
  // after the last buffer is the next one's guard page before that one is allocated.
  std::optional<GuardHit> Below, Above;
  for (size_t Index = 0; Index < Layout.size(); Index++) {
    if (Layout[Index].End == Page) {
      Below = GuardHit{Made[Index].Call, true};
    }
    if (Layout[Index].Begin == Page + PAGE_SIZE) {
      Above = GuardHit{Made[Index].Call, false};
    }
  }
  if (Address - Page < PAGE_SIZE / 2) {
    return Below ? Below : Above;
  }
  return Above ? Above : Below;
}

std::string Pool::Region(uint64_t Address) const {
  if (Address < POOL_BASE || Address >= POOL_BASE + POOL_SIZE) {
    return {};
  }
  if (At(Address, 1, false) != nullptr)
    return "pool";
  if (At(Address, 1, true) != nullptr)
    return "freed pool";
  if (Mapped(Address))
    return "pool guard zone";
  if (Guarded(Address))
    return "pool guard page";
  return "unmapped pool";
}

Verdict Pool::OnAccess(const MemoryAccess &A) {
  const PoolAllocation *Allocation = At(A.Address, A.Width, false);
  if (Allocation != nullptr) {
    if (A.Write) {
      Keep(static_cast<unsigned>(Allocation - Made.data()), A.Address - Allocation->Address,
           A.Width, A.Pc);
    }
    return Verdict::Continue();
  }
  if (!Mapped(A.Address)) {
    // A guard page or pool not handed out yet: unmapped, so the CPU faults on the access itself
    // and the fault is named by where it landed.
    return Verdict::Continue();
  }
  // The bytes of a buffer's pages that are not the buffer (its alignment gap, the rest of its
  // pages), or a freed buffer: this is what catches a one-byte overrun or underrun on the side
  // away from the guard page.
  const bool Freed = At(A.Address, A.Width, true) != nullptr;
  return Verdict::Halt(NoteKind::DriverFault,
                       std::string("driver ") + (A.Write ? "write" : "read") + " of " +
                           ByteCount(A.Width) + " at " + Hex(A.Address) +
                           (Freed ? " in freed pool memory" : " outside any pool allocation") +
                           " from pc " + Hex(A.Pc));
}

void Pool::Keep(unsigned Allocation, uint64_t Offset, unsigned Width, uint64_t Pc) {
  if (!Stored.empty()) {
    PoolStore &Last = Stored.back();
    const bool Along = Last.Seq + 1 == Record.Next() && !Last.Folded && Last.Run == Record.Run &&
                       Last.Pc == Pc && Last.Width == Width && Last.Allocation == Allocation;
    if (Along && Last.Count == 1 && (Offset == Last.Offset || Offset == Last.Offset + Width)) {
      Last.Stride = Offset - Last.Offset;
    }
    if (Along && Offset == Last.LastOffset + Last.Stride) {
      Last.Count++;
      Last.LastOffset = Offset;
      return;
    }
  }
  if (const auto Into = Kept.Fold(Record.Run, Pc, 0, Stored.size())) {
    PoolStore &Entry = Stored[*Into];
    Entry.Count++;
    Entry.LastAllocation = Allocation;
    Entry.LastOffset = Offset;
    Entry.Folded = true;
    return;
  }
  Stored.push_back({Record.Take(), Record.Run, Allocation, Offset, Width, Pc});
}

} // namespace board
