// Bring-up of the SoC's PL011 UART.
#pragma once

#include "platform/Uefi.h"

// Brings the PL011 to 115200 baud, 8N1, FIFOs on, with the reference clock derived from the PLL
// ratio in the SoC configuration word. Leaves a UART alone that already runs with exactly these
// settings, and does nothing when the PLL ratio reads 0. Cannot fail.
VOID InitializeSerialUart(VOID);

// Bound on the UARTFR reads that wait for the transmit FIFO to drain before reprogramming.
// A full 32-entry FIFO takes 32 x 10 bits / 9600 baud, about 33 ms, to drain at the slowest
// common rate; at some 30 ns per status read on a fast bus that is about a million reads.
constexpr UINT32 UART_TXFE_POLL_LIMIT = 1000000;
