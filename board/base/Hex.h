// Numbers as the board's messages print them.
#pragma once

#include <cstddef>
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

// Bytes as upper-case hex pairs without separator or prefix, in memory order: "4D5A".
inline std::string HexBytes(const uint8_t *Bytes, size_t Count) {
  std::string Text;
  for (size_t Index = 0; Index < Count; Index++) {
    Text += Hex(Bytes[Index], 2).substr(2);
  }
  return Text;
}

// A count of bytes in words: "1 byte", "2 bytes".
inline std::string ByteCount(uint64_t Count) {
  return std::to_string(Count) + (Count == 1 ? " byte" : " bytes");
}

} // namespace board
