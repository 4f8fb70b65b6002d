// FAT volumes as the firmware's file system driver serves them: volumes made by mkfs.fat and
// filled by mtools are read back; what the board writes must pass fsck.fat and read back in
// mtools; damaged boot sectors and chains are named, never followed.
#include <gmock/gmock.h>

#include <cstring>

#include "MediaFixture.h"

namespace {

using namespace mediatest;
using board::FatNode;
using board::FatType;
using board::FatVolume;
using ::testing::HasSubstr;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t ERROR_BIT = 1ULL << 63;
constexpr uint64_t UNSUPPORTED = ERROR_BIT | 3;
constexpr uint64_t WRITE_PROTECTED = ERROR_BIT | 8;
constexpr uint64_t VOLUME_CORRUPTED = ERROR_BIT | 10;
constexpr uint64_t NOT_FOUND = ERROR_BIT | 14;
constexpr uint64_t ACCESS_DENIED = ERROR_BIT | 15;

// Each FAT type, with mkfs.fat's options for a volume whose count of clusters makes it that type.
struct Layout {
  FatType Type;
  uint64_t Bytes;
  std::vector<std::string> Options;
};
const Layout LAYOUTS[] = {
    {FatType::Fat12, 4ULL << 20, {"-F", "12"}},
    {FatType::Fat16, 16ULL << 20, {"-F", "16"}},
    {FatType::Fat32, 40ULL << 20, {"-F", "32", "-s", "1"}},
};

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++)
    Bytes[Index] = static_cast<uint8_t>(Index * 7 + Seed + Index / 251);
  return Bytes;
}

// A volume of Layout labelled BOOTDISK holding \EFI\BOOT\BOOTAA64.EFI (10,000 bytes),
// "\loader\entries\Arch Linux.conf" and \readme.txt.
std::string MakeVolume(const Scratch &Dir, const Layout &L) {
  const std::string Image = Dir.File("volume.img");
  MakeFile(Image, L.Bytes);
  std::vector<std::string> Mkfs = {"mkfs.fat", "-n", "BOOTDISK"};
  Mkfs.insert(Mkfs.end(), L.Options.begin(), L.Options.end());
  Mkfs.push_back(Image);
  MustRun(Mkfs);
  WriteFile(Dir.File("boot.efi"), Pattern(10000, 1));
  WriteFile(Dir.File("entry.conf"), std::vector<uint8_t>{'t', 'i', 't', 'l', 'e', ' ', 'A', '\n'});
  WriteFile(Dir.File("readme.txt"), std::vector<uint8_t>{'h', 'i', '\n'});
  MustRun({"mmd", "-i", Image, "::/EFI", "::/EFI/BOOT", "::/loader", "::/loader/entries"});
  MustRun({"mcopy", "-i", Image, Dir.File("boot.efi"), "::/EFI/BOOT/BOOTAA64.EFI"});
  MustRun({"mcopy", "-i", Image, Dir.File("entry.conf"), "::/loader/entries/Arch Linux.conf"});
  MustRun({"mcopy", "-i", Image, Dir.File("readme.txt"), "::/readme.txt"});
  return Image;
}

std::unique_ptr<FatVolume> MountFile(const std::string &Image, uint64_t Bytes, bool Write) {
  std::string Why;
  auto Volume = FatVolume::Mount(VolumeOf(Image, 0, Bytes, Write), Why);
  EXPECT_NE(nullptr, Volume) << Why;
  return Volume;
}

// The node at Path (components separated by '/') from the root.
uint64_t Walk(FatVolume &Volume, const std::string &Path, FatNode &Out) {
  Out = Volume.Root();
  size_t Start = 0;
  while (Start < Path.size()) {
    const size_t End = Path.find('/', Start);
    const std::string Part = Path.substr(Start, End == std::string::npos ? End : End - Start);
    FatNode Next;
    if (const uint64_t Status = Volume.Lookup(Out, Utf16(Part), Next); Status != SUCCESS)
      return Status;
    Out = Next;
    Start = End == std::string::npos ? Path.size() : End + 1;
  }
  return SUCCESS;
}

std::vector<uint8_t> ReadWhole(FatVolume &Volume, const FatNode &File) {
  std::vector<uint8_t> Bytes(File.Size);
  uint64_t Got = 0;
  EXPECT_EQ(SUCCESS, Volume.Read(File, 0, Bytes.size(), Bytes.data(), Got)) << Volume.LastError();
  Bytes.resize(Got);
  return Bytes;
}

