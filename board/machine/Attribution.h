// Access attribution: which load or store of the running block made an access. Unicorn names
// only a block's start in a memory hook, while the general registers are exact there; the
// block's words, decoded once per block start, and the address each load or store forms from the
// registers name the instruction (Arm ARM C6.2, the load/store encodings in A64.h). Nothing here
// touches the emulator: the machine hands it the block's words and its registers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/machine/A64.h"

namespace board {

// What attribution reads of the CPU and its memory.
class BlockSource {
public:
  virtual ~BlockSource() = default;
  // x0..x30; 31 is SP.
  virtual uint64_t Register(unsigned Index) const = 0;
  // The bytes of the block [Begin, End) where one readable region holds them, with ReadOnly set
  // when the CPU cannot write them; null otherwise (hidden memory, a block over two regions).
  virtual const uint8_t *BlockBytes(uint64_t Begin, uint64_t End, bool &ReadOnly) = 0;
};

// The decode of a load or store word: the whole access it makes (Transfers false for a word
// that is no load or store).
struct Decoded {
  uint64_t Pc = 0;
  uint32_t Word = 0;
  bool Transfers = false;
  unsigned Bytes = 0, Registers = 1;
  const char *Form = nullptr;
};
Decoded DecodeTransfer(uint64_t Pc, uint32_t Word, unsigned ZvaBytes);

class BlockAttribution {
public:
  // Generation: one more whenever the board writes code or memory is unmapped; a decode of a
  // block the CPU cannot write holds while it stays the same.
  BlockAttribution(BlockSource &Source, const uint64_t &Generation)
      : Source(Source), Generation(Generation) {}
  void SetZvaBytes(unsigned Bytes) { ZvaBytes = Bytes; }
  unsigned Zva() const { return ZvaBytes; }

  struct Located {
    uint64_t Pc;
    const Decoded *Whole; // null: the piece as it came
    bool Further;         // a further piece of an access already handed over whole
  };

  // A run of the block [Begin, End) in the tracked range starts.
  void Enter(uint64_t Begin, uint64_t End) {
    BlockBegin = Begin;
    BlockEnd = End;
    Current = NONE;
    CurrentCode = nullptr;
  }
  // No block of the tracked range is running (the run stopped inside one, or left it).
  void Leave() { BlockEnd = 0; }
  bool Inside() const { return BlockEnd != 0; }
  uint64_t Begin() const { return BlockBegin; }
  uint64_t End() const { return BlockEnd; }
  // The block in the tracked range ran to its end: its last word is the last pc placed.
  void Settle() {
    if (BlockEnd != 0) {
      LastPc = BlockEnd - 4;
      BlockEnd = 0;
    }
  }
  // The instruction placed last: a load or store found in the running block, the last word of
  // a block that ran, or what the machine put there (0: none since the counters were reset).
  uint64_t Last() const { return LastPc; }
  void Place(uint64_t Pc) { LastPc = Pc; }

  // The load or store of the running block that makes the piece [Address, Address + Size).
  // Inline for the common case, the first access of a run of a block with one load (or store)
  // to make it: a poll loop's.
  [[gnu::always_inline]] Located Locate(bool Write, uint64_t Address, unsigned Size) {
    if (CurrentCode == nullptr) { // once a run of the block: its words may have changed since
      CurrentCode = CodeOf(BlockBegin, BlockEnd);
    }
    const BlockCode *Code = CurrentCode;
    if (Current == NONE && Code != nullptr) {
      const size_t First = Code->FirstOf(Write);
      if (First != NONE && Code->Transfers[First].NextOf(Write) == NONE) {
        return Attribute(First, false, 0, {Address, Size, Write}); // no address to work out
      }
    }
    return Search(Write, Address, Size);
  }

private:
  static constexpr size_t NONE = ~size_t{0};
  struct Candidate {
    uint64_t Pc;
    a64::AddressForm Form;
    Decoded Whole;
    // The next one after this that reads, and that writes (NONE when there is none).
    size_t NextRead = NONE, NextWrite = NONE;
    size_t NextOf(bool Write) const { return Write ? NextWrite : NextRead; }
    bool Makes(bool Write) const { return Write ? Form.Writes : Form.Reads; }
    // It moves its bytes in more than one piece wherever it starts (a pair, a vector, more than
    // 8 bytes, DC ZVA, a read and a write); a page crossed depends on the start.
    bool Splits = false;
  };
  struct BlockCode {
    uint64_t Begin = 0, End = 0; // End - Begin is four bytes for each of Words
    std::vector<uint32_t> Words;
    std::vector<Candidate> Transfers;
    size_t FirstRead = NONE, FirstWrite = NONE; // the first that reads, and that writes
    size_t FirstOf(bool Write) const { return Write ? FirstWrite : FirstRead; }
    // Set when the block's pages are not writable by the CPU: then only the board changes its
    // words, and a decode made at Generation still holds without comparing them.
    bool ReadOnly = false;
    uint64_t Generation = 0;
  };
  struct Piece {
    uint64_t Address;
    unsigned Size;
    bool Write;
  };

  BlockSource &Source;
  const uint64_t &Generation;
  unsigned ZvaBytes = 64; // the block DC ZVA zeroes (DCZID_EL0)
  uint64_t LastPc = 0;
  // The running block when it lies in the tracked range (BlockEnd 0 otherwise).
  uint64_t BlockBegin = 0, BlockEnd = 0;
  static constexpr size_t BLOCK_CODES = 512; // a power of two, past the blocks an image accesses
  std::array<BlockCode, BLOCK_CODES> Blocks{};
  // In this run of the block: the load or store found last (NONE before any), where it starts
  // (when CurrentKnown) and its pieces seen so far.
  const BlockCode *CurrentCode = nullptr;
  size_t Current = NONE;
  uint64_t CurrentStart = 0;
  std::array<Piece, 8> Seen{};
  size_t SeenCount = 0;
  // The one found last in this run of the block: where it starts is known (CurrentStart), and it
  // moves its bytes in more than one piece.
  bool CurrentKnown = false, CurrentSplits = false;

  Located Search(bool Write, uint64_t Address, unsigned Size);
  Located Attribute(size_t Index, bool Known, uint64_t Start, const Piece &P) {
    const Candidate &C = CurrentCode->Transfers[Index];
    Current = Index;
    CurrentKnown = Known;
    CurrentStart = Start;
    constexpr uint64_t SMALLEST_PAGE = 1024; // the emulator splits at its own page size
    CurrentSplits =
        C.Splits || Start / SMALLEST_PAGE != (Start + C.Whole.Bytes - 1) / SMALLEST_PAGE;
    Seen[0] = P;
    SeenCount = 1;
    LastPc = C.Pc;
    return {LastPc, C.Whole.Transfers ? &C.Whole : nullptr, false};
  }
  Located Further(const Piece &P);
  const BlockCode *CodeOf(uint64_t Begin, uint64_t End) {
    BlockCode &Slot = Blocks[(Begin / 4) % BLOCK_CODES];
    if (Slot.Begin == Begin && Slot.End == End && Slot.ReadOnly && Slot.Generation == Generation) {
      return &Slot; // code the CPU cannot write, and the board has not written since
    }
    return ScanCode(Slot, Begin, End);
  }
  const BlockCode *ScanCode(BlockCode &Slot, uint64_t Begin, uint64_t End);
  uint64_t StartOf(const Candidate &C) const;
  bool MorePiece(const Piece &P, bool Strict) const;
};

} // namespace board
