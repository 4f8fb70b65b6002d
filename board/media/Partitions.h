// Partition tables as the firmware's partition driver reads them: the GUID Partition Table
// (UEFI 2.10 section 5.3) with its protective MBR, and the legacy MBR (section 5.2.1). The disk
// is hostile input: every field is checked before use, and a table that breaks a rule yields no
// partitions from it and a warning that names the rule, never a fault. The tables are read
// through the block reader the caller gives, so the same code serves a disk from a file and
// one behind a modelled controller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/base/Guids.h"

namespace board {

// Reads Count blocks from Lba into Into (Count * BlockSize bytes); false if the disk cannot.
using BlockReader = std::function<bool(uint64_t Lba, uint64_t Count, uint8_t *Into)>;

// UEFI 2.10 section 5.2.1, the legacy MBR; 5.2.3, the protective MBR.
namespace mbr {
constexpr uint64_t BOOT_CODE_SIZE = 440;
constexpr uint64_t UNIQUE_MBR_SIGNATURE = 440; // 4 bytes: the disk's signature
constexpr uint64_t PARTITION_RECORDS = 446;    // four records of 16 bytes
constexpr uint64_t RECORD_SIZE = 16;
constexpr uint64_t SIGNATURE = 510; // 0xAA55
constexpr uint16_t SIGNATURE_VALUE = 0xAA55;
// A partition record: BootIndicator, StartingCHS[3], OSType, EndingCHS[3], StartingLBA,
// SizeInLBA.
constexpr uint64_t RECORD_OS_TYPE = 4;
constexpr uint64_t RECORD_STARTING_LBA = 8;
constexpr uint64_t RECORD_SIZE_IN_LBA = 12;
constexpr uint8_t OS_TYPE_GPT_PROTECTIVE = 0xEE;
constexpr uint8_t OS_TYPE_EFI_SYSTEM = 0xEF;
// Extended partitions (DOS 0x05, Windows 0x0F, Linux 0x85): containers of logical partitions.
constexpr bool IsExtended(uint8_t OsType) {
  return OsType == 0x05 || OsType == 0x0F || OsType == 0x85;
}
} // namespace mbr

// UEFI 2.10 section 5.3.2, table 5.5: the GPT header.
namespace gpt {
constexpr uint64_t SIGNATURE = 0x5452415020494645ULL; // "EFI PART"
constexpr uint64_t HEADER_SIGNATURE = 0;
constexpr uint64_t HEADER_REVISION = 8;
constexpr uint64_t HEADER_SIZE = 12;
constexpr uint64_t HEADER_CRC32 = 16;
constexpr uint64_t HEADER_MY_LBA = 24;
constexpr uint64_t HEADER_ALTERNATE_LBA = 32;
constexpr uint64_t HEADER_FIRST_USABLE_LBA = 40;
constexpr uint64_t HEADER_LAST_USABLE_LBA = 48;
constexpr uint64_t HEADER_DISK_GUID = 56;
constexpr uint64_t HEADER_PARTITION_ENTRY_LBA = 72;
constexpr uint64_t HEADER_NUMBER_OF_PARTITION_ENTRIES = 80;
constexpr uint64_t HEADER_SIZE_OF_PARTITION_ENTRY = 84;
constexpr uint64_t HEADER_PARTITION_ENTRY_ARRAY_CRC32 = 88;
constexpr uint32_t MIN_HEADER_SIZE = 92;
// Table 5.6, a partition entry.
constexpr uint64_t ENTRY_TYPE_GUID = 0;
constexpr uint64_t ENTRY_UNIQUE_GUID = 16;
constexpr uint64_t ENTRY_STARTING_LBA = 32;
constexpr uint64_t ENTRY_ENDING_LBA = 40;
constexpr uint64_t ENTRY_ATTRIBUTES = 48;
constexpr uint64_t ENTRY_NAME = 56; // 36 CHAR16
constexpr unsigned ENTRY_NAME_CHARS = 36;
constexpr uint32_t MIN_ENTRY_SIZE = 128; // 128 * 2^n
// The board reads at most this many bytes of entry array: 16,384 entries of 128 bytes, far
// above the 128 entries every tool writes, and a bound on what a hostile header can ask for.
constexpr uint64_t MAX_ENTRY_ARRAY_BYTES = 2ULL << 20;
inline constexpr GuidBytes EFI_SYSTEM_PARTITION = GuidOf("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
} // namespace gpt

enum class PartitionScheme : uint8_t { None, Mbr, Gpt };

// One partition as the partition driver publishes it: the fields of its HD() device path node
// (UEFI 2.10 section 10.3.5.1) and what the table says of it.
struct Partition {
  uint32_t Number;   // HD() PartitionNumber: the MBR record (1-4) or GPT entry index (from 1)
  uint64_t StartLba; // in the disk's blocks
  uint64_t BlockCount;
  GuidBytes Signature{}; // the GPT unique partition GUID, or the MBR disk signature in 4 bytes
  uint8_t MbrType;       // HD() PartitionFormat: 1 legacy MBR, 2 GPT
  uint8_t SignatureType; // 0 none, 1 the 32-bit MBR signature, 2 a GUID
  uint8_t OsType = 0;    // MBR
  GuidBytes TypeGuid{};  // GPT
  uint64_t Attributes = 0;
  std::u16string Name; // GPT
  bool SystemPartition() const;
};

struct PartitionTable {
  PartitionScheme Scheme = PartitionScheme::None;
  GuidBytes DiskGuid{}; // GPT
  uint32_t MbrSignature = 0;
  bool UsedBackup = false; // the primary GPT header or its array was damaged
  std::vector<Partition> Partitions;
  std::vector<std::string> Warnings; // each names the rule the table broke
};

// The partition table of a disk of LastBlock + 1 blocks of BlockSize bytes (512 to 65,536).
// None, with no warning, for a disk that holds no table (a whole-disk file system, a blank
// disk); a damaged table gives what can be trusted of it and names the rest.
PartitionTable ReadPartitionTable(const BlockReader &Read, uint32_t BlockSize, uint64_t LastBlock);

// The HD() node (UEFI 2.10 section 10.3.5.1: type 4, sub-type 1, length 42) of a partition.
constexpr uint64_t HARD_DRIVE_NODE_SIZE = 42;
std::vector<uint8_t> HardDriveNode(const Partition &Part);

} // namespace board
