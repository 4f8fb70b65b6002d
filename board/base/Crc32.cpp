#include "board/base/Crc32.h"

#include <array>

namespace board {

namespace {

constexpr uint32_t REFLECTED_POLYNOMIAL = 0xEDB88320;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> Table{};
  for (uint32_t Byte = 0; Byte < 256; Byte++) {
    uint32_t Value = Byte;
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) != 0 ? (Value >> 1) ^ REFLECTED_POLYNOMIAL : Value >> 1;
    }
    Table[Byte] = Value;
  }
  return Table;
}
constexpr std::array<uint32_t, 256> TABLE = MakeTable();

} // namespace

uint32_t Crc32(const void *Bytes, size_t Size) {
  const auto *At = static_cast<const uint8_t *>(Bytes);
  uint32_t Crc = 0xFFFFFFFF;
  for (size_t Index = 0; Index < Size; Index++) {
    Crc = TABLE[(Crc ^ At[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFF;
}

} // namespace board
