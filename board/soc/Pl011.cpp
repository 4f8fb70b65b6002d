#include "board/soc/Pl011.h"

namespace board {

namespace {

// PL011 TRM 3.3.6: UARTIBRD 0 is invalid, and at 0xFFFF UARTFBRD must be 0.
std::optional<std::string> DivisorFault(uint32_t Ibrd, uint32_t Fbrd) {
  if (Ibrd == 0) {
    return std::string("latches UARTIBRD 0, an invalid divisor (PL011 TRM 3.3.6)");
  }
  if (Ibrd == UARTIBRD_MASK && Fbrd != 0) {
    return "latches UARTIBRD 0xFFFF with UARTFBRD " + std::to_string(Fbrd) +
           ", past the largest divisor (PL011 TRM 3.3.6: at 0xFFFF UARTFBRD must be 0)";
  }
  return std::nullopt;
}

// What the register at Offset holds once Value is put in it, written or present at power-on:
// the bits the TRM implements. Registers the board does not model keep the value as it is.
uint64_t Implemented(uint64_t Offset, uint64_t Value) {
  switch (Offset) {
  case UARTIBRD:
    return Value & UARTIBRD_MASK;
  case UARTFBRD:
    return Value & UARTFBRD_MASK;
  case UARTLCR_H:
    return Value & UARTLCR_H_MASK;
  case UARTCR:
    return Value & UARTCR_MASK;
  case UARTRSR:
    return Value & UARTRSR_MASK;
  default:
    return Value;
  }
}

} // namespace

const char *Pl011RegisterName(uint64_t Offset) {
  static const char *const PERIPH_IDS[] = {"UARTPeriphID0", "UARTPeriphID1", "UARTPeriphID2",
                                           "UARTPeriphID3"};
  static const char *const PCELL_IDS[] = {"UARTPCellID0", "UARTPCellID1", "UARTPCellID2",
                                          "UARTPCellID3"};
  if (Offset >= UARTPERIPHID0 && Offset < UARTPERIPHID0 + 16 && Offset % 4 == 0) {
    return PERIPH_IDS[(Offset - UARTPERIPHID0) / 4];
  }
  if (Offset >= UARTPCELLID0 && Offset < UARTPCELLID0 + 16 && Offset % 4 == 0) {
    return PCELL_IDS[(Offset - UARTPCELLID0) / 4];
  }
  switch (Offset) {
  case UARTDR:
    return "UARTDR";
  case UARTILPR:
    return "UARTILPR";
  case UARTIFLS:
    return "UARTIFLS";
  case UARTIMSC:
    return "UARTIMSC";
  case UARTRIS:
    return "UARTRIS";
  case UARTMIS:
    return "UARTMIS";
  case UARTICR:
    return "UARTICR";
  case UARTDMACR:
    return "UARTDMACR";
  case UARTRSR:
    return "UARTRSR/UARTECR";
  case UARTFR:
    return "UARTFR";
  case UARTIBRD:
    return "UARTIBRD";
  case UARTFBRD:
    return "UARTFBRD";
  case UARTLCR_H:
    return "UARTLCR_H";
  case UARTCR:
    return "UARTCR";
  default:
    return nullptr;
  }
}

Pl011::Pl011(std::map<uint64_t, uint32_t> PowerOnValues, TxfeMode Mode, uint64_t AfterReads,
             uint64_t BusyReads)
    : PowerOn(std::move(PowerOnValues)), Txfe(Mode), TxfeAfterReads(AfterReads),
      BusyAfterTxfe(BusyReads) {
  PowerUp();
}

void Pl011::Reset() { PowerUp(); }

std::map<uint64_t, uint32_t> Pl011::ResetValues() {
  return {{UARTRSR, 0},   {UARTFR, UARTFR_TXFE | UARTFR_RXFE}, {UARTIBRD, 0}, {UARTFBRD, 0},
          {UARTLCR_H, 0}, {UARTCR, UARTCR_RXE | UARTCR_TXE}};
}

void Pl011::PowerUp() {
  Registers.clear();
  for (const auto &[Offset, Value] : ResetValues()) {
    Registers[Offset] = Value;
  }
  for (const auto &[Offset, Value] : PowerOn) {
    Registers[Offset] = Implemented(Offset, Value);
  }
  // What the board sets at power-on is the line in force, as if latched before the boot.
  LatchedIbrd = static_cast<uint32_t>(Registers[UARTIBRD]);
  LatchedFbrd = static_cast<uint32_t>(Registers[UARTFBRD]);
  FlagReads = 0;
  Sent = {};
}

// The transmitter's progress is counted in status reads: first the FIFO drains (TXFE clear,
// BUSY set), then the last character shifts out (TXFE and BUSY set), then it is idle. PL011
// TRM 3.3.3: BUSY is set while the FIFO holds characters and until the last one has left the
// shift register. The receiver is never used: RXFE always set.
uint32_t Pl011::Flags() const {
  if (Txfe == TxfeMode::Stuck) {
    return UARTFR_BUSY | UARTFR_RXFE;
  }
  const uint64_t Draining = Txfe == TxfeMode::AfterReads ? TxfeAfterReads : 0;
  if (FlagReads < Draining) {
    return UARTFR_BUSY | UARTFR_RXFE;
  }
  if (FlagReads - Draining < BusyAfterTxfe) {
    return UARTFR_TXFE | UARTFR_BUSY | UARTFR_RXFE;
  }
  return UARTFR_TXFE | UARTFR_RXFE;
}

// A character is on the line. A stuck FIFO shows BUSY (TRM 3.3.3: set whenever the FIFO is
// non-empty, enabled or not) but sends nothing, so there is no character for a change to cut.
bool Pl011::Shifting() const { return Txfe != TxfeMode::Stuck && (Flags() & UARTFR_BUSY) != 0; }

uint64_t Pl011::Peek(uint64_t Offset) const {
  if (Offset == UARTFR) {
    return Flags();
  }
  const auto Found = Registers.find(Offset);
  return Found == Registers.end() ? 0 : Found->second;
}

std::map<uint64_t, uint64_t> Pl011::Contents() const {
  auto All = Registers;
  All[UARTFR] = Flags();
  return All;
}

void Pl011::AddContents(uint64_t Base, std::map<uint64_t, uint64_t> &All) const {
  for (const auto &[Offset, Value] : Registers) {
    All.insert_or_assign(All.end(), Base + Offset, Offset == UARTFR ? Flags() : Value);
  }
  All.insert_or_assign(Base + UARTFR, Flags()); // there even when never set
}

uint64_t Pl011::Read(uint64_t Offset, unsigned) {
  const uint64_t Value = Peek(Offset);
  if (Offset == UARTFR) {
    FlagReads++;
  }
  return Value;
}

// PL011 TRM 3.3.7: UARTLCR_H, UARTIBRD and UARTFBRD form one 30-bit register updated by the
// UARTLCR_H write strobe, so divisors written alone are held until the next UARTLCR_H write.
// Reads return the value written (QEMU's model and the TRM's read/write type agree), not the
// latched one. Reserved bits read as zero.
void Pl011::Write(uint64_t Offset, unsigned, uint64_t Value) {
  switch (Offset) {
  case UARTFR: // read-only: a write is ignored
    return;
  case UARTDR:
    // PL011 TRM 3.3.8: a character goes out only with UARTEN and TXE both set.
    if ((Peek(UARTCR) & (UARTCR_UARTEN | UARTCR_TXE)) == (UARTCR_UARTEN | UARTCR_TXE)) {
      if (Sent.Bytes.size() < MAX_UART_TEXT) {
        Sent.Bytes += static_cast<char>(Value & UARTDR_DATA);
      } else {
        Sent.Dropped++;
      }
    }
    Registers[Offset] = Value & UARTDR_DATA;
    return;
  case UARTLCR_H:
    Registers[Offset] = Implemented(Offset, Value);
    LatchedIbrd = static_cast<uint32_t>(Registers[UARTIBRD]);
    LatchedFbrd = static_cast<uint32_t>(Registers[UARTFBRD]);
    return;
  default:
    Registers[Offset] = Implemented(Offset, Value);
  }
}

// PL011 TRM 3.3.7: the line registers must not be changed while the UART is enabled, nor while
// it completes a transmission; and a UARTLCR_H write must not latch an invalid divisor.
std::optional<std::string> Pl011::Breach(uint64_t Offset, uint64_t) const {
  if (Offset != UARTIBRD && Offset != UARTFBRD && Offset != UARTLCR_H) {
    return std::nullopt;
  }
  const char *Name = Pl011RegisterName(Offset);
  if ((Peek(UARTCR) & UARTCR_UARTEN) != 0) {
    return std::string(Name) +
           " written while UARTCR.UARTEN is set (PL011 TRM 3.3.7: not while the UART is "
           "enabled)";
  }
  if (Shifting()) {
    return std::string(Name) +
           " written while UARTFR.BUSY is set (PL011 TRM 3.3.7: not while a character is "
           "being sent)";
  }
  if (Offset == UARTLCR_H) {
    const auto Ibrd = static_cast<uint32_t>(Peek(UARTIBRD)) & UARTIBRD_MASK;
    const auto Fbrd = static_cast<uint32_t>(Peek(UARTFBRD)) & UARTFBRD_MASK;
    if (auto Fault = DivisorFault(Ibrd, Fbrd)) {
      return "UARTLCR_H write " + *Fault;
    }
  }
  return std::nullopt;
}

// PL011 TRM 3.3.8, UARTCR: "To enable transmission, the TXE bit and UARTEN bit must be set to
// 1"; a character written to UARTDR otherwise is not sent.
std::optional<std::string> Pl011::Unheeded(uint64_t Offset, uint64_t) const {
  if (Offset != UARTDR) {
    return std::nullopt;
  }
  const auto Cr = Peek(UARTCR);
  const bool Enabled = (Cr & UARTCR_UARTEN) != 0, Transmitting = (Cr & UARTCR_TXE) != 0;
  if (Enabled && Transmitting) {
    return std::nullopt;
  }
  const char *Clear = !Enabled && !Transmitting ? "UARTCR.UARTEN and UARTCR.TXE are clear"
                      : !Enabled                ? "UARTCR.UARTEN is clear"
                                                : "UARTCR.TXE is clear";
  return std::string("UARTDR written while ") + Clear +
         " (PL011 TRM 3.3.8: to enable transmission, the TXE bit and UARTEN bit must be set to "
         "1): the character is not sent";
}

Pl011Line Pl011::LineInForce() const {
  return {LatchedIbrd, LatchedFbrd, static_cast<uint32_t>(Peek(UARTLCR_H)),
          static_cast<uint32_t>(Peek(UARTCR))};
}

std::optional<double> BaudRate(uint64_t ClockHz, const Pl011Line &Line) {
  if (ClockHz == 0 || DivisorFault(Line.Ibrd, Line.Fbrd)) {
    return std::nullopt;
  }
  // clock / (16 x (IBRD + FBRD / 64)) = 4 x clock / (64 x IBRD + FBRD)
  return 4.0 * static_cast<double>(ClockHz) / (64.0 * Line.Ibrd + Line.Fbrd);
}

std::string FrameText(uint32_t LcrH) {
  const unsigned DataBits = 5 + ((LcrH >> UARTLCR_H_WLEN_SHIFT) & UARTLCR_H_WLEN_MASK);
  char Parity = 'N';
  if ((LcrH & UARTLCR_H_PEN) != 0) {
    const bool Even = (LcrH & UARTLCR_H_EPS) != 0;
    // PL011 TRM 3.3.7: stick parity sends the parity bit as 0 with EPS set, as 1 without.
    Parity = (LcrH & UARTLCR_H_SPS) != 0 ? (Even ? 'S' : 'M') : (Even ? 'E' : 'O');
  }
  const unsigned StopBits = (LcrH & UARTLCR_H_STP2) != 0 ? 2 : 1;
  return std::to_string(DataBits) + Parity + std::to_string(StopBits);
}

} // namespace board
