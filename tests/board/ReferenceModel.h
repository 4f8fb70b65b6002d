// The device accesses a boot must make, from the driver's rules: the configuration word read;
// at PLL ratio 0 no UART access; otherwise, on the UART registers as they hold the power-on
// values, UARTCR.UARTEN, UARTLCR_H == 0x70, UARTIBRD and UARTFBRD compared in that order, each
// read only while the ones before it matched, and unless all match the UARTFR poll (until one
// read shows TXFE set and BUSY clear, bounded to a million reads) and the six writes; then each
// controller it reaches: the A8 write, C8 and C0 read-OR-write, the BC write.
//
// Each axis of the serial line is a field of its own, so that another timing (BUSY) is one more
// field of SerialTiming and one more term of Polls().
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "BoardFixture.h"
#include "board/boot/Board.h"
#include "tests/SocFacts.h"

namespace boardtest {

using socfacts::CONFIG_WORD;
inline constexpr uint64_t UART_RSR = 0x021C0004, UART_FR = 0x021C0018, UART_IBRD = 0x021C0024,
                          UART_FBRD = 0x021C0028, UART_LCR_H = 0x021C002C, UART_CR = 0x021C0030;
inline constexpr const auto &CONTROLLERS = socfacts::SATA_BASES;
inline constexpr uint64_t TXFE_POLL_LIMIT = 1000000;

// PL011 TRM 3.3.6 divisors for 115200 baud: the UART clock is ratio x 100 MHz / 8 = ratio x
// 12.5 MHz, and the 16.6 fixed-point divisor is clock x 4 / 115200.
inline std::pair<uint32_t, uint32_t> Divisors(uint64_t Ratio) {
  const uint64_t Divisor = Ratio * 12500000 * 4 / 115200;
  return {static_cast<uint32_t>(Divisor >> 6), static_cast<uint32_t>(Divisor & 0x3F)};
}

struct UartState {
  uint32_t Cr, LcrH, Ibrd, Fbrd;
};

struct SerialTiming {
  board::TxfeMode Txfe = board::TxfeMode::Ready;
  uint64_t TxfeAfter = 0;
  uint64_t BusyAfter = 0; // reads with TXFE set and BUSY still set, once TXFE has set
  // UARTFR reads that see TXFE clear before the one that sees it set (or the limit, stuck).
  uint64_t Polls() const {
    return Txfe == board::TxfeMode::Stuck        ? TXFE_POLL_LIMIT
           : Txfe == board::TxfeMode::AfterReads ? TxfeAfter
                                                 : 0;
  }
};

// Vendor register contents per controller: 0xA8, 0xBC, 0xC0, 0xC8.
using VendorRegisters = uint32_t[4][4];

// What the UART holds of power-on values: only the bits the PL011 TRM implements, UARTCR 16 with
// bits 6:3 reserved (3.3.8), UARTLCR_H 8 (3.3.7), UARTIBRD 16 and UARTFBRD 6 (3.3.6).
inline UartState Held(const UartState &PowerOn) {
  return {PowerOn.Cr & 0xFF87, PowerOn.LcrH & 0xFF, PowerOn.Ibrd & 0xFFFF, PowerOn.Fbrd & 0x3F};
}

// Reached: controllers 1..Reached get their register program.
inline std::vector<Access> ExpectedAccesses(uint64_t Word, const UartState &PowerOn,
                                            const SerialTiming &T, const VendorRegisters &Vendor,
                                            unsigned Reached = 4) {
  const UartState U = Held(PowerOn);
  std::vector<Access> Out = {{false, CONFIG_WORD, 8, Word}};
  const uint64_t Ratio = (Word >> 2) & 0x1F;
  if (Ratio != 0) {
    const auto [I, F] = Divisors(Ratio);
    bool AlreadySet = false;
    Out.push_back({false, UART_CR, 4, U.Cr});
    if (U.Cr & 1) {
      Out.push_back({false, UART_LCR_H, 4, U.LcrH});
      if (U.LcrH == 0x70) {
        Out.push_back({false, UART_IBRD, 4, U.Ibrd});
        if (U.Ibrd == I) {
          Out.push_back({false, UART_FBRD, 4, U.Fbrd});
          AlreadySet = U.Fbrd == F;
        }
      }
    }
    if (!AlreadySet) {
      // UARTFR (PL011 TRM 3.3.3, RXFE always set): BUSY alone (0x18) while characters are
      // queued, TXFE and BUSY (0x98) while the last one shifts out, TXFE alone (0x90) when
      // idle. A stuck FIFO shows 0x18 until the driver's bound runs out.
      Out.insert(Out.end(), T.Polls(), {false, UART_FR, 4, 0x18});
      if (T.Txfe != board::TxfeMode::Stuck) {
        Out.insert(Out.end(), T.BusyAfter, {false, UART_FR, 4, 0x98});
        Out.push_back({false, UART_FR, 4, 0x90});
      }
      Out.insert(Out.end(), {{true, UART_CR, 4, 0},
                             {true, UART_IBRD, 4, I},
                             {true, UART_FBRD, 4, F},
                             {true, UART_LCR_H, 4, 0x70},
                             {true, UART_RSR, 4, 0},
                             {true, UART_CR, 4, 0x301}});
    }
  }
  for (unsigned C = 0; C < Reached; C++) {
    const uint64_t Base = CONTROLLERS[C];
    const uint32_t C0 = Vendor[C][2], C8 = Vendor[C][3];
    Out.insert(Out.end(), {{true, Base + 0xA8, 4, 0xA003FFFE},
                           {false, Base + 0xC8, 4, C8},
                           {true, Base + 0xC8, 4, C8 | 0x08000029u},
                           {false, Base + 0xC0, 4, C0},
                           {true, Base + 0xC0, 4, C0 | 0x10000000u},
                           {true, Base + 0xBC, 4, 0x3FFFFFFF}});
  }
  return Out;
}

} // namespace boardtest
