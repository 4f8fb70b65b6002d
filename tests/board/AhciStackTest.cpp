// The firmware's AHCI bus driver on the controllers the project's driver publishes: it binds
// each AHCI record, drives the HBA by its registers (AHCI 1.3.1 section 10, ATA8-ACS IDENTIFY
// DEVICE and READ DMA EXT), and makes each disk a child at the published path with a Sata()
// node (UEFI 2.10 section 10.3.4.6), above which the partition and FAT drivers run. The disks
// are made in each test's folder by sfdisk, mkfs.fat and mtools.
#include <gmock/gmock.h>

#include "BoardFixture.h"
#include "tests/media/MediaFixture.h"

namespace {

using boardtest::ReadImage;
using mediatest::MakeFile;
using mediatest::MustRun;
using ::testing::Contains;
using ::testing::HasSubstr;

// SHA-256 of "hello\n", the file the volume holds.
const char HELLO_SHA256[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// A 20 MiB GPT disk whose one partition, at block 2048, holds a FAT16 volume with
// \EFI\BOOT\HELLO.TXT.
std::string EspDisk(const mediatest::Scratch &Dir) {
  const std::string Volume = Dir.File("esp.img");
  MakeFile(Volume, 16 << 20);
  MustRun({"mkfs.fat", "-F", "16", "-n", "ESP", Volume});
  mediatest::WriteFile(Dir.File("hello.txt"), {'h', 'e', 'l', 'l', 'o', '\n'});
  MustRun({"mmd", "-i", Volume, "::/EFI", "::/EFI/BOOT"});
  MustRun({"mcopy", "-i", Volume, Dir.File("hello.txt"), "::/EFI/BOOT/HELLO.TXT"});
  const std::string Disk = Dir.File("disk.img");
  MakeFile(Disk, 20 << 20);
  MustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", Disk},
          "label: gpt\nstart=2048, size=32768, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n");
  std::vector<uint8_t> Bytes = mediatest::ReadFile(Disk);
  const std::vector<uint8_t> Part = mediatest::ReadFile(Volume);
  std::copy(Part.begin(), Part.end(), Bytes.begin() + 2048 * 512);
  mediatest::WriteFile(Disk, Bytes);
  return Disk;
}

// A disk of zeros: no partition table, no file system, a whole disk only.
std::string BlankDisk(const mediatest::Scratch &Dir, const std::string &Name) {
  const std::string Disk = Dir.File(Name);
  MakeFile(Disk, 1 << 20);
  return Disk;
}

// The child's device path: the published VenHw(MMIO_DEVICE_PROTOCOL_GUID) node with the base
// and resource type 0, then Sata(0x0,0xFFFF,0x0) (type 3, sub-type 18, length 10: HBA port 0,
// no port multiplier 0xFFFF, LUN 0), then the End node.
std::vector<uint8_t> ChildPath(uint8_t BaseByte2) {
  return {0x01,      0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A,
          0x45,      0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A, 0x00, 0x00,
          BaseByte2, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x12, 0x0A, 0x00,
          0x00,      0x00, 0xFF, 0xFF, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
}

board::BootResult BootWith(const std::string &Image, const std::vector<board::SataConfig> &Sata,
                           const std::string &ReadPath = "") {
  board::BoardConfig Config;
  Config.Sata = Sata;
  Config.ReadPath = ReadPath;
  return board::Boot(ReadImage(Image), Config);
}

std::vector<board::DiskRecord> WholeDisks(const board::BootResult &R) {
  std::vector<board::DiskRecord> Out;
  for (const board::DiskRecord &Disk : R.Disks) {
    if (!Disk.PartitionOf) {
      Out.push_back(Disk);
    }
  }
  return Out;
}

// A GPT disk on controller 0 or 3: the file on its FAT partition is read, through the HBA's
// commands, and the disk's child carries the controller's path with Sata() appended.
TEST(FirmwareAhci, ReadsAFileFromTheSataDisk) {
  const std::pair<unsigned, uint8_t> Cases[] = {{0, 0x23}, {3, 0x20}}; // bases 0x0323/0x0320_0000
  for (const auto &[Controller, BaseByte] : Cases) {
    mediatest::Scratch Dir;
    const board::BootResult R =
        BootWith(DRIVER_IMAGE, {{Controller, {EspDisk(Dir)}}}, "\\EFI\\BOOT\\HELLO.TXT");
    ASSERT_TRUE(R.Read.has_value()) << Controller;
    EXPECT_TRUE(R.Read->Found) << Controller;
    EXPECT_EQ(6u, R.Read->Size);
    EXPECT_EQ(HELLO_SHA256, R.Read->Sha256);
    ASSERT_EQ(2u, R.Disks.size()) << Controller;
    EXPECT_EQ(ChildPath(BaseByte), R.Disks[0].PathBytes) << Controller;
    EXPECT_EQ(40959u, R.Disks[0].Geometry.LastBlock); // 20 MiB of 512-byte sectors
    ASSERT_TRUE(R.Disks[1].PartitionOf.has_value());
    EXPECT_EQ(0u, *R.Disks[1].PartitionOf);
    EXPECT_THAT(R.Disks[1].FileSystem, HasSubstr("FAT16 volume ESP"));
    const board::SataPortStatus &Port = R.Sata.at(Controller).Ports.at(0);
    EXPECT_EQ(1u, Port.Served.at("IDENTIFY DEVICE"));
    EXPECT_GT(Port.Served.at("READ DMA EXT"), 1u); // the partition table, then the volume
    EXPECT_TRUE(Port.Rules.empty());
    EXPECT_TRUE(board::Texts(R, board::NoteLevel::Problem).empty())
        << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
  }
}

// The second publication fails (UEFI 7.3: the install status the driver returns): the driver
// stops there, so only controller 0's disk is found.
TEST(FirmwareAhci, AFailedPublicationHidesThatControllersDisk) {
  mediatest::Scratch Dir;
  board::BoardConfig Config;
  Config.Sata = {{0, {BlankDisk(Dir, "d0.img")}}, {1, {BlankDisk(Dir, "d1.img")}}};
  Config.InstallStatuses[2] = 0x8000000000000009; // EFI_OUT_OF_RESOURCES
  const board::BootResult R = board::Boot(ReadImage(DRIVER_IMAGE), Config);
  const auto Disks = WholeDisks(R);
  ASSERT_EQ(1u, Disks.size());
  EXPECT_EQ(ChildPath(0x23), Disks[0].PathBytes);
  EXPECT_FALSE(R.Sata.at(1).Touched);
  EXPECT_TRUE(R.Sata.at(1).Ports.at(0).Served.empty());
}

// A controller left without its vendor program: the HBA reset finds no link there, the
// controller names the register, and no child appears; the programmed controller's disk does.
TEST(FirmwareAhci, ASkippedVendorProgramKeepsTheLinkDown) {
  mediatest::Scratch Dir;
  const board::BootResult R =
      BootWith(std::string(MISBEHAVE_DIR) + "/skips-vendor-program-alone.efi",
               {{0, {BlankDisk(Dir, "d0.img")}}, {2, {BlankDisk(Dir, "d2.img")}}});
  const auto Disks = WholeDisks(R);
  ASSERT_EQ(1u, Disks.size());
  EXPECT_EQ(ChildPath(0x23), Disks[0].PathBytes);
  const board::SataPortStatus &Port = R.Sata.at(2).Ports.at(0);
  EXPECT_TRUE(R.Sata.at(2).Touched);
  EXPECT_FALSE(Port.Link);
  EXPECT_TRUE(Port.Served.empty());
  EXPECT_THAT(board::Texts(R, board::NoteLevel::Warning),
              Contains(HasSubstr("SATA 0x03210000 port 0: HBA reset found no link: vendor "
                                 "register 0xA8 holds 0x00000000")));
}

// Without the project's driver no controller is published, so no SATA disk is ever found and
// no HBA register is touched.
TEST(FirmwareAhci, NoPublicationNoDisk) {
  mediatest::Scratch Dir;
  const board::BootResult R =
      BootWith(std::string(MISBEHAVE_DIR) + "/ahci-probe.efi", {{0, {BlankDisk(Dir, "d0.img")}}});
  EXPECT_TRUE(R.Disks.empty());
  EXPECT_FALSE(R.Sata.at(0).Touched);
}

// A record the binding cannot use (a QWord granularity that is no address width) is a named
// problem, and no disk is looked for behind it.
TEST(FirmwareAhci, AWrongRecordIsNamedAndFindsNoDisk) {
  mediatest::Scratch Dir;
  const board::BootResult R = BootWith(std::string(MISBEHAVE_DIR) + "/bad-granularity.efi",
                                       {{0, {BlankDisk(Dir, "d0.img")}}});
  EXPECT_TRUE(R.Disks.empty());
  EXPECT_FALSE(R.Sata.at(0).Touched);
  EXPECT_THAT(board::Texts(R, board::NoteLevel::Problem),
              Contains(HasSubstr("the firmware's AHCI driver does not bind handle 0x400000010: "
                                 "QWord descriptor granularity 48 is no address width")));
}

} // namespace
