// The PL011 UART as far as the driver uses it (PL011 TRM, ARM DDI 0183): the registers the
// driver programs and UARTFR, whose TXFE bit the board can hold back.
#pragma once

#include <map>

#include "board/devices/Device.h"

namespace board {

// Register offsets (PL011 TRM 3.2).
constexpr uint64_t UARTRSR = 0x004;   // receive status / error clear
constexpr uint64_t UARTFR = 0x018;    // flags, read-only
constexpr uint64_t UARTIBRD = 0x024;  // integer baud rate divisor
constexpr uint64_t UARTFBRD = 0x028;  // fractional baud rate divisor
constexpr uint64_t UARTLCR_H = 0x02C; // line control
constexpr uint64_t UARTCR = 0x030;    // control
// UARTFR bits (PL011 TRM 3.3.3).
constexpr uint32_t UARTFR_TXFE = 0x80; // transmit FIFO empty
constexpr uint32_t UARTFR_RXFE = 0x10; // receive FIFO empty
constexpr uint32_t UARTFR_BUSY = 0x08; // transmitting

// When UARTFR shows the transmit FIFO empty: at once, after a number of reads, or never.
enum class TxfeMode { Ready, AfterReads, Stuck };

class Pl011 : public Device {
public:
  // PowerOn: register values that differ from the PL011 reset values, by offset.
  Pl011(std::map<uint64_t, uint32_t> PowerOn, TxfeMode Txfe, uint64_t TxfeAfterReads);

  unsigned RegisterWidth(uint64_t) const override { return 4; }
  const char *Refusal(uint64_t, bool) const override { return nullptr; }
  uint64_t Read(uint64_t Offset, unsigned Width) override;
  void Write(uint64_t Offset, unsigned Width, uint64_t Value) override;
  void Reset() override;
  uint64_t Peek(uint64_t Offset) const override;
  std::map<uint64_t, uint64_t> Contents() const override { return Registers; }

  // PL011 reset values (PL011 TRM 3.3): UARTCR has TXE and RXE set, UARTFR shows empty FIFOs.
  static std::map<uint64_t, uint32_t> ResetValues();

private:
  std::map<uint64_t, uint32_t> PowerOn;
  TxfeMode Txfe;
  uint64_t TxfeAfterReads;
  std::map<uint64_t, uint64_t> Registers;
  uint64_t FlagReads = 0;

  void PowerUp();
};

} // namespace board
