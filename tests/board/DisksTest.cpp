// Disks from files: the statuses of Block I/O (UEFI 2.10 section 13.9) and Disk I/O (section
// 13.7) calls, a read-only disk whose file no boot changes, a writable one whose file takes the
// writes, block sizes 512 and 2048, and the command line's refusals. The driver side is
// tests/board/images/DiskCalls.cpp: its table of calls, in order, is the table below.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>

#include "BoardFixture.h"
#include "board/programs/Options.h"

namespace {

using namespace boardtest;
using board::DiskGeometry;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t ERROR_BIT = 1ULL << 63;
constexpr uint64_t INVALID_PARAMETER = ERROR_BIT | 2;
constexpr uint64_t BAD_BUFFER_SIZE = ERROR_BIT | 4;
constexpr uint64_t WRITE_PROTECTED = ERROR_BIT | 8;
constexpr uint64_t MEDIA_CHANGED = ERROR_BIT | 13;

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
}

// The fixture disk: Blocks blocks of Size bytes; block 0 holds 0, 1, 2, ..., the last block
// starts "LASTBLK!", everything else is 0xEE.
std::vector<uint8_t> FixtureDisk(uint32_t Size, unsigned Blocks) {
  std::vector<uint8_t> Bytes(static_cast<size_t>(Size) * Blocks, 0xEE);
  for (uint32_t Byte = 0; Byte < Size; Byte++) {
    Bytes[Byte] = static_cast<uint8_t>(Byte);
  }
  const char *Mark = "LASTBLK!";
  std::copy(Mark, Mark + 8, Bytes.begin() + static_cast<std::ptrdiff_t>(Size) * (Blocks - 1));
  return Bytes;
}

// --- the rules on their own, on a disk of 8 blocks of 512 bytes, media 1, buffers aligned to 4
struct BlockCase {
  const char *Scenario;
  uint32_t MediaId;
  uint64_t Lba, BufferSize, Buffer;
  bool Write, ReadOnly;
  uint64_t Expected;
};

TEST(Disks, BlockTransferStatusesFollowSection13_9) {
  const BlockCase Cases[] = {
      {"one block", 1, 0, 512, 0x1000, false, true, SUCCESS},
      {"the last block", 1, 7, 512, 0x1000, false, true, SUCCESS},
      {"all eight blocks", 1, 0, 4096, 0x1000, false, true, SUCCESS},
      {"a media id that is not the disk's", 2, 0, 512, 0x1000, false, true, MEDIA_CHANGED},
      {"LBA past LastBlock", 1, 8, 512, 0x1000, false, true, INVALID_PARAMETER},
      {"two blocks from the last", 1, 7, 1024, 0x1000, false, true, INVALID_PARAMETER},
      {"an LBA that would wrap", 1, ~0ULL, 512, 0x1000, false, true, INVALID_PARAMETER},
      {"not a multiple of the block", 1, 0, 513, 0x1000, false, true, BAD_BUFFER_SIZE},
      {"a buffer off IoAlign", 1, 0, 512, 0x1002, false, true, INVALID_PARAMETER},
      {"no buffer", 1, 0, 512, 0, false, true, INVALID_PARAMETER},
      {"nothing to move", 1, 0, 0, 0x1000, false, true, SUCCESS},
      {"a write to a read-only disk", 1, 0, 512, 0x1000, true, true, WRITE_PROTECTED},
      {"a write to a writable disk", 1, 0, 512, 0x1000, true, false, SUCCESS},
      {"media id checked before write protection", 2, 0, 512, 0x1000, true, true, MEDIA_CHANGED},
  };
  for (const BlockCase &C : Cases) {
    DiskGeometry Disk;
    Disk.MediaId = 1;
    Disk.BlockSize = 512;
    Disk.IoAlign = 4;
    Disk.LastBlock = 7;
    Disk.ReadOnly = C.ReadOnly;
    EXPECT_EQ(C.Expected,
              board::CheckBlockTransfer(Disk, C.MediaId, C.Lba, C.BufferSize, C.Buffer, C.Write))
        << C.Scenario;
  }
}