std::vector<std::string> Names(FatVolume &Volume, const FatNode &Dir) {
  std::vector<std::string> Out;
  uint64_t Position = 0;
  while (true) {
    std::optional<FatNode> Next;
    EXPECT_EQ(SUCCESS, Volume.ReadDirectory(Dir, Position, Next));
    if (!Next)
      return Out;
    Out.push_back(Utf8(Next->Name));
  }
}

TEST(Fat, ReadsWhatMtoolsWrote) {
  for (const auto &L : LAYOUTS) {
    SCOPED_TRACE(board::FatTypeName(L.Type));
    Scratch Dir;
    const std::string Image = MakeVolume(Dir, L);
    auto Volume = MountFile(Image, L.Bytes, false);
    ASSERT_NE(nullptr, Volume);
    EXPECT_EQ(L.Type, Volume->Type());
    EXPECT_EQ(u"BOOTDISK", Volume->Label());
    // Names compare without regard to case, and long names are read with their spaces.
    FatNode Boot;
    ASSERT_EQ(SUCCESS, Walk(*Volume, "efi/Boot/bootaa64.efi", Boot)) << Volume->LastError();
    EXPECT_FALSE(Boot.Directory);
    EXPECT_EQ(Pattern(10000, 1), ReadWhole(*Volume, Boot));
    FatNode Entry;
    ASSERT_EQ(SUCCESS, Walk(*Volume, "LOADER/entries/arch linux.CONF", Entry));
    EXPECT_EQ("Arch Linux.conf", Utf8(Entry.Name));
    EXPECT_EQ(8u, Entry.Size);
    EXPECT_THAT(Names(*Volume, Volume->Root()),
                ::testing::UnorderedElementsAre("EFI", "loader", "readme.txt"));
    FatNode Loader;
    ASSERT_EQ(SUCCESS, Walk(*Volume, "loader", Loader));
    EXPECT_THAT(Names(*Volume, Loader), ::testing::ElementsAre(".", "..", "entries"));
    // ".." of a first-level directory is the root.
    FatNode Up;
    ASSERT_EQ(SUCCESS, Volume->Lookup(Loader, u"..", Up));
    EXPECT_TRUE(Up.Root);
    // A read from inside a cluster across the next ones, and one past the end.
    std::vector<uint8_t> Piece(3000);
    uint64_t Got = 0;
    ASSERT_EQ(SUCCESS, Volume->Read(Boot, 4000, Piece.size(), Piece.data(), Got));
    EXPECT_EQ(3000u, Got);
    const std::vector<uint8_t> Whole = Pattern(10000, 1);
    EXPECT_TRUE(std::equal(Piece.begin(), Piece.end(), Whole.begin() + 4000));
    ASSERT_EQ(SUCCESS, Volume->Read(Boot, 9990, Piece.size(), Piece.data(), Got));
    EXPECT_EQ(10u, Got);
    FatNode Missing;
    EXPECT_EQ(NOT_FOUND, Walk(*Volume, "EFI/nothing.efi", Missing));
  }
}

