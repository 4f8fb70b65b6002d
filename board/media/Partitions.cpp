/*
 * Turns the raw first blocks of a disk into a list of partitions, and a partition into the bytes
 * of its device path node. ReadPartitionTable reads block 0 and picks one route: a protective
 * record leads to ReadGpt, otherwise ReadMbr parses the block already in hand. ReadGpt has
 * CheckGptHeader validate a header together with its entry array before ReadGptEntries walks that
 * array. The routes share one PartitionTable, adding accepted partitions and the warnings for
 * refused ones. Range checks must come before overlap checks, because the overlap arithmetic
 * relies on bounded values.
 */
#include "board/media/Partitions.h"

#include <algorithm>
#include <cstring>

#include "board/base/Crc32.h"
#include "board/base/Hex.h"

namespace board {

namespace {

// Assembles the value byte by byte, low byte first, so neither the host's byte order nor the
// alignment of At matters: bytes 55 AA give 0xAA55.
uint16_t Le16(const uint8_t *At) { return static_cast<uint16_t>(At[0] | At[1] << 8); }
// The bytes are widened to unsigned before shifting; At[3] << 24 on a promoted int could run into
// the sign bit.
uint32_t Le32(const uint8_t *At) {
  return static_cast<uint32_t>(At[0]) | static_cast<uint32_t>(At[1]) << 8 |
         static_cast<uint32_t>(At[2]) << 16 | static_cast<uint32_t>(At[3]) << 24;
}
uint64_t Le64(const uint8_t *At) {
  return static_cast<uint64_t>(Le32(At)) | static_cast<uint64_t>(Le32(At + 4)) << 32;
}
// Copies the 16 bytes in disk order with no field swapping, so comparisons need GUID constants
// held in that same order.
GuidBytes GuidAt(const uint8_t *At) {
  GuidBytes Out;
  std::memcpy(Out.data(), At, Out.size());
  return Out;
}

// Treats both ranges as half-open, so neighbours may touch: with A at 2048 for 100 blocks, a Start
// of 2148 does not overlap, while 2147 does. Callers bound Start and Count against the disk first,
// which keeps the sums from wrapping.
bool Overlaps(const Partition &A, uint64_t Start, uint64_t Count) {
  return Start < A.StartLba + A.BlockCount && A.StartLba < Start + Count;
}

// UEFI 2.10 section 5.2.1: the four partition records of a legacy MBR. A sector whose records
// carry a boot indicator other than 0x00 or 0x80 is no MBR (the boot sector of a whole-disk
// file system also ends in 0xAA55): it has no table, and says so with no warning.
bool ReadMbr(const std::vector<uint8_t> &Block, uint64_t LastBlock, PartitionTable &Table) {
  const uint8_t *Records = Block.data() + mbr::PARTITION_RECORDS;
  bool Any = false;
  // A first pass over the four records that writes nothing to Table, so a false return leaves the
  // caller's table at its defaults.
  for (unsigned Index = 0; Index < 4; Index++) {
    const uint8_t *Record = Records + Index * mbr::RECORD_SIZE;
    if (Record[0] != 0x00 && Record[0] != 0x80)
      return false;
    Any = Any || (Record[mbr::RECORD_OS_TYPE] != 0 && Le32(Record + mbr::RECORD_SIZE_IN_LBA) != 0);
  }
  // A sector whose records are all empty counts as no table, even though it ends in the MBR
  // signature.
  if (!Any)
    return false;
  Table.Scheme = PartitionScheme::Mbr;
  Table.MbrSignature = Le32(Block.data() + mbr::UNIQUE_MBR_SIGNATURE);
  for (unsigned Index = 0; Index < 4; Index++) {
    const uint8_t *Record = Records + Index * mbr::RECORD_SIZE;
    const uint8_t OsType = Record[mbr::RECORD_OS_TYPE];
    const uint64_t Start = Le32(Record + mbr::RECORD_STARTING_LBA);
    const uint64_t Count = Le32(Record + mbr::RECORD_SIZE_IN_LBA);
    const std::string Name = "MBR partition record " + std::to_string(Index + 1);
    // Skips an empty record before the range check, so unused slots give no warning.
    if (OsType == 0 || Count == 0)
      continue;
    // An extended partition is refused before the overlap search and never joins the list, so its
    // blocks cannot clash with a later record.
    if (mbr::IsExtended(OsType)) {
      Table.Warnings.push_back(Name + " is an extended partition (OSType " + Hex(OsType) +
                               "): the logical partitions inside it are not published");
      continue;
    }
    // Section 5.2.1: a partition lies on the disk, after the MBR, and overlaps no other.
    if (Start == 0 || Start > LastBlock || Count > LastBlock - Start + 1) {
      Table.Warnings.push_back(Name + " (StartingLBA " + std::to_string(Start) + ", SizeInLBA " +
                               std::to_string(Count) + ") does not lie within the disk's " +
                               std::to_string(LastBlock + 1) + " blocks after the MBR");
      continue;
    }
    // Searches only the partitions accepted so far: of two overlapping records the lower-numbered
    // one stays and the later one is dropped.
    const auto Clash = std::find_if(Table.Partitions.begin(), Table.Partitions.end(),
                                    [&](const Partition &P) { return Overlaps(P, Start, Count); });
    if (Clash != Table.Partitions.end()) {
      Table.Warnings.push_back(Name + " overlaps MBR partition record " +
                               std::to_string(Clash->Number) + " (UEFI 2.10 section 5.2.1)");
      continue;
    }
    // Number follows the record's slot, not its place in the list: if record 1 is empty, the
    // partition in record 2 is still number 2. The value-initialised Part leaves the 12 signature
    // bytes after the four copied ones at zero.
    Partition Part{};
    Part.Number = Index + 1;
    Part.StartLba = Start;
    Part.BlockCount = Count;
    std::memcpy(Part.Signature.data(), Block.data() + mbr::UNIQUE_MBR_SIGNATURE, 4);
    Part.MbrType = 1;
    Part.SignatureType = 1;
    Part.OsType = OsType;
    Table.Partitions.push_back(Part);
  }
  return true;
}

// Header fields decoded to host integers. CheckGptHeader can fill them and still fail a later
// check, so they count only when it returned an empty string.
struct GptHeader {
  uint64_t MyLba, AlternateLba, FirstUsable, LastUsable, EntryLba;
  uint32_t Entries, EntrySize, ArrayCrc;
  GuidBytes DiskGuid;
};

// UEFI 2.10 section 5.3.2, "GPT Header": the checks a header passes before it is used, the
// entry array's CRC among them. Empty on success, else the rule it broke.
std::string CheckGptHeader(const BlockReader &Read, uint32_t BlockSize, uint64_t LastBlock,
                           uint64_t Lba, GptHeader &Header, std::vector<uint8_t> &Array) {
  std::vector<uint8_t> Block(BlockSize);
  if (!Read(Lba, 1, Block.data()))
    return "block " + std::to_string(Lba) + " cannot be read";
  const uint8_t *H = Block.data();
  if (Le64(H + gpt::HEADER_SIGNATURE) != gpt::SIGNATURE)
    return "no \"EFI PART\" signature";
  const uint32_t Size = Le32(H + gpt::HEADER_SIZE);
  // Both bounds matter: 92 bytes make the CRC cover every field decoded below (the last one ends
  // at 88 + 4), and the block size keeps the CRC inside the buffer.
  if (Size < gpt::MIN_HEADER_SIZE || Size > BlockSize)
    return "HeaderSize " + std::to_string(Size) + " is not between 92 and the block size";
  // The CRC is defined over the header with its own field zeroed, so the stored value must be
  // saved before the memset.
  const uint32_t Crc = Le32(H + gpt::HEADER_CRC32);
  std::memset(Block.data() + gpt::HEADER_CRC32, 0, 4);
  if (Crc32(Block.data(), Size) != Crc)
    return "HeaderCRC32 " + Hex(Crc) + " does not match the header";
  Header.MyLba = Le64(H + gpt::HEADER_MY_LBA);
  Header.AlternateLba = Le64(H + gpt::HEADER_ALTERNATE_LBA);
  Header.FirstUsable = Le64(H + gpt::HEADER_FIRST_USABLE_LBA);
  Header.LastUsable = Le64(H + gpt::HEADER_LAST_USABLE_LBA);
  Header.EntryLba = Le64(H + gpt::HEADER_PARTITION_ENTRY_LBA);
  Header.Entries = Le32(H + gpt::HEADER_NUMBER_OF_PARTITION_ENTRIES);
  Header.EntrySize = Le32(H + gpt::HEADER_SIZE_OF_PARTITION_ENTRY);
  Header.ArrayCrc = Le32(H + gpt::HEADER_PARTITION_ENTRY_ARRAY_CRC32);
  Header.DiskGuid = GuidAt(H + gpt::HEADER_DISK_GUID);
  // Ties the header to its place: a primary header copied unchanged to the last block still says
  // MyLBA 1 and fails there.
  if (Header.MyLba != Lba)
    return "MyLBA " + std::to_string(Header.MyLba) + " is not the header's own block " +
           std::to_string(Lba);
  // Blocks 0 and 1 hold the MBR and the primary header, and the last block holds the backup
  // header, so the usable range must leave out all three.
  if (Header.FirstUsable > Header.LastUsable || Header.LastUsable >= LastBlock ||
      Header.FirstUsable < 2)
    return "FirstUsableLBA " + std::to_string(Header.FirstUsable) + " to LastUsableLBA " +
           std::to_string(Header.LastUsable) + " is no range inside the disk's blocks 2 to " +
           std::to_string(LastBlock - 1);
  // Table 5.5: SizeOfPartitionEntry is 128 * 2^n.
  if (Header.EntrySize < gpt::MIN_ENTRY_SIZE || Header.EntrySize % gpt::MIN_ENTRY_SIZE != 0 ||
      ((Header.EntrySize / gpt::MIN_ENTRY_SIZE) & (Header.EntrySize / gpt::MIN_ENTRY_SIZE - 1)) !=
          0)
    return "SizeOfPartitionEntry " + std::to_string(Header.EntrySize) + " is not 128 * 2^n";
  // The product is taken in 64 bits because two 32-bit fields could wrap a 32-bit result and slip
  // under the limit.
  const uint64_t Bytes = static_cast<uint64_t>(Header.Entries) * Header.EntrySize;
  if (Bytes > gpt::MAX_ENTRY_ARRAY_BYTES)
    return "a partition entry array of " + std::to_string(Bytes) + " bytes is past the board's " +
           std::to_string(gpt::MAX_ENTRY_ARRAY_BYTES);
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16,384 bytes, or 32 blocks of 512.
  // Placed at block 2, that array ends just before a FirstUsable of 34, which the test below
  // accepts.
  const uint64_t ArrayBlocks = (Bytes + BlockSize - 1) / BlockSize;
  // The array lies on the disk outside the usable range (section 5.3.2: the usable blocks hold
  // no GPT structure).
  if (Header.EntryLba < 2 || Header.EntryLba > LastBlock ||
      ArrayBlocks > LastBlock - Header.EntryLba + 1 ||
      (Header.EntryLba <= Header.LastUsable && Header.EntryLba + ArrayBlocks > Header.FirstUsable))
    return "PartitionEntryLBA " + std::to_string(Header.EntryLba) + " with " +
           std::to_string(ArrayBlocks) +
           " blocks of entries lies off the disk or in its usable blocks";
  // The reader fills whole blocks, so the buffer is sized in blocks; the CRC covers only the
  // entries' own bytes, and the tail is cut off afterwards. With zero entries nothing is read.
  Array.assign(ArrayBlocks * BlockSize, 0);
  if (ArrayBlocks != 0 && !Read(Header.EntryLba, ArrayBlocks, Array.data()))
    return "its partition entry array at block " + std::to_string(Header.EntryLba) +
           " cannot be read";
  if (Crc32(Array.data(), Bytes) != Header.ArrayCrc)
    return "PartitionEntryArrayCRC32 " + Hex(Header.ArrayCrc) + " does not match the array";
  Array.resize(Bytes);
  return {};
}

void ReadGptEntries(const GptHeader &Header, const std::vector<uint8_t> &Array,
                    PartitionTable &Table) {
  for (uint32_t Index = 0; Index < Header.Entries; Index++) {
    // The stride is the header's EntrySize, so larger entries work and their extra bytes are
    // ignored. Array holds exactly Entries * EntrySize bytes, which keeps each index in bounds.
    const uint8_t *Entry = Array.data() + static_cast<uint64_t>(Index) * Header.EntrySize;
    const GuidBytes Type = GuidAt(Entry + gpt::ENTRY_TYPE_GUID);
    if (Type == GuidBytes{})
      continue; // an unused entry (table 5.6)
    const uint64_t Start = Le64(Entry + gpt::ENTRY_STARTING_LBA);
    // EndingLBA is inclusive: a start and end of 34 make a partition of one block, hence the + 1
    // in the counts below.
    const uint64_t End = Le64(Entry + gpt::ENTRY_ENDING_LBA);
    const std::string Name = "GPT partition entry " + std::to_string(Index + 1);
    // Section 5.3.3: a partition lies within the usable blocks and overlaps no other.
    if (Start > End || Start < Header.FirstUsable || End > Header.LastUsable) {
      Table.Warnings.push_back(Name + " (StartingLBA " + std::to_string(Start) + ", EndingLBA " +
                               std::to_string(End) + ") is not within the usable blocks " +
                               std::to_string(Header.FirstUsable) + " to " +
                               std::to_string(Header.LastUsable));
      continue;
    }
    const auto Clash =
        std::find_if(Table.Partitions.begin(), Table.Partitions.end(),
                     [&](const Partition &P) { return Overlaps(P, Start, End - Start + 1); });
    if (Clash != Table.Partitions.end()) {
      Table.Warnings.push_back(Name + " overlaps GPT partition entry " +
                               std::to_string(Clash->Number) + " (UEFI 2.10 section 5.3.3)");
      continue;
    }
    Partition Part{};
    Part.Number = Index + 1;
    Part.StartLba = Start;
    Part.BlockCount = End - Start + 1;
    Part.Signature = GuidAt(Entry + gpt::ENTRY_UNIQUE_GUID);
    Part.MbrType = 2;
    Part.SignatureType = 2;
    Part.TypeGuid = Type;
    Part.Attributes = Le64(Entry + gpt::ENTRY_ATTRIBUTES);
    // The name ends at the first zero unit or after 36 units, as a full-length name has no
    // terminator.
    for (unsigned Char = 0; Char < gpt::ENTRY_NAME_CHARS; Char++) {
      const char16_t Unit = Le16(Entry + gpt::ENTRY_NAME + 2ULL * Char);
      if (Unit == 0)
        break;
      Part.Name.push_back(Unit);
    }
    Table.Partitions.push_back(Part);
  }
}

// Section 5.3.2: the primary header at block 1, or, when it is damaged, the backup at the last
// block; a damaged backup beside a good primary is named too (firmware would restore it).
void ReadGpt(const BlockReader &Read, uint32_t BlockSize, uint64_t LastBlock,
             PartitionTable &Table) {
  // Set before any header is checked, so a disk with both headers damaged still reports Gpt, with
  // warnings and no partitions.
  Table.Scheme = PartitionScheme::Gpt;
  GptHeader Primary{}, Backup{};
  std::vector<uint8_t> PrimaryArray, BackupArray;
  const std::string PrimaryFault =
      CheckGptHeader(Read, BlockSize, LastBlock, 1, Primary, PrimaryArray);
  // Only a valid primary may say where the backup is. When it names a block other than the last
  // one, that counts as the backup's fault and no backup is read.
  const uint64_t BackupLba = PrimaryFault.empty() ? Primary.AlternateLba : LastBlock;
  std::string BackupFault;
  if (BackupLba != LastBlock)
    BackupFault = "the primary header's AlternateLBA " + std::to_string(BackupLba) +
                  " is not the disk's last block " + std::to_string(LastBlock);
  else
    BackupFault = CheckGptHeader(Read, BlockSize, LastBlock, LastBlock, Backup, BackupArray);
  if (PrimaryFault.empty()) {
    if (!BackupFault.empty())
      Table.Warnings.push_back("the backup GPT header is damaged: " + BackupFault);
    Table.DiskGuid = Primary.DiskGuid;
    ReadGptEntries(Primary, PrimaryArray, Table);
    return;
  }
  Table.Warnings.push_back("the primary GPT header at block 1 is damaged: " + PrimaryFault);
  if (!BackupFault.empty()) {
    Table.Warnings.push_back("the backup GPT header at block " + std::to_string(LastBlock) +
                             " is damaged too: " + BackupFault + "; no partition is published");
    return;
  }
  // Set only once the backup has passed its checks; with both copies damaged it stays false.
  Table.UsedBackup = true;
  Table.DiskGuid = Backup.DiskGuid;
  ReadGptEntries(Backup, BackupArray, Table);
}

} // namespace

bool Partition::SystemPartition() const {
  return MbrType == 2 ? TypeGuid == gpt::EFI_SYSTEM_PARTITION : OsType == mbr::OS_TYPE_EFI_SYSTEM;
}

PartitionTable ReadPartitionTable(const BlockReader &Read, uint32_t BlockSize, uint64_t LastBlock) {
  PartitionTable Table;
  if (BlockSize < 512 || (BlockSize & (BlockSize - 1)) != 0 || LastBlock < 2)
    return Table; // too small to hold a table
  std::vector<uint8_t> Block(BlockSize);
  if (!Read(0, 1, Block.data())) {
    Table.Warnings.push_back("block 0 cannot be read");
    return Table;
  }
  // The signature lies at offset 510, which the 512-byte minimum above keeps inside the buffer.
  if (Le16(Block.data() + mbr::SIGNATURE) != mbr::SIGNATURE_VALUE)
    return Table;
  // Section 5.2.3: a record of OSType 0xEE makes the MBR protective, and the disk a GPT disk.
  for (unsigned Index = 0; Index < 4; Index++) {
    const uint8_t *Record = Block.data() + mbr::PARTITION_RECORDS + Index * mbr::RECORD_SIZE;
    if ((Record[0] == 0x00 || Record[0] == 0x80) &&
        Record[mbr::RECORD_OS_TYPE] == mbr::OS_TYPE_GPT_PROTECTIVE) {
      // Once a protective record is found the result is final: a broken GPT does not fall back to
      // the MBR records.
      ReadGpt(Read, BlockSize, LastBlock, Table);
      return Table;
    }
  }
  // The result can be ignored, since a false return leaves Table with scheme None and no warnings.
  ReadMbr(Block, LastBlock, Table);
  return Table;
}

std::vector<uint8_t> HardDriveNode(const Partition &Part) {
  std::vector<uint8_t> Node(HARD_DRIVE_NODE_SIZE, 0);
  // Writes Value low byte first: Put(2, 42, 2) stores 0x2A and then 0x00.
  const auto Put = [&](uint64_t At, uint64_t Value, unsigned Bytes) {
    for (unsigned Index = 0; Index < Bytes; Index++)
      Node[At + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  };
  Node[0] = 0x04; // MEDIA_DEVICE_PATH
  Node[1] = 0x01; // MEDIA_HARDDRIVE_DP
  Put(2, HARD_DRIVE_NODE_SIZE, 2);
  Put(4, Part.Number, 4);
  Put(8, Part.StartLba, 8);
  Put(16, Part.BlockCount, 8);
  std::memcpy(Node.data() + 24, Part.Signature.data(), 16);
  Node[40] = Part.MbrType;
  Node[41] = Part.SignatureType;
  return Node;
}

} // namespace board