struct ByteCase {
  const char *Scenario;
  uint32_t MediaId;
  uint64_t Offset, BufferSize, Buffer;
  bool Write, ReadOnly;
  uint64_t Expected;
};

TEST(Disks, DiskTransferStatusesFollowSection13_7) {
  const ByteCase Cases[] = {
      {"three bytes", 1, 1, 3, 0x1001, false, true, SUCCESS},
      {"the last byte", 1, 4095, 1, 0x1001, false, true, SUCCESS},
      {"across a block boundary", 1, 510, 4, 0x1001, false, true, SUCCESS},
      {"one byte past the end", 1, 4096, 1, 0x1001, false, true, INVALID_PARAMETER},
      {"nothing, at the end", 1, 4096, 0, 0x1001, false, true, SUCCESS},
      {"an offset past the end", 1, 4097, 0, 0x1001, false, true, INVALID_PARAMETER},
      {"a size that would wrap", 1, 16, ~0ULL, 0x1001, false, true, INVALID_PARAMETER},
      {"another media id", 0, 0, 1, 0x1001, false, true, MEDIA_CHANGED},
      {"no buffer", 1, 0, 1, 0, false, true, INVALID_PARAMETER},
      {"a write to a read-only disk", 1, 0, 1, 0x1001, true, true, WRITE_PROTECTED},
      {"a write to a writable disk", 1, 5, 4, 0x1001, true, false, SUCCESS},
  };
  for (const ByteCase &C : Cases) {
    DiskGeometry Disk;
    Disk.MediaId = 1;
    Disk.BlockSize = 512;
    Disk.IoAlign = 4; // Disk I/O has no alignment rule: the odd buffers above are fine
    Disk.LastBlock = 7;
    Disk.ReadOnly = C.ReadOnly;
    EXPECT_EQ(C.Expected,
              board::CheckDiskTransfer(Disk, C.MediaId, C.Offset, C.BufferSize, C.Buffer, C.Write))
        << C.Scenario;
  }
}

// --- the calls of a driver, through the board's traps
board::BootResult BootDiskCalls(const std::string &Image, const board::DiskConfig &Disk) {
  board::BoardConfig Config;
  Config.Disks = {Disk};
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Image + ".efi"), Config);
}

std::vector<std::pair<std::string, uint64_t>> DiskCalls(const board::BootResult &R) {
  std::vector<std::pair<std::string, uint64_t>> Out;
  for (const auto &Call : EachCall(R)) {
    if (Call.Name.find('.') != std::string::npos) {
      Out.emplace_back(Call.Name, Call.Status);
    }
  }
  return Out;
}

// DiskCalls.cpp's table, in order; only the two writes depend on the disk being writable.
std::vector<std::pair<std::string, uint64_t>> ExpectedCalls(bool Writable) {
  const uint64_t Write = Writable ? SUCCESS : WRITE_PROTECTED;
  const std::string R = "BlockIo.ReadBlocks", D = "DiskIo.ReadDisk";
  return {{R, SUCCESS},
          {R, MEDIA_CHANGED},
          {R, SUCCESS},
          {R, INVALID_PARAMETER},
          {R, INVALID_PARAMETER},
          {R, BAD_BUFFER_SIZE},
          {R, INVALID_PARAMETER},
          {R, INVALID_PARAMETER},
          {R, SUCCESS},
          {"BlockIo.WriteBlocks", Write},
          {"BlockIo.FlushBlocks", SUCCESS},
          {"BlockIo.Reset", SUCCESS},
          {D, SUCCESS},
          {D, SUCCESS},
          {D, INVALID_PARAMETER},
          {D, SUCCESS},
          {D, MEDIA_CHANGED},
          {"DiskIo.WriteDisk", Write},
          {D, INVALID_PARAMETER},
          {D, SUCCESS}};
}

struct DiskScenario {
  const char *Name;
  uint32_t BlockSize;
  bool Writable;
};