// A file in three fragments whose chain runs through more than one 64 KiB stretch of a FAT32
// volume's FAT (cluster 16,384's entry lies at byte 65,536): read whole and in pieces that start
// inside a cluster and cross fragments, it is the bytes mtools wrote, on a read-only volume and
// on a writable one alike.
TEST(Fat, AFragmentedFileAcrossTheFatReadsBack) {
  Scratch Dir;
  const Layout L = {FatType::Fat32, 40ULL << 20, {"-F", "32", "-s", "1"}};
  const std::string Image = Dir.File("volume.img");
  MakeFile(Image, L.Bytes);
  MustRun({"mkfs.fat", "-F", "32", "-s", "1", Image});
  WriteFile(Dir.File("a.bin"), Pattern(3 << 20, 2));
  WriteFile(Dir.File("b.bin"), Pattern(1 << 20, 3));
  WriteFile(Dir.File("c.bin"), Pattern(3 << 20, 4));
  MustRun({"mcopy", "-i", Image, Dir.File("a.bin"), Dir.File("b.bin"), Dir.File("c.bin"), "::/"});
  MustRun({"mdel", "-i", Image, "::/a.bin", "::/c.bin"});
  // 10 MiB: a's clusters, c's, then the free ones after them.
  const std::vector<uint8_t> Big = Pattern(10 << 20, 5);
  WriteFile(Dir.File("big.bin"), Big);
  MustRun({"mcopy", "-i", Image, Dir.File("big.bin"), "::/big.bin"});
  for (const bool Write : {false, true}) {
    SCOPED_TRACE(Write ? "writable" : "read-only");
    auto Volume = MountFile(Image, L.Bytes, Write);
    ASSERT_NE(nullptr, Volume);
    FatNode File;
    ASSERT_EQ(SUCCESS, Walk(*Volume, "big.bin", File));
    ASSERT_GT(File.FirstCluster, 2u);
    EXPECT_EQ(Big, ReadWhole(*Volume, File));
    // Pieces of 1 MiB + 7 bytes from 100 bytes in: every one starts inside a cluster.
    std::vector<uint8_t> Piece((1 << 20) + 7);
    for (uint64_t At = 100; At < Big.size(); At += Piece.size()) {
      uint64_t Got = 0;
      ASSERT_EQ(SUCCESS, Volume->Read(File, At, Piece.size(), Piece.data(), Got));
      ASSERT_EQ(std::min<uint64_t>(Piece.size(), Big.size() - At), Got);
      ASSERT_TRUE(std::equal(Piece.begin(), Piece.begin() + static_cast<std::ptrdiff_t>(Got),
                             Big.begin() + static_cast<std::ptrdiff_t>(At)))
          << "at " << At;
    }
  }
}

TEST(Fat, TheCountOfClustersAloneDecidesTheType) {
  // mkfs.fat writes "FAT12   " into BS_FilSysType; the text is informational only (FAT
  // specification section 3.5), so a volume that says FAT32 there is still FAT12.
  Scratch Dir;
  const std::string Image = MakeVolume(Dir, LAYOUTS[0]);
  std::vector<uint8_t> Bytes = ReadFile(Image);
  std::memcpy(Bytes.data() + 54, "FAT32   ", 8);
  WriteFile(Image, Bytes);
  auto Volume = MountFile(Image, LAYOUTS[0].Bytes, false);
  ASSERT_NE(nullptr, Volume);
  EXPECT_EQ(FatType::Fat12, Volume->Type());
}

TEST(Fat, WritesPassFsckAndReadBackInMtools) {
  for (const auto &L : LAYOUTS) {
    SCOPED_TRACE(board::FatTypeName(L.Type));
    Scratch Dir;
    const std::string Image = MakeVolume(Dir, L);
    {
      auto Volume = MountFile(Image, L.Bytes, true);
      ASSERT_NE(nullptr, Volume);
      FatNode Root = Volume->Root(), NewDir, File, Short, Entries;
      ASSERT_EQ(SUCCESS, Volume->Create(Root, u"New Folder", true, NewDir));
      ASSERT_EQ(SUCCESS, Volume->Create(NewDir, u"A file with a long name.bin", false, File));
      const std::vector<uint8_t> Data = Pattern(20000, 5);
      ASSERT_EQ(SUCCESS, Volume->Write(File, 0, Data.size(), Data.data())) << Volume->LastError();
      // A write past the end leaves a gap of zeros.
      const uint8_t Tail[4] = {'e', 'n', 'd', '\n'};
      ASSERT_EQ(SUCCESS, Volume->Write(File, 25000, 4, Tail));
      EXPECT_EQ(25004u, File.Size);
      ASSERT_EQ(SUCCESS, Volume->Create(Root, u"NOTES.TXT", false, Short));
      ASSERT_EQ(SUCCESS, Volume->Write(Short, 0, 3, reinterpret_cast<const uint8_t *>("abc")));
      ASSERT_EQ(SUCCESS, Volume->SetSize(Short, 2));
      ASSERT_EQ(SUCCESS, Volume->Rename(Short, Root, u"renamed notes.txt"));
      // A name taken, without regard to case, is refused.
      FatNode Again;
      EXPECT_EQ(ACCESS_DENIED, Volume->Create(Root, u"new folder", true, Again));
      // A directory that is not empty cannot be deleted; the file in it can.
      FatNode Readme;
      ASSERT_EQ(SUCCESS, Walk(*Volume, "loader/entries", Entries));
      EXPECT_EQ(ACCESS_DENIED, Volume->Delete(Entries));
      ASSERT_EQ(SUCCESS, Walk(*Volume, "readme.txt", Readme));
      ASSERT_EQ(SUCCESS, Volume->Delete(Readme));
      // Enough entries to grow a directory past its first cluster.
      for (unsigned Index = 0; Index < 40; Index++) {
        FatNode Many;
        const std::string Name = "entry number " + std::to_string(Index) + " with a long name";
        ASSERT_EQ(SUCCESS, Volume->Create(NewDir, Utf16(Name), false, Many)) << Index;
      }
      std::vector<uint8_t> Expected = Data;
      Expected.resize(25000, 0);
      Expected.insert(Expected.end(), Tail, Tail + 4);
      EXPECT_EQ(Expected, ReadWhole(*Volume, File));
      WriteFile(Dir.File("expected.bin"), Expected);
    }
    std::string Output;
    EXPECT_EQ(0, mediatest::Run({"fsck.fat", "-n", "-v", Image}, Output)) << Output;
    EXPECT_THAT(Output, ::testing::Not(HasSubstr("differ")));
    EXPECT_EQ(0, mediatest::Run({"mcopy", "-i", Image, "::/New Folder/A file with a long name.bin",
                                 Dir.File("copied.bin")},
                                Output))
        << Output;
    EXPECT_EQ(ReadFile(Dir.File("expected.bin")), ReadFile(Dir.File("copied.bin")));
    const std::string Listing = MustRun({"mdir", "-a", "-i", Image, "::/"});
    EXPECT_THAT(Listing, HasSubstr("renamed notes.txt"));
    EXPECT_THAT(Listing, ::testing::Not(HasSubstr("readme")));
    EXPECT_THAT(MustRun({"mdir", "-i", Image, "::/New Folder"}),
                HasSubstr("entry number 39 with a long name"));
  }
}

