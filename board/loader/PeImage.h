// Reading and checking a PE32+ image as a UEFI image loader does (PE/COFF specification
// revision 12, sections 2 to 6; UEFI 2.10 section 2.1.1 for the EFI subsystems).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/base/MemoryMap.h" // PAGE_SIZE: the board maps an image in pages, each with one protection

namespace board {

constexpr uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
constexpr uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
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

// Limits of what the board takes. A file is refused before it is read when larger than
// MAX_FILE_SIZE; an image may take as much memory as that (each load's room is made to fit it:
// LoadSlotSize); PE/COFF 3.3 caps NumberOfSections at 96 for the Windows loader, and no EFI
// image comes near it.
constexpr uint64_t MAX_FILE_SIZE = 64ULL * 1024 * 1024;
constexpr uint32_t MAX_SIZE_OF_IMAGE = MAX_IMAGE_SIZE;
constexpr uint16_t MAX_SECTIONS = 96;

struct PeSection {
  std::string Name; // printable: see Printable()
  std::array<uint8_t, 8> RawName{};
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t RawOffset;
  uint32_t RawSize;
  uint32_t Characteristics;

  bool Executable() const { return (Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0; }
  bool Writable() const { return (Characteristics & IMAGE_SCN_MEM_WRITE) != 0; }
  std::string Protection() const; // "r-x": readable, writable, executable
  // Bytes the section occupies from VirtualAddress once laid out: the board maps the larger of
  // VirtualSize and SizeOfRawData, rounded up to a page.
  uint64_t MemorySize() const { return VirtualSize > RawSize ? VirtualSize : RawSize; }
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
  uint32_t SizeOfImage = 0;         // in memory: rounded up to SectionAlignment
  uint32_t DeclaredSizeOfImage = 0; // as the optional header gives it
  uint32_t SizeOfHeaders = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  std::vector<PeDirectory> Directories;
  std::vector<PeSection> Sections;
  std::vector<PeRelocation> Relocations;
  // What a firmware loader lays out all the same but the format does not allow, one line each.
  std::vector<std::string> Warnings;
  // Two of them by kind: the last section's FileAlignment padding left out of the file, and
  // SizeOfImage rounded up to SectionAlignment.
  bool TailPaddingLeftOut = false;
  bool SizeOfImageRounded = false;
  std::string FileName; // the file's name without its folder, empty when not read from a file

  const PeSection *SectionAt(uint32_t Rva) const;
  // Bytes of the section's raw data that the file holds: SizeOfRawData, or less for the last
  // section of a file that ends before its FileAlignment padding (laid out as zeros).
  uint64_t RawBytesInFile(const PeSection &Section) const;
};

// Bytes from a file as text that is safe on a terminal: printable ASCII as it stands, a backslash
// and every other byte as \xNN.
std::string Printable(const uint8_t *Bytes, size_t Size);
// The same for a path, an option value or a name from a file.
std::string Printable(const std::string &Text);

// The subsystem's name (UEFI 2.10 section 2.1.1: "EFI application", "EFI boot-service driver",
// "EFI runtime driver"), or null for a subsystem that is no EFI image's.
const char *SubsystemName(uint16_t Subsystem);

// Parses File. Returns the image, or sets Error to one printable line naming the field that is
// wrong and its value: the file is not a PE32+ image, not for AArch64, not an EFI image
// (subsystem 10, 11 or 12), or its headers, sections or relocations cannot be laid out. An image
// it accepts has every section on its own 4 KiB pages inside [0, SizeOfImage), in RVA order and
// apart from the headers' pages, and every relocation inside a section, so the board can map it
// as it is. A SizeOfImage that is not a multiple of SectionAlignment, with every section inside
// it, is rounded up as firmware loaders round the allocation, with a warning.
std::optional<PeImage> ParsePeImage(std::vector<uint8_t> File, std::string &Error);

// The rules a firmware with memory protection applies before it starts an image, so that it can
// map code read-only and data non-executable in 4 KiB pages (PE/COFF optional header,
// DllCharacteristics and SectionAlignment): NX_COMPAT set, SectionAlignment of at least 4 KiB, no
// section both writable and executable, no import directory, the entry inside an executable
// section. One line per broken rule, empty when the image conforms.
std::vector<std::string> CheckProtectionProfile(const PeImage &Image);

// What the deliverable image must also be: the protection profile, exactly 4 KiB section
// alignment, and relocations kept so that it loads at any address.
std::vector<std::string> CheckImageConformance(const PeImage &Image);

// Reads a regular file of at most MAX_FILE_SIZE bytes. A directory, a device, a file that cannot
// be opened or read, or a larger one is refused with the reason, before anything is read.
std::optional<std::vector<uint8_t>> ReadFile(const std::string &Path, std::string &Error);

// ReadFile then ParsePeImage; Error names the file when the headers are wrong.
std::optional<PeImage> LoadPeImage(const std::string &Path, std::string &Error);

} // namespace board