// A read-only disk answers every write EFI_WRITE_PROTECTED and its file keeps every byte; a
// writable one takes WriteBlocks (block 1 := block 0) and WriteDisk ("DISK" at byte 5 of
// block 1) into its file. The driver returns EFI_SUCCESS only when it read the fixture's bytes.
TEST(Disks, DriverCallsGetTheSectionsStatusesAtEachBlockSize) {
  const DiskScenario Scenarios[] = {
      {"512-byte blocks, read-only", 512, false},
      {"2048-byte blocks, read-only", 2048, false},
      {"512-byte blocks, writable", 512, true},
      {"2048-byte blocks, writable", 2048, true},
  };
  for (const DiskScenario &S : Scenarios) {
    SCOPED_TRACE(S.Name);
    ScratchDir Dir;
    const std::vector<uint8_t> Before = FixtureDisk(S.BlockSize, 8);
    WriteFile(Dir.File("disk.img"), Before);
    const board::BootResult R =
        BootDiskCalls("disk-calls", {Dir.File("disk.img"), S.BlockSize, S.Writable, 4});
    ASSERT_EQ(1u, R.Runs.size());
    ASSERT_TRUE(R.Runs[0].Returned);
    EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "the data read back is not the fixture's";
    EXPECT_TRUE(board::BootClean(R))
        << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
    EXPECT_EQ(ExpectedCalls(S.Writable), DiskCalls(R));
    std::vector<uint8_t> After = Before;
    if (S.Writable) {
      std::copy(Before.begin(), Before.begin() + S.BlockSize, After.begin() + S.BlockSize);
      std::copy_n("DISK", 4, After.begin() + S.BlockSize + 5);
    }
    EXPECT_TRUE(After == ReadFile(Dir.File("disk.img"))) << "the disk file is not as expected";
    ASSERT_EQ(1u, R.Disks.size());
    EXPECT_EQ(7u, R.Disks[0].Geometry.LastBlock);
    EXPECT_EQ(!S.Writable, R.Disks[0].Geometry.ReadOnly);
  }
}

// A buffer the driver could not itself store into (its own code) is refused whole: nothing is
// written, the call is EFI_INVALID_PARAMETER and one problem names the member and the memory.
TEST(Disks, ReadIntoReadOnlyMemoryIsRefusedAndNamed) {
  ScratchDir Dir;
  WriteFile(Dir.File("disk.img"), FixtureDisk(512, 2));
  const board::BootResult R = BootDiskCalls("disk-buffer-in-code", {Dir.File("disk.img")});
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(INVALID_PARAMETER, R.Runs[0].Status);
  EXPECT_THAT(RunProblems(R),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  "DiskIo\\.ReadDisk: Buffer 0x20000[0-9A-F]{4} \\(0x10 bytes\\) is not writable "
                  "\\(in read-only memory\\): EFI_INVALID_PARAMETER")));
}