TEST(Fat, AReadOnlyVolumeIsWriteProtected) {
  Scratch Dir;
  const std::string Image = MakeVolume(Dir, LAYOUTS[1]);
  const std::vector<uint8_t> Before = ReadFile(Image);
  auto Volume = MountFile(Image, LAYOUTS[1].Bytes, false);
  ASSERT_NE(nullptr, Volume);
  EXPECT_TRUE(Volume->ReadOnly());
  FatNode Root = Volume->Root(), Made, Readme;
  EXPECT_EQ(WRITE_PROTECTED, Volume->Create(Root, u"x", false, Made));
  ASSERT_EQ(SUCCESS, Walk(*Volume, "readme.txt", Readme));
  EXPECT_EQ(WRITE_PROTECTED, Volume->Write(Readme, 0, 1, reinterpret_cast<const uint8_t *>("x")));
  EXPECT_EQ(WRITE_PROTECTED, Volume->Delete(Readme));
  EXPECT_EQ(WRITE_PROTECTED, Volume->SetSize(Readme, 0));
  EXPECT_EQ(UNSUPPORTED, MountFile(Image, LAYOUTS[1].Bytes, true)
                             ->Write(Root, 0, 1, reinterpret_cast<const uint8_t *>("x")));
  EXPECT_EQ(Before, ReadFile(Image));
}

// The FAT entry of a file's first cluster, rewritten: each breaks the chain a different way,
// and the read is EFI_VOLUME_CORRUPTED naming it.
TEST(Fat, BrokenChainsAreVolumeCorrupted) {
  struct Case {
    const char *Scenario;
    uint16_t Entry; // the new FAT16 entry of BOOTAA64.EFI's first cluster
    const char *Named;
  };
  const Case CASES[] = {
      {"the cluster points at itself", 0, "loops"},
      {"the chain runs off the data clusters", 0xFFF0, "which is no data cluster"},
      {"the chain ends after one cluster", 0xFFFF, "has a chain of only 1 clusters"},
      {"the chain runs into a free cluster", 1, "which is no data cluster"},
  };
  for (const auto &C : CASES) {
    SCOPED_TRACE(C.Scenario);
    Scratch Dir;
    const Layout L = {FatType::Fat16, 16ULL << 20, {"-F", "16", "-s", "1"}};
    const std::string Image = MakeVolume(Dir, L);
    FatNode Boot;
    {
      auto Volume = MountFile(Image, L.Bytes, false);
      ASSERT_NE(nullptr, Volume);
      ASSERT_EQ(SUCCESS, Walk(*Volume, "EFI/BOOT/BOOTAA64.EFI", Boot));
    }
    // FAT16 with one sector reserved (mkfs.fat's default for FAT16 is 4: read it).
    std::vector<uint8_t> Bytes = ReadFile(Image);
    const uint32_t Reserved = Bytes[14] | Bytes[15] << 8;
    const uint32_t FatSectors = Bytes[22] | Bytes[23] << 8;
    const uint16_t Value = C.Entry == 0 ? static_cast<uint16_t>(Boot.FirstCluster) : C.Entry;
    for (unsigned Copy = 0; Copy < Bytes[16]; Copy++) {
      const uint64_t At = (Reserved + Copy * FatSectors) * 512ULL + 2ULL * Boot.FirstCluster;
      std::memcpy(Bytes.data() + At, &Value, 2);
    }
    WriteFile(Image, Bytes);
    auto Volume = MountFile(Image, L.Bytes, false);
    ASSERT_NE(nullptr, Volume);
    std::vector<uint8_t> Into(Boot.Size);
    uint64_t Got = 0;
    EXPECT_EQ(VOLUME_CORRUPTED, Volume->Read(Boot, 0, Into.size(), Into.data(), Got));
    EXPECT_THAT(Volume->LastError(), HasSubstr(C.Named));
  }
}

