// Source lines of the driver's code, read from its debug copy (the shipped image plus DWARF, same
// code at the same RVAs): llvm-symbolizer answers every address of a boot, a few thousand per run.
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

// The debug copy belongs to Image: a regular file, a PE image with Image's ImageBase and entry
// point, holding every section of Image under the same name at the same RVA with the same size
// and bytes. False with Error, one printable line, otherwise: lines from the debug copy of
// another build would name the wrong source.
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
// absolute address within any load.
class SourceMap {
public:
  SourceMap() = default;
  bool Load(const std::string &DebugCopy, const PeImage &Image, const BootResult &Result,
            std::string &Error);
  // "InitializeSerialUart serial/SerialUart.cpp:63", or empty for an address it cannot name.
  std::string Describe(uint64_t Address) const;
  bool Empty() const { return Lines.empty(); }

private:
  std::vector<uint64_t> Bases; // one per load of the first image
  uint64_t SizeOfImage = 0;
  std::map<uint64_t, std::string> Lines; // by RVA

  bool Rva(uint64_t Address, uint64_t &Out) const;
};

} // namespace board
