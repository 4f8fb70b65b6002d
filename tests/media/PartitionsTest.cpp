// Partition tables as the firmware's partition driver reads them (UEFI 2.10 sections 5.2 and
// 5.3): disks laid out by sfdisk with the values written below, then damaged byte by byte.
#include <gmock/gmock.h>

#include <cstring>

#include "MediaFixture.h"

namespace {

using namespace mediatest;
using board::GuidOf;
using board::Partition;
using board::PartitionScheme;
using ::testing::HasSubstr;

constexpr uint64_t DISK_BYTES = 4 << 20; // 8,192 blocks of 512 bytes
// Block 8,191, where the backup GPT header lies; the damage cases reach it as DISK_BYTES - 512.
constexpr uint64_t LAST_BLOCK = DISK_BYTES / 512 - 1;

// Adjacent literals join, so each partition is one line of the script. The first takes blocks 2048
// to 4095 and the second 4096 to 5119. The identifiers are fixed so that the tests can compare
// them exactly; a change here needs the same change in ExpectGptPartitions and the test of the
// disk's GUID.
const char GPT_SCRIPT[] = "label: gpt\n"
                          "label-id: 11111111-2222-3333-4444-555555555555\n"
                          "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
                          "uuid=AAAAAAAA-0000-0000-0000-000000000001, name=\"EFI system\"\n"
                          "start=4096, size=1024, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
                          "uuid=AAAAAAAA-0000-0000-0000-000000000002, name=\"root\"\n";

std::string GptDisk(const Scratch &Dir) {
  const std::string Disk = Dir.File("gpt.img");
  MakeFile(Disk, DISK_BYTES);
  // The target is a plain file, so sfdisk is told to skip its re-read check and not to notify the
  // kernel.
  MustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", Disk}, GPT_SCRIPT);
  return Disk;
}

board::PartitionTable Read(const std::string &Disk) {
  // The last argument is the number of the last block, not a count of blocks.
  return board::ReadPartitionTable(BlocksOf(Disk, 512), 512, LAST_BLOCK);
}

void Damage(const std::string &Disk, uint64_t Offset) {
  std::vector<uint8_t> Bytes = ReadFile(Disk);
  // Flipping all eight bits changes the byte whatever it held. A second call with the same offset
  // would put the old value back.
  Bytes[Offset] ^= 0xFF;
  WriteFile(Disk, Bytes);
}

// Both GPT partitions as sfdisk wrote them: entry index, blocks, type, unique GUID and name.
void ExpectGptPartitions(const board::PartitionTable &Table) {
  // ASSERT leaves only this helper, which is enough to keep the indexing below within bounds.
  ASSERT_EQ(2u, Table.Partitions.size());
  const Partition &Esp = Table.Partitions[0];
  EXPECT_EQ(1u, Esp.Number);
  EXPECT_EQ(2048u, Esp.StartLba);
  EXPECT_EQ(2048u, Esp.BlockCount);
  EXPECT_EQ(GuidOf("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), Esp.TypeGuid);
  EXPECT_EQ(GuidOf("AAAAAAAA-0000-0000-0000-000000000001"), Esp.Signature);
  EXPECT_EQ(u"EFI system", Esp.Name);
  EXPECT_EQ(2, Esp.MbrType);       // HD() PartitionFormat: GPT
  EXPECT_EQ(2, Esp.SignatureType); // a GUID
  EXPECT_TRUE(Esp.SystemPartition());
  const Partition &Root = Table.Partitions[1];
  EXPECT_EQ(2u, Root.Number);
  EXPECT_EQ(4096u, Root.StartLba);
  EXPECT_EQ(1024u, Root.BlockCount);
  EXPECT_EQ(u"root", Root.Name);
  EXPECT_FALSE(Root.SystemPartition());
}

TEST(Partitions, GptAsSfdiskWroteIt) {
  Scratch Dir;
  const board::PartitionTable Table = Read(GptDisk(Dir));
  EXPECT_EQ(PartitionScheme::Gpt, Table.Scheme);
  EXPECT_EQ(GuidOf("11111111-2222-3333-4444-555555555555"), Table.DiskGuid);
  EXPECT_FALSE(Table.UsedBackup);
  EXPECT_THAT(Table.Warnings, ::testing::IsEmpty());
  ExpectGptPartitions(Table);
}

// Section 5.3.2: a damaged primary header or entry array is replaced by the backup at the last
// block; a damaged backup beside a good primary is named; both damaged publish nothing.
struct GptDamage {
  const char *Scenario;
  // Byte offsets from the start of the image, each passed to Damage.
  std::vector<uint64_t> Offsets;
  bool UsedBackup;
  // Partitions expected in the table; 2 also selects the full comparison in ExpectGptPartitions.
  size_t Partitions;
  // One substring for each expected warning, in the order the reader gives them.
  std::vector<const char *> Warnings;
};
// The primary header is block 1, at byte 512, with its HeaderCRC32 field at offset 16. The entry
// array begins at block 2, byte 1024, and offset 40 falls in the first entry's ending block, which
// the array's CRC covers and the header's does not. Damage to the signature upsets the header's
// CRC as well, so that case also pins down that the signature is the fault reported.
const GptDamage GPT_DAMAGE[] = {
    {"primary header CRC",
     {512 + 16},
     true,
     2,
     {"primary GPT header at block 1 is damaged: HeaderCRC32"}},
    {"primary signature",
     {512},
     true,
     2,
     {"primary GPT header at block 1 is damaged: no \"EFI PART\""}},
    {"primary entry array",
     {1024 + 40},
     true,
     2,
     {"primary GPT header at block 1 is damaged: PartitionEntryArrayCRC32"}},
    {"backup header",
     {DISK_BYTES - 512 + 16},
     false,
     2,
     {"backup GPT header is damaged: HeaderCRC32"}},
    {"both headers",
     {512 + 16, DISK_BYTES - 512 + 16},
     false,
     0,
     {"primary GPT header at block 1 is damaged", "is damaged too"}},
};

TEST(Partitions, DamagedGptFallsBackOrPublishesNothing) {
  for (const auto &Case : GPT_DAMAGE) {
    SCOPED_TRACE(Case.Scenario);
    Scratch Dir;
    // A new disk for each case, so that damage does not add up from one to the next.
    const std::string Disk = GptDisk(Dir);
    for (const uint64_t Offset : Case.Offsets)
      Damage(Disk, Offset);
    const board::PartitionTable Table = Read(Disk);
    // The scheme stays Gpt even with both headers damaged: the disk is still recognised as GPT,
    // though nothing on it is published.
    EXPECT_EQ(PartitionScheme::Gpt, Table.Scheme);
    EXPECT_EQ(Case.UsedBackup, Table.UsedBackup);
    // The counts must agree before the loop indexes both lists, and an extra warning fails the
    // case too.
    ASSERT_EQ(Case.Warnings.size(), Table.Warnings.size())
        << ::testing::PrintToString(Table.Warnings);
    for (size_t Index = 0; Index < Case.Warnings.size(); Index++)
      EXPECT_THAT(Table.Warnings[Index], HasSubstr(Case.Warnings[Index]));
    // A table taken from the backup must match the undamaged one in full, not just in its number
    // of entries.
    if (Case.Partitions == 2)
      ExpectGptPartitions(Table);
    else
      EXPECT_EQ(Case.Partitions, Table.Partitions.size());
  }
}

TEST(Partitions, MbrPrimariesWithTheDiskSignature) {
  Scratch Dir;
  const std::string Disk = Dir.File("mbr.img");
  MakeFile(Disk, DISK_BYTES);
  // The third line is an extended partition over blocks 5120 to 7167, and the fourth, starting at
  // 5200, is a logical partition inside it. The reader is expected to publish just the two
  // primaries and to give a single warning, for record 3.
  MustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", Disk},
          "label: dos\nlabel-id: 0x12345678\n"
          "start=2048, size=2048, type=ef\n"
          "start=4096, size=1024, type=83\n"
          "start=5120, size=2048, type=5\n"
          "start=5200, size=500, type=83\n");
  const board::PartitionTable Table = Read(Disk);
  EXPECT_EQ(PartitionScheme::Mbr, Table.Scheme);
  EXPECT_EQ(0x12345678u, Table.MbrSignature);
  ASSERT_EQ(2u, Table.Partitions.size());
  const Partition &Esp = Table.Partitions[0];
  EXPECT_EQ(1u, Esp.Number);
  EXPECT_EQ(2048u, Esp.StartLba);
  EXPECT_EQ(2048u, Esp.BlockCount);
  EXPECT_EQ(0xEF, Esp.OsType);
  EXPECT_TRUE(Esp.SystemPartition());
  EXPECT_EQ(1, Esp.MbrType);       // legacy MBR
  EXPECT_EQ(1, Esp.SignatureType); // the 32-bit signature at offset 440, little-endian
  // The signature takes the first four of the 16 bytes, and the remaining twelve must be zero.
  EXPECT_THAT(std::vector<uint8_t>(Esp.Signature.begin(), Esp.Signature.end()),
              ::testing::ElementsAre(0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(2u, Table.Partitions[1].Number);
  EXPECT_EQ(0x83, Table.Partitions[1].OsType);
  ASSERT_EQ(1u, Table.Warnings.size());
  EXPECT_THAT(Table.Warnings[0], HasSubstr("MBR partition record 3 is an extended partition"));
}

// Hand-made MBRs on a 64-block disk: each record (boot indicator, type, start, size) and what
// section 5.2.1 makes of the sector.
struct MbrRecord {
  uint8_t Boot, OsType;
  uint32_t Start, Size;
};
// A case can expect scheme Mbr with nothing published: a bad record is dropped with a warning, but
// the sector still counts as a partition table.
struct MbrCase {
  const char *Scenario;
  std::vector<MbrRecord> Records;
  PartitionScheme Scheme;
  std::vector<uint32_t> Published; // record numbers
  std::vector<const char *> Warnings;
};
// The first case fills the disk exactly: blocks 1 to 31, then 32 to 63. In the second, record 1
// reaches block 40 and so covers record 2's start at 32; the earlier record is the one kept. In
// the third, 60 + 8 = 68 passes the disk's 64 blocks.
const MbrCase MBR_CASES[] = {
    {"two records side by side",
     {{0x80, 0x0C, 1, 31}, {0, 0x83, 32, 32}},
     PartitionScheme::Mbr,
     {1, 2},
     {}},
    {"the second overlaps the first",
     {{0, 0x0C, 1, 40}, {0, 0x83, 32, 32}},
     PartitionScheme::Mbr,
     {1},
     {"MBR partition record 2 overlaps MBR partition record 1"}},
    {"a record past the disk's end",
     {{0, 0x83, 60, 8}},
     PartitionScheme::Mbr,
     {},
     {"MBR partition record 1 (StartingLBA 60, SizeInLBA 8) does not lie within the disk's 64 "
      "blocks"}},
    {"a record over the MBR itself",
     {{0, 0x83, 0, 8}},
     PartitionScheme::Mbr,
     {},
     {"does not lie within"}},
    // A boot indicator other than 0x00 or 0x80: a file system's boot sector, no table.
    {"a boot sector's code", {{0x41, 0x83, 1, 8}}, PartitionScheme::None, {}, {}},
    {"no record in use", {}, PartitionScheme::None, {}, {}},
};

TEST(Partitions, HandMadeMbrRecords) {
  for (const auto &Case : MBR_CASES) {
    SCOPED_TRACE(Case.Scenario);
    std::vector<uint8_t> Disk(64 * 512, 0);
    for (size_t Index = 0; Index < Case.Records.size(); Index++) {
      // Records are 16 bytes each from byte 446, so the second starts at 462 and a fourth would
      // end at 510, just before the signature.
      uint8_t *Record = Disk.data() + 446 + 16 * Index;
      Record[0] = Case.Records[Index].Boot;
      Record[4] = Case.Records[Index].OsType;
      // Start and size are stored little-endian in an MBR; copying the integers as they lie in
      // memory relies on a little-endian host.
      std::memcpy(Record + 8, &Case.Records[Index].Start, 4);
      std::memcpy(Record + 12, &Case.Records[Index].Size, 4);
    }
    // Each case carries the boot signature, so a result of None comes from the records and not
    // from a missing 0x55 0xAA.
    Disk[510] = 0x55;
    Disk[511] = 0xAA;
    const auto Reader = [&](uint64_t Lba, uint64_t Count, uint8_t *Into) {
      // A read may end exactly at the disk's end: block 63 with a count of 1 passes, and block 64
      // is refused.
      if ((Lba + Count) * 512 > Disk.size())
        return false;
      std::memcpy(Into, Disk.data() + Lba * 512, Count * 512);
      return true;
    };
    const board::PartitionTable Table = board::ReadPartitionTable(Reader, 512, 63);
    EXPECT_EQ(Case.Scheme, Table.Scheme);
    std::vector<uint32_t> Published;
    // Number is the record's place in the MBR, counted from 1, so a dropped record does not
    // renumber those after it.
    for (const auto &Part : Table.Partitions)
      Published.push_back(Part.Number);
    EXPECT_EQ(Case.Published, Published);
    ASSERT_EQ(Case.Warnings.size(), Table.Warnings.size())
        << ::testing::PrintToString(Table.Warnings);
    for (size_t Index = 0; Index < Case.Warnings.size(); Index++)
      EXPECT_THAT(Table.Warnings[Index], HasSubstr(Case.Warnings[Index]));
  }
}

TEST(Partitions, AWholeDiskFileSystemHasNoTable) {
  Scratch Dir;
  const std::string Disk = Dir.File("fat.img");
  MakeFile(Disk, 16 << 20);
  // A FAT boot sector ends in 0x55 0xAA as an MBR does, so that signature alone must not make the
  // reader see a table or warn about one.
  MustRun({"mkfs.fat", "-F", "16", Disk});
  const board::PartitionTable Table =
      board::ReadPartitionTable(BlocksOf(Disk, 512), 512, (16 << 20) / 512 - 1);
  EXPECT_EQ(PartitionScheme::None, Table.Scheme);
  EXPECT_THAT(Table.Warnings, ::testing::IsEmpty());
}

// UEFI 2.10 section 10.3.5.1: Type 4, SubType 1, Length 42, PartitionNumber, PartitionStart,
// PartitionSize, PartitionSignature[16], PartitionFormat, SignatureType.
TEST(Partitions, HardDriveNodeBytes) {
  // Value-initialised, so fields not set below are zero.
  Partition Part{};
  Part.Number = 1;
  Part.StartLba = 0x800;
  Part.BlockCount = 0x1000;
  // Sixteen different values, 0x10 to 0x1F, so that a shifted, reversed or shortened copy of the
  // signature would show.
  for (uint8_t Index = 0; Index < 16; Index++)
    Part.Signature[Index] = static_cast<uint8_t>(0x10 + Index);
  Part.MbrType = 2;
  Part.SignatureType = 2;
  // The fields add up to the length byte: 4 of header, 4 for the number, 8 each for start and
  // size, 16 of signature and 2 single bytes make 42, or 0x2A. Numbers are little-endian, so start
  // 0x800 appears as 00 08 followed by six zeros.
  EXPECT_THAT(
      board::HardDriveNode(Part),
      ::testing::ElementsAreArray(std::vector<uint8_t>{
          0x04, 0x01, 0x2A, 0x00,                                        // HD(), 42 bytes
          0x01, 0x00, 0x00, 0x00,                                        // partition 1
          0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                // start 0x800
          0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                // 0x1000 blocks
          0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,                // the signature
          0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x02, 0x02})); // GPT, GUID signature
}

} // namespace
