// CRC-32 as UEFI uses it for table headers and CalculateCrc32 (UEFI 2.10 sections 4.2.1 and
// 7.5.1): the ISO 3309 / ITU-T V.42 CRC, polynomial 0x04C11DB7 taken bit-reflected (0xEDB88320),
// initial value and final XOR 0xFFFFFFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

uint32_t Crc32(const void *Bytes, size_t Size);

} // namespace board
