// The firmware's AHCI bus driver on the controllers the project's driver publishes: it binds
// each AHCI record, drives the HBA by its registers (AHCI 1.3.1 section 10, ATA8-ACS IDENTIFY
// DEVICE and READ DMA EXT), and makes each disk a child at the published path with a Sata()
// node (UEFI 2.10 section 10.3.4.6), above which the partition and FAT drivers run. The disks
// are made in each test's folder by sfdisk, mkfs.fat and mtools.
#include <gmock/gmock.h>

#include "BoardFixture.h"
#include "ConsoleChecks.h"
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
  mediatest::CopyInto(Disk, 2048 * 512, Volume);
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

// A GPT disk on each controller in turn: the file on its FAT partition is read, through the
// HBA's commands, and the disk's child carries the controller's path with Sata() appended.
TEST(FirmwareAhci, ReadsAFileFromTheSataDisk) {
  // The driver's table order: bases 0x0323_0000, 0x0322_0000, 0x0321_0000, 0x0320_0000.
  const std::pair<unsigned, uint8_t> Cases[] = {{0, 0x23}, {1, 0x22}, {2, 0x21}, {3, 0x20}};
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

// A 20 MiB GPT disk whose FAT16 ESP at block 2048 holds the SATA test loader as the
// removable-media boot file (UEFI 2.10 section 3.5.1.1).
std::string LoaderDisk(const mediatest::Scratch &Dir) {
  const std::string Volume = Dir.File("esp.img");
  MakeFile(Volume, 16 << 20);
  MustRun({"mkfs.fat", "-F", "16", "-n", "ESP", Volume});
  MustRun({"mmd", "-i", Volume, "::/EFI", "::/EFI/BOOT"});
  MustRun({"mcopy", "-i", Volume, std::string(GNUEFI_DIR) + "/gnuefi-sata.efi",
           "::/EFI/BOOT/BOOTAA64.EFI"});
  const std::string Disk = Dir.File("disk.img");
  MakeFile(Disk, 20 << 20);
  MustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", Disk},
          "label: gpt\nstart=2048, size=32768, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n");
  mediatest::CopyInto(Disk, 2048 * 512, Volume);
  return Disk;
}

constexpr uint64_t SUCCESS = 0, INVALID_PARAMETER = 0x8000000000000002,
                   UNSUPPORTED = 0x8000000000000003, BAD_BUFFER_SIZE = 0x8000000000000004,
                   DEVICE_ERROR = 0x8000000000000007, NOT_FOUND = 0x800000000000000E;

