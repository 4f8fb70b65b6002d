/*
 * Turns a stop on a memory fault into one line of text naming the likely mistake. The address is
 * tried against the null page, the stack guard and the pool's guard pages in turn; a stop that
 * matches none gives nullopt.
 */
#include "board/firmware/Protection.h"

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"

namespace board {

namespace {

// "read", "write" or "fetch", from the machine's fault names; empty for any other fault.
std::string AccessOf(const std::string &Fault) {
  // The whole text has to match, so a fault name reworded in the machine would end up as no
  // diagnosis.
  if (Fault == "read of unmapped memory")
    return "read";
  if (Fault == "write to unmapped memory")
    return "write";
  if (Fault == "executing")
    return "fetch";
  return {};
}

std::string Bytes(unsigned Size) { return std::to_string(Size) + (Size == 1 ? " byte" : " bytes"); }

} // namespace

std::optional<std::string> NameProtectionFault(const StopReason &Stop, const Pool &Memory) {
  const std::string Access = AccessOf(Stop.Fault);
  if (Stop.Kind != StopKind::Fault || Access.empty()) {
    return std::nullopt;
  }
  const std::string Pc = " from pc " + Hex(Stop.Pc);
  // The whole page counts, not just address 0, so a field reached through a null pointer lands
  // here too.
  if (Stop.Address < NULL_PAGE_END) {
    return "null pointer dereference: " + Access + " of " + Bytes(Stop.Size) + " at " +
           Hex(Stop.Address) + Pc;
  }
  // Half-open range: STACK_BASE itself is already outside the guard.
  if (Stop.Address >= STACK_GUARD && Stop.Address < STACK_BASE) {
    return "stack overflow: " + Access + " at " + Hex(Stop.Address) +
           " (guard page below the stack)" + Pc;
  }
  if (const auto Hit = Memory.Guarded(Stop.Address)) {
    return std::string(Hit->Overrun ? "pool overrun: " : "pool underrun: ") + Access + " of " +
           Bytes(Stop.Size) + " at " + Hex(Stop.Address) + " (guard page " +
           (Hit->Overrun ? "after" : "before") + " pool allocation " + std::to_string(Hit->Call) +
           ")" + Pc;
  }
  return std::nullopt;
}

} // namespace board
