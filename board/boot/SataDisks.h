// The SATA disks of a boot: each `--sata` file as a disk on port 0 of its controller, and guest
// memory as the controllers reach it by DMA (only where the driver owns memory, as the firmware's
// own stores through a driver's pointers).
#pragma once

#include <string>
#include <vector>

#include "board/firmware/disks/Disks.h"
#include "board/firmware/memory/DriverMemory.h"
#include "board/soc/Soc.h"

namespace board {

// One disk behind a SATA controller: Controller is its index in the driver's table (SATA_BASES).
struct SataConfig {
  unsigned Controller = 0;
  DiskConfig Disk; // 512-byte sectors; writable with rw
};

class GuestDma : public AhciDma {
public:
  GuestDma(Machine &Cpu, const Pool &Memory) : Cpu(Cpu), Memory(Memory) {}
  std::optional<std::string> Refusal(uint64_t Address, uint64_t Size,
                                     bool DeviceWrites) const override;
  bool Read(uint64_t Address, void *Into, uint64_t Size) const override;
  bool Write(uint64_t Address, const void *From, uint64_t Size) override;

private:
  Machine &Cpu;
  const Pool &Memory;
};

// Opens each disk's file and attaches it to its controller; false with Error (naming the file)
// when one cannot be used.
bool AttachSataDisks(Soc &Devices, const std::vector<SataConfig> &Disks, std::string &Error);

} // namespace board
