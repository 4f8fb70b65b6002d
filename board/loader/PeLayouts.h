// The PE32+ headers as the file holds them (Microsoft PE/COFF specification, revision 12):
// the MS-DOS stub's pointer to the PE signature (section 2), the COFF file header (3.3), the
// PE32+ optional header with its data directories (3.4), the section header (4) and the base
// relocation block (6.6.1). The board reads every header through these; the offsets checked
// below are those of the PE/COFF tables. Little-endian, as the host and the target are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::pe {

// Section 2: an image starts with an MS-DOS stub whose word at 0x3C is the file offset of the
// PE signature.
struct DosHeader {
  uint16_t e_magic; // "MZ"
  uint8_t Stub[0x3A];
  uint32_t e_lfanew;
};
static_assert(sizeof(DosHeader) == 0x40);
static_assert(offsetof(DosHeader, e_magic) == 0 && offsetof(DosHeader, Stub) == 2 &&
              offsetof(DosHeader, e_lfanew) == 0x3C);
constexpr uint16_t DOS_MAGIC = 0x5A4D;    // "MZ"
constexpr uint32_t PE_SIGNATURE = 0x4550; // "PE\0\0"
constexpr size_t PE_SIGNATURE_SIZE = 4;   // the COFF file header follows it

// Section 3.3, COFF File Header.
struct CoffFileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(CoffFileHeader) == 20);
static_assert(offsetof(CoffFileHeader, Machine) == 0 &&
              offsetof(CoffFileHeader, NumberOfSections) == 2 &&
              offsetof(CoffFileHeader, TimeDateStamp) == 4 &&
              offsetof(CoffFileHeader, PointerToSymbolTable) == 8 &&
              offsetof(CoffFileHeader, NumberOfSymbols) == 12 &&
              offsetof(CoffFileHeader, SizeOfOptionalHeader) == 16 &&
              offsetof(CoffFileHeader, Characteristics) == 18);

// Section 3.4, Optional Header in its PE32+ form: the standard fields (3.4.1) and the
// Windows-specific fields (3.4.2), up to NumberOfRvaAndSizes. The data directories (3.4.3)
// follow it, NumberOfRvaAndSizes of them.
struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
};
static_assert(sizeof(OptionalHeader64) == 112);
static_assert(offsetof(OptionalHeader64, Magic) == 0 &&
              offsetof(OptionalHeader64, MajorLinkerVersion) == 2 &&
              offsetof(OptionalHeader64, MinorLinkerVersion) == 3 &&
              offsetof(OptionalHeader64, SizeOfCode) == 4 &&
              offsetof(OptionalHeader64, SizeOfInitializedData) == 8 &&
              offsetof(OptionalHeader64, SizeOfUninitializedData) == 12 &&
              offsetof(OptionalHeader64, AddressOfEntryPoint) == 16 &&
              offsetof(OptionalHeader64, BaseOfCode) == 20 &&
              offsetof(OptionalHeader64, ImageBase) == 24 &&
              offsetof(OptionalHeader64, SectionAlignment) == 32 &&
              offsetof(OptionalHeader64, FileAlignment) == 36 &&
              offsetof(OptionalHeader64, MajorOperatingSystemVersion) == 40 &&
              offsetof(OptionalHeader64, MinorOperatingSystemVersion) == 42 &&
              offsetof(OptionalHeader64, MajorImageVersion) == 44 &&
              offsetof(OptionalHeader64, MinorImageVersion) == 46 &&
              offsetof(OptionalHeader64, MajorSubsystemVersion) == 48 &&
              offsetof(OptionalHeader64, MinorSubsystemVersion) == 50 &&
              offsetof(OptionalHeader64, Win32VersionValue) == 52 &&
              offsetof(OptionalHeader64, SizeOfImage) == 56 &&
              offsetof(OptionalHeader64, SizeOfHeaders) == 60 &&
              offsetof(OptionalHeader64, CheckSum) == 64 &&
              offsetof(OptionalHeader64, Subsystem) == 68 &&
              offsetof(OptionalHeader64, DllCharacteristics) == 70 &&
              offsetof(OptionalHeader64, SizeOfStackReserve) == 72 &&
              offsetof(OptionalHeader64, SizeOfStackCommit) == 80 &&
              offsetof(OptionalHeader64, SizeOfHeapReserve) == 88 &&
              offsetof(OptionalHeader64, SizeOfHeapCommit) == 96 &&
              offsetof(OptionalHeader64, LoaderFlags) == 104 &&
              offsetof(OptionalHeader64, NumberOfRvaAndSizes) == 108);

// Section 3.4.3, one data directory.
struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8 && offsetof(DataDirectory, VirtualAddress) == 0 &&
              offsetof(DataDirectory, Size) == 4);
// The PE/COFF format defines 16 directories; a PE32+ optional header has room for no more.
constexpr uint32_t MAX_DATA_DIRECTORIES = 16;

// Section 4, one entry of the section table.
struct SectionHeader {
  uint8_t Name[8]; // UTF-8, padded with NULs, not terminated when all 8 are used
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, Name) == 0 && offsetof(SectionHeader, VirtualSize) == 8 &&
              offsetof(SectionHeader, VirtualAddress) == 12 &&
              offsetof(SectionHeader, SizeOfRawData) == 16 &&
              offsetof(SectionHeader, PointerToRawData) == 20 &&
              offsetof(SectionHeader, PointerToRelocations) == 24 &&
              offsetof(SectionHeader, PointerToLinenumbers) == 28 &&
              offsetof(SectionHeader, NumberOfRelocations) == 32 &&
              offsetof(SectionHeader, NumberOfLinenumbers) == 34 &&
              offsetof(SectionHeader, Characteristics) == 36);

// Section 6.6.1, the header of one base relocation block; 16-bit entries follow it, each a
// 4-bit type above a 12-bit offset from PageRVA.
struct BaseRelocationBlock {
  uint32_t PageRVA;
  uint32_t BlockSize; // header included
};
static_assert(sizeof(BaseRelocationBlock) == 8 && offsetof(BaseRelocationBlock, PageRVA) == 0 &&
              offsetof(BaseRelocationBlock, BlockSize) == 4);
using BaseRelocationEntry = uint16_t;
constexpr unsigned RELOCATION_TYPE_SHIFT = 12;
constexpr uint16_t RELOCATION_OFFSET_MASK = 0xFFF;

} // namespace board::pe
