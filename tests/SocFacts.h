// The SoC's facts as its address map gives them, written once for the tests: their own copy,
// independent of the board's (board/base/MemoryMap.h) and the driver's (core/SataController.h),
// so that a test holds the board and the driver to the map instead of restating them.
#pragma once

#include <cstdint>

namespace socfacts {

// The four AHCI SATA controllers, in the driver's table order (highest window first), each a
// 64 KiB register window; together they span 0x03200000-0x0323FFFF.
inline constexpr uint64_t SATA_BASES[] = {0x03230000, 0x03220000, 0x03210000, 0x03200000};
inline constexpr uint64_t SATA_WINDOW = 0x10000;
inline constexpr uint64_t SATA_LOWEST = 0x03200000;
inline constexpr uint64_t SATA_END = 0x03240000; // one past the last window
// The bases as the report writes them (0x, upper-case digits, unpadded).
inline constexpr const char *SATA_BASE_TEXTS[] = {"0x3230000", "0x3220000", "0x3210000",
                                                  "0x3200000"};

// The PL011 UART's window and the SoC configuration word (its PLL ratio in bits 6:2).
inline constexpr uint64_t UART_BASE = 0x021C0000;
inline constexpr uint64_t CONFIG_WORD = 0x01E00100;

// Whether Address is in one of the controllers' windows.
constexpr bool InSataWindow(uint64_t Address) {
  return Address >= SATA_LOWEST && Address < SATA_END;
}

} // namespace socfacts
