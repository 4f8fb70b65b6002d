/*
 * Looks a trapped slot up in the list of bindings that Route fills and returns the owning
 * handler's verdict unchanged. Once HoldToTpl has supplied a TPL source, the slot is first checked
 * against its TPL rule, which can record a problem but does not stop the call. A slot with no
 * binding ends in a halt verdict.
 */
#include "board/firmware/dispatch/Traps.h"

#include <iterator>

#include "board/base/Hex.h"
#include "board/firmware/dispatch/ServiceNames.h"
#include "board/firmware/events/EventTable.h"
#include "board/firmware/events/TplRules.h"

namespace board {

void TrapDispatch::Route(const TrapRange &Range, TrapHandler &Owner) {
  for (Binding &Bound : Bindings) {
    // The first slot alone identifies a range, so a match replaces the stored bounds as well as
    // the owner.
    if (Bound.Range.First == Range.First) {
      Bound = {Range, &Owner};
      return;
    }
  }
  // Room for every range of the page at once: the board routes them all at set-up.
  Bindings.reserve(std::size(TRAP_RANGES));
  Bindings.push_back({Range, &Owner});
}

void TrapDispatch::CheckTpl(unsigned Slot, Machine &Cpu) {
  const TplRule *Rule = TplRuleOf(Slot);
  if (Rule == nullptr) {
    return;
  }
  const uint64_t Tpl = CurrentTpl();
  if (!TplAllows(*Rule, Tpl)) {
    Misuse->Problem(NoteKind::ServiceMisuse, Cpu.CallSite(),
                    TrapSlotName(Slot) + " called at " + TplName(Tpl) + ": UEFI 7.1 allows " +
                        Rule->Row + " " + TplLimitText(*Rule) + " (from " + Hex(Cpu.CallSite()) +
                        ")");
  }
}

Verdict TrapDispatch::OnTrap(unsigned Slot, Machine &Cpu) {
  // HoldToTpl sets Misuse along with CurrentTpl, so this test also covers the journal CheckTpl
  // writes to.
  if (CurrentTpl) {
    CheckTpl(Slot, Cpu);
  }
  for (const Binding &Bound : Bindings) {
    if (Bound.Range.Contains(Slot)) {
      // With a range starting at slot 40, slot 42 reaches its owner as 2.
      return Bound.Owner->OnTrap(Slot - Bound.Range.First, Cpu);
    }
  }
  // A branch into the trap page at a slot no table points at: no firmware function lives there.
  std::string Owner = "no firmware function";
  // This lookup only words the message, telling an unrouted range from a slot in none.
  for (const TrapRange &Range : TRAP_RANGES) {
    if (Range.Contains(Slot)) {
      Owner = "the " + std::string(Range.Owner) + ", which the board does not serve";
    }
  }
  return Verdict::Halt(NoteKind::ServiceMisuse, "driver called firmware trap slot " +
                                                    std::to_string(Slot) + " at " +
                                                    Hex(TrapAddress(Slot)) + " (" + Owner +
                                                    ") from pc " + Hex(Cpu.CallSite()));
}

} // namespace board
