// The firmware's AHCI bus driver: a driver binding of the firmware's own (UEFI 2.10 chapter 11)
// whose Supported, Start and Stop are traps served here. It binds each handle whose MMIO device
// record names the AHCI device type, drives the controller through its registers as Serial ATA
// AHCI 1.3.1 section 10 programs an HBA (reset, port start, commands from a command list in
// pool memory the firmware allocates for itself), and makes each disk it finds a child handle
// with block I/O, disk I/O and the controller's path with a Sata() node (section 10.3.4.6),
// above which the firmware's partition and FAT drivers run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/base/Guids.h"
#include "board/firmware/disks/Disks.h"
#include "board/firmware/handles/Handles.h"
#include "board/firmware/memory/Pool.h"
#include "board/machine/Machine.h"
#include "board/soc/Soc.h"

namespace board {

// UEFI 2.10 section 13.13: EFI_ATA_PASS_THRU_PROTOCOL_GUID, which the driver installs on each
// controller it binds, and the first trap slot of the protocol's members after the binding's.
inline constexpr GuidBytes EFI_ATA_PASS_THRU_PROTOCOL_GUID_BYTES =
    GuidOf("1D3DE7F0-0807-424F-AA69-11A54E19A46F");
constexpr unsigned PASS_THRU_FIRST_SLOT = 3;

// UEFI 2.10 section 10.3.4.6: the SATA node of a disk on HBA port Port, no port multiplier.
std::vector<uint8_t> SataNode(uint16_t Port);

class AhciPort; // one started port and its memory

class AhciStack : public TrapHandler {
public:
  AhciStack(Soc &Devices, Pool &Memory, Handles &Database, DiskServices &Disks, Journal &Record);
  ~AhciStack() override;

  // Writes the binding and makes its handle.
  void Install(Machine &Cpu);
  // Slot: 0 Supported, 1 Start, 2 Stop (UEFI 11.1); 3 to 9 the ATA pass-thru members
  // (UEFI 13.13, efi::AtaPassThruMember).
  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  // The calls of the ATA pass-thru members ("AtaPassThru.PassThru", ...), runs of one call
  // folded as the disk protocols' are.
  std::vector<ServiceCall> TakeCalls() { return std::move(Log); }

private:
  Soc &Devices;
  Pool &Memory;
  Handles &Database;
  DiskServices &Disks;
  Journal &Record;
  struct Bound {
    uint64_t Controller;
    std::shared_ptr<AhciPort> Port; // shared with the disk's store
    uint64_t Child = 0;
    uint64_t Allocation = 0;   // the pool buffer the port's memory lies in
    unsigned Order = 0;        // the controller's place in the driver's table: its pass-thru slot
    bool DeviceWalked = false; // GetNextDevice has returned the port's one device
  };
  std::vector<Bound> Started;
  std::vector<uint64_t> Named; // controllers whose record was named wrong already
  std::vector<ServiceCall> Log;
  Repeats Kept;
  // 1-based calls of Start and BuildDevicePath, which name the pool buffers they allocate.
  unsigned Starts = 0, Builds = 0;

  uint64_t Supported(Machine &Cpu, uint64_t Controller);
  uint64_t Start(Machine &Cpu, uint64_t Controller);
  uint64_t Stop(Machine &Cpu, uint64_t Controller, uint64_t Children, uint64_t Buffer);
  // The controller's base and its published path when its record is one this driver binds:
  // EFI_SUCCESS, EFI_UNSUPPORTED (no AHCI record, or a wrong one, named once).
  uint64_t Check(Machine &Cpu, uint64_t Controller, uint64_t &Base, std::vector<uint8_t> &Path);
  void Name(uint64_t Controller, const std::string &Text);

  // UEFI 2.10 section 13.13 (AtaPassThru.cpp): the protocol written into the controller's slot
  // and installed on its handle; false when the handle cannot take it.
  bool InstallPassThru(Machine &Cpu, const Bound &Held);
  uint64_t PassThruMember(unsigned Member, Machine &Cpu, Bound &Held);
  void Keep(Machine &Cpu, unsigned Member, uint64_t Status);
  uint64_t PassThru(Machine &Cpu, Bound &Held, uint64_t Port, uint64_t Multiplier, uint64_t Packet);
  uint64_t BuildDevicePath(Machine &Cpu, uint64_t Port, uint64_t Multiplier, uint64_t Into);
  uint64_t GetDevice(Machine &Cpu, uint64_t Path, uint64_t PortOut, uint64_t MultiplierOut);
  // A pointer argument the caller passed that the firmware may not use: named, and the status.
  uint64_t Unusable(Machine &Cpu, const char *Member, const char *Argument, uint64_t Address,
                    const std::string &Why);
};

} // namespace board
