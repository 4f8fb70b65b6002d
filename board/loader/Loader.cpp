#include "board/loader/Loader.h"

#include <algorithm>
#include <vector>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"

namespace board {

namespace {

// Each section spans its loaded size rounded to pages: the larger of VirtualSize and the raw
// data, since a VirtualSize of 0 still loads the raw bytes.
uint64_t SectionSpan(const PeSection &Section) {
  return PageUp(std::max<uint64_t>(Section.VirtualSize, Section.RawSize));
}

bool MapSection(Machine &Cpu, const PeImage &Image, const PeSection &Section, uint64_t Base,
                std::string &Problem) {
  const uint64_t Span = SectionSpan(Section);
  const uint64_t At = Base + Section.VirtualAddress;
  std::string Error;
  if (!Cpu.Map(At, Span, (Section.Characteristics & IMAGE_SCN_MEM_READ) != 0, Section.Writable(),
               Section.Executable(), Error)) {
    Problem = "cannot map image section " + Section.Name + " at " + Hex(At) + ": " + Error;
    return false;
  }
  // PE/COFF 4: a section without raw data (SizeOfRawData 0) has no file bytes, wherever its
  // PointerToRawData points; the parser has checked that every other one lies in the file, but
  // for the FileAlignment padding a file may end before, which is laid out as zeros.
  if (Section.RawSize == 0) {
    return true;
  }
  const uint64_t InFile = Image.RawBytesInFile(Section);
  if (InFile == 0 || Section.RawSize - InFile >= Image.FileAlignment) {
    Problem = "image section " + Section.Name + " has raw data past the end of the file";
    return false;
  }
  Cpu.Write(At, Image.File.data() + Section.RawOffset, InFile);
  if (InFile < Section.RawSize) {
    const std::vector<uint8_t> Padding(Section.RawSize - InFile, 0);
    Cpu.Write(At + InFile, Padding.data(), Padding.size());
  }
  return true;
}

} // namespace

std::optional<LoadedImage> LoadImage(Machine &Cpu, const PeImage &Image, uint64_t Base,
                                     std::string &Problem, unsigned &RelocationsApplied) {
  LoadedImage Loaded;
  Loaded.Base = Base;
  Loaded.Entry = Base + Image.EntryRva;
  RelocationsApplied = 0;
  std::string Error;
  // Headers read-only, then each section with its own protection; gaps stay unmapped.
  if (!Cpu.Map(Base, PageUp(Image.SizeOfHeaders), true, false, false, Error)) {
    Problem = "cannot map image headers at " + Hex(Base) + ": " + Error;
    return std::nullopt;
  }
  Cpu.Write(Base, Image.File.data(), std::min<uint64_t>(Image.SizeOfHeaders, Image.File.size()));
  for (const auto &Section : Image.Sections) {
    if (SectionSpan(Section) == 0) {
      continue;
    }
    if (!MapSection(Cpu, Image, Section, Base, Problem)) {
      return std::nullopt;
    }
    if (Section.Executable()) {
      const uint64_t Begin = Base + Section.VirtualAddress;
      Loaded.Code.push_back({Begin, Begin + SectionSpan(Section)});
    }
  }
  // PE/COFF 6.6: each DIR64 relocation adds the load delta to a 64-bit field.
  const uint64_t Delta = Base - Image.ImageBase;
  for (const auto &Relocation : Image.Relocations) {
    uint64_t Field = 0;
    if (!Cpu.Read64(Base + Relocation.Rva, Field) ||
        !Cpu.Write64(Base + Relocation.Rva, Field + Delta)) {
      Problem = "relocation at RVA " + Hex(Relocation.Rva) + " patches unmapped memory";
      return std::nullopt;
    }
    RelocationsApplied++;
  }
  Loaded.RelocationsApplied = RelocationsApplied;
  return Loaded;
}

unsigned MappingsOf(const PeImage &Image) {
  unsigned Count = 1;
  for (const auto &Section : Image.Sections) {
    Count += SectionSpan(Section) != 0 ? 1 : 0;
  }
  return Count;
}

void UnloadImage(Machine &Cpu, const PeImage &Image, uint64_t Base) {
  const uint64_t Size = PageUp(Image.SizeOfImage);
  for (uint64_t Offset = 0; Offset < Size; Offset += PAGE_SIZE) {
    if (Cpu.Touched(Base + Offset)) {
      Cpu.Fill(Base + Offset, UNLOADED_FILL, PAGE_SIZE); // unmapped gaps just fail
    }
  }
}

} // namespace board
