#include "board/base/Crc32.h"

#include <array>

namespace board {

namespace {
// One entry per byte value: the remainder of that byte, as table-driven CRCs keep it.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> Table{};
  for (uint32_t Byte = 0; Byte < 256; Byte++) {
    uint32_t Remainder = Byte;
    for (int Bit = 0; Bit < 8; Bit++) {
      Remainder = (Remainder & 1) != 0 ? (Remainder >> 1) ^ 0xEDB88320U : Remainder >> 1;
    }
    Table[Byte] = Remainder;
  }
  return Table;
}
constexpr std::array<uint32_t, 256> TABLE = MakeTable();
} // namespace

uint32_t Crc32(const uint8_t *Bytes, size_t Size) {
  uint32_t Crc = 0xFFFFFFFFU;
  for (size_t Index = 0; Index < Size; Index++) {
    Crc = TABLE[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFU;
}

} // namespace board
