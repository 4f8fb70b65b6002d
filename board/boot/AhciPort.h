// One port of one AHCI controller as the firmware's AHCI driver drives it (Serial ATA AHCI 1.3.1
// sections 5 and 10): the registers it uses, the firmware's memory for the port's command list,
// received FIS area, command table and data buffer, and the commands it issues from there.
// Shared by the bus driver (AhciStack.cpp) and its ATA pass-thru protocol (AtaPassThru.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "board/base/Events.h"
#include "board/machine/Machine.h"
#include "board/soc/Ahci.h"

namespace board {

namespace hba {
// Serial ATA AHCI 1.3.1 sections 3.1 and 3.3: the registers this driver uses, by offset.
constexpr uint64_t GHC = 0x04, P0 = 0x100;
constexpr uint64_t PxCLB = P0 + 0x00, PxCLBU = P0 + 0x04, PxFB = P0 + 0x08, PxFBU = P0 + 0x0C,
                   PxIS = P0 + 0x10, PxCMD = P0 + 0x18, PxTFD = P0 + 0x20, PxSSTS = P0 + 0x28,
                   PxSCTL = P0 + 0x2C, PxSERR = P0 + 0x30, PxCI = P0 + 0x38;
constexpr uint32_t GHC_HR = 1, GHC_AE = 1U << 31;
constexpr uint32_t PxCMD_ST = 1, PxCMD_FRE = 1U << 4, PxCMD_FR = 1U << 14, PxCMD_CR = 1U << 15;
// Section 3.3.5: task file error, host bus fatal, host bus data, interface fatal, overflow:
// each leaves the command list halted (section 6.1.2).
constexpr uint32_t PxIS_TFES = 1U << 30, PxIS_HBFS = 1U << 29, PxIS_HBDS = 1U << 28,
                   PxIS_IFS = 1U << 27, PxIS_OFS = 1U << 24;
constexpr uint32_t PxIS_HALTING = PxIS_TFES | PxIS_HBFS | PxIS_HBDS | PxIS_IFS | PxIS_OFS;
// Section 3.3.5: the FISes a command's ending posts: D2H register, PIO setup.
constexpr uint32_t PxIS_DHRS = 1U << 0, PxIS_PSS = 1U << 1;
constexpr uint32_t PxSSTS_DET = 0xF, DET_PRESENT = 3; // device present, PHY communication
constexpr uint32_t PxSCTL_DET = 0xF, DET_COMRESET = 1;
constexpr uint32_t TFD_BSY = 0x80, TFD_DRQ = 0x08, TFD_ERR = 0x01, TFD_ERROR_SHIFT = 8;
// Section 4.2.2: the command header's DW0 (CFL in DWORDs, W, PRDTL).
constexpr uint32_t CFL_H2D = 5, HEADER_WRITE = 1U << 6, PRDTL_SHIFT = 16;
// Section 4.2.3: the command table's FIS at 0, its PRDT at 0x80 (16 bytes an entry).
constexpr uint64_t PRDT = 0x80;
// Section 4.2.1: where the received FIS area holds the PIO setup and D2H register FISes.
constexpr uint64_t RFIS_PIO_SETUP = 0x20, RFIS_D2H = 0x40, RFIS_FIS_BYTES = 20;
// Serial ATA 3.x 10.5.6: the register host-to-device FIS, its C bit set (a command).
constexpr uint8_t FIS_H2D = 0x27, FIS_COMMAND = 0x80;
constexpr uint8_t DEVICE_LBA = 0x40;
} // namespace hba

namespace atacmd {
// ATA8-ACS: the commands this driver issues.
constexpr uint8_t IDENTIFY_DEVICE = 0xEC, READ_DMA_EXT = 0x25, WRITE_DMA_EXT = 0x35,
                  FLUSH_CACHE_EXT = 0xEA;
constexpr uint64_t SECTOR = 512;
// ATA8-ACS 7.16, IDENTIFY DEVICE data: words 27-46 the model, 60-61 the 28-bit capacity,
// 100-103 the 48-bit capacity, word 83 bit 10 the 48-bit feature set.
constexpr uint64_t MODEL = 54, MODEL_BYTES = 40, SECTORS_28 = 120, SECTORS_48 = 200, WORD_83 = 166;
constexpr uint16_t LBA48_SUPPORTED = 1U << 10;
} // namespace atacmd

// The firmware's memory for one port: the command list (1 KiB aligned), the received FIS area
// (256-byte aligned), one command table (128-byte aligned) and the data buffer, and a slot for
// the interfaces its opens return. Aligned to a page inside a pool buffer a page larger.
namespace portmemory {
constexpr uint64_t LIST = 0x000, RECEIVED = 0x400, TABLE = 0x800, INTERFACE = 0xF00, DATA = 0x1000;
constexpr uint64_t DATA_BYTES = 0x10000; // 128 sectors a command
constexpr uint64_t AREA = DATA + DATA_BYTES;
static_assert(LIST + uint64_t{32} * 32 <= RECEIVED && RECEIVED + 256 <= TABLE &&
              TABLE + hba::PRDT + 16 <= INTERFACE && INTERFACE + 8 <= DATA);
} // namespace portmemory

// Every poll of a register gives up after this many reads.
constexpr unsigned POLL_LIMIT = 100000;

// The ATA registers of one command as a register host-to-device FIS carries them (Serial ATA
// 3.x 10.5.6), and of its ending as the device's FIS returns them.
struct TaskFile {
  uint8_t Command = 0;
  uint16_t Features = 0; // FEATURES (7:0) and, above, FEATURES (15:8)
  uint64_t Lba = 0;      // 48 bits
  uint8_t Device = hba::DEVICE_LBA;
  uint16_t Count = 0;
};
struct Ending {
  enum Result { Completed, DeviceError, Timeout, Refused } How = Refused;
  uint8_t Status = 0, Error = 0; // PxTFD.STS and PxTFD.ERR
  uint8_t Device = 0;
  uint64_t Lba = 0;
  uint16_t Count = 0;
  uint64_t Moved = 0; // PRDBC: bytes the HBA moved
};

// One port of one controller, started, with the firmware's memory for its commands.
class AhciPort {
public:
  AhciPort(Machine &Cpu, Ahci &Hba, Journal &Record, uint64_t Base, uint64_t Memory)
      : Cpu(Cpu), Hba(Hba), Record(Record), Base(Base), Memory(Memory) {}

