// CRC-32 as UEFI uses it (UEFI 2.10 section 4.2.1, EFI_TABLE_HEADER, and CalculateCrc32 in
// section 7.5): the ISO 3309 / ITU-T V.42 CRC, reflected polynomial 0xEDB88320, initial value
// and final XOR 0xFFFFFFFF. CRC-32 of "123456789" is 0xCBF43926.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

uint32_t Crc32(const uint8_t *Bytes, size_t Size);

} // namespace board
