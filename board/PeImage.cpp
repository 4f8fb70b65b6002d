/*
 * Reads an AArch64 UEFI driver image from disk into a PeImage and judges whether it suits memory
 * protection. LoadPeImage reads the file and hands the bytes to ParsePeImage, which goes through
 * the headers, the section table, the entry point and last the relocations, each step relying on
 * fields filled by the ones before. A structural problem stops the parse with one line in Error.
 * CheckImageConformance is separate: it takes an image that has been parsed and lists policy
 * problems without rejecting it.
 */
#include "board/PeImage.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace board {

namespace {

// Compares the offset with the size before subtracting, so the subtraction cannot wrap: in a
// 100-byte file, a 4-byte read at 98 finds 2 bytes left and fails. Value is untouched on failure.
// memcpy allows unaligned offsets, and the bytes are taken in the host's order, so the host must
// be little-endian like the PE format.
template <typename T> bool Read(const std::vector<uint8_t> &File, uint64_t Offset, T &Value) {
  if (Offset > File.size() || File.size() - Offset < sizeof(T)) {
    return false;
  }
  std::memcpy(&Value, File.data() + Offset, sizeof(T));
  return true;
}

// Needs Directories, Sections and SizeOfImage to be filled already. A missing or empty directory
// is not an error; it leaves Relocations empty.
bool ParseRelocations(PeImage &Image, std::string &Error) {
  if (Image.Directories.size() <= IMAGE_DIRECTORY_ENTRY_BASERELOC) {
    return true;
  }
  const PeDirectory Directory = Image.Directories[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (Directory.Size == 0) {
    return true;
  }
  const PeSection *Section = Image.SectionAt(Directory.Rva);
  if (Section == nullptr ||
      Directory.Rva + Directory.Size > Section->VirtualAddress + Section->RawSize) {
    Error = "base relocation directory lies outside the file's sections";
    return false;
  }
  // The blocks are read from the file, so the directory's RVA becomes a file offset: with a
  // section at RVA 0x5000 stored at 0x3000, RVA 0x5010 is read at 0x3010.
  const uint64_t Start = Section->RawOffset + (Directory.Rva - Section->VirtualAddress);
  uint64_t Offset = Start;
  while (Offset < Start + Directory.Size) {
    uint32_t PageRva = 0;
    uint32_t BlockSize = 0;
    // BlockSize counts its own 8-byte header. A smaller value is refused, as 0 would keep the loop
    // on the same block for ever, and an odd one would cut a 2-byte entry in half.
    if (!Read(Image.File, Offset, PageRva) || !Read(Image.File, Offset + 4, BlockSize) ||
        BlockSize < 8 || BlockSize % 2 != 0 || Offset + BlockSize > Start + Directory.Size) {
      Error = "malformed base relocation block";
      return false;
    }
    for (uint64_t Entry = Offset + 8; Entry < Offset + BlockSize; Entry += 2) {
      uint16_t Word = 0;
      Read(Image.File, Entry, Word);
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 in a block for
      // page 0x2000 is type 10 (DIR64) at RVA 0x2123.
      const uint16_t Type = Word >> 12;
      if (Type == IMAGE_REL_BASED_ABSOLUTE) {
        continue; // padding
      }
      if (Type != IMAGE_REL_BASED_DIR64) {
        Error = "unsupported base relocation type " + std::to_string(Type);
        return false;
      }
      const uint32_t Rva = PageRva + (Word & 0xFFF);
      if (Rva + 8 > Image.SizeOfImage) {
        Error = "base relocation outside the image";
        return false;
      }
      Image.Relocations.push_back({Rva, Type});
    }
    Offset += BlockSize;
  }
  return true;
}

} // namespace

// A section covers the larger of its two sizes, so zero-filled space past its file data counts
// too. The first match in table order wins, and an RVA in no section gives nullptr. The pointer
// refers into Sections and lasts only while that vector is unchanged.
const PeSection *PeImage::SectionAt(uint32_t Rva) const {
  for (const auto &Section : Sections) {
    const uint32_t Span = std::max(Section.VirtualSize, Section.RawSize);
    if (Rva >= Section.VirtualAddress && Rva < Section.VirtualAddress + Span) {
      return &Section;
    }
  }
  return nullptr;
}

std::optional<PeImage> ParsePeImage(std::vector<uint8_t> File, std::string &Error) {
  PeImage Image;
  Image.File = std::move(File);
  // Bound to the vector inside Image, since the parameter has been moved from.
  const auto &F = Image.File;

  uint16_t DosMagic = 0;
  uint32_t PeOffset = 0;
  uint32_t Signature = 0;
  // The order matters: PeOffset must be read from 0x3C before it can lead to the signature.
  if (!Read(F, 0, DosMagic) || DosMagic != 0x5A4D || !Read(F, 0x3C, PeOffset) ||
      !Read(F, PeOffset, Signature) || Signature != 0x00004550) {
    Error = "not a PE image (no MZ header or PE signature)";
    return std::nullopt;
  }
  // COFF file header (PE/COFF 3.3).
  const uint64_t Coff = PeOffset + 4;
  uint16_t SectionCount = 0;
  uint16_t OptionalSize = 0;
  if (!Read(F, Coff, Image.Machine) || !Read(F, Coff + 2, SectionCount) ||
      !Read(F, Coff + 16, OptionalSize) || !Read(F, Coff + 18, Image.FileCharacteristics)) {
    Error = "truncated COFF header";
    return std::nullopt;
  }
  if (Image.Machine != IMAGE_FILE_MACHINE_ARM64) {
    char Text[64];
    std::snprintf(Text, sizeof Text, "machine is 0x%04X, not AArch64 (0xAA64)", Image.Machine);
    Error = Text;
    return std::nullopt;
  }
  // Optional header, PE32+ form (PE/COFF 3.4).
  const uint64_t Optional = Coff + 20;
  uint32_t DirectoryCount = 0;
  // 112 bytes is the fixed part of a PE32+ optional header, up to the data directories.
  if (!Read(F, Optional, Image.Magic) || OptionalSize < 112) {
    Error = "truncated optional header";
    return std::nullopt;
  }
  if (Image.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Error = "optional header is not PE32+";
    return std::nullopt;
  }
  // These results are not tested because a field past the end of the file stays 0. A file that
  // ends inside this header is still refused below, by its subsystem, its truncated section table
  // or its lack of a section for the entry point.
  Read(F, Optional + 16, Image.EntryRva);
  Read(F, Optional + 24, Image.ImageBase);
  Read(F, Optional + 32, Image.SectionAlignment);
  Read(F, Optional + 36, Image.FileAlignment);
  Read(F, Optional + 56, Image.SizeOfImage);
  Read(F, Optional + 60, Image.SizeOfHeaders);
  Read(F, Optional + 68, Image.Subsystem);
  Read(F, Optional + 70, Image.DllCharacteristics);
  Read(F, Optional + 108, DirectoryCount);
  if (Image.Subsystem != IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    Error =
        "subsystem is " + std::to_string(Image.Subsystem) + ", not 11 (EFI boot-service driver)";
    return std::nullopt;
  }
  // The declared header size must hold all the directories: 16 of them need 112 + 8 * 16 = 240
  // bytes.
  if (DirectoryCount > 16 || 112 + 8ULL * DirectoryCount > OptionalSize) {
    Error = "malformed data directories";
    return std::nullopt;
  }
  for (uint32_t Index = 0; Index < DirectoryCount; Index++) {
    PeDirectory Directory;
    Read(F, Optional + 112 + 8ULL * Index, Directory.Rva);
    Read(F, Optional + 116 + 8ULL * Index, Directory.Size);
    Image.Directories.push_back(Directory);
  }
  if (Image.SizeOfImage == 0 || Image.SizeOfImage > 64 * 1024 * 1024) {
    Error = "implausible SizeOfImage";
    return std::nullopt;
  }
  // Section table (PE/COFF 4).
  const uint64_t Table = Optional + OptionalSize;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    const uint64_t Header = Table + 40ULL * Index;
    PeSection Section;
    // A section name fills up to 8 bytes without a terminator, so the ninth byte stays 0 to end
    // the string.
    char Name[9] = {};
    // Once the whole 40-byte header is known to fit, the field reads below cannot fail, and so
    // none of the section's fields is left unset.
    if (Header + 40 > F.size()) {
      Error = "truncated section table";
      return std::nullopt;
    }
    std::memcpy(Name, F.data() + Header, 8);
    Section.Name = Name;
    Read(F, Header + 8, Section.VirtualSize);
    Read(F, Header + 12, Section.VirtualAddress);
    Read(F, Header + 16, Section.RawSize);
    Read(F, Header + 20, Section.RawOffset);
    Read(F, Header + 36, Section.Characteristics);
    // The sums are done in 64 bits so that they cannot wrap. As SizeOfImage is at most 64 MiB, a
    // section that passes also keeps the 32-bit sum in SectionAt from wrapping.
    if (static_cast<uint64_t>(Section.RawOffset) + Section.RawSize > F.size() ||
        static_cast<uint64_t>(Section.VirtualAddress) +
                std::max(Section.VirtualSize, Section.RawSize) >
            Image.SizeOfImage) {
      Error = "section " + Section.Name + " lies outside the file or the image";
      return std::nullopt;
    }
    Image.Sections.push_back(Section);
  }
  const PeSection *EntrySection = Image.SectionAt(Image.EntryRva);
  if (EntrySection == nullptr || !EntrySection->Executable()) {
    Error = "entry point is not inside an executable section";
    return std::nullopt;
  }
  if (!ParseRelocations(Image, Error)) {
    return std::nullopt;
  }
  return Image;
}

