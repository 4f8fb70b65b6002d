// Unicorn's numbering of the AArch64 general registers, for the machine and the debug target.
#pragma once

#include <unicorn/unicorn.h>

namespace board {

// Unicorn's number for xIndex (0 to 30): x0-x28 are consecutive there, x29 and x30 are not.
inline int UnicornX(unsigned Index) {
  if (Index == 29)
    return UC_ARM64_REG_X29;
  if (Index == 30)
    return UC_ARM64_REG_X30;
  return UC_ARM64_REG_X0 + static_cast<int>(Index);
}

} // namespace board
