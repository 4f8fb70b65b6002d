// A SATA disk behind an AHCI port: an ATA device (ATA8-ACS) over a disk file. It answers
// IDENTIFY DEVICE, READ DMA EXT, WRITE DMA EXT, FLUSH CACHE EXT and SET FEATURES, and aborts
// every other command as a drive does (status ERR, error ABRT).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace board {

// Where the disk's sectors live: a file on the host, opened by the board.
class SataMedium {
public:
  virtual ~SataMedium() = default;
  virtual uint64_t Bytes() const = 0;
  virtual bool Read(uint64_t Offset, void *Into, uint64_t Size) = 0;
  virtual bool Write(uint64_t Offset, const void *From, uint64_t Size) = 0;
  virtual bool Flush() = 0;
};

// ATA8-ACS command codes the disk knows.
namespace ata {
constexpr uint8_t READ_DMA_EXT = 0x25;
constexpr uint8_t WRITE_DMA_EXT = 0x35;
constexpr uint8_t FLUSH_CACHE_EXT = 0xEA;
constexpr uint8_t IDENTIFY_DEVICE = 0xEC;
constexpr uint8_t SET_FEATURES = 0xEF;
// Status register bits (ATA8-ACS 6.2.11; bit 4 is left to the command, drives keep it set).
constexpr uint8_t STATUS_BSY = 0x80;
constexpr uint8_t STATUS_DRDY = 0x40;
constexpr uint8_t STATUS_DF = 0x20;
constexpr uint8_t STATUS_DSC = 0x10;
constexpr uint8_t STATUS_DRQ = 0x08;
constexpr uint8_t STATUS_ERR = 0x01;
constexpr uint8_t STATUS_GOOD = STATUS_DRDY | STATUS_DSC;  // 0x50
constexpr uint8_t STATUS_ERROR = STATUS_GOOD | STATUS_ERR; // 0x51
// Error register bits (ATA8-ACS 6.2.3).
constexpr uint8_t ERROR_ABRT = 0x04; // command aborted
constexpr uint8_t ERROR_IDNF = 0x10; // address outside the user-accessible range
constexpr uint8_t ERROR_UNC = 0x40;  // uncorrectable data error
// SET FEATURES subcommands (ATA8-ACS 7.48).
constexpr uint8_t FEATURE_ENABLE_WRITE_CACHE = 0x02;
constexpr uint8_t FEATURE_SET_TRANSFER_MODE = 0x03;
constexpr uint8_t FEATURE_DISABLE_READ_LOOK_AHEAD = 0x55;
constexpr uint8_t FEATURE_DISABLE_WRITE_CACHE = 0x82;
constexpr uint8_t FEATURE_ENABLE_READ_LOOK_AHEAD = 0xAA;
constexpr uint32_t SECTOR_SIZE = 512;
} // namespace ata

// A command as the HBA hands it over from the H2D register FIS.
struct AtaCommand {
  uint8_t Command = 0;
  uint8_t Features = 0;
  uint64_t Lba = 0;   // 48 bits
  uint32_t Count = 0; // sector count as in the FIS (16 bits for the EXT commands)
};

// How a command moves data (ATA8-ACS, each command's "Protocol" line).
enum class AtaProtocol : uint8_t { NonData, PioIn, DmaIn, DmaOut };

// What the device answers: status and error, and the bytes a data-in command returns.
struct AtaOutcome {
  uint8_t Status = ata::STATUS_GOOD;
  uint8_t Error = 0;
};

class SataDisk {
public:
  // Name: what the report shows for the disk (its file); Serial distinguishes disks.
  SataDisk(std::unique_ptr<SataMedium> Medium, bool Writable, std::string Name, std::string Serial);

  uint64_t Sectors() const { return Count; }
  bool Writable() const { return CanWrite; }
  const std::string &Name() const { return Shown; }
  static constexpr const char *MODEL = "EFI-BOARD SATA DISK";

  // The protocol of Command and the bytes it moves (0 for a command the disk aborts: it aborts
  // before any data moves).
  AtaProtocol ProtocolOf(const AtaCommand &Command) const;
  uint64_t TransferBytes(const AtaCommand &Command) const;
  // Runs Command. A data-in command fills Data (TransferBytes of it); a data-out one finds the
  // bytes the host sent in Data.
  AtaOutcome Execute(const AtaCommand &Command, std::vector<uint8_t> &Data);
  // IDENTIFY DEVICE's 256 words as little-endian bytes (ATA8-ACS 7.16, table 22).
  std::array<uint8_t, 512> Identify() const;

  // Commands served, by ATA8-ACS name ("READ DMA EXT", or "command 0x.." for an aborted one).
  const std::map<std::string, uint64_t> &Served() const { return Counts; }
  void Forget() { Counts.clear(); }

private:
  std::unique_ptr<SataMedium> Medium;
  bool CanWrite;
  std::string Shown, SerialNumber;
  uint64_t Count;
  bool WriteCache = true, LookAhead = true;
  uint8_t UltraDmaMode = 6;
  std::map<std::string, uint64_t> Counts;

  bool InRange(const AtaCommand &Command) const;
};

} // namespace board
