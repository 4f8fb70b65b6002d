// The trap page's dispatch: every slot range of the page (board/base/MemoryMap.h, TRAP_RANGES)
// bound to the module that owns it, so that boot services, runtime services, protocol members
// and the board's own return traps each serve their slots without knowing of the others.
#pragma once

#include <functional>
#include <vector>

#include "board/base/Events.h"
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
  // From now on each call is held to UEFI 7.1's TPL restrictions at the TPL Tpl gives; a call
  // above its level is a problem in Record, and is served all the same.
  void HoldToTpl(std::function<uint64_t()> Tpl, Journal &Record) {
    CurrentTpl = std::move(Tpl);
    Misuse = &Record;
  }

private:
  std::function<uint64_t()> CurrentTpl;
  Journal *Misuse = nullptr;
  void CheckTpl(unsigned Slot, Machine &Cpu);
  struct Binding {
    TrapRange Range;
    TrapHandler *Owner;
  };
  std::vector<Binding> Bindings;
};

} // namespace board
