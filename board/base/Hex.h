// Numbers as the board's messages print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace board {

inline constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// 0x-prefixed upper-case hex, zero-padded to Digits. By hand, not by printf: the board builds
// these for every handle and service call of every boot.
inline std::string Hex(uint64_t Value, int Digits = 0) {
  char Reversed[16];
  int Count = 0;
  do {
    Reversed[Count++] = HEX_DIGITS[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  std::string Text = "0x";
  Text.append(Digits > Count ? static_cast<size_t>(Digits - Count) : 0, '0');
  while (Count > 0) {
    Text += Reversed[--Count];
  }
  return Text;
}

// Bytes as upper-case hex pairs without separator or prefix, in memory order: "4D5A".
inline void AppendHexBytes(std::string &Text, const uint8_t *Bytes, size_t Count) {
  for (size_t Index = 0; Index < Count; Index++) {
    Text += HEX_DIGITS[Bytes[Index] >> 4];
    Text += HEX_DIGITS[Bytes[Index] & 0xF];
  }
}

inline std::string HexBytes(const uint8_t *Bytes, size_t Count) {
  std::string Text;
  Text.reserve(2 * Count);
  AppendHexBytes(Text, Bytes, Count);
  return Text;
}

// A count of bytes in words: "1 byte", "2 bytes".
inline std::string ByteCount(uint64_t Count) {
  return std::to_string(Count) + (Count == 1 ? " byte" : " bytes");
}

} // namespace board
