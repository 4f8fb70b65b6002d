// The PL011 UART as far as the driver uses it (PL011 TRM, ARM DDI 0183): the registers the
// driver programs, UARTFR with the transmitter's drain timing, and the TRM's rules for changing
// the line while it runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "board/soc/Device.h"

namespace board {

// Register offsets (PL011 TRM 3.2, table 3-1).
constexpr uint64_t UARTDR = 0x000;    // data
constexpr uint64_t UARTRSR = 0x004;   // receive status / error clear
constexpr uint64_t UARTFR = 0x018;    // flags, read-only
constexpr uint64_t UARTIBRD = 0x024;  // integer baud rate divisor
constexpr uint64_t UARTFBRD = 0x028;  // fractional baud rate divisor
constexpr uint64_t UARTLCR_H = 0x02C; // line control
constexpr uint64_t UARTCR = 0x030;    // control
// The registers the board does not model, named for the trace (PL011 TRM table 3-1).
constexpr uint64_t UARTILPR = 0x020;      // IrDA low-power counter
constexpr uint64_t UARTIFLS = 0x034;      // interrupt FIFO level select
constexpr uint64_t UARTIMSC = 0x038;      // interrupt mask set/clear
constexpr uint64_t UARTRIS = 0x03C;       // raw interrupt status
constexpr uint64_t UARTMIS = 0x040;       // masked interrupt status
constexpr uint64_t UARTICR = 0x044;       // interrupt clear
constexpr uint64_t UARTDMACR = 0x048;     // DMA control
constexpr uint64_t UARTPERIPHID0 = 0xFE0; // UARTPeriphID0-3 at 0xFE0-0xFEC
constexpr uint64_t UARTPCELLID0 = 0xFF0;  // UARTPCellID0-3 at 0xFF0-0xFFC
// The character in a UARTDR write (PL011 TRM 3.3.1: bits 7:0).
constexpr uint32_t UARTDR_DATA = 0xFF;
// Characters the board keeps of what the UART sent; what comes past it is counted.
constexpr size_t MAX_UART_TEXT = 65536;
// UARTFR bits (PL011 TRM 3.3.3).
constexpr uint32_t UARTFR_TXFE = 0x80; // transmit FIFO empty
constexpr uint32_t UARTFR_RXFE = 0x10; // receive FIFO empty
constexpr uint32_t UARTFR_BUSY = 0x08; // transmitting
// Implemented widths of the divisors and line control (PL011 TRM 3.3.6, 3.3.7).
constexpr uint32_t UARTIBRD_MASK = 0xFFFF;
constexpr uint32_t UARTFBRD_MASK = 0x3F;
constexpr uint32_t UARTLCR_H_MASK = 0xFF;
// UARTCR holds 16 bits with bits 6:3 reserved (PL011 TRM 3.3.8); UARTRSR/UARTECR the four error
// bits 3:0 (PL011 TRM 3.3.2). Reserved bits read as zero.
constexpr uint32_t UARTCR_MASK = 0xFF87;
constexpr uint32_t UARTRSR_MASK = 0xF;
// UARTLCR_H bits (PL011 TRM 3.3.7).
constexpr uint32_t UARTLCR_H_PEN = 0x02;  // parity enable
constexpr uint32_t UARTLCR_H_EPS = 0x04;  // even parity select
constexpr uint32_t UARTLCR_H_STP2 = 0x08; // two stop bits
constexpr uint32_t UARTLCR_H_FEN = 0x10;  // FIFOs enabled
constexpr uint32_t UARTLCR_H_WLEN_SHIFT = 5;
constexpr uint32_t UARTLCR_H_WLEN_MASK = 0x3;                     // data bits - 5
constexpr uint32_t UARTLCR_H_SPS = 0x80;                          // stick parity
constexpr uint32_t UARTLCR_H_WLEN_7 = 2U << UARTLCR_H_WLEN_SHIFT; // 7 data bits
constexpr uint32_t UARTLCR_H_WLEN_8 = 3U << UARTLCR_H_WLEN_SHIFT; // 8 data bits
// 8 data bits, no parity, one stop bit, FIFOs on: the line the driver programs.
constexpr uint32_t UARTLCR_H_8N1_FIFO = UARTLCR_H_WLEN_8 | UARTLCR_H_FEN;
static_assert(UARTLCR_H_8N1_FIFO == 0x70);
// UARTCR bits (PL011 TRM 3.3.8).
constexpr uint32_t UARTCR_UARTEN = 0x001; // UART enable
constexpr uint32_t UARTCR_TXE = 0x100;    // transmit enable
constexpr uint32_t UARTCR_RXE = 0x200;    // receive enable
// Enabled with transmitter and receiver: the control the driver programs.
constexpr uint32_t UARTCR_ENABLE_TX_RX = UARTCR_UARTEN | UARTCR_TXE | UARTCR_RXE;
static_assert(UARTCR_ENABLE_TX_RX == 0x301);
// The baud rate the driver programs.
constexpr uint32_t UART_BAUD = 115200;

// When UARTFR shows the transmit FIFO empty: at once, after a number of reads, or never.
enum class TxfeMode { Ready, AfterReads, Stuck };

// The line as the UART runs it: the divisors latched by the last UARTLCR_H write (or present at
// power-on), the line control and the control register.
struct Pl011Line {
  uint32_t Ibrd = 0, Fbrd = 0, LcrH = 0, Cr = 0;
};

// Baud rate of Line from a UART clock of ClockHz (PL011 TRM 3.3.6: baud = clock / (16 x (IBRD +
// FBRD / 64))); nothing when the divisor is one the TRM calls invalid or there is no clock.
std::optional<double> BaudRate(uint64_t ClockHz, const Pl011Line &Line);
// The frame in the usual short form, data bits, parity (N, E, O, or M/S for stick parity) and
// stop bits: "8N1" for UARTLCR_H 0x70.
std::string FrameText(uint32_t LcrH);

// The PL011 TRM name of the register at Offset, or null for an offset the PL011 has none at.
const char *Pl011RegisterName(uint64_t Offset);

// What the UART sent: each character written to UARTDR while it and its transmitter were
// enabled, up to MAX_UART_TEXT.
struct UartText {
  std::string Bytes;
  uint64_t Dropped = 0; // sent past MAX_UART_TEXT
};

class Pl011 final : public Device {
public:
  // PowerOn: register values that differ from the PL011 reset values, by offset. The
  // transmitter drains as Txfe says; after TXFE sets, BUSY stays set for BusyAfterTxfe more
  // status reads while the last character shifts out.
  Pl011(std::map<uint64_t, uint32_t> PowerOn, TxfeMode Txfe, uint64_t TxfeAfterReads,
        uint64_t BusyAfterTxfe = 0);

