/*
 * Holds the UART's registers in a map from offset to value that writes fill and reads look up,
 * except that flag reads are computed from a read counter and the configured mode.
 */
#include "board/devices/Pl011.h"

namespace board {

Pl011::Pl011(std::map<uint64_t, uint32_t> PowerOnValues, TxfeMode Mode, uint64_t AfterReads)
    : PowerOn(std::move(PowerOnValues)), Txfe(Mode), TxfeAfterReads(AfterReads) {
  PowerUp();
}

void Pl011::Reset() { PowerUp(); }

std::map<uint64_t, uint32_t> Pl011::ResetValues() {
  return {{UARTRSR, 0},   {UARTFR, UARTFR_TXFE | UARTFR_RXFE},
          {UARTIBRD, 0},  {UARTFBRD, 0},
          {UARTLCR_H, 0}, {UARTCR, 0x300}};
}

void Pl011::PowerUp() {
  Registers.clear();
  for (const auto &[Offset, Value] : ResetValues()) {
    Registers[Offset] = Value;
  }
  // Applied second, so a power-on value replaces the reset value at its offset.
  for (const auto &[Offset, Value] : PowerOn) {
    Registers[Offset] = Value;
  }
  FlagReads = 0;
}

// An offset without an entry gives 0 and gains none; UARTFR gives its stored value, without
// counting a flag read.
uint64_t Pl011::Peek(uint64_t Offset) const {
  const auto Found = Registers.find(Offset);
  return Found == Registers.end() ? 0 : Found->second;
}

uint64_t Pl011::Read(uint64_t Offset, unsigned) {
  if (Offset != UARTFR) {
    return Peek(Offset);
  }
  // The receiver is never used: RXFE always set. TXFE follows the configured drain behaviour.
  const uint64_t Index = FlagReads++;
  // With TxfeAfterReads 2, indexes 0 and 1 show BUSY and the third read shows TXFE.
  const bool Empty =
      Txfe == TxfeMode::Ready || (Txfe == TxfeMode::AfterReads && Index >= TxfeAfterReads);
  return Empty ? (UARTFR_TXFE | UARTFR_RXFE) : (UARTFR_BUSY | UARTFR_RXFE);
}

void Pl011::Write(uint64_t Offset, unsigned, uint64_t Value) {
  if (Offset != UARTFR) { // the flags are read-only; a write to them is ignored
    Registers[Offset] = Value;
  }
}

} // namespace board