// Goes on after a failure, so one call reports all the problems it finds.
std::vector<std::string> CheckImageConformance(const PeImage &Image) {
  std::vector<std::string> Problems;
  // An image may declare fewer directories than this index, so the size is tested before the
  // element is read.
  if (Image.Directories.size() > IMAGE_DIRECTORY_ENTRY_IMPORT &&
      Image.Directories[IMAGE_DIRECTORY_ENTRY_IMPORT].Size != 0) {
    Problems.push_back("image has an import directory");
  }
  if ((Image.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) == 0) {
    Problems.push_back("NX_COMPAT is not set");
  }
  if ((Image.FileCharacteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0) {
    Problems.push_back("relocations are stripped: the image cannot be loaded elsewhere");
  }
  if (Image.SectionAlignment != 4096) {
    Problems.push_back("section alignment is " + std::to_string(Image.SectionAlignment) +
                       ", not 4096");
  }
  for (const auto &Section : Image.Sections) {
    // Permissions apply to whole pages, so a section starting at 0x1200, say, could share its
    // first page with a neighbour that needs other ones.
    if (Section.VirtualAddress % 4096 != 0) {
      Problems.push_back("section " + Section.Name + " does not start on a 4 KiB boundary");
    }
    if (Section.Executable() && Section.Writable()) {
      Problems.push_back("section " + Section.Name + " is both writable and executable");
    }
  }
  return Problems;
}

// An empty file gives an empty vector, not an error; ParsePeImage then refuses it.
// istreambuf_iterator takes raw bytes, where istream_iterator would skip whitespace.
std::optional<std::vector<uint8_t>> ReadFile(const std::string &Path, std::string &Error) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Error = "cannot open " + Path;
    return std::nullopt;
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

std::optional<PeImage> LoadPeImage(const std::string &Path, std::string &Error) {
  auto File = ReadFile(Path, Error);
  if (!File) {
    return std::nullopt;
  }
  auto Image = ParsePeImage(std::move(*File), Error);
  // Only parse errors get the path put in front, because ReadFile's message already contains it.
  if (!Image) {
    Error = Path + ": " + Error;
  }
  return Image;
}

} // namespace board