// `efi-board SataAhciDxe.efi --sata 0=disk.img[,rw] --boot`: the boot manager finds the loader
// only on the disk behind the published controller and starts it from the Sata() path; the
// loader calls every ATA pass-thru member (UEFI 2.10 13.13), writes a block and a file. On a
// disk attached read-only each write ends in the drive's ABRT, EFI_DEVICE_ERROR to the caller,
// the port recovers (AHCI 1.3.1 6.2.2.1) and the next read works.
TEST(FirmwareAhci, BootsALoaderThatDrivesTheStack) {
  for (const bool Writable : {true, false}) {
    mediatest::Scratch Dir;
    const std::string Disk = LoaderDisk(Dir);
    const std::vector<uint8_t> Before = mediatest::ReadFile(Disk);
    board::BoardConfig Config;
    Config.Sata = {{0, {Disk, 512, Writable}}};
    Config.Boot = true;
    Config.Protection = board::ProtectionMode::Off; // gnu-efi images set no NX_COMPAT
    const board::BootResult R = board::Boot(ReadImage(DRIVER_IMAGE), Config);
    // A write succeeds on rw; on a read-only disk it is the drive's ABRT (error 0x04).
    const uint64_t Wrote = Writable ? SUCCESS : DEVICE_ERROR;
    const std::vector<std::pair<std::string, uint64_t>> Expected = {
        {"LoadedImage", SUCCESS},
        // Its device is the ESP on the SATA child: Sata(0x0,0xFFFF,0x0) (10.3.4.6).
        {"FromSata", 1},
        {"FromPort", 0},
        {"FromMultiplier", 0xFFFF},
        {"PassThruLocate", SUCCESS},
        {"PassThruHandles", 1}, // the one controller with a disk
        {"PassThruOpen", SUCCESS},
        {"Attributes", 0x3}, // PHYSICAL | LOGICAL, no NONBLOCKIO
        {"IoAlign", 2},      // a PRD's data address is word aligned (AHCI 1.3.1 4.2.3)
        // GetNextPort: 0xFFFF gives the first port, the last one gives EFI_NOT_FOUND, a port
        // never returned and a null Port EFI_INVALID_PARAMETER.
        {"FirstPort", SUCCESS},
        {"Port", 0},
        {"LastPort", NOT_FOUND},
        {"UnknownPort", INVALID_PARAMETER},
        {"NullPort", INVALID_PARAMETER},
        // GetNextDevice: the device directly on the port is 0xFFFF, then the walk ends.
        {"FirstDevice", SUCCESS},
        {"Device", 0xFFFF},
        {"LastDevice", NOT_FOUND},
        {"UnknownDevice", INVALID_PARAMETER},
        {"DeviceOnNoPort", INVALID_PARAMETER},
        {"NullDevice", INVALID_PARAMETER},
        // BuildDevicePath: messaging (3), SATA (0x12), length 10, port 0, 0xFFFF, LUN 0.
        {"BuildPath", SUCCESS},
        {"NodeType", 3},
        {"NodeSubType", 0x12},
        {"NodeLength", 10},
        {"NodePort", 0},
        {"NodeMultiplier", 0xFFFF},
        {"NodeLun", 0},
        // GetDevice: the node back to its port; a port not there EFI_NOT_FOUND, a node of
        // another type EFI_UNSUPPORTED, a null path EFI_INVALID_PARAMETER.
        {"GetDevice", SUCCESS},
        {"GotPort", 0},
        {"GotDevice", 0xFFFF},
        {"GetDeviceNoPort", NOT_FOUND},
        {"GetDeviceOtherNode", UNSUPPORTED},
        {"GetDeviceNull", INVALID_PARAMETER},
        {"FreePath", SUCCESS}, // the node is pool memory the caller frees
        {"BuildPathNoPort", NOT_FOUND},
        {"BuildPathNull", INVALID_PARAMETER},
        // IDENTIFY DEVICE: one sector, status DRDY|DSC (0x50), model "EF...", 40960 sectors.
        {"Identify", SUCCESS},
        {"IdentifyLength", 1},
        {"IdentifyStatus", 0x50},
        {"ModelWord27", 0x4546},
        {"Sectors", 40960},
        // READ DMA EXT of sector 0: the protective MBR's 0xAA55.
        {"ReadSector0", SUCCESS},
        {"ReadLength", 1},
        {"Signature", 0xAA55},
        // Past the end: ERR with IDNF (0x10), nothing moved; the port recovers.
        {"ReadPastEnd", DEVICE_ERROR},
        {"PastEndStatus", 0x51},
        {"PastEndError", 0x10},
        {"PastEndLength", 0},
        {"ReadAfterError", SUCCESS},
        {"SignatureAfterError", 0xAA55},
        // NOP: aborted by the drive (ABRT, 0x04).
        {"Nop", DEVICE_ERROR},
        {"NopError", 0x04},
        {"WriteSector", Wrote},
        {"WriteError", Writable ? 0u : 0x04u},
        {"WriteLength", Writable ? 1u : 0u},
        {"ReadBack", SUCCESS},
        {"ReadBackSame", Writable ? 1u : 0u},
        // PassThru's arguments (13.13.2): no packet, a port or device not there, a buffer off
        // IoAlign, no command block: EFI_INVALID_PARAMETER; a queued command EFI_UNSUPPORTED;
        // more than the driver moves at once EFI_BAD_BUFFER_SIZE with the length it can.
        {"NullPacket", INVALID_PARAMETER},
        {"BadPort", INVALID_PARAMETER},
        {"BadMultiplier", INVALID_PARAMETER},
        {"Unaligned", INVALID_PARAMETER},
        {"NullAcb", INVALID_PARAMETER},
        {"Queued", UNSUPPORTED},
        {"TooLong", BAD_BUFFER_SIZE},
        {"TooLongLength", 0x10000},
        {"ResetPort", SUCCESS},
        {"ResetNoPort", INVALID_PARAMETER},
        {"ResetDevice", SUCCESS},
        {"ResetNoDevice", INVALID_PARAMETER},
        {"ReadAfterReset", SUCCESS},
        {"SignatureAfterReset", 0xAA55},
        // Block I/O on the whole disk: the last block written, read back, flushed.
        {"WholeDisk", 1},
        {"WriteBlocks", Wrote},
        {"ReadBlocks", SUCCESS},
        {"BlocksSame", Writable ? 1u : 0u},
        {"FlushBlocks", SUCCESS},
        // A file through the FAT driver on the ESP it was loaded from.
        {"FileSystem", SUCCESS},
        {"OpenVolume", SUCCESS},
        {"Create", Wrote},
    };
    std::vector<std::pair<std::string, uint64_t>> Checks = ChecksOf(R);
    if (Writable) {
      ASSERT_GE(Checks.size(), 2u);
      EXPECT_EQ((std::pair<std::string, uint64_t>{"CloseFile", SUCCESS}), Checks.back());
      Checks.pop_back();
      EXPECT_EQ((std::pair<std::string, uint64_t>{"WriteFile", SUCCESS}), Checks.back());
      Checks.pop_back();
    }
    EXPECT_EQ(Expected, Checks) << "rw " << Writable;
    // The boot manager found the loader on the ESP partition of the SATA child.
    ASSERT_EQ(1u, R.BootTried.size());
    ASSERT_TRUE(R.BootTried[0].Disk.has_value());
    const board::DiskRecord &Esp = R.Disks.at(*R.BootTried[0].Disk);
    ASSERT_TRUE(Esp.PartitionOf.has_value());
    EXPECT_EQ(ChildPath(0x23), R.Disks.at(*Esp.PartitionOf).PathBytes);
    EXPECT_TRUE(R.Sata.at(0).Ports.at(0).Rules.empty());
    EXPECT_TRUE(board::Texts(R, board::NoteLevel::Problem).empty())
        << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
    // Per load: the driver reached only the vendor registers; the loader's commands are its
    // own load's (one IDENTIFY DEVICE and one NOP through PassThru), the driver's Start's
    // IDENTIFY DEVICE before it is the boot's.
    ASSERT_EQ(2u, R.Runs.size());
    for (const board::SataControllerStatus &C : R.Runs[0].Sata) {
      EXPECT_FALSE(C.Touched) << C.Base;
    }
    ASSERT_EQ(4u, R.Runs[1].Sata.size());
    EXPECT_TRUE(R.Runs[1].Sata[0].Touched);
    EXPECT_FALSE(R.Runs[1].Sata[1].Touched);
    const board::SataPortStatus &During = R.Runs[1].Sata[0].Ports.at(0);
    EXPECT_EQ(1u, During.Served.at("IDENTIFY DEVICE"));
    EXPECT_EQ(1u, During.Served.at("command 0x00"));
    EXPECT_EQ(2u, R.Sata.at(0).Ports.at(0).Served.at("IDENTIFY DEVICE"));
    // The members' calls are in the calls list with what they answered: ResetPort on port 0,
    // then on port 1, which is none.
    std::vector<std::pair<uint64_t, uint64_t>> Resets; // port, status
    for (const board::ServiceCall &Call : R.Calls) {
      if (Call.Name == "AtaPassThru.ResetPort" && Call.Args.size() == 2) {
        Resets.emplace_back(Call.Args[1], Call.Status);
      }
    }
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, SUCCESS}, {1, INVALID_PARAMETER}}),
              Resets);
    if (Writable) {
      // What the loader wrote, read on the host: the file by mtools, the blocks from the file.
      MustRun({"mcopy", "-i", Disk + "@@1M", "::/SATA.TXT", Dir.File("sata.txt")});
      const std::vector<uint8_t> Text = mediatest::ReadFile(Dir.File("sata.txt"));
      EXPECT_EQ("written over SATA\n", std::string(Text.begin(), Text.end()));
      const std::vector<uint8_t> After = mediatest::ReadFile(Disk);
      EXPECT_EQ(0xA5, After.at(40959 * 512)); // WriteBlocks: 0xA5 ^ 0 at the last block
      EXPECT_EQ(0xA5 ^ 0x1F, After.at(40959 * 512 + 0x1F));
      EXPECT_EQ(1, After.at(40958 * 512)); // PassThru's WRITE DMA EXT: 7 * 0 + 1
      EXPECT_EQ(7 * 3 + 1, After.at(40958 * 512 + 3));
    } else {
      EXPECT_EQ(Before, mediatest::ReadFile(Disk)); // nothing reaches a read-only file
    }
  }
}

} // namespace
