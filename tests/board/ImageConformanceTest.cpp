// The driver image's headers, checked as the firmware's loader and its memory protection check
// them, and the checks themselves shown to catch each fault on a patched copy.
#include <gmock/gmock.h>

#include <cstring>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::Contains;
using ::testing::IsEmpty;

TEST(ImageConformance, DriverImageConforms) {
  const board::PeImage &Image = DriverImage();
  EXPECT_EQ(0xAA64, Image.Machine);
  EXPECT_EQ(0x20B, Image.Magic) << "PE32+";
  EXPECT_EQ(11, Image.Subsystem) << "EFI boot-service driver";
  EXPECT_EQ(4096u, Image.SectionAlignment);
  EXPECT_NE(0, Image.DllCharacteristics & 0x0100) << "NX_COMPAT";
  ASSERT_GT(Image.Directories.size(), 1u);
  EXPECT_EQ(0u, Image.Directories[1].Size) << "import directory";
  const board::PeSection *Entry = Image.SectionAt(Image.EntryRva);
  ASSERT_NE(nullptr, Entry);
  EXPECT_TRUE(Entry->Executable());
  for (const auto &Section : Image.Sections) {
    EXPECT_FALSE(Section.Executable() && Section.Writable()) << Section.Name;
    EXPECT_EQ(0u, Section.VirtualAddress % 4096) << Section.Name;
  }
  EXPECT_THAT(board::CheckImageConformance(Image), IsEmpty());
  EXPECT_LE(Image.File.size(), 4096u);
}

board::PeImage Parse(std::vector<uint8_t> File) {
  std::string Error;
  auto Image = board::ParsePeImage(std::move(File), Error);
  EXPECT_TRUE(Image.has_value()) << Error;
  return Image.value_or(board::PeImage{});
}

// Each fault a loader with memory protection refuses, made in a copy of the real image.
TEST(ImageConformance, ChecksCatchEachFault) {
  const auto &Original = DriverImage().File;
  const Headers H = Locate(Original);
  struct Case {
    const char *Problem;
    void (*Apply)(std::vector<uint8_t> &, const Headers &);
  };
  const Case Cases[] = {
      // DllCharacteristics 0x8160 without NX_COMPAT (0x0100).
      {"NX_COMPAT is not set in DllCharacteristics 0x8060",
       [](auto &F, const Headers &H) { Patch<uint16_t>(F, H.Optional + 70, 0x8060); }},
      // Data directory 1 is the import table.
      {"image has an import directory at RVA 0x2000",
       [](auto &F, const Headers &H) {
         Patch<uint32_t>(F, H.Optional + 112 + 8 + 0, 0x2000);
         Patch<uint32_t>(F, H.Optional + 112 + 8 + 4, 0x14);
       }},
      // IMAGE_FILE_RELOCS_STRIPPED is bit 0 of the COFF Characteristics.
      {"relocations are stripped: the image cannot be loaded elsewhere",
       [](auto &F, const Headers &H) { Patch<uint16_t>(F, H.Coff + 18, 0x0023); }},
      // Sections at 0x1000, 0x2000, 0x3000 are multiples of 512 too.
      {"SectionAlignment 0x200 is below 4 KiB",
       [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + 32, 512); }},
      // IMAGE_SCN_MEM_WRITE and IMAGE_SCN_MEM_EXECUTE on the third section.
      {"section .data is both writable and executable",
       [](auto &F, const Headers &H) {
         Patch<uint32_t>(F, H.Sections + 2 * 40ULL + 36, 0xE0000040);
       }},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> File = Original;
    C.Apply(File, H);
    EXPECT_THAT(board::CheckImageConformance(Parse(File)), Contains(std::string(C.Problem)));
  }
}

// The loader rejects relocations it does not know rather than guess.
TEST(ImageConformance, UnknownRelocationTypeIsAnError) {
  auto Image = ReadImage(std::string(MISBEHAVE_DIR) + "/relocated.efi");
  ASSERT_FALSE(Image.Relocations.empty());
  const auto Directory = Image.Directories[5];
  const board::PeSection *Section = Image.SectionAt(Directory.Rva);
  ASSERT_NE(nullptr, Section);
  // First entry of the first block: type 3 (HIGHLOW) in the top four bits.
  const size_t Entry = Section->RawOffset + (Directory.Rva - Section->VirtualAddress) + 8;
  Image.File[Entry + 1] = static_cast<uint8_t>((Image.File[Entry + 1] & 0x0F) | 0x30);
  std::string Error;
  EXPECT_FALSE(board::ParsePeImage(Image.File, Error).has_value());
  EXPECT_EQ("unsupported base relocation type 3", Error);
}

// An image with absolute addresses, loaded away from its preferred base, runs because every
// DIR64 relocation was applied.
TEST(ImageConformance, RelocationsAreApplied) {
  const auto Image = ReadImage(std::string(MISBEHAVE_DIR) + "/relocated.efi");
  const auto R = board::Boot(Image, {});
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_EQ(2u, R.Runs[0].RelocationsApplied);
  EXPECT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(0u, R.Runs[0].Status);
  EXPECT_THAT(board::Texts(R, board::NoteLevel::Problem), IsEmpty());
}

} // namespace
