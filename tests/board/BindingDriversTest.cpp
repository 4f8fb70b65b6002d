// The project's own binding drivers on the board (tests/board/drivers): the cpio file system
// connected to disks holding volumes made by Debian's cpio, its files listed and read by the
// board through it (UEFI 2.10 sections 11.1, 13.4 and 13.5), and what its Stop leaves behind.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>

#include "../host/CpioArchive.h"
#include "BoardFixture.h"
#include "tests/SocFacts.h"

namespace {

using namespace boardtest;
using board::BindingMember;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t ERROR_BIT = 1ULL << 63;
constexpr uint64_t VOLUME_CORRUPTED = ERROR_BIT | 10;
constexpr uint64_t READ_ONLY = 0x01, DIRECTORY = 0x10;

struct Listed {
  std::string Path;
  uint64_t Size, Attribute;
  bool operator==(const Listed &) const = default;
};

void PrintTo(const Listed &L, std::ostream *Out) {
  *Out << L.Path << " " << L.Size << " 0x" << std::hex << L.Attribute;
}

std::vector<uint8_t> FileBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

board::BootResult BootCpioFs(const std::string &Disk, uint32_t BlockSize,
                             const std::string &ReadPath = "") {
  board::BoardConfig Config;
  Config.Disks = {{Disk, BlockSize}};
  Config.ReadPath = ReadPath;
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/cpio-fs.efi"), Config);
}

class CpioFsOnBoard : public ::testing::TestWithParam<uint32_t> {};

// Connected to the disk, the driver serves the tree cpio wrote: the board lists the root and each
// directory one level down (every entry read-only, as the volume is), reads a file whole through
// it, and finds the disk unchanged and nothing left behind by the driver's Stop.
TEST_P(CpioFsOnBoard, ServesTheVolumeCpioMade) {
  TempFolder Folder;
  ASSERT_FALSE(MakeArchive(Folder, GetParam()).empty());
  const std::string Disk = Folder.Path() + "/volume.cpio";
  const std::vector<uint8_t> Before = FileBytes(Disk);
  const board::BootResult R = BootCpioFs(Disk, GetParam(), "\\sub\\deep\\file.bin");

  ASSERT_EQ(1u, R.Volumes.size());
  EXPECT_EQ("", R.Volumes[0].Problem);
  std::vector<Listed> Files;
  for (const auto &File : R.Volumes[0].Files) {
    Files.push_back({File.Path, File.Size, File.Attribute});
  }
  EXPECT_EQ((std::vector<Listed>{{"\\docs", 0, READ_ONLY | DIRECTORY},
                                 {"\\docs\\empty", 0, READ_ONLY},
                                 {"\\docs\\readme.md", 600, READ_ONLY},
                                 {"\\hello.txt", 14, READ_ONLY},
                                 {"\\sub", 0, READ_ONLY | DIRECTORY},
                                 {"\\sub\\deep", 0, READ_ONLY | DIRECTORY}}),
            Files);
  ASSERT_TRUE(R.Read.has_value());
  EXPECT_TRUE(R.Read->Found);
  EXPECT_EQ(5000u, R.Read->Size);
  // SHA-256 of bytes 0, 1, ..., 250, 0, 1, ... (5000 of them), from sha256sum.
  EXPECT_EQ("69dbee893909fa17d1be397e0c07691336fe42049c29d403467d3d4a1fc3b5a1", R.Read->Sha256);

  ASSERT_EQ(1u, R.Disks.size());
  EXPECT_EQ(0u, R.Disks[0].Writes);
  EXPECT_EQ(Before, FileBytes(Disk));
  for (const auto &Stop : R.Stops) {
    EXPECT_EQ(SUCCESS, Stop.Status);
    EXPECT_TRUE(Stop.Empty()) << ::testing::PrintToString(Stop.Opened);
  }
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

struct ReadCase {
  const char *Path;
  bool Found;
  uint64_t Size;
  const char *Sha256; // from sha256sum of the tree's file
};

// --read opens the path through the driver from the root ("." and ".." resolved by the driver,
// UEFI 13.5.2) and reads it whole; a name the volume does not hold is the driver's EFI_NOT_FOUND.
TEST_P(CpioFsOnBoard, ReadsOneFileByPath) {
  const ReadCase Cases[] = {
      {"\\hello.txt", true, 14, "9c7e65fc5f70b876f4a5cbb2cd2b7f2636502a4aa569c0a34c5c4775b35d13d9"},
      {"\\docs\\..\\docs\\.\\readme.md", true, 600,
       "ecf1d4b3ab041ac8922b328e7c68e290f628f4a88b1e6aeda5f7ab0f01c5789d"},
      {"\\docs\\empty", true, 0,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"\\nothing", false, 0, ""},
  };
  TempFolder Folder;
  ASSERT_FALSE(MakeArchive(Folder, GetParam()).empty());
  for (const ReadCase &Case : Cases) {
    SCOPED_TRACE(Case.Path);
    const board::BootResult R = BootCpioFs(Folder.Path() + "/volume.cpio", GetParam(), Case.Path);
    ASSERT_TRUE(R.Read.has_value());
    EXPECT_EQ(Case.Found, R.Read->Found);
    EXPECT_EQ(Case.Size, R.Read->Size);
    EXPECT_EQ(Case.Sha256, R.Read->Sha256);
    EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CpioFsOnBoard, ::testing::Values(512u, 2048u));

// A volume whose first header is good but which ends before its trailer passes Supported's quick
// look and fails Start as corrupted; no file system is installed and nothing is left open.
TEST(CpioFsOnBoard, ATruncatedVolumeFailsStart) {
  TempFolder Folder;
  std::vector<uint8_t> Bytes = MakeArchive(Folder, 512);
  ASSERT_GT(Bytes.size(), 2048u);
  Bytes.resize(1024);
  std::fill(Bytes.begin() + 600, Bytes.end(), 0);
  const std::string Disk = Folder.Path() + "/cut.cpio";
  std::ofstream(Disk, std::ios::binary)
      .write(reinterpret_cast<const char *>(Bytes.data()), static_cast<long>(Bytes.size()));
  const board::BootResult R = BootCpioFs(Disk, 512);

  bool Refused = false;
  for (const auto &Call : R.Bindings) {
    if (Call.Member == BindingMember::Start && Call.Controller == R.Disks.at(0).Handle) {
      EXPECT_EQ(VOLUME_CORRUPTED, Call.Status);
      Refused = true;
    }
  }
  EXPECT_TRUE(Refused);
  EXPECT_TRUE(R.Volumes.empty());
  EXPECT_TRUE(R.Stops.empty());
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

// The project's driver and the MMIO consumer in one boot: the board's connect offers the four
// published handles to the consumer, whose Supported and Start succeed on each in handle order;
// the consumer says on ConOut what it read from each record (the windows of the four
// controllers, 0x03230000 down to 0x03200000), and its Stop at the end of the boot releases each
// and leaves nothing behind.
TEST(MmioConsumerOnBoard, BindsTheFourPublishedDevices) {
  const board::BootResult R =
      board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/driver-with-consumer.efi"), {});
  // The four publications' handles, made in controller order on a board without disks.
  const std::vector<uint64_t> Devices = {0x400000010, 0x400000020, 0x400000030, 0x400000040};
  std::vector<uint64_t> Started, Stopped;
  for (const auto &Call : R.Bindings) {
    if (Call.Member == BindingMember::Start && Call.Status == SUCCESS) {
      Started.push_back(Call.Controller);
    }
    if (Call.Member == BindingMember::Stop && Call.Status == SUCCESS) {
      Stopped.push_back(Call.Controller);
    }
  }
  EXPECT_EQ(Devices, Started);
  EXPECT_THAT(Stopped, ::testing::UnorderedElementsAreArray(Devices));
  for (const auto &Stop : R.Stops) {
    EXPECT_TRUE(Stop.Empty()) << ::testing::PrintToString(Stop.Opened);
  }
  ASSERT_FALSE(R.Console.empty());
  std::vector<std::string> Lines;
  std::string Line;
  for (char16_t Char : R.Console[0].Text) {
    if (Char == u'\n') {
      Lines.push_back(Line);
      Line.clear();
    } else if (Char != u'\r') {
      Line += static_cast<char>(Char);
    }
  }
  EXPECT_EQ(
      (std::vector<std::string>{
          "MMIO consumer: bound the AHCI controller at 0x3230000, 0x10000 bytes",
          "MMIO consumer: bound the AHCI controller at 0x3220000, 0x10000 bytes",
          "MMIO consumer: bound the AHCI controller at 0x3210000, 0x10000 bytes",
          "MMIO consumer: bound the AHCI controller at 0x3200000, 0x10000 bytes"}),
      std::vector<std::string>(Lines.begin(), Lines.begin() + std::min<size_t>(4, Lines.size())));
  EXPECT_EQ(8u, Lines.size()) << "a line for each Start and each Stop";
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

} // namespace

namespace {

board::BootResult BootImages(const std::vector<std::string> &Names, const board::BoardConfig &C) {
  std::vector<board::PeImage> Files;
  for (const std::string &Name : Names) {
    Files.push_back(ReadImage(Name));
  }
  board::ImageList Images;
  for (const board::PeImage &File : Files) {
    Images.push_back(&File);
  }
  return board::Boot(Images, C);
}

// The project's image and the consumer as its own image after it, as a dispatcher starts them:
// the driver publishes the four devices, the consumer installs its binding on its own image
// handle (0x3FFFFF001), and the boot manager's connect binds the four handles through its
// Supported and Start, in handle order; Stop at the end of the boot releases each. The consumer
// says on ConOut which window it bound: the controllers at 0x03230000, 0x03220000, 0x03210000
// and 0x03200000, as the driver publishes them.
TEST(MmioConsumerOnBoard, BindsTheFourDevicesAsASecondImage) {
  const board::BootResult R =
      BootImages({DRIVER_IMAGE, std::string(MISBEHAVE_DIR) + "/mmio-consumer.efi"}, {});
  ASSERT_EQ(2u, R.Runs.size());
  EXPECT_EQ(0x200000000u, R.Runs[0].LoadBase);
  EXPECT_EQ(0x200100000u, R.Runs[1].LoadBase);
  EXPECT_EQ("mmio-consumer.efi", R.Runs[1].FileName);
  const std::vector<uint64_t> Devices = {0x400000010, 0x400000020, 0x400000030, 0x400000040};
  std::vector<uint64_t> Supported, Started, Stopped;
  for (const auto &Call : R.Bindings) {
    EXPECT_EQ(0x3FFFFF001u, Call.Binding) << "only the consumer is a binding driver";
    std::vector<uint64_t> *Into = Call.Member == BindingMember::Supported ? &Supported
                                  : Call.Member == BindingMember::Start   ? &Started
                                                                          : &Stopped;
    if (Call.Status == SUCCESS && std::count(Devices.begin(), Devices.end(), Call.Controller)) {
      Into->push_back(Call.Controller);
    }
  }
  EXPECT_EQ(Devices, Supported);
  EXPECT_EQ(Devices, Started);
  EXPECT_THAT(Stopped, ::testing::UnorderedElementsAreArray(Devices));
  ASSERT_FALSE(R.Console.empty());
  std::string Text;
  for (char16_t Char : R.Console[0].Text) {
    Text += Char == u'\r' ? "" : std::string(1, static_cast<char>(Char));
  }
  for (const char *Base : socfacts::SATA_BASE_TEXTS) {
    EXPECT_THAT(Text,
                ::testing::HasSubstr(std::string("MMIO consumer: bound the AHCI controller at ") +
                                     Base + ", 0x10000 bytes\n"));
  }
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

// Two file-system drivers for one disk as two images (UEFI 2.10 sections 7.3 and 11.1): the
// variant with binding Version 0x20, loaded second (image handle 0x3FFFFF001), is asked first
// and starts on the disk; the one with the lower Version, loaded first (0x3FFFFF000), never
// starts on it, though its handle comes first. The disk's file system serves the volume.
TEST(CpioFsOnBoard, TheHigherVersionWinsAcrossImages) {
  TempFolder Folder;
  ASSERT_FALSE(MakeArchive(Folder, 512).empty());
  board::BoardConfig Config;
  Config.Disks = {{Folder.Path() + "/volume.cpio", 512}};
  const board::BootResult R = BootImages({std::string(MISBEHAVE_DIR) + "/cpio-fs.efi",
                                          std::string(MISBEHAVE_DIR) + "/cpio-fs-v20.efi"},
                                         Config);
  ASSERT_EQ(2u, R.Runs.size());
  ASSERT_EQ(1u, R.Disks.size());
  const uint64_t Disk = R.Disks[0].Handle;
  std::vector<uint64_t> AskedOnDisk, StartedOnDisk;
  for (const auto &Call : R.Bindings) {
    if (Call.Member == BindingMember::Supported && Call.Controller == Disk) {
      AskedOnDisk.push_back(Call.Binding);
    }
    if (Call.Member == BindingMember::Start && Call.Controller == Disk && Call.Status == SUCCESS) {
      StartedOnDisk.push_back(Call.Binding);
    }
  }
  ASSERT_FALSE(AskedOnDisk.empty());
  EXPECT_EQ(0x3FFFFF001u, AskedOnDisk.front());
  EXPECT_EQ(std::vector<uint64_t>{0x3FFFFF001}, StartedOnDisk);
  ASSERT_EQ(1u, R.Volumes.size());
  EXPECT_EQ("", R.Volumes[0].Problem);
  EXPECT_FALSE(R.Volumes[0].Files.empty());
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

} // namespace
