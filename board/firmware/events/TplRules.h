// UEFI 2.10 section 7.1, table "TPL Restrictions": the task priority levels each service and
// protocol may be called at, by the trap slots that serve them. A call above its level is the
// caller's misuse, named; the firmware serves it all the same.
#pragma once

#include <cstdint>
#include <string>

namespace board {

enum class TplBound {
  AtMost,  // "<=": at the level or below
  Below,   // "<": below the level
  Exactly, // "=": at the level only
};

struct TplRule {
  unsigned First, Count; // trap slots [First, First + Count)
  const char *Row;       // the table's row: "Memory Allocation Services", "LoadImage()", ...
  TplBound Bound;
  uint64_t Tpl;
};

// The rule of the service at trap Slot, or null when the table restricts it to no level below
// TPL_HIGH_LEVEL.
const TplRule *TplRuleOf(unsigned Slot);
bool TplAllows(const TplRule &Rule, uint64_t Tpl);
// "at TPL_NOTIFY or below", "below TPL_CALLBACK", "only at TPL_APPLICATION".
std::string TplLimitText(const TplRule &Rule);

} // namespace board
