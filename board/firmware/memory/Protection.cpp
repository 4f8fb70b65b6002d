/*
 * Turns a CPU fault on an unmapped page into one line of text by testing its address against the
 * null page, the stack guard page and then the pool's guard pages. When none of them holds the
 * address, or the stop is no such fault, the result is empty. The pool is only read here, to find
 * the neighbouring allocation and word the distance to it.
 */
#include "board/firmware/memory/Protection.h"

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"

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

} // namespace

std::optional<std::string> NameProtectionFault(const StopReason &Stop, const Pool &Memory) {
  const std::string Access = AccessOf(Stop.Fault);
  if (Stop.Kind != StopKind::Fault || Access.empty()) {
    return std::nullopt;
  }
  const std::string Pc = " from pc " + Hex(Stop.Pc);
  if (NULL_PAGE_REGION.Contains(Stop.Address)) {
    return "null pointer dereference: " + Access + " of " + ByteCount(Stop.Size) + " at " +
           Hex(Stop.Address) + Pc;
  }
  if (STACK_GUARD_REGION.Contains(Stop.Address)) {
    return "stack overflow: " + Access + " at " + Hex(Stop.Address) +
           " (guard page below the stack)" + Pc;
  }
  // Hit->Call is the number printed for the reader, while Hit->Index is the position in
  // Allocations() that PlaceIn needs; the two are not interchangeable.
  if (const auto Hit = Memory.Guarded(Stop.Address)) {
    return std::string(Hit->Overrun ? "pool overrun: " : "pool underrun: ") + Access + " of " +
           ByteCount(Stop.Size) + " at " + Hex(Stop.Address) + " (guard page " +
           (Hit->Overrun ? "after" : "before") + " pool allocation " + std::to_string(Hit->Call) +
           ")" + Pc + ": " + PlaceIn(Memory.Allocations()[Hit->Index], Stop.Address);
  }
  return std::nullopt;
}

} // namespace board
