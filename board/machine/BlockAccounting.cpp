// Block accounting: every block the CPU enters is checked against the code ranges and counted
// against the budget and the timer's interrupt; coverage counts its words; a trap calls its
// service.
#include <algorithm>

#include "board/base/Hex.h"
#include "board/machine/Machine.h"

namespace board {

void Machine::SetCoverage(uint64_t Base, std::vector<uint32_t> *Counts) {
  FlushCounts(); // into the counts they were made for
  CoverageBase = Base;
  Coverage = Counts;
}

void Machine::ResetCounters() {
  SetInterrupt(NO_INTERRUPT); // armed against the count that starts again here
  Executed = 0;
  InCode = 0;
  Attr.Place(0);
  Attr.Leave();
  PiecePc = 0;
  PieceCount = ~0ULL;
}

bool Machine::InCodeRange(uint64_t Address) const {
  const CodeRange *Range = Code.data();
  for (size_t Index = 0; Index < Code.size(); Index++) {
    if (Address >= Range[Index].Begin && Address < Range[Index].End) {
      return true;
    }
  }
  return std::any_of(AllocatedCode.begin(), AllocatedCode.end(), [Address](const CodeRange &R) {
    return Address >= R.Begin && Address < R.End;
  });
}

void Machine::SetAllocatedCode(std::vector<CodeRange> Ranges) {
  RangesGeneration += Ranges == AllocatedCode ? 0 : 1;
  AllocatedCode = std::move(Ranges);
}

// Every block the CPU enters, anywhere, counts against the budget; code outside the code ranges
// and the trap page is refused, whatever protection its pages have. A block checked before with
// the ranges as they are now is only counted (a poll loop's blocks run a million times).
void Machine::OnBlock(uint64_t Address, uint32_t Size) {
  Attr.Settle(); // the last block ran to its end
  const uint64_t Count = Size / 4;
  BlockCount &Slot = BlockCounts[(Address / 4) % BLOCK_COUNTS];
  if (Slot.Address == Address && Slot.Words == Count && Slot.Ranges == RangesGeneration &&
      Executed + Count <= Limit) {
    Executed += Count;
    InCode += Count;
    Slot.Times++;
    if (Slot.Tracked) {
      Attr.Enter(Address, Address + Count * 4);
    }
    return;
  }
  CheckBlock(Slot, Address, Count);
}

// Coverage counts every block's words (FlushCount leaves out what lies below its base), so a
// block's slot also holds its checks.
void Machine::CheckBlock(BlockCount &Slot, uint64_t Address, uint64_t Count) {
  const bool Trap = Address >= TrapBase && Address < TrapEnd;
  if ((Address & 3) != 0 || (!Trap && !InCodeRange(Address))) {
    RefuseBlock(Address);
    return;
  }
  if (Debugger != nullptr) {
    return; // counted instruction by instruction: a debugger stops inside blocks
  }
  if (Executed + Count > Budget) {
    OutOfBudget(Address);
    return;
  }
  // The firmware's own instructions are not interrupted: it runs what is due when it returns.
  if (Executed >= InterruptAt && !Trap && Interrupt(Address)) {
    return; // the block runs when the handler's call returns
  }
  Executed += Count;
  if (Trap) {
    return; // the firmware's instructions, not the driver's
  }
  const bool Tracked = Tracking && Address >= TrackBegin && Address < TrackEnd && Count != 0;
  if (Tracked) {
    Attr.Enter(Address, Address + Count * 4);
  }
  InCode += Count;
  if (Slot.Address != Address || Slot.Words != Count) {
    FlushCount(Slot);
    Slot = {Address, Count, 0};
  }
  Slot.Ranges = RangesGeneration;
  Slot.Tracked = Tracked;
  Slot.Times++;
}

// Each word of the slot's block counted as often as the block ran.
void Machine::FlushCount(BlockCount &Slot) {
  if (Slot.Times != 0 && Coverage != nullptr && Slot.Address >= CoverageBase) {
    const uint64_t First = (Slot.Address - CoverageBase) / 4;
    const uint64_t Last = std::min<uint64_t>(First + Slot.Words, Coverage->size());
    uint32_t *Counts = Coverage->data();
    for (uint64_t Index = First; Index < Last; Index++) {
      Counts[Index] += static_cast<uint32_t>(Slot.Times);
    }
    NoteCounted(Counts, First, Last);
  }
  Slot.Times = 0;
}

// Where a boot's counts went, so that the next boot's CleanCoverage sets back only those. A
// boot runs a few hundred blocks; past COUNTED_RANGES the counts are zeroed whole.
void Machine::NoteCounted(const uint32_t *Counts, uint64_t First, uint64_t Last) {
  constexpr size_t COUNTED_RANGES = 4096;
  if (Counts != CountedData || CountedAll || First >= Last) {
    CountedAll = CountedAll || Counts != CountedData;
    return;
  }
  if (!Counted.empty() && Counted.back().first == First && Counted.back().second == Last) {
    return; // the same block flushed again
  }
  if (Counted.size() == COUNTED_RANGES) {
    CountedAll = true;
    return;
  }
  Counted.emplace_back(First, Last);
}

std::vector<uint32_t> Machine::CleanCoverage(size_t Words) {
  std::vector<uint32_t> Counts = std::move(Returned);
  Returned.clear();
  if (Counts.size() == Words && Counts.data() == CountedData && !CountedAll) {
    for (const auto &[First, Last] : Counted) {
      std::fill(Counts.begin() + static_cast<std::ptrdiff_t>(First),
                Counts.begin() + static_cast<std::ptrdiff_t>(Last), 0);
    }
  } else {
    Counts.assign(Words, 0);
  }
  Counted.clear();
  CountedAll = false;
  CountedData = Counts.data();
  return Counts;
}

void Machine::FlushCounts() {
  for (BlockCount &Slot : BlockCounts) {
    FlushCount(Slot);
  }
}

// A block that must not run: misaligned, or outside the code. Apart from OnBlock, which runs
// for every block, so that its text is built only when it is needed.
void Machine::RefuseBlock(uint64_t Address) {
  if ((Address & 3) != 0) {
    // Before the first instruction there runs: a branch to a trap + 2 calls no service.
    Refuse(Attr.Last(), "branch to the misaligned address " + Hex(Address) + " from pc " +
                            Hex(Attr.Last()) + ": A64 instructions are 4-byte aligned");
    return;
  }
  if (Hidden(Address, 4)) {
    StrayStop(Address, 4);
    return;
  }
  Halt(FetchStop(Address));
}

void Machine::OutOfBudget(uint64_t Address) {
  Halt({StopKind::Budget, FaultKind::None, Address, 0, Address, {}});
}

// Disarmed first: the handler arms the next one. True when it took the interrupt (or stopped
// the run), so the block at Address does not run now.
bool Machine::Interrupt(uint64_t Address) {
  SetInterrupt(NO_INTERRUPT);
  if (Interrupts == nullptr || Pending) {
    return false;
  }
  PcSet = false;
  Verdict Answer = Interrupts->OnInterrupt(Address, *this);
  if (Answer.Stop) {
    Halt({StopKind::Handler, FaultKind::None, Address, 0, Address, std::move(*Answer.Reason),
          Answer.Kind});
    return true;
  }
  return PcSet;
}

void Machine::OnTrap(uint64_t Address) {
  if (Pending || (Address & 3) != 0) {
    return; // stopped before this instruction: no service runs
  }
  if (Address == ReturnAddress) {
    Halt({StopKind::Returned, FaultKind::None, Address, 0, Address, {}});
    return;
  }
  if (RunsInterrupted()) {
    Halt(InterruptStop(Address)); // no service runs once the boot is being ended
    return;
  }
  const auto Slot = static_cast<unsigned>((Address - TrapBase) / 4);
  Verdict Answer = Traps->OnTrap(Slot, *this);
  if (Answer.Stop) {
    Halt({StopKind::Handler, FaultKind::None, Address, 0, Address, std::move(*Answer.Reason),
          Answer.Kind});
  }
}
} // namespace board