  // AHCI 1.3.1 section 10.4.3, then 10.3.1: reset the HBA, wait for the link, point the port
  // at its lists and start it. Empty when it runs, else the step that failed.
  std::string Bring();
  // Section 10.3.2: stop the command list, then FIS receive.
  void Halt();
  // Section 10.4.2: a COMRESET of the port (stopped first, started again once the link is up).
  // Completed; Timeout when the link or the device never came back; Refused otherwise.
  Ending::Result PortReset();
  // ATA8-ACS 7.16: the model and the sector count. Empty, or what failed.
  std::string Identify();
  // Count sectors from Lba between the disk and the data buffer (Count 0: no data, FLUSH).
  bool Issue(uint8_t Command, uint64_t Lba, uint32_t Count, bool Write);
  // One command with Bytes (at most DATA_BYTES) between the device and the data buffer, to the
  // device when Write. A command the device ends with an error recovers the port (section
  // 6.2.2.1) before it returns.
  Ending Run(const TaskFile &Command, uint64_t Bytes, bool Write);

  bool Read(uint64_t Offset, uint8_t *Into, uint64_t Size);
  bool Write(uint64_t Offset, const uint8_t *From, uint64_t Size);
  bool Flush() { return Live && Issue(atacmd::FLUSH_CACHE_EXT, 0, 0, false); }

  uint64_t Sectors = 0;
  std::string Model;
  bool Live = false;
  uint64_t InterfaceSlot() const { return Memory + portmemory::INTERFACE; }
  uint64_t DataBuffer() const { return Memory + portmemory::DATA; }

private:
  Machine &Cpu;
  Ahci &Hba;
  Journal &Record;
  uint64_t Base;
  uint64_t Memory;

  uint32_t Get(uint64_t Offset) { return static_cast<uint32_t>(Hba.Read(Offset, 4)); }
  bool Put(uint64_t Offset, uint32_t Value);
  bool WaitFor(uint64_t Offset, uint32_t Mask, uint32_t Value) {
    for (unsigned Poll = 0; Poll < POLL_LIMIT; Poll++) {
      if ((Get(Offset) & Mask) == Value) {
        return true;
      }
    }
    return false;
  }
  void Put32(uint64_t Address, uint32_t Value) { Cpu.Write(Address, &Value, sizeof Value); }
  bool Transfer(uint64_t Offset, uint8_t *Into, const uint8_t *From, uint64_t Size);
  bool Recover();
};

} // namespace board
