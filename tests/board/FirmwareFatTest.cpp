// The firmware's own disk drivers on board disks: the partition driver's children (UEFI 2.10
// sections 5.2, 5.3 and 10.3.5.1) and the FAT file system on each disk or partition that holds
// one (sections 13.4 and 13.5), read by the board's file walk and used by a gnu-efi driver.
// The disks are made in each test's folder by sfdisk, mkfs.fat and mtools.
#include <gmock/gmock.h>

#include "BoardFixture.h"
#include "ConsoleChecks.h"
#include "tests/media/MediaFixture.h"

namespace {

using boardtest::ReadImage;
using mediatest::MakeFile;
using mediatest::MustRun;
using ::testing::HasSubstr;

constexpr uint64_t ERROR_BIT = 1ULL << 63;
constexpr uint64_t SUCCESS = 0;
constexpr uint64_t INVALID_PARAMETER = ERROR_BIT | 2;
constexpr uint64_t BUFFER_TOO_SMALL = ERROR_BIT | 5;
constexpr uint64_t NOT_FOUND = ERROR_BIT | 14;
constexpr uint64_t ACCESS_DENIED = ERROR_BIT | 15;

// SHA-256 of "hello\n", the file each volume holds.
const char HELLO_SHA256[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// A FAT volume of Bytes with \EFI\BOOT\HELLO.TXT ("hello\n"), made with mkfs.fat Options.
std::string FatVolume(const mediatest::Scratch &Dir, const std::string &Name, uint64_t Bytes,
                      const std::vector<std::string> &Options) {
  const std::string Image = Dir.File(Name);
  MakeFile(Image, Bytes);
  std::vector<std::string> Mkfs = {"mkfs.fat", "-n", "ESP"};
  Mkfs.insert(Mkfs.end(), Options.begin(), Options.end());
  Mkfs.push_back(Image);
  MustRun(Mkfs);
  mediatest::WriteFile(Dir.File("hello.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
  MustRun({"mmd", "-i", Image, "::/EFI", "::/EFI/BOOT"});
  MustRun({"mcopy", "-i", Image, Dir.File("hello.txt"), "::/EFI/BOOT/HELLO.TXT"});
  return Image;
}

// A 20 MiB disk with Script's table and a FAT16 volume in its partition at block 2048.
std::string PartitionedDisk(const mediatest::Scratch &Dir, const std::string &Script) {
  const std::string Volume = FatVolume(Dir, "part.img", 16 << 20, {"-F", "16"});
  const std::string Disk = Dir.File("disk.img");
  MakeFile(Disk, 20 << 20);
  MustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", Disk}, Script);
  mediatest::CopyInto(Disk, 2048 * 512, Volume);
  return Disk;
}

board::BootResult BootWith(const std::string &Image, const std::vector<board::DiskConfig> &Disks,
                           const std::string &ReadPath = "") {
  board::BoardConfig Config;
  Config.Disks = Disks;
  Config.ReadPath = ReadPath;
  Config.Protection = board::ProtectionMode::Off;
  return board::Boot(ReadImage(Image), Config);
}

// Each layout, the disk records the board makes and what its file walk reads.
TEST(FirmwareFat, PartitionChildrenCarryTheFileSystem) {
  struct Case {
    const char *Scenario;
    std::string Script;
    uint8_t Format;        // HD() PartitionFormat: 1 MBR, 2 GPT
    uint8_t SignatureType; // 1 the MBR signature, 2 a GUID
    std::vector<uint8_t> Signature;
  };
  const Case CASES[] = {
      {"GPT",
       "label: gpt\nstart=2048, size=32768, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
       "uuid=0F0E0D0C-0B0A-0908-0706-050403020100\n",
       2,
       2,
       {0x0C, 0x0D, 0x0E, 0x0F, 0x0A, 0x0B, 0x08, 0x09, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
        0x00}},
      {"MBR",
       "label: dos\nlabel-id: 0xA1B2C3D4\nstart=2048, size=32768, type=ef\n",
       1,
       1,
       {0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &C : CASES) {
    SCOPED_TRACE(C.Scenario);
    mediatest::Scratch Dir;
    const std::string Disk = PartitionedDisk(Dir, C.Script);
    const board::BootResult R = BootWith(DRIVER_IMAGE, {{Disk}}, "\\EFI\\BOOT\\HELLO.TXT");
    ASSERT_EQ(2u, R.Disks.size());
    EXPECT_FALSE(R.Disks[0].PartitionOf.has_value());
    EXPECT_TRUE(R.Disks[0].FileSystem.empty()); // the disk's first block is a partition table
    const board::DiskRecord &Part = R.Disks[1];
    ASSERT_EQ(0u, Part.PartitionOf.value_or(99));
    EXPECT_EQ(1u, Part.PartitionNumber);
    EXPECT_EQ(2048u, Part.StartLba);
    EXPECT_EQ(32767u, Part.Geometry.LastBlock);
    EXPECT_EQ("FAT16 volume ESP, read-only", Part.FileSystem);
    // The disk's vendor node, then HD(): number 1, start 0x800, 0x8000 blocks, the signature.
    std::vector<uint8_t> Hd = {0x04, 0x01, 0x2A, 0x00, 0x01, 0,    0, 0, 0x00, 0x08, 0, 0,
                               0,    0,    0,    0,    0x00, 0x80, 0, 0, 0,    0,    0, 0};
    Hd.insert(Hd.end(), C.Signature.begin(), C.Signature.end());
    Hd.push_back(C.Format);
    Hd.push_back(C.SignatureType);
    Hd.insert(Hd.end(), {0x7F, 0xFF, 0x04, 0x00});
    ASSERT_EQ(R.Disks[0].PathBytes.size() - 4 + Hd.size(), Part.PathBytes.size());
    EXPECT_TRUE(std::equal(R.Disks[0].PathBytes.begin(), R.Disks[0].PathBytes.end() - 4,
                           Part.PathBytes.begin()));
    EXPECT_TRUE(std::equal(Hd.begin(), Hd.end(), Part.PathBytes.end() - Hd.size()));
    ASSERT_TRUE(R.Read.has_value());
    EXPECT_TRUE(R.Read->Found) << R.Read->Problem;
    EXPECT_EQ(1u, R.Read->Disk);
    EXPECT_EQ(6u, R.Read->Size);
    EXPECT_EQ(HELLO_SHA256, R.Read->Sha256);
    // UEFI 2.10 13.5.4: Read of a directory gives each entry with its name, "." and ".." as
    // such (the walk leaves those two out): \EFI holds BOOT and nothing more.
    ASSERT_EQ(1u, R.Volumes.size());
    std::vector<std::string> Paths;
    for (const board::FileEntry &File : R.Volumes[0].Files) {
      Paths.push_back(File.Path);
    }
    EXPECT_EQ((std::vector<std::string>{"\\EFI", "\\EFI\\BOOT"}), Paths);
    EXPECT_THAT(boardtest::RunProblems(R), ::testing::IsEmpty());
  }
}

TEST(FirmwareFat, AWholeDiskVolumeAndADamagedTable) {
  mediatest::Scratch Dir;
  // A whole-disk FAT32 volume: no table, the file system on the disk itself.
  const std::string Whole = FatVolume(Dir, "whole.img", 40 << 20, {"-F", "32", "-s", "1"});
  board::BootResult R =
      BootWith(DRIVER_IMAGE, {{Whole}}, "\\efi\\boot\\hello.txt"); // by another case
  ASSERT_EQ(1u, R.Disks.size());
  EXPECT_EQ("FAT32 volume ESP, read-only", R.Disks[0].FileSystem);
  ASSERT_TRUE(R.Read.has_value());
  EXPECT_EQ(HELLO_SHA256, R.Read->Sha256);
  // A GPT whose primary header is damaged: the backup names the same partition, and the
  // damage is a warning of class media.
  const std::string Disk = PartitionedDisk(
      Dir, "label: gpt\nstart=2048, size=32768, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n");
  std::vector<uint8_t> Bytes = mediatest::ReadFile(Disk);
  Bytes[512 + 16] ^= 0xFF; // HeaderCRC32 of the primary header
  mediatest::WriteFile(Disk, Bytes);
  R = BootWith(DRIVER_IMAGE, {{Disk}}, "\\EFI\\BOOT\\HELLO.TXT");
  ASSERT_EQ(2u, R.Disks.size());
  ASSERT_TRUE(R.Read.has_value());
  EXPECT_EQ(HELLO_SHA256, R.Read->Sha256);
  std::vector<std::string> Media;
  for (const auto &Note : R.Notes) {
    if (Note.Kind == board::NoteKind::Media) {
      Media.push_back(Note.Text);
    }
  }
  ASSERT_EQ(1u, Media.size());
  EXPECT_THAT(Media[0], HasSubstr("the primary GPT header at block 1 is damaged: HeaderCRC32"));
}

// A driver's calls of the file protocol, each with the status section 13.5 gives it; what it
// wrote is then read by mtools and the volume passes fsck.fat.
TEST(FirmwareFat, ADriverReadsAndWritesFiles) {
  mediatest::Scratch Dir;
  const std::string Volume = FatVolume(Dir, "rw.img", 16 << 20, {"-F", "16"});
  const board::BootResult R =
      BootWith(std::string(GNUEFI_DIR) + "/gnuefi-fat-files.efi", {{Volume, 512, true}});
  const std::vector<std::pair<std::string, uint64_t>> Expected = {
      {"Locate", SUCCESS},
      {"Volumes", 1},
      {"HandleProtocol", SUCCESS},
      {"OpenVolume", SUCCESS},
      // Names compare without regard to case.
      {"OpenHello", SUCCESS},
      {"ReadHello", SUCCESS},
      {"HelloSize", 6},
      {"HelloFirst", 'h'},
      // At the end of the file a read succeeds with nothing (13.5.5).
      {"ReadAtEnd", SUCCESS},
      {"AtEndSize", 0},
      // "The file was opened read-only" (13.5.6).
      {"WriteReadOnly", ACCESS_DENIED},
      {"CloseHello", SUCCESS},
      {"OpenMissing", NOT_FOUND},
      // EFI_FILE_MODE_WRITE alone is none of the modes 13.5.2 allows.
      {"OpenBadMode", INVALID_PARAMETER},
      {"Create", SUCCESS},
      {"Write", SUCCESS},
      {"Written", 20},
      {"GetPosition", SUCCESS},
      {"Position", 20},
      {"Rewind", SUCCESS},
      {"ReadBack", SUCCESS},
      {"ReadBackSize", 20},
      // "The BufferSize is too small to read the current directory entry": the size is set.
      {"InfoTooSmall", BUFFER_TOO_SMALL},
      {"InfoSize", 80 + 2 * 24}, // EFI_FILE_INFO and "Notes From A Driver.txt" with its NUL
      {"Info", SUCCESS},
      {"InfoFileSize", 20},
      {"InfoAttribute", 0x20}, // EFI_FILE_ARCHIVE
      {"Flush", SUCCESS},
      {"Close", SUCCESS},
      {"RootEntries", 2}, // \EFI and the new file
      {"CreateGone", SUCCESS},
      {"Delete", SUCCESS},
      {"OpenGone", NOT_FOUND},
      {"SystemInfo", SUCCESS},
      {"SystemReadOnly", 0},
      {"CloseRoot", SUCCESS},
  };
  EXPECT_EQ(Expected, ChecksOf(R));
  EXPECT_EQ("FAT16 volume ESP, read-write", R.Disks.at(0).FileSystem);
  // The one problem: the bad open mode, named with the rule.
  EXPECT_THAT(boardtest::RunProblems(R),
              ::testing::ElementsAre(HasSubstr("OpenMode 0x2 is none of the three")));
  MustRun({"mcopy", "-i", Volume, "::/Notes From A Driver.txt", Dir.File("notes.txt")});
  const std::vector<uint8_t> Notes = mediatest::ReadFile(Dir.File("notes.txt"));
  EXPECT_EQ("written by a driver\n", std::string(Notes.begin(), Notes.end()));
  std::string Output;
  EXPECT_EQ(0, mediatest::Run({"fsck.fat", "-n", Volume}, Output)) << Output;
}

} // namespace
