#include "board/machine/Attribution.h"

#include <cstring>

namespace board {

Decoded DecodeTransfer(uint64_t Pc, uint32_t Word, unsigned ZvaBytes) {
  Decoded Slot{Pc, Word};
  if (const auto Whole = a64::TransferOf(Word, ZvaBytes)) {
    Slot.Transfers = true;
    Slot.Bytes = Whole->Bytes;
    Slot.Registers = Whole->Registers;
    Slot.Form = Whole->Form;
  }
  return Slot;
}
// The decode of a block's loads and stores, kept by the block's start: a block runs again and
// again. Where the CPU may write the code, the words are compared on every use, so code written
// since is decoded afresh; where it may not, only a board write or an unmap changes them, and the
// generation those bump tells (a poll loop's block runs a million times): CodeOf then answers
// from the slot without coming here.
const BlockAttribution::BlockCode *BlockAttribution::ScanCode(BlockCode &Slot, uint64_t Begin,
                                                              uint64_t End) {
  const uint64_t Bytes = End - Begin;
  bool ReadOnly = false;
  const uint8_t *Code = Source.BlockBytes(Begin, End, ReadOnly);
  if (Code == nullptr) {
    return nullptr;
  }
  Slot.ReadOnly = ReadOnly;
  Slot.Generation = Generation;
  if (Slot.Begin == Begin && Slot.End == End && std::memcmp(Code, Slot.Words.data(), Bytes) == 0) {
    return &Slot;
  }
  Slot.Begin = Begin;
  Slot.End = End;
  Slot.Words.resize(Bytes / 4);
  std::memcpy(Slot.Words.data(), Code, Bytes);
  Slot.Transfers.clear();
  for (size_t Index = 0; Index < Slot.Words.size(); Index++) {
    const uint32_t Word = Slot.Words[Index];
    if (const auto Form = a64::AddressOf(Word)) {
      Candidate &C = Slot.Transfers.emplace_back(
          Candidate{Begin + Index * 4, *Form, DecodeTransfer(Begin + Index * 4, Word, ZvaBytes)});
      C.Splits = C.Whole.Bytes > 8 || C.Whole.Registers > 1 || C.Form.ZeroBlock ||
                 (C.Form.Reads && C.Form.Writes);
    }
  }
  size_t NextRead = NONE, NextWrite = NONE;
  for (size_t Index = Slot.Transfers.size(); Index-- > 0;) {
    Candidate &C = Slot.Transfers[Index];
    C.NextRead = NextRead;
    C.NextWrite = NextWrite;
    NextRead = C.Form.Reads ? Index : NextRead;
    NextWrite = C.Form.Writes ? Index : NextWrite;
  }
  Slot.FirstRead = NextRead;
  Slot.FirstWrite = NextWrite;
  return &Slot;
}

// Where the load or store at C starts its access now, from the registers, which are exact at
// the instruction making the access (Unicorn syncs them before every memory hook).
uint64_t BlockAttribution::StartOf(const Candidate &C) const {
  const a64::AddressForm &F = C.Form;
  uint64_t Base = 0;
  if (!F.Literal && F.Base != 31) {
    Base = Source.Register(F.Base);
  } else if (!F.Literal && !F.ZeroBlock) {
    Base = Source.Register(31);
  }
  const uint64_t Index = F.IndexRegister < 31 ? Source.Register(F.IndexRegister) : 0;
  const uint64_t Start = a64::EffectiveAddress(F, C.Pc, Base, Index);
  return F.ZeroBlock ? Start & ~uint64_t{ZvaBytes - 1} : Start;
}

// Whether the piece can be one more of the load or store found last in this run of the block:
// it lies near what that one moves and, when Strict, that one splits (a pair, a vector, more than
// 8 bytes, a page crossed, DC ZVA, a read and a write) and the piece is not one already seen.
// The caller has seen that one move in the piece's direction.
bool BlockAttribution::MorePiece(const Piece &P, bool Strict) const {
  if (Current == NONE || !CurrentKnown || (Strict && !CurrentSplits)) {
    return false;
  }
  const Candidate &C = CurrentCode->Transfers[Current];
  constexpr uint64_t SLACK = 16; // a crossing piece is aligned down to its own size first
  const uint64_t Low = CurrentStart > SLACK ? CurrentStart - SLACK : 0;
  if (P.Address < Low || P.Address - Low >= C.Whole.Bytes + 2 * SLACK) {
    return false;
  }
  return !Strict ||
         std::none_of(Seen.begin(), Seen.begin() + static_cast<ptrdiff_t>(SeenCount),
                      [&P](const Piece &S) {
                        return S.Address == P.Address && S.Size == P.Size && S.Write == P.Write;
                      });
}

// The load or store of the running block that makes the piece. Accesses come in program order
// and each instruction runs once in a run of its block, so the search starts at the one found
// last: a piece it can still make is its own, else the first later one that covers the piece is
// the one (the first piece of an access is at its start). Where two later ones would, the
// earlier wins; that is wrong only when the earlier
// accessed unwatched memory and its registers changed since to name the same address again.
BlockAttribution::Located BlockAttribution::Search(bool Write, uint64_t Address, unsigned Size) {
  const BlockCode *Code = CurrentCode;
  const Piece P{Address, Size, Write};
  if (Code == nullptr || Code->FirstOf(Write) == NONE) {
    LastPc = BlockBegin; // no load or store of the block makes it: its start, as Unicorn says
    Current = NONE;
    return {LastPc, nullptr, false};
  }
  const auto &T = Code->Transfers;
  const bool Own = Current != NONE && T[Current].Makes(Write);
  if (Own && CurrentKnown && CurrentSplits && MorePiece(P, true)) {
    return Further(P); // (MorePiece's own first test, inline: most accesses split into none)
  }
  // The first after the one found last that can make it.
  const size_t Found = Current == NONE ? Code->FirstOf(Write) : T[Current].NextOf(Write);
  if (!Own && Found != NONE && T[Found].NextOf(Write) == NONE) {
    return Attribute(Found, false, 0, P); // the one there is: no address to work out
  }
  uint64_t FoundStart = 0;
  for (size_t Index = Found; Index != NONE; Index = T[Index].NextOf(Write)) {
    const uint64_t Start = StartOf(T[Index]);
    if (Address >= Start && Address - Start < T[Index].Whole.Bytes) {
      return Attribute(Index, true, Start, P);
    }
    FoundStart = Index == Found ? Start : FoundStart;
  }
  if (Own && MorePiece(P, false)) { // only the one found last's own direction can be its piece
    return Further(P);
  }
  // Nothing covers it (an address form the decode gets wrong): the next one that can make it.
  if (Found != NONE) {
    return Attribute(Found, true, FoundStart, P);
  }
  if (Own) {
    return Further(P);
  }
  return Attribute(Code->FirstOf(Write), false, 0, P);
}

BlockAttribution::Located BlockAttribution::Further(const Piece &P) {
  Seen[SeenCount % Seen.size()] = P;
  SeenCount = std::min(SeenCount + 1, Seen.size());
  return {LastPc, nullptr, true};
}

} // namespace board
