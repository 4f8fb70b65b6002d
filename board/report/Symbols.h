// Source lines of the driver's code, read from its debug copy: the shipped image plus DWARF (same
// code at the same RVAs), or the ELF a gnu-efi build copies the image out of (same bytes at
// ImageBase + RVA). llvm-symbolizer reads both formats and answers every address of a boot, a few
// thousand per run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board/boot/Board.h"

namespace board {

// One frame of an address: the function and where in the source. With link-time optimisation
// most functions are inlined into DriverEntry; the inlined ones are frames of their own.
struct SourceFrame {
  std::string Function; // "InitializeSerialUart"
  std::string File;     // relative to the source root: "serial/SerialUart.cpp"
  unsigned Line = 0;    // 0: code the compiler made up (DWARF 4, 6.2.5.1)
};

// The debug copy belongs to Image: a regular file, either a PE image with Image's ImageBase and
// entry point, holding every section of Image under the same name at the same RVA with the same
// size and bytes; or a 64-bit little-endian AArch64 ELF file whose allocated sections put, at
// ImageBase + RVA, the bytes of every section of Image (zeros where no section of the ELF lies,
// as `objcopy -O binary` fills them), Image's code among them. False with Error, one printable
// line, otherwise: lines from the debug copy of another build would name the wrong source.
bool DebugCopyMatches(const std::string &DebugCopy, const PeImage &Image, std::string &Error);

// Frames of each RVA, innermost first; an RVA the debug copy has no line for gets none. False
// with Error when the debug copy is not a regular file or the symbolizer cannot be run.
bool Symbolize(const std::string &DebugCopy, uint64_t ImageBase, const std::vector<uint64_t> &Rvas,
               std::map<uint64_t, std::vector<SourceFrame>> &Frames, std::string &Error);

// The line a reader wants for an instruction: the innermost frame with a line that is not a
// register primitive (each of those is one instruction of inline assembly; the caller is what
// made the access), else the innermost frame.
const SourceFrame *ReaderFrame(const std::vector<SourceFrame> &Frames);

// Source lines of every instruction a boot reported (accesses, calls, stores, notes), by
// absolute address within any load of an image that has a debug copy: each image's lines come
// from its own.
class SourceMap {
public:
  SourceMap() = default;
  // The lines of the first image (ImageIndex 0) or of another of the boot's images.
  bool Load(const std::string &DebugCopy, const PeImage &Image, const BootResult &Result,
            std::string &Error, unsigned ImageIndex = 0);
  // "InitializeSerialUart serial/SerialUart.cpp:63", or empty for an address it cannot name.
  std::string Describe(uint64_t Address) const;
  // The frames Describe's code was inlined into, innermost first, each "Function file:line";
  // empty for code not inlined or an address it cannot name.
  std::vector<std::string> Inlined(uint64_t Address) const;
  bool Empty() const { return Images.empty(); }

private:
  struct ImageLines {
    std::vector<uint64_t> Bases; // one per load of the image
    uint64_t SizeOfImage = 0;
    std::map<uint64_t, std::string> Lines;               // by RVA: the reader's frame
    std::map<uint64_t, std::vector<std::string>> Stacks; // by RVA: the frames outside it
  };
  std::vector<ImageLines> Images;

  // The image whose load holds Address, and the RVA there; null when none does.
  const ImageLines *Find(uint64_t Address, uint64_t &Rva) const;
};

} // namespace board
