// Puts a parsed image into the machine as a UEFI image loader does: headers read-only, each
// section with its own protection, DIR64 relocations applied; and takes it out again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/loader/PeImage.h"
#include "board/machine/Machine.h"

namespace board {

struct LoadedImage {
  uint64_t Base = 0;
  uint64_t Entry = 0;
  unsigned RelocationsApplied = 0;
  std::vector<CodeRange> Code; // the executable sections as mapped
};

// Lays Image out at Base. Every image ParsePeImage accepts can be laid out at a base the board
// allows, so a failure is the board's (an engine out of memory): nothing is returned, Problem
// names what could not be placed and RelocationsApplied counts those applied before it.
std::optional<LoadedImage> LoadImage(Machine &Cpu, const PeImage &Image, uint64_t Base,
                                     std::string &Problem, unsigned &RelocationsApplied);

// The mappings LoadImage makes for Image: its headers and each section with bytes to lay out.
unsigned MappingsOf(const PeImage &Image);

// The firmware releases an image whose entry failed (UEFI 7.4, LoadImage/StartImage): its memory
// is poisoned, so whatever still points into it reads garbage from now on. Pages the image never
// touched (zero-fill data it never wrote) are left as they are, holding their zeros: poisoning
// them would give the host memory for every page of a large SizeOfImage.
void UnloadImage(Machine &Cpu, const PeImage &Image, uint64_t Base);

} // namespace board