// The disk's handle carries Block I/O, Disk I/O and a device path: a vendor hardware node with
// the board's GUID F00364DA-60A1-4630-9E31-593661B8AA2E and the disk number, then End.
TEST(Disks, EachDiskIsAHandleOfItsOwnWithItsNumberInItsPath) {
  ScratchDir Dir;
  WriteFile(Dir.File("a.img"), FixtureDisk(512, 2));
  WriteFile(Dir.File("b.img"), FixtureDisk(2048, 3));
  board::BoardConfig Config;
  Config.Disks = {{Dir.File("a.img")}, {Dir.File("b.img"), 2048}};
  const board::BootResult R = board::Boot(DriverImage(), Config);
  ASSERT_EQ(2u, R.Disks.size());
  EXPECT_EQ(0x400000010u, R.Disks[0].Handle);
  EXPECT_EQ(0x400000020u, R.Disks[1].Handle);
  EXPECT_EQ(1u, R.Disks[0].Geometry.LastBlock);
  EXPECT_EQ(2u, R.Disks[1].Geometry.LastBlock);
  EXPECT_TRUE(board::BootClean(R)) << "the driver's own boot is unchanged by disks";
  EXPECT_EQ(4u, PublishedControllers(R).size());
  // UEFI 10.3.2.4: type 1, sub-type 4, length 24, the GUID, the vendor data; then 7F FF 04 00.
  const std::vector<uint8_t> Path1 = {0x01, 0x04, 0x18, 0x00, 0xDA, 0x64, 0x03, 0xF0, 0xA1, 0x60,
                                      0x30, 0x46, 0x9E, 0x31, 0x59, 0x36, 0x61, 0xB8, 0xAA, 0x2E,
                                      0x01, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(Path1, R.Disks[1].PathBytes);
  EXPECT_EQ(0x00, R.Disks[0].PathBytes.at(20)) << "disk 0's number";
}

struct Refusal {
  const char *Scenario;
  std::string Disk;     // the --disk value, FILE standing for the scratch folder's file
  std::string Contents; // bytes of the file; "-" for no file at all
  const char *Expected; // a regular expression for the one line
};

// Every bad disk is exit 2 with one line naming the file and the rule, and nothing booted.
TEST(Disks, BadDisksAreUsageErrors) {
  const Refusal Cases[] = {
      {"a missing file", "FILE", "-", "cannot open disk .*/disk\\.img: No such file or directory"},
      {"an empty file", "FILE", "", "disk .*/disk\\.img is empty: a disk holds at least one block"},
      {"a size the block does not divide", "FILE", std::string(1000, 'x'),
       "disk .*/disk\\.img: block size 512 does not divide its size 1000"},
      {"2048 does not divide 3 KiB", "FILE,block=2048", std::string(3072, 'x'),
       "disk .*/disk\\.img: block size 2048 does not divide its size 3072"},
      {"a block size that is no power of two", "FILE,block=1000", std::string(2000, 'x'),
       "disk .*/disk\\.img: block size 1000 is not a power of two from 512 to 65536"},
      {"an alignment that is no power of two", "FILE,align=3", std::string(512, 'x'),
       "bad value for --disk: '.*/disk\\.img,align=3' "
       "\\(FILE\\[,block=N\\]\\[,align=N\\]\\[,rw\\]\\)"},
  };
  for (const Refusal &C : Cases) {
    SCOPED_TRACE(C.Scenario);
    ScratchDir Dir;
    const std::string File = Dir.File("disk.img");
    if (C.Contents != "-") {
      WriteFile(File, {C.Contents.begin(), C.Contents.end()});
    }
    std::string Value = C.Disk;
    Value.replace(0, 4, File);
    const Command Run = RunBoard({"--disk", Value, DRIVER_IMAGE});
    EXPECT_EQ(2, Run.Exit);
    EXPECT_THAT(Run.Output,
                ::testing::MatchesRegex("efi-board: " + std::string(C.Expected) + "\n"));
  }
}

// The properties come off the end, so a file name may hold a comma; each --disk adds a disk.
TEST(Disks, OptionsTakeEachDiskWithItsProperties) {
  board::Options Out;
  std::string Error;
  ASSERT_TRUE(board::ParseOptions(
      {"--disk", "a,b.img,block=2048,rw", "--disk", "c.img,align=8", "x.efi"}, Out, Error))
      << Error;
  ASSERT_EQ(2u, Out.Config.Disks.size());
  EXPECT_EQ("a,b.img", Out.Config.Disks[0].Path);
  EXPECT_EQ(2048u, Out.Config.Disks[0].BlockSize);
  EXPECT_TRUE(Out.Config.Disks[0].Writable);
  EXPECT_EQ("c.img", Out.Config.Disks[1].Path);
  EXPECT_EQ(512u, Out.Config.Disks[1].BlockSize);
  EXPECT_FALSE(Out.Config.Disks[1].Writable);
  EXPECT_EQ(8u, Out.Config.Disks[1].IoAlign);
}

// The JSON is no disk: --json naming a disk's file is refused before the boot, the file kept.
TEST(Disks, JsonIsNeverWrittenOverADisk) {
  ScratchDir Dir;
  const std::vector<uint8_t> Bytes = FixtureDisk(512, 2);
  WriteFile(Dir.File("disk.img"), Bytes);
  const Command Run =
      RunBoard({"--disk", Dir.File("disk.img"), "--json", Dir.File("disk.img"), DRIVER_IMAGE});
  EXPECT_EQ(2, Run.Exit);
  EXPECT_THAT(Run.Output, ::testing::HasSubstr("it is a disk, which the JSON would overwrite"));
  EXPECT_TRUE(Bytes == ReadFile(Dir.File("disk.img")));
}

} // namespace
