#include "serial/SerialUart.h"

#include "platform/Registers.h"
#include "serial/Pl011.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS UART_BASE = 0x021C0000;
constexpr UINT32 UART_BAUD_RATE = 115200;

// The SoC configuration word carries the PLL ratio in bits 6..2; the UART clock is the
// 100 MHz reference times that ratio, divided by 8.
constexpr EFI_PHYSICAL_ADDRESS SOC_CONFIG_WORD = 0x01E00100;
constexpr UINT32 SOC_CONFIG_PLL_RATIO_SHIFT = 2;
constexpr UINT64 SOC_CONFIG_PLL_RATIO_MASK = 0x1F;
constexpr UINT64 PLL_REFERENCE_HZ = 100000000;
constexpr UINT64 UART_CLOCK_DIVIDER = 8;

constexpr EFI_PHYSICAL_ADDRESS Reg(UINTN Offset) { return UART_BASE + Offset; }

} // namespace

VOID InitializeSerialUart(VOID) {
  const UINT64 Ratio =
      (ReadReg64(SOC_CONFIG_WORD) >> SOC_CONFIG_PLL_RATIO_SHIFT) & SOC_CONFIG_PLL_RATIO_MASK;
  const UINT64 ClockHz = Ratio * PLL_REFERENCE_HZ / UART_CLOCK_DIVIDER;
  if (ClockHz == 0) {
    // No clock: leave the UART exactly as found.
    return;
  }

  const UINT64 Divisor = ClockHz * 4 / UART_BAUD_RATE;
  const UINT32 Integer = static_cast<UINT32>(Divisor) >> UARTFBRD_BITS;
  const UINT32 Fraction = static_cast<UINT32>(Divisor) & UARTFBRD_MASK;

  // Already running as wanted: reprogramming would only disturb output in flight. Each register
  // is read only when the test before it held.
  if ((ReadReg32(Reg(UARTCR)) & UARTCR_UARTEN) != 0 &&
      ReadReg32(Reg(UARTLCR_H)) == UARTLCR_H_8N1_FIFO && ReadReg32(Reg(UARTIBRD)) == Integer &&
      ReadReg32(Reg(UARTFBRD)) == Fraction) {
    return;
  }

  // PL011 TRM 3.3.8 (UARTCR): the divisors and line control must not be changed until the end
  // of transmission, so wait until one read of UARTFR (3.3.3) shows the transmit FIFO empty
  // (TXFE) AND the last character out of the shift register (BUSY clear). TXFE alone sets while
  // that character is still shifting out, and reprogramming then would cut it. A transmitter
  // that was disabled with characters queued never drains; after UART_TXFE_POLL_LIMIT reads the
  // UART is reprogrammed anyway, losing at most what was still queued. An idle UART is the
  // common case: the hint keeps the exit test a plain compare and branch.
  for (UINT32 Poll = 0; Poll < UART_TXFE_POLL_LIMIT; Poll++) {
    if (__builtin_expect((ReadReg32(Reg(UARTFR)) & UARTFR_TX_DONE_MASK) == UARTFR_TX_DONE, 1)) {
      break;
    }
  }

  // PL011 TRM 3.3.8: disable before changing the divisors and line control; the divisors take
  // effect with the UARTLCR_H write that follows them.
  WriteReg32(Reg(UARTCR), 0);
  WriteReg32(Reg(UARTIBRD), Integer);
  WriteReg32(Reg(UARTFBRD), Fraction);
  WriteReg32(Reg(UARTLCR_H), UARTLCR_H_8N1_FIFO);
  WriteReg32(Reg(UARTRSR), 0); // clear framing, parity, break and overrun errors
  WriteReg32(Reg(UARTCR), UARTCR_ENABLE_TX_RX);
}
