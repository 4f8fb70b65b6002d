// Reading and checking a PE32+ image as a UEFI image loader does (PE/COFF specification
// revision 12, sections 2 to 6; UEFI 2.10 section 2.1.1 for the EFI subsystems).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board {

constexpr uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
constexpr uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040;
constexpr uint16_t IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
constexpr uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;
constexpr unsigned IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
constexpr unsigned IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
constexpr uint16_t IMAGE_REL_BASED_DIR64 = 10;

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t RawOffset;
  uint32_t RawSize;
  uint32_t Characteristics;

  bool Executable() const { return (Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0; }
  bool Writable() const { return (Characteristics & IMAGE_SCN_MEM_WRITE) != 0; }
};

struct PeDirectory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

// One base relocation: the RVA it patches and its type.
struct PeRelocation {
  uint32_t Rva;
  uint16_t Type;
};

struct PeImage {
  std::vector<uint8_t> File;
  uint16_t Machine = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  uint32_t EntryRva = 0;
  uint64_t ImageBase = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  std::vector<PeDirectory> Directories;
  std::vector<PeSection> Sections;
  std::vector<PeRelocation> Relocations;

  const PeSection *SectionAt(uint32_t Rva) const;
};

// Parses File. Returns the image, or sets Error to one line naming what is wrong: the file is not
// a PE32+ image, not for AArch64, not an EFI boot-service driver, or its headers, sections or
// relocations are malformed.
std::optional<PeImage> ParsePeImage(std::vector<uint8_t> File, std::string &Error);

// The checks a firmware loader with memory protection makes before it runs an image, each
// failure as one line. Empty when the image conforms.
std::vector<std::string> CheckImageConformance(const PeImage &Image);

std::optional<std::vector<uint8_t>> ReadFile(const std::string &Path, std::string &Error);

// ReadFile then ParsePeImage; Error names the file when the headers are wrong.
std::optional<PeImage> LoadPeImage(const std::string &Path, std::string &Error);

} // namespace board
