// The SoC's device windows: the configuration word, the PL011 and the four AHCI controllers.
// The SoC checks every access against the bus rules (aligned, of the register's width, allowed
// by the device), dispatches it to the device that owns the window and records it.
#pragma once

#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/base/FoldingLog.h"
#include "board/base/MemoryMap.h"
#include "board/machine/Machine.h"
#include "board/soc/Ahci.h"
#include "board/soc/Device.h"
#include "board/soc/Pl011.h"

namespace board {

// One access, or a run of them: Count accesses from one pc, the first as Address and Value,
// the last as LastAddress and LastValue. Identical accesses with nothing in between make one
// entry; so does every access past KEPT_PER_PC from one pc in one direction.
struct DeviceAccess {
  uint64_t Seq;
  unsigned Run;
  uint64_t Pc;
  uint64_t Address;
  unsigned Width; // bytes
  bool Write;
  uint64_t Value;
  uint64_t Count = 1;
  uint64_t LastAddress = Address, LastValue = Value;
};

struct SocPowerOn {
  uint64_t PllWord = 0;
  std::map<uint64_t, uint32_t> UartRegisters; // by offset; missing ones read as PL011 reset
  TxfeMode Txfe = TxfeMode::Ready;
  uint64_t TxfeAfterReads = 0;
  std::map<uint64_t, uint32_t> SataRegisters; // by absolute address; missing ones read 0
  uint64_t BusyAfterTxfe = 0;                 // status reads with BUSY still set once TXFE has set
};

class Soc : public AccessHandler {
public:
  struct Window {
    BoardRegion Region; // from the board's map
    std::unique_ptr<Device> Model;
  };

  Soc(const SocPowerOn &PowerOn, Journal &Record);

  // Maps every window as plain RAM and watches it, so that every access is seen at its true
  // width (Unicorn's MMIO callbacks split 64-bit loads).
  bool Attach(Machine &Cpu, std::string &Error);
  Verdict OnAccess(const MemoryAccess &Access) override;
  void Reset();

  const std::vector<DeviceAccess> &Accesses() const { return Log; }
  std::vector<DeviceAccess> TakeAccesses() { return std::move(Log); }
  // Records this boot's accesses in Storage's memory (emptied first): a reused engine hands the
  // last boot's log back, so a stuck UART's million reads do not grow a new one each boot.
  void ReuseLog(std::vector<DeviceAccess> Storage) {
    Log = std::move(Storage);
    Log.clear();
  }
  // Register contents by absolute address, without side effects.
  std::map<uint64_t, uint64_t> Registers() const;
  // How many accesses reached a device model (a read can change a device too: a status poll
  // counts): with the same count, Registers reads the same.
  uint64_t Changes() const { return Reached; }
  // The AHCI controllers, in the driver's table order (SATA_BASES): each reaches guest memory
  // through Bus, and a disk attached to one sits on its port 0.
  void UseDma(AhciDma &Bus);
  void AttachSata(unsigned Controller, std::unique_ptr<SataDisk> Disk);
  std::vector<SataControllerStatus> Sata() const;
  // Whether any controller has something to report (Ahci::InUse).
  bool SataInUse() const;
  // The AHCI controller whose window begins at Base, for a firmware driver that drives it by
  // its registers; null for no controller's base.
  Ahci *SataController(uint64_t Base);
  // The serial line the UART runs at this point.
  Pl011Line UartLine() const { return Uart->LineInForce(); }
  // What the UART sent since the last call.
  UartText TakeUartSent() { return Uart->TakeSent(); }

private:
  Journal &Record;
  std::vector<Window> Windows;
  std::vector<DeviceAccess> Log;
  Repeats Kept;
  Pl011 *Uart = nullptr;                         // owned by its window
  Ahci *Controllers[std::size(SATA_BASES)] = {}; // owned by their windows, in SATA_BASES order
  uint64_t Reached = 0;                          // accesses that reached a model, resets included

  // The last access the bus rules let through: a poll makes the same one again and again, and
  // the rules depend only on the register, the width and the direction.
  struct Passed {
    uint64_t Address = 0;
    unsigned Width = 0;
    bool Write = false;
    const Window *W = nullptr;
  } LastPassed;
  const Window *Owner(uint64_t Address) const;
  const Window *Allowed(const MemoryAccess &Access) const;
  std::optional<std::string> Refuse(const Window &W, const MemoryAccess &Access) const;
  // Inline for a poll's common case: the same access again, seeing the same value, with nothing
  // else recorded since (a repeat takes no sequence number of its own). Reads and writes are
  // kept apart for each pc.
  void Keep(const MemoryAccess &A, uint64_t Value) {
    KeepFolded(
        Log, Kept, Record, A.Pc, A.Write ? 1 : 0,
        [&](const DeviceAccess &Last) {
          return Last.Write == A.Write && Last.Width == A.Width && Last.Address == A.Address &&
                 Last.LastAddress == A.Address && Last.Value == Value && Last.LastValue == Value;
        },
        [&](DeviceAccess &Entry) {
          Entry.LastAddress = A.Address;
          Entry.LastValue = Value;
        },
        [&](DeviceAccess &Entry) {
          Entry.Address = Entry.LastAddress = A.Address;
          Entry.Width = A.Width;
          Entry.Write = A.Write;
          Entry.Value = Entry.LastValue = Value;
        });
  }
};

} // namespace board
