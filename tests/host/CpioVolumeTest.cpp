// The cpio "newc" reader over archives made by cpio, and over hostile ones made from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CpioArchive.h"
#include "tests/board/drivers/CpioVolume.h"

namespace {

// A medium over bytes in memory that counts reads and any read that would leave it.
struct MemoryMedium {
  std::vector<uint8_t> Bytes;
  unsigned Reads = 0;
  unsigned OutOfBounds = 0;

  static EFI_STATUS Read(VOID *Context, UINT64 Offset, UINTN Size, VOID *Buffer) {
    auto *Self = static_cast<MemoryMedium *>(Context);
    Self->Reads++;
    if (Offset > Self->Bytes.size() || Self->Bytes.size() - Offset < Size) {
      Self->OutOfBounds++;
      return EFI_INVALID_PARAMETER; // as Disk I/O answers a read past the medium (UEFI 13.7.2)
    }
    std::memcpy(Buffer, Self->Bytes.data() + Offset, Size);
    return EFI_SUCCESS;
  }
  cpio::CPIO_MEDIA Media() { return {Read, this, Bytes.size()}; }
};

std::string Text(const cpio::CPIO_ENTRY &Entry) {
  return std::string(Entry.Path, Entry.PathLength);
}

class CpioVolume : public ::testing::TestWithParam<uint32_t> {};

// cpio pads its output to whole I/O blocks, so the volume fills whole disk blocks; every entry of
// the tree is read back with its type, size and time, and the scan stops at the trailer.
TEST_P(CpioVolume, ReadsTheTreeCpioWrote) {
  TempFolder Folder;
  MemoryMedium Medium{MakeArchive(Folder, GetParam())};
  ASSERT_FALSE(Medium.Bytes.empty());
  EXPECT_EQ(0u, Medium.Bytes.size() % GetParam());

  cpio::CPIO_MEDIA Media = Medium.Media();
  cpio::CPIO_ENTRY Entry;
  UINTN Entries = 0;
  EXPECT_EQ(EFI_SUCCESS, cpio::CheckVolume(Media, Entry, Entries));
  EXPECT_EQ(TREE_ENTRIES, Entries);
  EXPECT_TRUE(cpio::HasMagic(Media));

  struct Expected {
    const char *Path;
    bool Directory;
    uint64_t Size;
  };
  for (const Expected &Case :
       {Expected{"hello.txt", false, 14}, Expected{"docs", true, 0},
        Expected{"docs/empty", false, 0}, Expected{"docs/readme.md", false, 600},
        Expected{"sub/deep/file.bin", false, 5000}}) {
    ASSERT_EQ(EFI_SUCCESS, cpio::FindEntry(Media, Case.Path, Entry)) << Case.Path;
    EXPECT_EQ(Case.Directory, cpio::IsDirectory(Entry)) << Case.Path;
    EXPECT_EQ(!Case.Directory, cpio::IsRegular(Entry)) << Case.Path;
    EXPECT_EQ(Case.Size, Entry.DataSize) << Case.Path;
    EXPECT_EQ(TREE_TIME, Entry.ModificationTime) << Case.Path;
    // newc: the data starts 4-aligned after the 110-byte header and the name.
    EXPECT_EQ(0u, Entry.DataOffset % 4) << Case.Path;
  }
  ASSERT_EQ(EFI_SUCCESS, cpio::FindEntry(Media, "sub/deep/file.bin", Entry));
  std::vector<uint8_t> Data(Medium.Bytes.begin() + static_cast<long>(Entry.DataOffset),
                            Medium.Bytes.begin() + static_cast<long>(Entry.DataOffset + 5000));
  EXPECT_EQ(FileBinContents(), Data);
  EXPECT_EQ(EFI_NOT_FOUND, cpio::FindEntry(Media, "docs/missing", Entry));
  EXPECT_EQ(EFI_NOT_FOUND, cpio::FindEntry(Media, "hello", Entry));
  EXPECT_EQ(0u, Medium.OutOfBounds);
}

// A directory lists the entries directly in it, in archive order; the root lists no entry twice
// and not itself.
TEST_P(CpioVolume, ListsEachDirectoryOneLevelDown) {
  TempFolder Folder;
  MemoryMedium Medium{MakeArchive(Folder, GetParam())};
  cpio::CPIO_MEDIA Media = Medium.Media();
  struct Listing {
    const char *Directory;
    std::vector<std::string> Children;
  };
  for (const Listing &Case :
       {Listing{"", {"docs", "hello.txt", "sub"}},
        Listing{"docs", {"docs/empty", "docs/readme.md"}}, Listing{"sub", {"sub/deep"}},
        Listing{"sub/deep", {"sub/deep/file.bin"}}, Listing{"hello.txt", {}}}) {
    std::vector<std::string> Seen;
    cpio::CPIO_ENTRY Entry;
    for (UINT64 Offset = 0; cpio::NextChild(Media, Case.Directory, Offset, Entry) == EFI_SUCCESS;
         Offset = Entry.NextOffset) {
      Seen.push_back(Text(Entry));
    }
    EXPECT_EQ(Case.Children, Seen) << "directory \"" << Case.Directory << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, CpioVolume, ::testing::Values(512u, 2048u));

// Patches Length bytes at Offset.
std::vector<uint8_t> Patched(std::vector<uint8_t> Bytes, size_t Offset, const std::string &With) {
  std::memcpy(Bytes.data() + Offset, With.data(), With.size());
  return Bytes;
}

// Offset of the header of the entry stored as Name in a good archive (GNU cpio stores the
// names find gives without their leading "./").
size_t HeaderOf(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  const std::string Needle = Name + std::string(1, '\0');
  auto At = std::search(Bytes.begin(), Bytes.end(), Needle.begin(), Needle.end());
  return static_cast<size_t>(At - Bytes.begin()) - 110;
}

// newc header fields: the 6-byte magic, then 8 hex digits each; FileSize is field 6 (bytes 54 to
// 61) and NameSize field 11 (bytes 94 to 101).
constexpr size_t FILESIZE_FIELD = 6 + 6 * 8;
constexpr size_t NAMESIZE_FIELD = 6 + 11 * 8;

// Hostile volumes: each is refused by the check of the whole volume with the status the rule
// gives, and not one read leaves the medium.
TEST(CpioVolumeHostile, RefusesWithoutReadingPastTheMedium) {
  TempFolder Folder;
  const std::vector<uint8_t> Good = MakeArchive(Folder, 512);
  ASSERT_FALSE(Good.empty());
  const size_t Hello = HeaderOf(Good, "hello.txt");
  const size_t Docs = HeaderOf(Good, "docs");
  struct Case {
    const char *Rule;
    std::vector<uint8_t> Bytes;
    EFI_STATUS Expected;
  };
  const std::vector<Case> Cases = {
      {"truncated inside an entry: no trailer",
       {Good.begin(), Good.begin() + 300},
       EFI_VOLUME_CORRUPTED},
      {"truncated to one block: no trailer",
       {Good.begin(), Good.begin() + 512},
       EFI_VOLUME_CORRUPTED},
      {"file size past the medium", Patched(Good, Hello + FILESIZE_FIELD, "FFFFFFFF"),
       EFI_VOLUME_CORRUPTED},
      {"a file size of 1 MiB on a smaller medium",
       Patched(Good, Hello + FILESIZE_FIELD, "00100000"), EFI_VOLUME_CORRUPTED},
      {"name size past the medium", Patched(Good, Hello + NAMESIZE_FIELD, "FFFFFFFF"),
       EFI_VOLUME_CORRUPTED},
      {"name size 0: no room for the NUL", Patched(Good, Hello + NAMESIZE_FIELD, "00000000"),
       EFI_VOLUME_CORRUPTED},
      {"name size longer than the name this volume reads",
       Patched(Good, Hello + NAMESIZE_FIELD, "00000101"), EFI_UNSUPPORTED},
      {"a digit that is not hexadecimal", Patched(Good, Hello + FILESIZE_FIELD, "0000000G"),
       EFI_VOLUME_CORRUPTED},
      {"a bad magic", Patched(Good, Hello, "070700"), EFI_VOLUME_CORRUPTED},
      {"a name without its NUL", Patched(Good, Hello + 110 + 9, "x"), EFI_VOLUME_CORRUPTED},
      {"a NUL inside the name", Patched(Good, Hello + 110 + 4, std::string(1, '\0')),
       EFI_VOLUME_CORRUPTED},
      {"a \"..\" component", Patched(Good, Docs + 110, "a/.."), EFI_VOLUME_CORRUPTED},
      {"an empty component", Patched(Good, Docs + 110, "d//s"), EFI_VOLUME_CORRUPTED},
      {"all zero", std::vector<uint8_t>(4096, 0), EFI_VOLUME_CORRUPTED},
      {"smaller than one header", std::vector<uint8_t>(Good.begin(), Good.begin() + 100),
       EFI_VOLUME_CORRUPTED},
  };
  for (const Case &Test : Cases) {
    MemoryMedium Medium{Test.Bytes};
    cpio::CPIO_ENTRY Entry;
    UINTN Entries = 0;
    EXPECT_EQ(Test.Expected, cpio::CheckVolume(Medium.Media(), Entry, Entries)) << Test.Rule;
    EXPECT_EQ(0u, Medium.OutOfBounds) << Test.Rule;
  }
  // The entry itself is refused, not only the scan that would go on past it: a lookup never
  // hands out data that ends past the medium.
  for (const char *Size : {"FFFFFFFF", "00100000"}) {
    MemoryMedium Medium{Patched(Good, Hello + FILESIZE_FIELD, Size)};
    cpio::CPIO_ENTRY Entry;
    EXPECT_EQ(EFI_VOLUME_CORRUPTED, cpio::ReadEntry(Medium.Media(), Hello, Entry)) << Size;
    EXPECT_EQ(EFI_VOLUME_CORRUPTED, cpio::FindEntry(Medium.Media(), "hello.txt", Entry)) << Size;
  }
}

// Entries only move forward, by at least 112 bytes each: a medium full of minimal entries and
// no trailer is refused after at most two reads per 112 bytes, never looped over.
TEST(CpioVolumeHostile, AMediumWithoutTrailerEndsTheScan) {
  // One entry of 112 bytes: magic, mode 0100644, name size 2 ("a" and its NUL), no data.
  std::string Header = "070701";
  for (int Field = 0; Field < 13; Field++) {
    Header += Field == 1 ? "000081A4" : Field == 11 ? "00000002" : "00000000";
  }
  Header += std::string("a\0", 2);
  ASSERT_EQ(112u, Header.size());
  MemoryMedium Medium;
  for (int Copy = 0; Copy < 585; Copy++) {
    Medium.Bytes.insert(Medium.Bytes.end(), Header.begin(), Header.end());
  }
  cpio::CPIO_ENTRY Entry;
  UINTN Entries = 0;
  EXPECT_EQ(EFI_VOLUME_CORRUPTED, cpio::CheckVolume(Medium.Media(), Entry, Entries));
  EXPECT_EQ(585u, Entries);
  EXPECT_LE(Medium.Reads, 2u * 585u);
  EXPECT_EQ(0u, Medium.OutOfBounds);
}

// Thousands of archives changed at random from a good one (bytes overwritten with digits,
// letters or anything, or the medium cut short), each read as the driver reads it: the whole-volume
// check, then every directory listing and lookup when the check passes. Not one read leaves the
// medium and no scan makes more than two reads per 112 bytes of it (the seed is fixed, so every
// run reads the same archives).
TEST(CpioVolumeHostile, RandomDamageNeverReadsOutOfBounds) {
  TempFolder Folder;
  const std::vector<uint8_t> Good = MakeArchive(Folder, 512);
  ASSERT_FALSE(Good.empty());
  std::mt19937 Random(20261219);
  const std::string Digits = "0123456789ABCDEFabcdef";
  unsigned Passed = 0;
  for (int Round = 0; Round < 3000; Round++) {
    MemoryMedium Medium{Good};
    for (int Change = 0, Changes = 1 + static_cast<int>(Random() % 4); Change < Changes; Change++) {
      size_t At = Random() % Medium.Bytes.size();
      switch (Random() % 4) {
      case 0:
        Medium.Bytes[At] = static_cast<uint8_t>(Digits[Random() % Digits.size()]);
        break;
      case 1:
        Medium.Bytes[At] = static_cast<uint8_t>(Random());
        break;
      case 2:
        Medium.Bytes[At] = 'F';
        break;
      default:
        Medium.Bytes.resize(At);
        break;
      }
    }
    const unsigned Bound = 2 * static_cast<unsigned>(Medium.Bytes.size() / 112) + 2;
    cpio::CPIO_MEDIA Media = Medium.Media();
    cpio::CPIO_ENTRY Entry;
    UINTN Entries = 0;
    EFI_STATUS Status = cpio::CheckVolume(Media, Entry, Entries);
    EXPECT_LE(Medium.Reads, Bound) << "round " << Round;
    if (Status == EFI_SUCCESS) {
      Passed++;
      std::vector<std::string> Directories = {""};
      for (size_t Index = 0; Index < Directories.size() && Index < 16; Index++) {
        for (UINT64 Offset = 0;
             cpio::NextChild(Media, Directories[Index].c_str(), Offset, Entry) == EFI_SUCCESS;
             Offset = Entry.NextOffset) {
          if (cpio::IsDirectory(Entry)) {
            Directories.push_back(Text(Entry));
          }
          cpio::CPIO_ENTRY Found;
          EXPECT_EQ(EFI_SUCCESS, cpio::FindEntry(Media, Text(Entry).c_str(), Found));
        }
      }
    }
    ASSERT_EQ(0u, Medium.OutOfBounds) << "round " << Round;
  }
  // Damage in file data leaves a volume readable: some rounds must pass the check.
  EXPECT_GT(Passed, 0u);
}

// A name as long as the volume reads (255 bytes and the NUL) is read; the archive's root need
// not be stored for the root to be found.
TEST(CpioVolumeLimits, LongestNameAndImplicitRoot) {
  TempFolder Folder;
  // "n/" and 253 characters: 255 bytes stored before the NUL.
  const std::string Long = "n/" + std::string(253, 'x');
  MemoryMedium Medium{MakeArchive(Folder, 512, Long)};
  cpio::CPIO_MEDIA Media = Medium.Media();
  cpio::CPIO_ENTRY Entry;
  ASSERT_EQ(EFI_SUCCESS, cpio::FindEntry(Media, Long.c_str(), Entry));
  EXPECT_EQ(Long.size(), Entry.PathLength);

  // The "." entry renamed to "x" (same length): the root is still found, as a directory.
  const size_t Root = HeaderOf(Medium.Bytes, ".");
  MemoryMedium NoRoot{Patched(Medium.Bytes, Root + 110, "x")};
  ASSERT_EQ(EFI_SUCCESS, cpio::FindEntry(NoRoot.Media(), "", Entry));
  EXPECT_TRUE(cpio::IsDirectory(Entry));
}

// UEFI 13.5.2 path modifiers: '\' separates, a leading '\' is the root, "." stays, ".." goes up.
TEST(CpioResolvePath, FollowsTheFileNameRules) {
  struct Case {
    const char *Base;
    const char16_t *FileName;
    EFI_STATUS Status;
    const char *Path;
  };
  const Case Cases[] = {
      {"", u"hello.txt", EFI_SUCCESS, "hello.txt"},
      {"docs", u"readme.md", EFI_SUCCESS, "docs/readme.md"},
      {"docs", u"\\hello.txt", EFI_SUCCESS, "hello.txt"},
      {"docs", u"..\\hello.txt", EFI_SUCCESS, "hello.txt"},
      {"sub/deep", u"..\\..\\docs\\.\\empty", EFI_SUCCESS, "docs/empty"},
      {"sub", u"deep\\", EFI_SUCCESS, "sub/deep"},
      {"", u"\\\\docs\\\\empty", EFI_SUCCESS, "docs/empty"},
      {"", u"\\", EFI_SUCCESS, ""},
      {"", u".", EFI_SUCCESS, ""},
      {"docs", u"..", EFI_SUCCESS, ""},
      {"", u"", EFI_SUCCESS, ""},
      {"", u"..", EFI_NOT_FOUND, ""},
      {"docs", u"..\\..\\x", EFI_NOT_FOUND, ""},
      {"", u"caf\u00e9", EFI_NOT_FOUND, ""},
      {"", u"a/b", EFI_NOT_FOUND, ""},
  };
  for (const Case &Test : Cases) {
    char Out[cpio::CPIO_NAME_MAX];
    EXPECT_EQ(Test.Status, cpio::ResolvePath(Test.Base, Test.FileName, Out, sizeof Out))
        << Test.Base;
    if (Test.Status == EFI_SUCCESS) {
      EXPECT_STREQ(Test.Path, Out) << Test.Base;
    }
  }
  // A result that does not fit its buffer is refused, not cut short.
  char Small[8];
  EXPECT_EQ(EFI_UNSUPPORTED, cpio::ResolvePath("", u"abcdefgh", Small, sizeof Small));
  EXPECT_EQ(EFI_SUCCESS, cpio::ResolvePath("", u"abcdefg", Small, sizeof Small));
}

// Seconds since 1970-01-01 00:00 UTC in the Gregorian calendar (dates checked by hand).
TEST(CpioTime, SecondsBecomeCalendarDates) {
  struct Case {
    uint32_t Seconds;
    uint16_t Year;
    uint8_t Month, Day, Hour, Minute, Second;
  };
  const Case Cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {86399, 1970, 1, 1, 23, 59, 59},
      {951782400, 2000, 2, 29, 0, 0, 0}, // a leap day of a year divisible by 400
      {1700000000, 2023, 11, 14, 22, 13, 20},
      {4107542399u, 2100, 2, 28, 23, 59, 59}, // 2100 is not a leap year
      {4107542400u, 2100, 3, 1, 0, 0, 0},
      {4294967295u, 2106, 2, 7, 6, 28, 15},
  };
  for (const Case &Test : Cases) {
    EFI_TIME Time;
    std::memset(&Time, 0xEE, sizeof Time);
    cpio::TimeFromSeconds(Test.Seconds, Time);
    EXPECT_EQ(Test.Year, Time.Year) << Test.Seconds;
    EXPECT_EQ(Test.Month, Time.Month) << Test.Seconds;
    EXPECT_EQ(Test.Day, Time.Day) << Test.Seconds;
    EXPECT_EQ(Test.Hour, Time.Hour) << Test.Seconds;
    EXPECT_EQ(Test.Minute, Time.Minute) << Test.Seconds;
    EXPECT_EQ(Test.Second, Time.Second) << Test.Seconds;
    EXPECT_EQ(0, Time.TimeZone) << Test.Seconds;
    EXPECT_EQ(0u, Time.Nanosecond) << Test.Seconds;
  }
}

} // namespace
