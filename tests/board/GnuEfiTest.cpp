// Drivers built the way projects that use gnu-efi build theirs (examples/gnu-efi-driver/Makefile:
// gcc-aarch64-linux-gnu, gnu-efi's crt0 and linker script, objcopy -O binary): their PE shape,
// read from their headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BoardFixture.h"

namespace {

using boardtest::Headers;
using boardtest::Locate;

// Every image the second toolchain builds.
const char *const GnuEfiImages[] = {
    "HelloDriver",
    "gnuefi-libefi",
    "gnuefi-driver-binding",
    "gnuefi-statuses-memory",
    "gnuefi-statuses-events",
    "gnuefi-statuses-protocols",
    "gnuefi-statuses-misc",
    "gnuefi-statuses-runtime",
    "gnuefi-statuses-console",
};

std::string GnuEfiPath(const std::string &Name) {
  return std::string(GNUEFI_DIR) + "/" + Name + ".efi";
}

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

template <typename T> T Read(const std::vector<uint8_t> &File, size_t Offset) {
  T Value{};
  if (Offset + sizeof Value <= File.size())
    std::memcpy(&Value, File.data() + Offset, sizeof Value);
  return Value;
}

// Field offsets from the PE/COFF specification: COFF file header (3.3), PE32+ optional header
// (3.4.1, 3.4.2, 3.4.3) and section header (4).
constexpr size_t CoffMachine = 0, CoffNumberOfSections = 2;
constexpr size_t OptMagic = 0, OptAddressOfEntryPoint = 16, OptImageBase = 24,
                 OptSectionAlignment = 32, OptFileAlignment = 36, OptSizeOfImage = 56,
                 OptSubsystem = 68, OptDllCharacteristics = 70, OptNumberOfRvaAndSizes = 108,
                 OptDataDirectories = 112;
constexpr size_t SecVirtualSize = 8, SecVirtualAddress = 12, SecSizeOfRawData = 16,
                 SecPointerToRawData = 20, SecCharacteristics = 36;

struct Section {
  std::string Name;
  uint32_t VirtualAddress, VirtualSize, RawOffset, RawSize, Characteristics;
};

std::vector<Section> SectionsOf(const std::vector<uint8_t> &File, const Headers &H) {
  std::vector<Section> Sections;
  const unsigned Count = Read<uint16_t>(File, H.Coff + CoffNumberOfSections);
  for (unsigned I = 0; I < Count; I++) {
    char Name[9] = {};
    if (H.Field(I, 8) <= File.size())
      std::memcpy(Name, File.data() + H.Field(I, 0), 8);
    Sections.push_back({Name, Read<uint32_t>(File, H.Field(I, SecVirtualAddress)),
                        Read<uint32_t>(File, H.Field(I, SecVirtualSize)),
                        Read<uint32_t>(File, H.Field(I, SecPointerToRawData)),
                        Read<uint32_t>(File, H.Field(I, SecSizeOfRawData)),
                        Read<uint32_t>(File, H.Field(I, SecCharacteristics))});
  }
  return Sections;
}

class GnuEfiShape : public ::testing::TestWithParam<const char *> {};

// The shape gnu-efi's crt0 header gives an arm64 driver, field by field:
// - PE32+ (Magic 0x20B) for AArch64 (Machine 0xAA64), subsystem 11 (EFI boot-service driver)
//   from EFI_SUBSYSTEM=0xb, entry at crt0's _start, RVA 0x1000;
// - ImageBase 0: the code relocates itself (crt0 calls _relocate on the ELF .rela entries before
//   efi_main), so the base relocation directory (data directory 5) is empty, and only six data
//   directories are present;
// - SectionAlignment 0x1000 and FileAlignment 0x200, SizeOfImage the end of the last section,
//   which the linker script rounds to 512 bytes only: not a multiple of SectionAlignment;
// - DllCharacteristics 0: no NX_COMPAT (0x100), no DYNAMIC_BASE (0x40);
// - two sections: .text at 0x1000, code, execute, read (0x60000020); .data on a page of its own,
//   initialized data, read, write (0xC0000040); every raw offset equal to its RVA, since
//   objcopy -O binary writes the image as it lies in memory;
// - the file ends at the last byte of content: the zero padding up to SizeOfImage, which the
//   last section's SizeOfRawData still counts, is not in it.
TEST_P(GnuEfiShape, HeadersAsGnuEfiLaysThemOut) {
  const std::vector<uint8_t> File = ReadFile(GnuEfiPath(GetParam()));
  ASSERT_GT(File.size(), 0x1000u) << GnuEfiPath(GetParam());
  const Headers H = Locate(File);
  EXPECT_EQ(0xAA64, Read<uint16_t>(File, H.Coff + CoffMachine));
  EXPECT_EQ(0x20B, Read<uint16_t>(File, H.Optional + OptMagic));
  EXPECT_EQ(11, Read<uint16_t>(File, H.Optional + OptSubsystem));
  EXPECT_EQ(0x1000u, Read<uint32_t>(File, H.Optional + OptAddressOfEntryPoint));
  EXPECT_EQ(0u, Read<uint64_t>(File, H.Optional + OptImageBase));
  EXPECT_EQ(6u, Read<uint32_t>(File, H.Optional + OptNumberOfRvaAndSizes));
  EXPECT_EQ(0u, Read<uint32_t>(File, H.Optional + OptDataDirectories + 8 * 5));
  EXPECT_EQ(0u, Read<uint32_t>(File, H.Optional + OptDataDirectories + 8 * 5 + 4));
  EXPECT_EQ(0x1000u, Read<uint32_t>(File, H.Optional + OptSectionAlignment));
  EXPECT_EQ(0x200u, Read<uint32_t>(File, H.Optional + OptFileAlignment));
  EXPECT_EQ(0, Read<uint16_t>(File, H.Optional + OptDllCharacteristics));

  const std::vector<Section> Sections = SectionsOf(File, H);
  ASSERT_EQ(2u, Sections.size());
  const Section &Text = Sections[0], &Data = Sections[1];
  EXPECT_EQ(".text", Text.Name);
  EXPECT_EQ(0x1000u, Text.VirtualAddress);
  EXPECT_EQ(0x60000020u, Text.Characteristics);
  EXPECT_EQ(".data", Data.Name);
  EXPECT_EQ(0u, Data.VirtualAddress % 0x1000);
  EXPECT_EQ(Text.VirtualAddress + Text.VirtualSize, Data.VirtualAddress);
  EXPECT_EQ(0xC0000040u, Data.Characteristics);
  for (const Section &S : Sections) {
    EXPECT_EQ(S.VirtualAddress, S.RawOffset) << S.Name;
    EXPECT_EQ(S.VirtualSize, S.RawSize) << S.Name;
  }

  const uint32_t SizeOfImage = Read<uint32_t>(File, H.Optional + OptSizeOfImage);
  EXPECT_EQ(Data.VirtualAddress + Data.VirtualSize, SizeOfImage);
  EXPECT_EQ(0u, SizeOfImage % 0x200);
  EXPECT_NE(0u, SizeOfImage % 0x1000);
  EXPECT_GT(File.size(), Data.RawOffset);
  EXPECT_LT(File.size(), size_t{Data.RawOffset} + Data.RawSize);
}

INSTANTIATE_TEST_SUITE_P(Images, GnuEfiShape, ::testing::ValuesIn(GnuEfiImages),
                         [](const auto &Info) {
                           std::string Name = Info.param;
                           for (char &C : Name)
                             if (C == '-')
                               C = '_';
                           return Name;
                         });

} // namespace
