#include "board/firmware/memory/Pool.h"

#include <algorithm>

#include "board/base/FoldingLog.h"
#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"

namespace board {

bool Pool::Attach(Machine &Cpu, std::string &Error) {
  // Nothing to map yet: pages are mapped as buffers are allocated. The watch covers the whole
  // pool from the start. Every page is filled when it is handed out, so the snapshot need not
  // keep any.
  (void)Error;
  this->Cpu = &Cpu;
  Stored.reserve(STORES_RESERVED);
  Cpu.Watch(POOL_BASE, POOL_SIZE, *this);
  Cpu.Unsaved(POOL_BASE, POOL_SIZE);
  Reset();
  return true;
}

void Pool::Forget() {
  Next = POOL_BASE;
  Made.clear();
  Layout.clear();
  Stored.clear();
  Kept.Clear();
  Live = 0;
  MappedCount = 0;
}

void Pool::Reset() {
  if (Cpu != nullptr) {
    for (const auto &Given : Layout) {
      if (Given.Mapped) {
        Cpu->Unmap(Given.Begin, Given.End - Given.Begin);
      }
    }
    Cpu->DropKept(POOL_BASE, POOL_SIZE);
  }
  Forget();
}

// Mapping is what a reused boot would spend most of its time on: the pages stay, hidden, for the
// next boot to take back. Only one boot's pages are kept, so the engine's mappings stay bounded.
void Pool::Keep() {
  if (Cpu != nullptr) {
    Cpu->DropKept(POOL_BASE, POOL_SIZE);
    for (const auto &Given : Layout) {
      if (Given.Mapped) {
        Cpu->Keep(Given.Begin, Given.End - Given.Begin);
      }
    }
  }
  Forget();
}

void Pool::TakeOver(Machine &Cpu, Pool &Previous) {
  Previous.Keep();
  Cpu.Retarget(Previous, *this);
  this->Cpu = &Cpu;
  // Its table, grown to a boot's stores, and its lists, emptied by Keep: emptied again below,
  // their memory taken over rather than grown again allocation by allocation.
  Kept = std::move(Previous.Kept);
  Made = std::move(Previous.Made);
  Layout = std::move(Previous.Layout);
  Forget();
}

// Pages for one buffer. The guard page is never mapped, so no kept page may stay there; the
// data pages are a kept region taken back when one is exactly there, else freshly mapped.
bool Pool::Place(Machine &Cpu, const Pages &Given) {
  Cpu.DropKept(Given.Guard, PAGE_SIZE);
  if (MappedCount >= POOL_MAX_BUFFERS) {
    ReleaseOldestFreed(Cpu);
  }
  const uint64_t Size = Given.End - Given.Begin;
  if (Cpu.TakeBack(Given.Begin, Size)) {
    return true;
  }
  Cpu.DropKept(Given.Begin, Size);
  std::string Error;
  return Cpu.Map(Given.Begin, Size, true, true, false, Error);
}

// The engine holds only so many mappings: with as many mapped as there may be live buffers, the
// oldest freed buffer's pages go back. An access there still faults, named as freed pool.
void Pool::ReleaseOldestFreed(Machine &Cpu) {
  for (size_t Index = 0; Index < Made.size(); Index++) {
    Pages &Given = Layout[Index];
    if (Made[Index].Freed && Given.Mapped) {
      Cpu.Unmap(Given.Begin, Given.End - Given.Begin);
      Given.Mapped = false;
      MappedCount--;
      return;
    }
  }
}

std::optional<uint64_t> Pool::Allocate(Machine &Cpu, uint32_t PoolType, uint64_t Size,
                                       unsigned Call, const char *By) {
  // Exactly the configured alignment: 8 gives an address that is 8 but not 16 aligned.
  const uint64_t Offset = Alignment % 16;
  // Size is bounded before any sum is formed, so nothing below can wrap.
  if (Size > POOL_SIZE || Full()) {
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
  if (!Place(Cpu, Given)) {
    return std::nullopt; // the layout never overlaps: this is an engine out of memory
  }
  Next = Used;
  Live++;
  MappedCount++;
  // Pages taken back hold the fill but for what the last boot wrote: only that is filled again.
  Cpu.Refill(Given.Begin, POOL_FILL, Given.End - Given.Begin);
  Made.push_back({Call, Record.Run, PoolType, Size, Address, false, By, Cpu.CallSite()});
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
    Allocation.FreedPc = Cpu.CallSite();
    Live--;
    Cpu.Fill(Address, FREED_FILL, Allocation.Size);
    return FreeOutcome::Freed;
  }
  return FreeOutcome::Unknown;
}

const PoolAllocation *Pool::At(uint64_t Address, uint64_t Size, bool IncludeFreed) const {
  const size_t Index = Holder(Address, Size, IncludeFreed);
  return Index == NO_ALLOCATION ? nullptr : &Made[Index];
}

size_t Pool::HolderSearch(uint64_t Address, uint64_t Size, bool IncludeFreed) const {
  for (size_t Index = 0; Index < Made.size(); Index++) {
    if (Holds(Made[Index], Address, Size, IncludeFreed)) {
      LastAt = Index;
      return Index;
    }
  }
  return NO_ALLOCATION;
}

bool Pool::Mapped(uint64_t Address) const {
  for (const auto &Given : Layout) {
    if (Given.Mapped && Address >= Given.Begin && Address < Given.End) {
      return true;
    }
  }
  return false;
}

bool Pool::Released(uint64_t Address) const {
  for (const auto &Given : Layout) {
    if (!Given.Mapped && Address >= Given.Begin && Address < Given.End) {
      return true;
    }
  }
  return false;
}

std::optional<GuardHit> Pool::Guarded(uint64_t Address) const {
  const uint64_t Page = PageDown(Address);
  if (Address < POOL_BASE || Address >= POOL_BASE + POOL_SIZE || Mapped(Page) || Released(Page)) {
    return std::nullopt;
  }
  // Any unmapped page beside a buffer's pages guards it: with the guard at the start, the page
  // after the last buffer is the next one's guard page before that one is allocated.
  std::optional<GuardHit> Below, Above;
  for (size_t Index = 0; Index < Layout.size(); Index++) {
    if (Layout[Index].End == Page) {
      Below = GuardHit{Made[Index].Call, true, Index};
    }
    if (Layout[Index].Begin == Page + PAGE_SIZE) {
      Above = GuardHit{Made[Index].Call, false, Index};
    }
  }
  if (Address - Page < PAGE_SIZE / 2) {
    return Below ? Below : Above;
  }
  return Above ? Above : Below;
}

const PoolAllocation *Pool::PagesHolder(uint64_t Address) const {
  for (size_t Index = 0; Index < Layout.size(); Index++) {
    if (Address >= Layout[Index].Begin && Address < Layout[Index].End) {
      return &Made[Index];
    }
  }
  return nullptr;
}

std::string AllocationName(const PoolAllocation &Allocation) {
  std::string Text =
      "the " + std::to_string(Allocation.Size) + "-byte buffer " +
      (Allocation.By == nullptr ? "of AllocatePool call " + std::to_string(Allocation.Call)
                                : std::string(Allocation.By) + " call " +
                                      std::to_string(Allocation.Call) + " returned") +
      " (pc " + Hex(Allocation.Pc) + ")";
  if (Allocation.Freed) {
    Text += ", freed by FreePool at pc " + Hex(Allocation.FreedPc);
  }
  return Text;
}

std::string PlaceIn(const PoolAllocation &Allocation, uint64_t Address) {
  if (Address < Allocation.Address) {
    return ByteCount(Allocation.Address - Address) + " before the start of " +
           AllocationName(Allocation);
  }
  const uint64_t Offset = Address - Allocation.Address;
  return "offset " + std::to_string(Offset) + " of " + AllocationName(Allocation) +
         (Offset < Allocation.Size
              ? std::string()
              : ", " + ByteCount(Offset - Allocation.Size + 1) + " past its end");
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
  const size_t Index = Holder(A.Address, A.Width, false);
  if (Index != NO_ALLOCATION) {
    if (A.Write) {
      KeepStore(static_cast<unsigned>(Index), A.Address - Made[Index].Address, A.Width, A.Pc);
    }
    return Verdict::Continue();
  }
  if (!Mapped(A.Address)) {
    // A guard page or pool not handed out yet: unmapped, so the CPU faults on the access itself
    // and the fault is named by where it landed.
    return Verdict::Continue();
  }
  // A read that stays inside aligned 16-byte granules each holding a byte of a live buffer: what
  // optimised string and copy routines make around a short buffer. No memory protection of real
  // firmware can see it (its pages and heap guards are far coarser), so it is no fault.
  if (!A.Write && InLiveGranules(A.Address, A.Width)) {
    return Verdict::Continue();
  }
  // The bytes of a buffer's pages that are not the buffer (its alignment gap, the rest of its
  // pages), or a freed buffer: this is what catches a one-byte overrun or underrun on the side
  // away from the guard page.
  const PoolAllocation *Freed = At(A.Address, A.Width, true);
  const PoolAllocation *Near = Freed != nullptr ? Freed : PagesHolder(A.Address);
  return Verdict::Halt(NoteKind::DriverFault,
                       std::string("driver ") + (A.Write ? "write" : "read") + " of " +
                           ByteCount(A.Width) + " at " + Hex(A.Address) +
                           (Freed ? " in freed pool memory" : " outside any pool allocation") +
                           " from pc " + Hex(A.Pc) +
                           (Near == nullptr ? std::string() : ": " + PlaceIn(*Near, A.Address)));
}

bool Pool::InLiveGranules(uint64_t Address, uint64_t Size) const {
  constexpr uint64_t GRANULE = 16;
  const uint64_t End = Address + Size;
  for (uint64_t Granule = Address & ~(GRANULE - 1); Granule < End; Granule += GRANULE) {
    const bool Live = std::any_of(Made.begin(), Made.end(), [Granule](const PoolAllocation &B) {
      return !B.Freed && B.Size != 0 && B.Address < Granule + GRANULE &&
             Granule < B.Address + B.Size;
    });
    if (!Live) {
      return false;
    }
  }
  return true;
}

// A store of the same width into the same buffer, at the same offset as the last or one width
// on (the stride the second store sets), repeats the last entry: a loop that fills a buffer is
// one entry.
void Pool::KeepStore(unsigned Allocation, uint64_t Offset, unsigned Width, uint64_t Pc) {
  KeepFolded(
      Stored, Kept, Record, Pc, 0,
      [&](PoolStore &Last) {
        if (Last.Folded || Last.Width != Width || Last.Allocation != Allocation) {
          return false;
        }
        if (Last.Count == 1 && (Offset == Last.Offset || Offset == Last.Offset + Width)) {
          Last.Stride = Offset - Last.Offset;
        }
        if (Offset != Last.LastOffset + Last.Stride) {
          return false;
        }
        Last.LastOffset = Offset;
        return true;
      },
      [&](PoolStore &Entry) {
        Entry.LastAllocation = Allocation;
        Entry.LastOffset = Offset;
        Entry.Folded = true;
      },
      [&](PoolStore &Entry) {
        Entry.Allocation = Entry.LastAllocation = Allocation;
        Entry.Offset = Entry.LastOffset = Offset;
        Entry.Width = Width;
      });
}

} // namespace board
