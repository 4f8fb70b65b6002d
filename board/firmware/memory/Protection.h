// The names firmware with its memory protections on gives a fault in one of its unmapped pages:
// the null page, the guard page below the stack, and the pool's guard pages.
#pragma once

#include <optional>
#include <string>

#include "board/firmware/memory/Pool.h"
#include "board/machine/Machine.h"

namespace board {

// One line naming the fault, or nothing when Stop is no CPU fault in a protected page (the
// caller then names it as an ordinary fault).
std::optional<std::string> NameProtectionFault(const StopReason &Stop, const Pool &Memory);

} // namespace board
