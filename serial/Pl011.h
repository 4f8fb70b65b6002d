// Arm PrimeCell UART (PL011) registers used by the driver, from the PL011 Technical Reference
// Manual (r1p5), section 3.2 (summary of registers) and 3.3 (register descriptions).
#pragma once

#include "platform/Uefi.h"

constexpr UINTN UARTRSR = 0x004;   // receive status / error clear (UARTECR on write)
constexpr UINTN UARTFR = 0x018;    // flag register
constexpr UINTN UARTIBRD = 0x024;  // integer baud rate divisor
constexpr UINTN UARTFBRD = 0x028;  // fractional baud rate divisor, 6 bits
constexpr UINTN UARTLCR_H = 0x02C; // line control
constexpr UINTN UARTCR = 0x030;    // control

constexpr UINT32 UARTFR_BUSY = 1U << 3; // busy: a character is still being shifted out
constexpr UINT32 UARTFR_TXFE = 1U << 7; // transmit FIFO empty
// 3.3.3, 3.3.8: the transmitter has finished only when one read shows the FIFO empty (TXFE set)
// and the last character out of the shift register (BUSY clear).
constexpr UINT32 UARTFR_TX_DONE_MASK = UARTFR_TXFE | UARTFR_BUSY;
constexpr UINT32 UARTFR_TX_DONE = UARTFR_TXFE;

constexpr UINT32 UARTLCR_H_FEN = 1U << 4;    // FIFOs enabled
constexpr UINT32 UARTLCR_H_WLEN_8 = 3U << 5; // 8 data bits
// 8 data bits, no parity (PEN clear), one stop bit (STP2 clear), no break, FIFOs on.
constexpr UINT32 UARTLCR_H_8N1_FIFO = UARTLCR_H_WLEN_8 | UARTLCR_H_FEN;
static_assert(UARTLCR_H_8N1_FIFO == 0x70);

constexpr UINT32 UARTCR_UARTEN = 1U << 0; // UART enable
constexpr UINT32 UARTCR_TXE = 1U << 8;    // transmit enable
constexpr UINT32 UARTCR_RXE = 1U << 9;    // receive enable
constexpr UINT32 UARTCR_ENABLE_TX_RX = UARTCR_UARTEN | UARTCR_TXE | UARTCR_RXE;
static_assert(UARTCR_ENABLE_TX_RX == 0x301);

// 3.3.6: the baud divisor is UARTCLK / (16 x baud) in 16.6 fixed point, so the 22-bit value
// (integer << 6 | fraction) is UARTCLK x 4 / baud.
constexpr UINT32 UARTFBRD_BITS = 6;
constexpr UINT32 UARTFBRD_MASK = (1U << UARTFBRD_BITS) - 1;