  unsigned RegisterWidth(uint64_t) const override { return 4; }
  const char *Refusal(uint64_t, bool) const override { return nullptr; }
  std::optional<std::string> Breach(uint64_t Offset, uint64_t Value) const override;
  std::optional<std::string> Unheeded(uint64_t Offset, uint64_t Value) const override;
  uint64_t Read(uint64_t Offset, unsigned Width) override;
  void Write(uint64_t Offset, unsigned Width, uint64_t Value) override;
  void Reset() override;
  uint64_t Peek(uint64_t Offset) const override;
  std::map<uint64_t, uint64_t> Contents() const override;
  void AddContents(uint64_t Base, std::map<uint64_t, uint64_t> &All) const override;

  Pl011Line LineInForce() const;
  // What the UART sent since the last Take, moved out.
  UartText TakeSent() { return std::exchange(Sent, {}); }

  // PL011 reset values (PL011 TRM 3.3): UARTCR has TXE and RXE set, UARTFR shows empty FIFOs.
  static std::map<uint64_t, uint32_t> ResetValues();

private:
  std::map<uint64_t, uint32_t> PowerOn;
  TxfeMode Txfe;
  uint64_t TxfeAfterReads;
  uint64_t BusyAfterTxfe;
  std::map<uint64_t, uint64_t> Registers; // as last written: what a read returns
  uint32_t LatchedIbrd = 0, LatchedFbrd = 0;
  uint64_t FlagReads = 0;
  UartText Sent;

  void PowerUp();
  uint32_t Flags() const;
  bool Shifting() const;
};

} // namespace board
