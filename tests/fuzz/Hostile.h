// Hostile pieces of AArch64 code and data for the boot fuzzer's mutator: what a driver from
// elsewhere could hold that byte flips alone almost never make. System-register reads and writes
// (the debug registers among them), exception-generating instructions, WFI/WFE, ERET, writes to
// the interrupt masks, 128-bit, vector and cache-zeroing stores; boot-service calls through the
// table with out-pointers aimed at the firmware's tables, traps, the image, the device windows
// and the pool, as calls, tail calls and loops of calls; and pointers at those places put into
// the image's data. Encodings from the Arm Architecture Reference Manual (A64 base instructions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/loader/PeImage.h"

namespace fuzz {

// The classes of piece, one per kind of hostile behaviour.
enum class PieceKind {
  SystemInstruction, // one MRS/MSR, exception, hint, ERET or odd store, with its operands set
  ServiceCall,       // one boot-service call with arguments aimed at interesting places
  ServiceLoop,       // the same, branching back to call again forever
  TailCall,          // the call made as a branch, the return address left as it is
  Pointer,           // an 8-byte pointer at an interesting place, put into the image's data
};
constexpr unsigned PIECE_KINDS = 5;

// A piece chosen by Choice (any value): the words to put in the code, or for a Pointer the
// 8-byte value in Words[0] (low half) and Words[1] (high half).
struct Piece {
  PieceKind Kind;
  std::vector<uint32_t> Words;
  std::string Name; // "msr DBGBCR0_EL1, x0", "AllocatePool(...) loop", ...
};
Piece HostilePiece(uint64_t Choice);

// Splices HostilePiece(Choice) into a boot input (see Harness.h): code at the entry point or at
// an aligned place of the code section, a pointer at an aligned place of a data section. Grows
// the input (up to MaxSize) when it does not yet reach that place. Returns the new size.
size_t SpliceHostile(const board::PeImage &Real, uint8_t *Data, size_t Size, size_t MaxSize,
                     uint64_t Choice);

} // namespace fuzz
