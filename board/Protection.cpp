/*
 * Turns a faulting read, write or fetch into one sentence naming the zone it hit: the null page,
 * the guard page below the stack or one beside a pool allocation. The zones are tested in that
 * order and the first match returns; any other stop yields nothing.
 */
#include "board/Protection.h"

#include "board/Hex.h"
#include "board/MemoryMap.h"

namespace board {

namespace {

// "read", "write" or "fetch"; empty for a fault that is no access to an unmapped page.
std::string AccessOf(FaultKind Fault) {
  switch (Fault) {
  case FaultKind::ReadUnmapped:
    return "read";
  case FaultKind::WriteUnmapped:
    return "write";
  case FaultKind::Fetch:
    return "fetch";
  default:
    return {};
  }
}

std::string Bytes(unsigned Size) { return std::to_string(Size) + (Size == 1 ? " byte" : " bytes"); }

} // namespace

std::optional<std::string> NameProtectionFault(const StopReason &Stop, const Pool &Memory) {
  const std::string Access = AccessOf(Stop.Fault);
  // An empty Access means a fault kind with no wording here, which gets no name even if its
  // address lies in a guard zone.
  if (Stop.Kind != StopKind::Fault || Access.empty()) {
    return std::nullopt;
  }
  const std::string Pc = " from pc " + Hex(Stop.Pc);
  if (Stop.Address < NULL_PAGE_END) {
    return "null pointer dereference: " + Access + " of " + Bytes(Stop.Size) + " at " +
           Hex(Stop.Address) + Pc;
  }
  // Half-open: STACK_BASE itself is already past the guard page.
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
