// The trap page's dispatch: every slot range of the page (board/base/MemoryMap.h, TRAP_RANGES)
// bound to the module that owns it, so that boot services, runtime services, protocol members
// and the board's own return traps each serve their slots without knowing of the others.
#pragma once

#include <vector>

#include "board/base/MemoryMap.h"
#include "board/machine/Machine.h"

namespace board {

class TrapDispatch : public TrapHandler {
public:
  // Sends the traps of Range to Owner, which is told the slot's index within the range. A
  // range is routed once; routing it again hands it to the new owner.
  void Route(const TrapRange &Range, TrapHandler &Owner);
  // A slot outside every routed range is a call nobody serves: the run halts, naming the slot.
  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;

private:
  struct Binding {
    TrapRange Range;
    TrapHandler *Owner;
  };
  std::vector<Binding> Bindings;
};

} // namespace board
