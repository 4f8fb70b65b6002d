// One AHCI controller's 64 KiB register block: the HBA of Serial ATA AHCI 1.3.1 (generic host
// control and its ports, commands run by DMA from the guest's command list) beside the vendor
// registers the driver programs, which the board keeps as plain 32-bit storage, as every offset
// AHCI 1.3.1 leaves reserved. The HBA's state is made the first time the guest touches
// one of its registers: a boot that programs only the vendor registers pays nothing for it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/soc/AhciLayouts.h"
#include "board/soc/Device.h"
#include "board/soc/SataDisk.h"

namespace board {

// Guest memory as the HBA reaches it by DMA: only where the driver owns memory.
class AhciDma {
public:
  virtual ~AhciDma() = default;
  // Why the HBA may not read (DeviceWrites false) or write Size bytes at Address for the
  // driver: a short phrase naming where they lie; nothing when the driver owns them.
  virtual std::optional<std::string> Refusal(uint64_t Address, uint64_t Size,
                                             bool DeviceWrites) const = 0;
  virtual bool Read(uint64_t Address, void *Into, uint64_t Size) const = 0;
  virtual bool Write(uint64_t Address, const void *From, uint64_t Size) = 0;
};

// The board's rule for the link: the vendor registers configure the controller's PHY and bus,
// so a COMRESET brings the link up only once they hold what the register program writes.
struct VendorRequirement {
  uint64_t Offset;
  uint32_t Mask; // the bits that must hold Value
  uint32_t Value;
};
inline constexpr VendorRequirement VENDOR_PROGRAM[] = {{0xA8, 0xFFFFFFFF, 0xA003FFFE},
                                                       {0xC8, 0x08000029, 0x08000029},
                                                       {0xC0, 0x10000000, 0x10000000},
                                                       {0xBC, 0xFFFFFFFF, 0x3FFFFFFF}};

// One port as the report shows it.
struct SataPortStatus {
  unsigned Port = 0;
  bool Link = false;    // PxSSTS.DET shows a device with PHY communication
  bool HasDisk = false; // a disk is attached
  std::string File;     // the disk's file
  uint64_t Bytes = 0;
  std::string Model;
  bool Writable = false;
  std::string Down;                       // why a COMRESET found no link although a disk is there
  std::map<std::string, uint64_t> Served; // commands, by ATA8-ACS name
  std::vector<std::string> Rules;         // programming rules the driver broke
};
struct SataControllerStatus {
  uint64_t Base = 0;
  bool Touched = false; // the guest reached an HBA register
  std::vector<SataPortStatus> Ports;
};

// What the controllers did between two readings (one load): per port the commands served and
// the rules broken since Before, the link and the disk as Now has them; Touched when any of that
// happened, or the guest first reached the HBA in between.
std::vector<SataControllerStatus> SataSince(const std::vector<SataControllerStatus> &Before,
                                            const std::vector<SataControllerStatus> &Now);

class Ahci : public Device {
public:
  // PowerOn: register contents at power-on by offset; the rest read as AHCI 1.3.1's
  // reset values (HBA registers) or 0. Base names the controller in notes.
  Ahci(const std::map<uint64_t, uint32_t> &PowerOnValues, uint64_t Base = 0);
  ~Ahci() override;

  void UseDma(AhciDma &Bus) { Dma = &Bus; }
  void Attach(std::unique_ptr<SataDisk> Disk);
  const SataDisk *Disk() const { return Attached.get(); }

  unsigned RegisterWidth(uint64_t) const override { return 4; }
  const char *Refusal(uint64_t, bool) const override { return nullptr; }
  std::optional<std::string> Breach(uint64_t Offset, uint64_t Value) const override;
  uint64_t Read(uint64_t Offset, unsigned Width) override;
  void Write(uint64_t Offset, unsigned Width, uint64_t Value) override;
  void Reset() override;
  std::map<uint64_t, uint64_t> Contents() const override;
  void AddContents(uint64_t Base, std::map<uint64_t, uint64_t> &All) const override;
  uint64_t Peek(uint64_t Offset) const override;
  bool TakeNotice(std::string &Text) override;

  SataControllerStatus Status() const;
  // Whether there is anything to report: the HBA's state was made or a disk is attached.
  bool InUse() const { return Live != nullptr || Attached != nullptr; }
  // Whether Offset is a register of the HBA (generic host control or an implemented port's).
  static bool HbaRegister(uint64_t Offset);

private:
  struct Port {
    uint32_t Clb = 0, Clbu = 0, Fb = 0, Fbu = 0;
    uint32_t Is = 0, Ie = 0;
    uint32_t Cmd = ahci::PxCMD_RESET;
    uint32_t Tfd = ahci::PxTFD_RESET;
    uint32_t Sig = ahci::PxSIG_RESET;
    uint32_t Ssts = 0, Sctl = 0, Serr = 0, Sact = 0, Ci = 0;
    bool Halted = false; // a fatal error stopped the command list until PxCMD.ST is cleared
    std::string Down;    // why the last COMRESET found no link
  };
  struct Hba {
    uint32_t Ghc = ahci::GHC_AE;
    uint32_t Is = 0;
    Port Ports[ahci::PORTS];
  };

  std::map<uint64_t, uint32_t> PowerOn;
  std::map<uint64_t, uint64_t> Registers; // vendor and reserved offsets
  std::unique_ptr<Hba> Live;              // made on the guest's first HBA access
  std::unique_ptr<SataDisk> Attached;     // on port 0
  AhciDma *Dma = nullptr;
  uint64_t Base;
  std::vector<std::string> Notices;
  uint64_t NoticesRaised = 0;
  static constexpr uint64_t MAX_NOTICES = 16;
  mutable std::vector<std::string> Broken; // every rule Breach named

  void PowerUp() { Registers = {PowerOn.begin(), PowerOn.end()}; }
  Hba &State();
  Hba Fresh(const std::map<uint64_t, uint64_t> &Vendor) const;
  uint32_t ReadHba(const Hba &H, uint64_t Offset) const;
  std::optional<std::string> PortBreach(const Port &P, unsigned Number, uint64_t Register,
                                        uint32_t Value) const;
  std::optional<std::string> SlotBreach(const Port &P, unsigned Slot) const;
  void WritePort(Hba &H, unsigned Number, uint64_t Register, uint32_t Value);
  void HbaReset(Hba &H, const std::map<uint64_t, uint64_t> &Vendor) const;
  void ComReset(Port &P, const std::map<uint64_t, uint64_t> &Vendor) const;
  void LinkUp(Port &P) const;
  void RunCommands(Hba &H, unsigned Number);
  bool RunSlot(Port &P, unsigned Slot); // false: the slot stays issued (an error halted it)
  void Interrupts(Hba &H, unsigned Number);
  std::string VendorShortfall(const std::map<uint64_t, uint64_t> &Vendor) const;
  std::string Where(unsigned Number) const;
  void Notify(std::string Text);
};

} // namespace board
