/*
 * Builds the device windows, maps them into the emulated machine and routes each guest access that
 * falls in one to the model behind it. OnAccess finds the window, applies the bus rules through
 * Refuse, hands the offset within the window to the model, and logs the access with the value
 * written or read. The windows own the models, while Uart and Controllers are plain pointers into
 * them. Windows is filled only in the constructor, which keeps those pointers and the one cached
 * in LastPassed valid across Reset.
 */
#include "board/soc/Soc.h"

#include <algorithm>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/soc/Ahci.h"
#include "board/soc/ConfigWord.h"

namespace board {

Soc::Soc(const SocPowerOn &PowerOn, Journal &Record) : Record(Record) {
  Windows.reserve(2 + std::size(SATA_REGIONS));
  Windows.push_back({CONFIG_PAGE_REGION, std::make_unique<ConfigWord>(PowerOn.PllWord)});
  auto Serial = std::make_unique<Pl011>(PowerOn.UartRegisters, PowerOn.Txfe, PowerOn.TxfeAfterReads,
                                        PowerOn.BusyAfterTxfe);
  // Taken before the move below, which leaves Serial null.
  Uart = Serial.get();
  Windows.push_back({UART_REGION, std::move(Serial)});
  for (const BoardRegion &Sata : SATA_REGIONS) {
    std::map<uint64_t, uint32_t> Registers;
    for (const auto &[Address, Value] : PowerOn.SataRegisters) {
      if (Sata.Contains(Address)) {
        // Models work in offsets: in a window beginning at 0x03210000, address 0x0321000C becomes
        // key 0xC.
        Registers[Address - Sata.Begin] = Value;
      }
    }
    auto Controller = std::make_unique<Ahci>(Registers, Sata.Begin);
    // The slot comes from the position in SATA_BASES, so SATA_REGIONS may list the controllers in
    // a different order.
    for (size_t Index = 0; Index < std::size(SATA_BASES); Index++) {
      if (SATA_BASES[Index] == Sata.Begin) {
        Controllers[Index] = Controller.get();
      }
    }
    Windows.push_back({Sata, std::move(Controller)});
  }
}

bool Soc::Attach(Machine &Cpu, std::string &Error) {
  uint64_t Lowest = ~uint64_t{0}, End = 0;
  for (const auto &W : Windows) {
    if (!MapRegion(Cpu, W.Region, Error)) {
      // The right-hand side is built first, so the reason already in Error ends up after the new
      // prefix.
      Error = std::string("cannot map the ") + W.Region.Name + " at " + Hex(W.Region.Begin) + ": " +
              Error;
      return false;
    }
    Lowest = std::min(Lowest, W.Region.Begin);
    End = std::max(End, W.Region.End());
  }
  // One watch over every window: the emulator asks each of its hooks about every access. An
  // access between the windows finds no device here and goes on, to fault as it would unwatched.
  Cpu.Watch(Lowest, End - Lowest, *this);
  return true;
}

void Soc::Reset() {
  for (auto &W : Windows) {
    W.Model->Reset();
  }
  // Counts up instead of returning to zero, so a caller comparing Changes() sees that a reset may
  // have altered the registers.
  Reached++;
  Log.clear();
  Kept.Clear();
}

const Soc::Window *Soc::Owner(uint64_t Address) const {
  const Window *W = Windows.data();
  for (size_t Index = 0; Index < Windows.size(); Index++) {
    if (W[Index].Region.Contains(Address)) {
      return &W[Index];
    }
  }
  return nullptr;
}

// On the SoC an unaligned or odd-width device access faults; Unicorn would let it through.
std::optional<std::string> Soc::Refuse(const Window &W, const MemoryAccess &A) const {
  const char *Op = A.Write ? "write" : "read";
  const uint64_t Offset = A.Address - W.Region.Begin;
  if (A.Form != nullptr) {
    // A pair, a vector, an exclusive or DC ZVA: none is one access of a register's width.
    return std::to_string(A.Width * 8) + "-bit device " + Op + " (" + A.Form + ") at " +
           Hex(A.Address) + " from pc " + Hex(A.Pc) +
           ": a device register takes one plain access of its own width";
  }
  // Asked before alignment and width, so a register the device refuses outright is reported by
  // that rule even if the access is also misaligned.
  if (const char *Rule = W.Model->Refusal(Offset, A.Write)) {
    return std::string("driver ") + Op + " at " + Hex(A.Address) + " " + Rule + " from pc " +
           Hex(A.Pc);
  }
  if (A.Address % A.Width != 0) {
    return "unaligned " + std::to_string(A.Width * 8) + "-bit device " + Op + " at " +
           Hex(A.Address) + " from pc " + Hex(A.Pc);
  }
  const unsigned Wanted = W.Model->RegisterWidth(Offset);
  if (A.Width != Wanted) {
    return std::to_string(A.Width * 8) + "-bit device " + Op + " at " + Hex(A.Address) +
           " from pc " + Hex(A.Pc) + ": the register is " + std::to_string(Wanted * 8) +
           " bits wide";
  }
  return std::nullopt;
}

const Soc::Window *Soc::Allowed(const MemoryAccess &A) const {
  const Passed &P = LastPassed;
  const bool Same =
      A.Form == nullptr && A.Address == P.Address && A.Width == P.Width && A.Write == P.Write;
  // Before the first pass W is still null, so even a match with the initial values falls through
  // to the full check.
  return Same ? P.W : nullptr;
}

Verdict Soc::OnAccess(const MemoryAccess &A) {
  const Window *W = Allowed(A);
  if (W == nullptr) {
    W = Owner(A.Address);
    if (W == nullptr) {
      return Verdict::Continue();
    }
    if (auto Why = Refuse(*W, A)) {
      return Verdict::Halt(NoteKind::DeviceRule, std::move(*Why));
    }
    // Only accesses that passed are remembered, so a refused one is checked again each time.
    LastPassed = {A.Address, A.Width, A.Write, W};
  }
  const uint64_t Offset = A.Address - W->Region.Begin;
  uint64_t Value = A.Value;
  Reached++;
  if (A.Write) {
    // Drops bits above the access width: a 4-byte write keeps the low 32 bits. Width 8 is skipped
    // because shifting a 64-bit value by 64 is undefined.
    if (A.Width < 8) {
      Value &= (1ULL << (8 * A.Width)) - 1;
    }
    // The device's own programming rules: the write is not made, as with a bus refusal.
    if (auto Rule = W->Model->Breach(Offset, Value)) {
      return Verdict::Halt(NoteKind::DeviceRule, "driver write of " + Hex(Value) + " at " +
                                                     Hex(A.Address) + " from pc " + Hex(A.Pc) +
                                                     ": " + *Rule);
    }
    // Asked before the write, while the model still holds its old state. Unlike a breach, this is
    // only recorded and the write goes ahead.
    if (auto Lost = W->Model->Unheeded(Offset, Value)) {
      Record.Problem(NoteKind::DeviceRule, A.Pc,
                     "driver write of " + Hex(Value) + " at " + Hex(A.Address) + " from pc " +
                         Hex(A.Pc) + ": " + *Lost);
    }
    W->Model->Write(Offset, A.Width, Value);
    std::string Notice;
    // One write can raise several notices, so they are drained here, while the access that caused
    // them is known.
    while (W->Model->TakeNotice(Notice)) {
      Record.Warning(NoteKind::DeviceRule, A.Pc,
                     "driver write of " + Hex(Value) + " at " + Hex(A.Address) + " from pc " +
                         Hex(A.Pc) + ": " + Notice);
    }
  } else {
    Value = W->Model->Read(Offset, A.Width);
  }
  // Halted accesses return earlier and never enter the log.
  Keep(A, Value);
  return A.Write ? Verdict::Continue() : Verdict::Show(Value);
}

void Soc::UseDma(AhciDma &Bus) {
  for (Ahci *Controller : Controllers) {
    Controller->UseDma(Bus);
  }
}

void Soc::AttachSata(unsigned Controller, std::unique_ptr<SataDisk> Disk) {
  // Controller indexes SATA_BASES order and must be below its length; there is no bounds check.
  Controllers[Controller]->Attach(std::move(Disk));
}

Ahci *Soc::SataController(uint64_t Base) {
  for (size_t Index = 0; Index < std::size(SATA_BASES); Index++) {
    // Matches only the exact base; an address further inside the window gives null.
    if (SATA_BASES[Index] == Base) {
      return Controllers[Index];
    }
  }
  return nullptr;
}

std::vector<SataControllerStatus> Soc::Sata() const {
  std::vector<SataControllerStatus> All;
  for (const Ahci *Controller : Controllers) {
    All.push_back(Controller->Status());
  }
  return All;
}

bool Soc::SataInUse() const {
  return std::any_of(std::begin(Controllers), std::end(Controllers),
                     [](const Ahci *C) { return C != nullptr && C->InUse(); });
}

std::map<uint64_t, uint64_t> Soc::Registers() const {
  std::map<uint64_t, uint64_t> All;
  for (const auto &W : Windows) {
    W.Model->AddContents(W.Region.Begin, All);
  }
  return All;
}

} // namespace board
