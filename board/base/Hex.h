// Numbers as the board's messages print them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace board {

// 0x-prefixed upper-case hex, zero-padded to Digits.
inline std::string Hex(uint64_t Value, int Digits = 0) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

} // namespace board
