// The files a driver serves from a disk, as the firmware walks them once the drivers are
// connected (UEFI 2.10 sections 13.4 and 13.5): the root and each directory in it one level
// down, listed entry by entry, and one file read whole, its size and SHA-256 reported. The
// driver is tests/board/images/Volume.cpp, whose tree its header lists.
#include <gmock/gmock.h>

#include <fstream>

#include "BoardFixture.h"
#include "board/base/Sha256.h"

namespace {

using namespace boardtest;

constexpr uint64_t READ_ONLY = 0x01, DIRECTORY = 0x10, ARCHIVE = 0x20;

struct Digest {
  std::string Input;
  const char *Expected;
};

// FIPS 180-2 appendix B's examples, the empty message and one that fills a block past the
// length field (so the padding takes a second block).
TEST(FileWalk, Sha256MatchesTheStandardsExamples) {
  const Digest Cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Digest &C : Cases) {
    board::Sha256 Hash;
    Hash.Add(reinterpret_cast<const uint8_t *>(C.Input.data()), C.Input.size());
    EXPECT_EQ(C.Expected, Hash.HexDigest()) << C.Input;
  }
}

board::BootResult BootVolume(const std::string &Image, const std::string &ReadPath,
                             const ScratchDir &Dir) {
  std::ofstream(Dir.File("disk.img"), std::ios::binary) << std::string(4096, '\0');
  board::BoardConfig Config;
  Config.Disks = {{Dir.File("disk.img")}};
  Config.ReadPath = ReadPath;
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Image + ".efi"), Config);
}

struct Listed {
  std::string Path;
  uint64_t Size, Attribute;
  bool operator==(const Listed &) const = default;
};

void PrintTo(const Listed &L, std::ostream *Out) {
  *Out << L.Path << " " << L.Size << " 0x" << std::hex << L.Attribute;
}

// The root's entries in the driver's order, each directory's entries right after it; "." and
// ".." are never listed, and the walk goes no deeper than one level below the root.
TEST(FileWalk, TheRootAndEachDirectoryInItAreListed) {
  ScratchDir Dir;
  const board::BootResult R = BootVolume("volume", "", Dir);
  ASSERT_EQ(1u, R.Volumes.size());
  EXPECT_EQ(0x400000010u, R.Volumes[0].Handle);
  EXPECT_EQ("", R.Volumes[0].Problem);
  std::vector<Listed> Files;
  for (const auto &File : R.Volumes[0].Files) {
    Files.push_back({File.Path, File.Size, File.Attribute});
  }
  EXPECT_EQ((std::vector<Listed>{{"\\HELLO.TXT", 5, ARCHIVE},
                                 {"\\SUB", 0, DIRECTORY},
                                 {"\\SUB\\DATA.BIN", 70000, ARCHIVE},
                                 {"\\SUB\\NOTE.TXT", 8, READ_ONLY | ARCHIVE},
                                 {"\\EMPTY", 0, DIRECTORY}}),
            Files);
  EXPECT_FALSE(R.Read.has_value()) << "nothing was asked to be read";
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

struct ReadCase {
  const char *Path;
  bool Found;
  uint64_t Size;
  const char *Sha256; // of the bytes the tree's rule gives
};

TEST(FileWalk, AFileIsReadWholeThroughTheDriver) {
  const ReadCase Cases[] = {
      {"\\HELLO.TXT", true, 5, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"\\SUB\\NOTE.TXT", true, 8,
       "65ce01fcc3e22e78b63419ef0f4493b0950daac7cee97329b428f5cafd395cda"},
      // More than one 64 KiB read: the pieces add up.
      {"\\SUB\\DATA.BIN", true, 70000,
       "9f6d8bb550591a5410aa72b997e7d49e3eed1ce025e83628addaf4382d2295bd"},
      {"\\SUB\\NONE.TXT", false, 0, ""},
  };
  for (const ReadCase &C : Cases) {
    SCOPED_TRACE(C.Path);
    ScratchDir Dir;
    const board::BootResult R = BootVolume("volume", C.Path, Dir);
    ASSERT_TRUE(R.Read.has_value());
    EXPECT_EQ(C.Found, R.Read->Found);
    EXPECT_EQ(C.Size, R.Read->Size);
    EXPECT_EQ(C.Sha256, R.Read->Sha256);
    if (!C.Found) {
      EXPECT_EQ("Open of \\SUB\\NONE.TXT returned EFI_NOT_FOUND", R.Read->Problem);
    }
  }
}

// A driver that faults while serving a Read is reported with the call it was in; the walk and
// the boot end there.
TEST(FileWalk, AFaultInAFileReadNamesTheCall) {
  ScratchDir Dir;
  const board::BootResult R = BootVolume("volume-read-faults", "\\HELLO.TXT", Dir);
  EXPECT_THAT(RunProblems(R), ::testing::ElementsAre(::testing::MatchesRegex(
                                  ".*write of 8 bytes at 0x0 .*\\(in Read of \\\\HELLO\\.TXT\\)")));
  EXPECT_EQ(board::EXIT_MISBEHAVED, board::ExitStatusOf(R));
}

// On the command line: --read takes '/' as well, and the report says the size and digest.
TEST(FileWalk, ReadOptionReportsSizeAndDigest) {
  ScratchDir Dir;
  std::ofstream(Dir.File("disk.img"), std::ios::binary) << std::string(4096, '\0');
  const Command Run = RunBoard({"--disk", Dir.File("disk.img"), "--read", "SUB/NOTE.TXT",
                                std::string(MISBEHAVE_DIR) + "/volume.efi"});
  EXPECT_THAT(
      Run.Output,
      ::testing::HasSubstr("Read      \\SUB\\NOTE.TXT on disk 0: 8 bytes, SHA-256 "
                           "65ce01fcc3e22e78b63419ef0f4493b0950daac7cee97329b428f5cafd395cda\n"));
  EXPECT_THAT(Run.Output, ::testing::HasSubstr("\\SUB\\NOTE.TXT                  8 bytes, "
                                               "read-only, archive\n"));
}

} // namespace
