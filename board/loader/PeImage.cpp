/*
 * Turns a PE32+ file for AArch64 into a PeImage, refusing whatever could not be laid out and
 * saying why in Error. LoadPeImage reads the file and hands the bytes to ParsePeImage, which runs
 * the header, extent, section and relocation steps in that order. The steps share the PeImage
 * being filled and a Layout of file offsets, and each relies on bounds the earlier ones proved, so
 * they cannot be reordered. Departures that can be laid out anyway become warnings in the image.
 * The two Check functions at the end judge an image already parsed and only report.
 */
#include "board/loader/PeImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "board/base/Hex.h"
#include "board/loader/PeLayouts.h"

namespace board {

namespace {

// Every number from the file is widened to 64 bits before it is added, so no sum can wrap.
template <typename T> bool Read(const std::vector<uint8_t> &File, uint64_t Offset, T &Value) {
  // The first test keeps the subtraction from wrapping. In a 100-byte file, offset 96 leaves 4
  // bytes, so an 8-byte read fails. Value is untouched on failure.
  if (Offset > File.size() || File.size() - Offset < sizeof(T)) {
    return false;
  }
  // Copied rather than cast, since an offset taken from the file need not be aligned for T.
  std::memcpy(&Value, File.data() + Offset, sizeof(T));
  return true;
}

// Value & (Value - 1) clears the lowest set bit: 0x1000 & 0xFFF is 0, while 0x1800 & 0x17FF leaves
// 0x1000. Zero would pass that test, so it is excluded first.
bool PowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// Offsets of the headers in the file (PE/COFF 3.2 to 4).
struct Layout {
  // File offsets, 64 bits wide because they start from a 32-bit e_lfanew that may lie near 4 GiB.
  uint64_t Coff = 0, Optional = 0, SectionTable = 0;
  uint16_t SectionCount = 0, OptionalSize = 0;
};

// Fills L for the later steps as well as the image's COFF fields. L is complete only when this
// returns true.
bool ParseSignatureAndCoff(PeImage &Image, Layout &L, std::string &Error) {
  const auto &F = Image.File;
  pe::DosHeader Dos{};
  uint32_t Signature = 0;
  if (!Read(F, 0, Dos.e_magic) || Dos.e_magic != pe::DOS_MAGIC) {
    Error = "not a PE image: no MZ header";
    return false;
  }
  // Dos starts zeroed and a failed Read leaves it so, hence the message names offset 0 when the
  // file is too short to hold e_lfanew.
  if (!Read(F, offsetof(pe::DosHeader, e_lfanew), Dos.e_lfanew) ||
      !Read(F, Dos.e_lfanew, Signature) || Signature != pe::PE_SIGNATURE) {
    Error = "not a PE image: no PE signature at e_lfanew " + Hex(Dos.e_lfanew);
    return false;
  }
  L.Coff = uint64_t{Dos.e_lfanew} + pe::PE_SIGNATURE_SIZE;
  pe::CoffFileHeader Coff{};
  if (!Read(F, L.Coff, Coff)) {
    Error = "truncated COFF header at " + Hex(L.Coff);
    return false;
  }
  Image.Machine = Coff.Machine;
  Image.FileCharacteristics = Coff.Characteristics;
  L.SectionCount = Coff.NumberOfSections;
  L.OptionalSize = Coff.SizeOfOptionalHeader;
  // Tested before the optional header is looked at, so an image for another processor is refused
  // for its machine and not for a header detail that follows from it.
  if (Image.Machine != IMAGE_FILE_MACHINE_ARM64) {
    char Text[64];
    std::snprintf(Text, sizeof Text, "machine is 0x%04X, not AArch64 (0xAA64)", Image.Machine);
    Error = Text;
    return false;
  }
  // Bounds the section loop in ParseSections and the number of mappings LoadImage makes.
  if (L.SectionCount > MAX_SECTIONS) {
    Error = "NumberOfSections " + std::to_string(L.SectionCount) + " is more than " +
            std::to_string(MAX_SECTIONS);
    return false;
  }
  // The section table follows SizeOfOptionalHeader bytes, whatever the struct's size. With
  // e_lfanew 0x80 the COFF header is at 0x84 and the optional header at 0x98; a size of 0xF0 puts
  // the table at 0x188.
  L.Optional = L.Coff + sizeof(pe::CoffFileHeader);
  L.SectionTable = L.Optional + L.OptionalSize;
  return true;
}

// The optional header's fields the board uses.
void TakeOptionalHeader(PeImage &Image, const pe::OptionalHeader64 &H) {
  // Copied before Magic is checked, so the values mean something only once ParseOptionalHeader has
  // accepted Magic.
  Image.Magic = H.Magic;
  Image.EntryRva = H.AddressOfEntryPoint;
  Image.ImageBase = H.ImageBase;
  Image.SectionAlignment = H.SectionAlignment;
  Image.FileAlignment = H.FileAlignment;
  Image.SizeOfImage = H.SizeOfImage;
  Image.SizeOfHeaders = H.SizeOfHeaders;
  Image.Subsystem = H.Subsystem;
  Image.DllCharacteristics = H.DllCharacteristics;
}

// Optional header, PE32+ form (PE/COFF 3.4), with its data directories.
bool ParseOptionalHeader(PeImage &Image, const Layout &L, std::string &Error) {
  const auto &F = Image.File;
  static_assert(sizeof(pe::OptionalHeader64) == 0x70, "the text below names the size");
  // A PE32 header with 16 directories is 0xE0 bytes, so it passes this test and is refused by its
  // Magic below.
  if (L.OptionalSize < sizeof(pe::OptionalHeader64)) {
    Error = "SizeOfOptionalHeader " + Hex(L.OptionalSize) +
            " is smaller than a PE32+ optional header (0x70)";
    return false;
  }
  pe::OptionalHeader64 H{};
  // SectionTable is also the end of the optional header, so this one comparison proves that the
  // data directories lie in the file too.
  if (L.SectionTable > F.size() || !Read(F, L.Optional, H)) {
    Error = "optional header of " + Hex(L.OptionalSize) + " bytes runs past the end of the file";
    return false;
  }
  TakeOptionalHeader(Image, H);
  if (Image.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Error = "optional header Magic " + Hex(Image.Magic) + " is not PE32+ (0x20B)";
    return false;
  }
  // SubsystemName knows just the EFI subsystems, so its null answer serves as the test.
  if (SubsystemName(Image.Subsystem) == nullptr) {
    Error = "subsystem is " + std::to_string(Image.Subsystem) +
            ", not an EFI image's (10 application, 11 boot-service driver, 12 runtime driver)";
    return false;
  }
  const uint32_t DirectoryCount = H.NumberOfRvaAndSizes;
  const uint64_t Directories = L.Optional + sizeof(pe::OptionalHeader64);
  // The directories must fit between the fixed fields and the section table: 16 of them need 0x70
  // + 16 * 8 = 0xF0 bytes. The count is widened before the multiplication so that a huge one
  // cannot wrap to a small size.
  if (DirectoryCount > pe::MAX_DATA_DIRECTORIES ||
      sizeof(pe::OptionalHeader64) + sizeof(pe::DataDirectory) * uint64_t{DirectoryCount} >
          L.OptionalSize) {
    Error = "NumberOfRvaAndSizes " + std::to_string(DirectoryCount) +
            " does not fit SizeOfOptionalHeader " + Hex(L.OptionalSize);
    return false;
  }
  for (uint32_t Index = 0; Index < DirectoryCount; Index++) {
    pe::DataDirectory Entry{};
    // The result can be ignored: the entry ends within SizeOfOptionalHeader, which was found to
    // lie in the file.
    Read(F, Directories + sizeof Entry * Index, Entry);
    // Only the directories the header declares are kept, so a user must compare an index with
    // Directories.size() before using it.
    Image.Directories.push_back({Entry.VirtualAddress, Entry.Size});
  }
  return true;
}

// The fields that fix the image's extent in memory and the headers' place in it.
bool CheckImageExtent(const PeImage &Image, const Layout &L, std::string &Error) {
  // This also rules out zero, which matters because CheckSection and RoundSizeOfImage divide by
  // SectionAlignment.
  if (!PowerOfTwo(Image.SectionAlignment)) {
    Error = "SectionAlignment " + Hex(Image.SectionAlignment) + " is not a power of two";
    return false;
  }
  if (Image.SizeOfImage == 0 || Image.SizeOfImage > MAX_SIZE_OF_IMAGE) {
    Error = "SizeOfImage " + Hex(Image.SizeOfImage) + " is not from 1 to " +
            Hex(MAX_SIZE_OF_IMAGE) + " bytes";
    return false;
  }
  // Four sections of 40 bytes in a table at 0x188 end at 0x228, so SizeOfHeaders 0x400 covers them
  // and 0x200 does not. Together with the file-size test below, this lets ReadSection read every
  // header without checking.
  const uint64_t TableEnd = L.SectionTable + sizeof(pe::SectionHeader) * uint64_t{L.SectionCount};
  if (Image.SizeOfHeaders < TableEnd) {
    Error = "SizeOfHeaders " + Hex(Image.SizeOfHeaders) +
            " does not cover the headers and section table, which end at " + Hex(TableEnd);
    return false;
  }
  if (Image.SizeOfHeaders > Image.File.size()) {
    Error = "SizeOfHeaders " + Hex(Image.SizeOfHeaders) + " is past the end of the file (" +
            Hex(Image.File.size()) + " bytes)";
    return false;
  }
  // Headers are mapped in whole pages, so SizeOfHeaders 0x400 needs a SizeOfImage of at least
  // 0x1000.
  if (PageUp(Image.SizeOfHeaders) > Image.SizeOfImage) {
    Error = "SizeOfHeaders " + Hex(Image.SizeOfHeaders) + " does not fit SizeOfImage " +
            Hex(Image.SizeOfImage);
    return false;
  }
  return true;
}

PeSection ReadSection(const std::vector<uint8_t> &F, uint64_t Header) {
  pe::SectionHeader H{};
  Read(F, Header, H); // the section table lies inside SizeOfHeaders, inside the file
  PeSection Section;
  std::memcpy(Section.RawName.data(), H.Name, sizeof H.Name);
  // A name of exactly 8 bytes has no terminator, so the length is capped at the field. Name is the
  // escaped form for messages; RawName keeps the bytes as they were.
  Section.Name = Printable(Section.RawName.data(),
                           strnlen(reinterpret_cast<const char *>(H.Name), sizeof H.Name));
  Section.VirtualSize = H.VirtualSize;
  Section.VirtualAddress = H.VirtualAddress;
  Section.RawSize = H.SizeOfRawData;
  Section.RawOffset = H.PointerToRawData;
  Section.Characteristics = H.Characteristics;
  return Section;
}

// PE/COFF 4: SizeOfRawData is a multiple of FileAlignment, so a section's raw data may end in
// padding. A writer that stops at the last byte of content (objcopy -O binary, as gnu-efi builds
// arm64 images) leaves that padding out of the file; firmware loaders read such a file with the
// missing bytes as zeros. Less than FileAlignment missing is that padding, with a warning; more
// is a file cut short.
bool CheckRawData(PeImage &Image, const PeSection &S, std::string &Error) {
  // With no raw data the file offset is not looked at, so a zero-fill section may carry any
  // PointerToRawData.
  const uint64_t End = uint64_t{S.RawOffset} + S.RawSize;
  if (S.RawSize == 0 || End <= Image.File.size()) {
    return true;
  }
  const uint64_t Missing = End - Image.File.size();
  // With FileAlignment 0x200 and raw data of 0x200 bytes at 0x600, a file of 0x790 bytes lacks
  // 0x70 and is accepted. A section with no byte at all in the file is refused however little is
  // missing, and a FileAlignment of 0 allows nothing to be missing. MapSection applies the same
  // limits.
  if (S.RawOffset >= Image.File.size() || Missing >= Image.FileAlignment) {
    Error = "section " + S.Name + ": raw data at " + Hex(S.RawOffset) + " of " + Hex(S.RawSize) +
            " bytes runs past the end of the file (" + Hex(Image.File.size()) + " bytes)";
    return false;
  }
  Image.TailPaddingLeftOut = true;
  Image.Warnings.push_back("section " + S.Name + ": raw data at " + Hex(S.RawOffset) + " of " +
                           Hex(S.RawSize) + " bytes ends " + Hex(Missing) +
                           " bytes past the end of the file, within FileAlignment " +
                           Hex(Image.FileAlignment) + ": the missing bytes are laid out as zeros");
  return true;
}

// One section against the image and the section before it. Sections must be in RVA order
// (PE/COFF 4) and each must start on a page of its own: the board gives every page one
// protection, so two sections sharing a page would have to share the weaker protection.
bool CheckSection(PeImage &Image, const PeSection &S, const PeSection *Previous,
                  std::string &Error) {
  const std::string Where = "section " + S.Name + ": ";
  // Widened so that the sums with section sizes below cannot wrap.
  const uint64_t Va = S.VirtualAddress;
  if (Va % Image.SectionAlignment != 0) {
    Error = Where + "VirtualAddress " + Hex(Va) + " is not a multiple of SectionAlignment " +
            Hex(Image.SectionAlignment);
    return false;
  }
  // Not implied by the test above, as SectionAlignment may be smaller than a page: at alignment
  // 0x200, address 0x1200 passes there and fails here.
  if (Va % PAGE_SIZE != 0) {
    Error = Where + "VirtualAddress " + Hex(Va) +
            " is not on a 4 KiB page, so the section cannot have protection of its own";
    return false;
  }
  // Only the first section is compared with the headers; the order and overlap tests keep later
  // ones above it.
  if (Previous == nullptr && Va < PageUp(Image.SizeOfHeaders)) {
    Error = "SizeOfHeaders " + Hex(Image.SizeOfHeaders) + " is past the first section " + S.Name +
            " at " + Hex(Va);
    return false;
  }
  // The overlap test would refuse this too; coming first, this one gives the more exact reason.
  // Equal addresses pass here and are left to the overlap test.
  if (Previous != nullptr && Va < Previous->VirtualAddress) {
    Error = Where + "VirtualAddress " + Hex(Va) + " is out of RVA order, below section " +
            Previous->Name + " at " + Hex(Previous->VirtualAddress);
    return false;
  }
  // The previous section counts in whole pages: 0x1234 bytes at 0x1000 occupy up to 0x3000, so the
  // next may start there at the earliest.
  if (Previous != nullptr && Va < Previous->VirtualAddress + PageUp(Previous->MemorySize())) {
    Error = Where + "VirtualAddress " + Hex(Va) + " overlaps section " + Previous->Name +
            ", which occupies up to " +
            Hex(Previous->VirtualAddress + PageUp(Previous->MemorySize()));
    return false;
  }
  // The exact end is compared, not the page-rounded one, so a last section ending at 0x3234 fits a
  // SizeOfImage of 0x3234. RoundSizeOfImage makes up the rest later.
  if (Va + S.MemorySize() > Image.SizeOfImage) {
    Error = Where + "ends at " + Hex(Va + S.MemorySize()) + ", past SizeOfImage " +
            Hex(Image.SizeOfImage);
    return false;
  }
  return CheckRawData(Image, S, Error);
}

// Section table (PE/COFF 4); it lies inside SizeOfHeaders, which lies inside the file.
bool ParseSections(PeImage &Image, const Layout &L, std::string &Error) {
  for (uint16_t Index = 0; Index < L.SectionCount; Index++) {
    PeSection Section =
        ReadSection(Image.File, L.SectionTable + sizeof(pe::SectionHeader) * uint64_t{Index});
    // Points into Image.Sections, so it must not be used after the push_back below, which may move
    // the elements.
    const PeSection *Previous = Image.Sections.empty() ? nullptr : &Image.Sections.back();
    if (!CheckSection(Image, Section, Previous, Error)) {
      return false;
    }
    Image.Sections.push_back(std::move(Section));
  }
  // An entry point need only lie inside the image to be parsed; CheckProtectionProfile reports one
  // outside an executable section.
  if (Image.EntryRva >= Image.SizeOfImage) {
    Error = "AddressOfEntryPoint " + Hex(Image.EntryRva) + " is outside the image (SizeOfImage " +
            Hex(Image.SizeOfImage) + ")";
    return false;
  }
  return true;
}

// PE/COFF 3.4.2 wants SizeOfImage a multiple of SectionAlignment; linkers that do not round it
// (GNU objcopy output) leave the last section ending at SizeOfImage, and firmware loaders
// allocate the rounded size. Every section has been checked to end within the declared size.
void RoundSizeOfImage(PeImage &Image) {
  // Recorded even when no rounding follows, so the file's own value can be read in either case.
  Image.DeclaredSizeOfImage = Image.SizeOfImage;
  const uint64_t Remainder = Image.SizeOfImage % Image.SectionAlignment;
  if (Remainder == 0) {
    return;
  }
  // MAX_SIZE_OF_IMAGE is a multiple of every alignment up to 64 MiB, so this stays below it;
  // a larger alignment rounds past it and is refused.
  const uint64_t Rounded = uint64_t{Image.SizeOfImage} + Image.SectionAlignment - Remainder;
  // SizeOfImage 0x3234 at alignment 0x1000 has remainder 0x234 and becomes 0x4000. The cap keeps
  // the cast from dropping high bits, which would make an oversized image look small to
  // CheckRoundedSize.
  Image.SizeOfImage = static_cast<uint32_t>(std::min<uint64_t>(Rounded, UINT32_MAX));
  Image.SizeOfImageRounded = true;
  Image.Warnings.push_back("SizeOfImage " + Hex(Image.DeclaredSizeOfImage) +
                           " is not a multiple of SectionAlignment " + Hex(Image.SectionAlignment) +
                           ": laid out as " + Hex(Image.SizeOfImage) +
                           ", as firmware loaders round it");
}

// Repeats the limit of CheckImageExtent on the rounded size, since an alignment larger than the
// image raises it to the alignment itself.
bool CheckRoundedSize(const PeImage &Image, std::string &Error) {
  if (Image.SizeOfImage > MAX_SIZE_OF_IMAGE) {
    Error = "SizeOfImage " + Hex(Image.DeclaredSizeOfImage) + " rounded up to SectionAlignment " +
            Hex(Image.SectionAlignment) + " is more than " + Hex(MAX_SIZE_OF_IMAGE) + " bytes";
    return false;
  }
  return true;
}

// The entries of one base relocation block (PE/COFF 6.6.1): a 4-bit type and a 12-bit offset
// from the block's page RVA.
bool ParseBlock(PeImage &Image, uint64_t Offset, const pe::BaseRelocationBlock &Block,
                std::string &Error) {
  // The caller has checked that BlockSize is even, at least 8 and within the directory, so the
  // loop stops exactly at End and its reads stay in the file. A BlockSize of 8 has no entries.
  const uint64_t End = Offset + Block.BlockSize;
  for (uint64_t Entry = Offset + sizeof Block; Entry < End;
       Entry += sizeof(pe::BaseRelocationEntry)) {
    pe::BaseRelocationEntry Word = 0;
    Read(Image.File, Entry, Word);
    // For the word 0xA010 the type is 10, DIR64, and the offset 0x010; in the block for page
    // 0x2000 it names RVA 0x2010.
    const uint16_t Type = Word >> pe::RELOCATION_TYPE_SHIFT;
    if (Type == IMAGE_REL_BASED_ABSOLUTE) {
      continue; // padding
    }
    if (Type != IMAGE_REL_BASED_DIR64) {
      Error = "unsupported base relocation type " + std::to_string(Type);
      return false;
    }
    // Summed in 64 bits: page 0xFFFFFFF0 plus offset 0x20 gives 0x100000010, which is refused,
    // where a 32-bit sum would wrap to 0x10 and could name a real section.
    const uint64_t Rva = uint64_t{Block.PageRVA} + (Word & pe::RELOCATION_OFFSET_MASK);
    const PeSection *Section =
        Rva <= UINT32_MAX ? Image.SectionAt(static_cast<uint32_t>(Rva)) : nullptr;
    // All 8 bytes must lie in the same section. In one of 0x1000 bytes at 0x2000, RVA 0x2FF8 is
    // the last accepted.
    if (Section == nullptr || Rva + 8 > Section->VirtualAddress + Section->MemorySize()) {
      Error = "base relocation at RVA " + Hex(Rva) + " (block for page " + Hex(Block.PageRVA) +
              ") patches 8 bytes outside every section";
      return false;
    }
    // Entries stay in file order and duplicates are kept; LoadImage adds the load delta once per
    // entry.
    Image.Relocations.push_back({static_cast<uint32_t>(Rva), Type});
  }
  return true;
}

// The base relocation directory (PE/COFF 6.6) lies in one section's raw data; its blocks follow
// one another and each ends inside it.
bool ParseRelocations(PeImage &Image, std::string &Error) {
  // A header may declare too few directories to reach this one. That, like an empty directory,
  // leaves Relocations empty and is no error.
  if (Image.Directories.size() <= IMAGE_DIRECTORY_ENTRY_BASERELOC) {
    return true;
  }
  const PeDirectory Directory = Image.Directories[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (Directory.Size == 0) {
    return true;
  }
  const PeSection *Section = Image.SectionAt(Directory.Rva);
  // The end is held against the bytes present in the file, not the section's memory size, so the
  // directory cannot reach into zero-fill or left-out padding and every block can be read from
  // File.
  const uint64_t End = uint64_t{Directory.Rva} + Directory.Size;
  if (Section == nullptr ||
      End > uint64_t{Section->VirtualAddress} + Image.RawBytesInFile(*Section)) {
    Error = "base relocation directory at RVA " + Hex(Directory.Rva) + " of " +
            Hex(Directory.Size) + " bytes lies outside the raw data of every section";
    return false;
  }
  // From RVA to file offset: for a section at RVA 0x5000 with raw data at 0x1800, a directory at
  // 0x5010 starts at 0x1810.
  const uint64_t Start = Section->RawOffset + (uint64_t{Directory.Rva} - Section->VirtualAddress);
  const uint64_t Limit = Start + Directory.Size;
  // Each block is at least 8 bytes, so this ends after at most Size / 8 blocks.
  for (uint64_t Offset = Start; Offset < Limit;) {
    pe::BaseRelocationBlock Block{};
    const uint64_t BlockRva = Directory.Rva + (Offset - Start);
    // One to seven bytes left after the last block are refused here rather than skipped.
    if (Limit - Offset < sizeof Block || !Read(Image.File, Offset, Block)) {
      Error = "base relocation block at RVA " + Hex(BlockRva) + " is cut off by the directory end";
      return false;
    }
    static_assert(sizeof Block == 8, "the text below names the size");
    // The lower bound keeps the loop moving: a BlockSize of 0 would leave Offset where it is
    // forever. A size of 12 is the 8-byte header and two entries.
    if (Block.BlockSize < sizeof Block || Block.BlockSize % sizeof(pe::BaseRelocationEntry) != 0 ||
        Block.BlockSize > Limit - Offset) {
      Error = "base relocation block at RVA " + Hex(BlockRva) + ": SizeOfBlock " +
              Hex(Block.BlockSize) + " is not an even size from 8 up to the directory end";
      return false;
    }
    if (!ParseBlock(Image, Offset, Block, Error)) {
      return false;
    }
    Offset += Block.BlockSize;
  }
  return true;
}

} // namespace

// Makes text from a file or path fit for a message: a newline becomes \x0a. The backslash is
// escaped as well, as \x5c, so an escape cannot be confused with the same characters in the input.
// Bytes from 0x7F up are escaped one by one, UTF-8 included.
std::string Printable(const uint8_t *Bytes, size_t Size) {
  std::string Text;
  for (size_t Index = 0; Index < Size; Index++) {
    const uint8_t Byte = Bytes[Index];
    if (Byte >= 0x20 && Byte < 0x7F && Byte != '\\') {
      Text += static_cast<char>(Byte);
    } else {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\x%02x", Byte);
      Text += Escape;
    }
  }
  return Text;
}

std::string Printable(const std::string &Text) {
  // Passes the string's own size, so a zero byte inside it shows as \x00 and does not end the
  // text.
  return Printable(reinterpret_cast<const uint8_t *>(Text.data()), Text.size());
}

// Three characters in fixed places, such as "r-x" for code or "rw-" for data.
std::string PeSection::Protection() const {
  std::string Text;
  Text += (Characteristics & IMAGE_SCN_MEM_READ) ? 'r' : '-';
  Text += Writable() ? 'w' : '-';
  Text += Executable() ? 'x' : '-';
  return Text;
}

// Null for an RVA in the headers, in a gap or past the last section. CheckSection keeps sections
// apart, so at most one can match. The pointer is into Sections and holds only while that vector
// is unchanged.
const PeSection *PeImage::SectionAt(uint32_t Rva) const {
  for (const auto &Section : Sections) {
    if (Rva >= Section.VirtualAddress &&
        Rva < uint64_t{Section.VirtualAddress} + Section.MemorySize()) {
      return &Section;
    }
  }
  return nullptr;
}

// A section of 0x200 raw bytes at 0x600 in a file of 0x790 bytes has 0x190 of them. The test for
// an offset at or past the end gives 0 and keeps the subtraction from wrapping.
uint64_t PeImage::RawBytesInFile(const PeSection &Section) const {
  if (Section.RawOffset >= File.size()) {
    return 0;
  }
  return std::min<uint64_t>(Section.RawSize, File.size() - Section.RawOffset);
}

std::optional<PeImage> ParsePeImage(std::vector<uint8_t> File, std::string &Error) {
  PeImage Image;
  Image.File = std::move(File);
  Layout L;
  // The chain stops at the first failure, so Error holds that step's reason and no later step sees
  // unproven fields.
  if (!ParseSignatureAndCoff(Image, L, Error) || !ParseOptionalHeader(Image, L, Error) ||
      !CheckImageExtent(Image, L, Error) || !ParseSections(Image, L, Error) ||
      !ParseRelocations(Image, Error)) {
    return std::nullopt;
  }
  // Rounding waits until the sections have been held against the declared size; done earlier, it
  // would let a section run past what the file declares.
  RoundSizeOfImage(Image);
  if (!CheckRoundedSize(Image, Error)) {
    return std::nullopt;
  }
  return Image;
}

const char *SubsystemName(uint16_t Subsystem) {
  switch (Subsystem) {
  case IMAGE_SUBSYSTEM_EFI_APPLICATION:
    return "EFI application";
  case IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
    return "EFI boot-service driver";
  case IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
    return "EFI runtime driver";
  default:
    return nullptr;
  }
}

// Collects every violation instead of stopping at the first; an empty result means the profile is
// met. Nothing here prevents loading.
std::vector<std::string> CheckProtectionProfile(const PeImage &Image) {
  std::vector<std::string> Violations;
  if ((Image.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) == 0) {
    Violations.push_back("NX_COMPAT is not set in DllCharacteristics " +
                         Hex(Image.DllCharacteristics));
  }
  if (Image.SectionAlignment < PAGE_SIZE) {
    Violations.push_back("SectionAlignment " + Hex(Image.SectionAlignment) + " is below 4 KiB");
  }
  for (const auto &Section : Image.Sections) {
    if (Section.Executable() && Section.Writable()) {
      Violations.push_back("section " + Section.Name + " is both writable and executable");
    }
  }
  if (Image.Directories.size() > IMAGE_DIRECTORY_ENTRY_IMPORT &&
      Image.Directories[IMAGE_DIRECTORY_ENTRY_IMPORT].Size != 0) {
    Violations.push_back("image has an import directory at RVA " +
                         Hex(Image.Directories[IMAGE_DIRECTORY_ENTRY_IMPORT].Rva));
  }
  // An entry point in the headers or a gap has no section, so it is reported in the same way as
  // one in a data section.
  const PeSection *Entry = Image.SectionAt(Image.EntryRva);
  if (Entry == nullptr || !Entry->Executable()) {
    Violations.push_back("entry point RVA " + Hex(Image.EntryRva) +
                         " is not inside an executable section");
  }
  return Violations;
}

std::vector<std::string> CheckImageConformance(const PeImage &Image) {
  std::vector<std::string> Problems = CheckProtectionProfile(Image);
  // The profile already reports an alignment below a page, so this adds just the larger ones and
  // no image gets both messages.
  if (Image.SectionAlignment > PAGE_SIZE) {
    Problems.push_back("SectionAlignment " + Hex(Image.SectionAlignment) + " is not 4 KiB");
  }
  if ((Image.FileCharacteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0) {
    Problems.push_back("relocations are stripped: the image cannot be loaded elsewhere");
  }
  return Problems;
}

std::optional<std::vector<uint8_t>> ReadFile(const std::string &Path, std::string &Error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below as not regular.
  const int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The path is escaped for messages only; open gets it unchanged.
  const std::string Shown = Printable(Path);
  if (Fd < 0) {
    Error = "cannot open " + Shown + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // The checks use the open descriptor, not the path, so the file examined is the file read.
  // Failures from here on leave Bytes empty and fall through to the one close at the end.
  struct stat Info {};
  std::optional<std::vector<uint8_t>> Bytes;
  if (fstat(Fd, &Info) != 0) {
    Error = "cannot stat " + Shown + ": " + std::strerror(errno);
  } else if (S_ISDIR(Info.st_mode)) {
    Error = Shown + " is a directory, not an image file";
  } else if (!S_ISREG(Info.st_mode)) {
    Error = Shown + " is not a regular file";
  } else if (static_cast<uint64_t>(Info.st_size) > MAX_FILE_SIZE) {
    Error = Shown + " is " + std::to_string(Info.st_size) +
            " bytes, more than the 64 MiB an image file may have";
  } else {
    // An empty file gives an empty vector, not a failure; ParsePeImage then refuses it for having
    // no MZ header. Bytes added to the file after fstat are not read.
    Bytes.emplace(static_cast<size_t>(Info.st_size));
    size_t Done = 0;
    int ReadError = 0;
    // Bounded by the size taken from fstat; a file that shrinks meanwhile ends it early.
    while (Done < Bytes->size()) {
      // read may return less than was asked for, so Done moves on by what arrived and the rest is
      // requested again.
      const ssize_t Got = read(Fd, Bytes->data() + Done, Bytes->size() - Done);
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      if (Got <= 0) {
        // Zero stands for an early end of file, which sets no errno; the message below then says
        // the file got shorter.
        ReadError = Got < 0 ? errno : 0;
        break;
      }
      Done += static_cast<size_t>(Got);
    }
    if (Done != Bytes->size()) {
      Error =
          "cannot read " + Shown + ": " +
          (ReadError != 0 ? std::strerror(ReadError) : "the file got shorter while it was read");
      // Drops a partly filled buffer, so a caller gets either the whole file or nothing.
      Bytes.reset();
    }
  }
  close(Fd);
  return Bytes;
}

std::optional<PeImage> LoadPeImage(const std::string &Path, std::string &Error) {
  auto File = ReadFile(Path, Error);
  if (!File) {
    return std::nullopt;
  }
  auto Image = ParsePeImage(std::move(*File), Error);
  if (!Image) {
    // ReadFile names the path in its own errors, but the parser knows only bytes, so the path is
    // added here.
    Error = Printable(Path) + ": " + Error;
    return Image;
  }
  // "/boot/a.efi" gives "a.efi", and a path without a slash is taken whole. FileName is not
  // escaped, so it needs Printable before it is shown.
  const size_t Slash = Path.find_last_of('/');
  Image->FileName = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  return Image;
}

} // namespace board