// The boot sector's rules (FAT specification section 3.1), each broken in a FAT16 volume: no
// mount, and the rule named.
TEST(Fat, BootSectorRules) {
  struct Case {
    const char *Scenario;
    uint64_t Offset;
    std::vector<uint8_t> Bytes;
    const char *Named;
    uint64_t AlsoOffset = 0; // a second field changed, when not 0
    std::vector<uint8_t> AlsoBytes = {};
  };
  const Case CASES[] = {
      {"no jump instruction", 0, {0x00}, "BS_jmpBoot"},
      {"no 0x55 0xAA", 510, {0x00}, "0x55 0xAA"},
      {"500 bytes a sector", 11, {0xF4, 0x01}, "BPB_BytsPerSec 500"},
      {"3 sectors a cluster", 13, {3}, "BPB_SecPerClus 3"},
      {"no reserved sector", 14, {0, 0}, "must not be 0"},
      {"no FAT", 16, {0}, "must not be 0"},
      {"more sectors than the volume", 19, {0, 0}, "more than the volume"}, // with TotSec32 below
      {"no root directory entries", 17, {0, 0}, "BPB_RootEntCnt is 0"},
      // mkfs.fat's 100 sectors before the data region, and 150 sectors in all: 50 sectors of
      // data, fewer than the 128 of one cluster.
      {"no data cluster", 19, {150, 0}, "holds no cluster of 128", 13, {128}},
  };
  for (const auto &C : CASES) {
    SCOPED_TRACE(C.Scenario);
    Scratch Dir;
    const std::string Image = Dir.File("volume.img");
    MakeFile(Image, 16ULL << 20);
    MustRun({"mkfs.fat", "-F", "16", Image});
    std::vector<uint8_t> Bytes = ReadFile(Image);
    std::memcpy(Bytes.data() + C.Offset, C.Bytes.data(), C.Bytes.size());
    if (C.Offset == 19 && C.AlsoOffset == 0) {
      const uint32_t Huge = 0x01000000; // 8 GiB of sectors
      std::memcpy(Bytes.data() + 32, &Huge, 4);
    }
    if (!C.AlsoBytes.empty()) {
      std::memcpy(Bytes.data() + C.AlsoOffset, C.AlsoBytes.data(), C.AlsoBytes.size());
    }
    WriteFile(Image, Bytes);
    std::string Why;
    EXPECT_EQ(nullptr, FatVolume::Mount(VolumeOf(Image, 0, Bytes.size(), false), Why));
    EXPECT_THAT(Why, HasSubstr(C.Named));
  }
}

// FAT specification section 7.4: names a long-name entry may carry.
TEST(Fat, ValidNames) {
  EXPECT_TRUE(FatVolume::ValidName(u"Arch Linux.conf"));
  EXPECT_TRUE(FatVolume::ValidName(u"a"));
  EXPECT_TRUE(FatVolume::ValidName(std::u16string(255, u'x')));
  EXPECT_FALSE(FatVolume::ValidName(std::u16string(256, u'x')));
  EXPECT_FALSE(FatVolume::ValidName(u""));
  EXPECT_FALSE(FatVolume::ValidName(u".."));
  for (const char16_t Bad : std::u16string(u"\\/:*?\"<>|\x01"))
    EXPECT_FALSE(FatVolume::ValidName(std::u16string(u"a") + Bad)) << static_cast<int>(Bad);
}

} // namespace
