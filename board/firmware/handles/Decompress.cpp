/*
 * Turns a compressed buffer back into its original bytes. Decompress checks the two sizes in the
 * header, then a Decoder reads block after block from one bit reader that keeps its position
 * between them. Each block first rebuilds three prefix codes in stream order, since the first is
 * needed to read the second, and then decodes symbols that append a byte or copy earlier output.
 * The output vector is both the result and the history that matches copy from, so it must start
 * empty. Failures travel up as text, with Run adding the block, and an empty string means success.
 */
#include "board/firmware/handles/Decompress.h"

#include <array>

namespace board {

namespace {

// The bits of the stream, most significant first, never past its end.
class Bits {
public:
  Bits(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}
  // Reads Count bits into the low end of Value: from a first byte of 0xA0, Get(3) gives 101, which
  // is 5. A failed read has already consumed the bits that were left, so callers give up rather
  // than retry.
  bool Get(unsigned Count, uint32_t &Value) {
    Value = 0;
    for (unsigned I = 0; I < Count; I++) {
      if (Position == 8 * Size) {
        return false;
      }
      Value = Value << 1 | ((Data[Position / 8] >> (7 - Position % 8)) & 1);
      Position++;
    }
    return true;
  }

private:
  const uint8_t *Data;
  size_t Size;
  size_t Position = 0; // in bits
};

// A canonical Huffman code over up to NC symbols, or one constant symbol sent with no bits.
class Code {
public:
  // Lengths[0, Symbols): every code length, 0 for a symbol not in the code. False when the
  // lengths are no complete prefix code (nor the empty code).
  bool Make(const uint16_t *Lengths, unsigned Symbols) {
    Constant = false;
    Count.fill(0);
    for (unsigned S = 0; S < Symbols; S++) {
      // The length is used as an index, so callers must have limited it to
      // DECOMPRESS_MAX_CODE_LENGTH before this point.
      Count[Lengths[S]]++;
    }
    Count[0] = 0;
    // Each length's first code and index in Sorted; the code is complete when the codes of the
    // longest length end exactly at 2^16 once scaled (19.3: no code is left unused).
    uint32_t Next = 0, Index = 0;
    // Lengths 1, 2, 2 for symbols A, B, C give First[1] = 0 and First[2] = 2, so the codes are 0,
    // 10 and 11. Next is then 8 and doubles at each further length, reaching 2^17 after length 16.
    // With at most 510 symbols Next stays far below 2^32, so an overfull code cannot wrap round to
    // the expected value.
    for (unsigned L = 1; L <= DECOMPRESS_MAX_CODE_LENGTH; L++) {
      First[L] = Next;
      Offset[L] = Index;
      Next = (Next + Count[L]) << 1;
      Index += Count[L];
    }
    Empty = Index == 0;
    // An empty code passes here and fails only if a symbol is asked of it, so a block without
    // matches may have no position codes. A lone symbol of length 1 is refused, as it leaves half
    // the code unused.
    if (!Empty && Next != (1U << (DECOMPRESS_MAX_CODE_LENGTH + 1))) {
      return false;
    }
    // Fill is a moving copy, because Decode still needs Offset at each length's start. Taking
    // symbols in ascending order gives the canonical order within a length.
    std::array<uint32_t, DECOMPRESS_MAX_CODE_LENGTH + 1> Fill = Offset;
    for (unsigned S = 0; S < Symbols; S++) {
      if (Lengths[S] != 0) {
        Sorted[Fill[Lengths[S]]++] = static_cast<uint16_t>(S);
      }
    }
    return true;
  }
  void MakeConstant(uint16_t Symbol) {
    Constant = true;
    Value = Symbol;
  }
  // The next symbol; false when the bits run out or the code is empty.
  bool Decode(Bits &In, uint16_t &Symbol) const {
    if (Constant) {
      Symbol = Value;
      return true;
    }
    if (Empty) {
      return false;
    }
    uint32_t CodeValue = 0;
    for (unsigned L = 1; L <= DECOMPRESS_MAX_CODE_LENGTH; L++) {
      uint32_t Bit = 0;
      if (!In.Get(1, Bit)) {
        return false;
      }
      CodeValue = CodeValue << 1 | Bit;
      // A prefix that matched no shorter code is at or past the end of that length's codes, so
      // once doubled it is not below First[L] and the subtraction cannot wrap. With codes 0, 10
      // and 11, the bits 11 give 3 - 2 = 1, the second symbol of length 2.
      if (CodeValue - First[L] < Count[L]) {
        Symbol = Sorted[Offset[L] + CodeValue - First[L]];
        return true;
      }
    }
    return false; // a complete code always ends within 16 bits
  }

private:
  bool Constant = false, Empty = true;
  uint16_t Value = 0;
  // All three are indexed by code length; Offset points into Sorted, which holds the symbols by
  // length and then by value.
  std::array<uint32_t, DECOMPRESS_MAX_CODE_LENGTH + 1> Count{}, First{}, Offset{};
  std::array<uint16_t, DECOMPRESS_NC> Sorted{};
};

// Holds the state of one stream. The codes are replaced at each block while the output carries on,
// so a match may reach back into an earlier block.
class Decoder {
public:
  Decoder(const uint8_t *Data, size_t Size, std::vector<uint8_t> &Out) : In(Data, Size), Out(Out) {}

  std::string Run(uint64_t Total) {
    // Each pass takes at least the 16 bits of the count, so even a chain of blocks with no symbols
    // ends when the stream does. A Total of 0 reads nothing.
    while (Out.size() < Total) {
      Block++;
      uint32_t Symbols = 0;
      if (!In.Get(16, Symbols)) {
        return Where() + "the stream ends before the block's size (" + Made() + ")";
      }
      if (const std::string Why = Tables(); !Why.empty()) {
        return Where() + Why;
      }
      // Decoding stops once Total is reached, even if the block announced more symbols.
      for (uint32_t S = 0; S < Symbols && Out.size() < Total; S++) {
        if (const std::string Why = Symbol(Total); !Why.empty()) {
          return Where() + "symbol " + std::to_string(S + 1) + ": " + Why;
        }
      }
    }
    return {};
  }

private:
  Bits In;
  std::vector<uint8_t> &Out;
  unsigned Block = 0;
  Code Extra, CharLen, Position;

  std::string Where() const { return "block " + std::to_string(Block) + ": "; }
  std::string Made() const { return std::to_string(Out.size()) + " bytes made"; }

  // The extra set's or the position set's lengths: Bits-bit count, then 3-bit lengths, a 7
  // continued by one more for each 1 bit up to a 0; for the extra set a 2-bit count of zero
  // lengths after the third (19.3.2).
  std::string SmallTable(Code &Into, const char *Name, unsigned Symbols, unsigned CountBits,
                         bool SkipAfterThird) {
    uint32_t N = 0;
    if (!In.Get(CountBits, N)) {
      return std::string("the stream ends in the ") + Name + " table";
    }
    // A count of 0 means that a single symbol follows in the same width, and decoding it later
    // costs no bits.
    if (N == 0) {
      uint32_t Only = 0;
      if (!In.Get(CountBits, Only)) {
        return std::string("the stream ends in the ") + Name + " table";
      }
      if (Only >= Symbols) {
        return std::string(Name) + " table's one symbol " + std::to_string(Only) +
               " is not below " + std::to_string(Symbols);
      }
      Into.MakeConstant(static_cast<uint16_t>(Only));
      return {};
    }
    if (N > Symbols) {
      return std::string(Name) + " table of " + std::to_string(N) + " entries, more than " +
             std::to_string(Symbols);
    }
    // Sized for the extra set, the larger of the two sets read here. Entries past N stay 0,
    // meaning not in the code.
    std::array<uint16_t, DECOMPRESS_NT> Lengths{};
    for (uint32_t I = 0; I < N;) {
      uint32_t Length = 0;
      if (!In.Get(3, Length)) {
        return std::string("the stream ends in the ") + Name + " table";
      }
      // The bits 111 then 110 give 7 + 2 = 9. Nine 1 bits reach the limit of 16 and a tenth is
      // refused.
      if (Length == 7) {
        uint32_t More = 1;
        while (More == 1) {
          if (!In.Get(1, More)) {
            return std::string("the stream ends in the ") + Name + " table";
          }
          if (More == 1 && ++Length > DECOMPRESS_MAX_CODE_LENGTH) {
            return std::string(Name) + " table: a code length over 16";
          }
        }
      }
      Lengths[I++] = static_cast<uint16_t>(Length);
      if (SkipAfterThird && I == 3) {
        uint32_t Zeros = 0;
        if (!In.Get(2, Zeros)) {
          return std::string("the stream ends in the ") + Name + " table";
        }
        if (Zeros > N - I) {
          return std::string(Name) + " table: " + std::to_string(Zeros) +
                 " zero lengths past its " + std::to_string(N) + " entries";
        }
        I += Zeros; // Lengths is zero there already
      }
    }
    if (!Into.Make(Lengths.data(), Symbols)) {
      return std::string(Name) + " table's lengths are no complete prefix code";
    }
    return {};
  }

  // The char&len lengths, each sent with the extra set's code: 0 one zero, 1 then 4 bits
  // 3 to 18 zeros, 2 then 9 bits 20 to 531 zeros, n > 2 the length n - 2 (19.3.2).
  std::string CharLenTable() {
    uint32_t N = 0;
    if (!In.Get(DECOMPRESS_CBIT, N)) {
      return "the stream ends in the char&len table";
    }
    if (N == 0) {
      uint32_t Only = 0;
      if (!In.Get(DECOMPRESS_CBIT, Only)) {
        return "the stream ends in the char&len table";
      }
      if (Only >= DECOMPRESS_NC) {
        return "char&len table's one symbol " + std::to_string(Only) + " is not below 510";
      }
      CharLen.MakeConstant(static_cast<uint16_t>(Only));
      return {};
    }
    if (N > DECOMPRESS_NC) {
      return "char&len table of " + std::to_string(N) + " entries, more than 510";
    }
    std::array<uint16_t, DECOMPRESS_NC> Lengths{};
    for (uint32_t I = 0; I < N;) {
      uint16_t Sent = 0;
      if (!Extra.Decode(In, Sent)) {
        return "the char&len table's length " + std::to_string(I) + " cannot be decoded";
      }
      if (Sent > 2) {
        if (Sent - 2U > DECOMPRESS_MAX_CODE_LENGTH) {
          return "char&len table: a code length over 16";
        }
        Lengths[I++] = static_cast<uint16_t>(Sent - 2);
        continue;
      }
      uint32_t Zeros = 1;
      if (Sent == 1 || Sent == 2) {
        const unsigned Width = Sent == 1 ? 4 : DECOMPRESS_CBIT;
        if (!In.Get(Width, Zeros)) {
          return "the stream ends in the char&len table";
        }
        // Sent 1 with the bits 0101 makes 5 + 3 = 8 zeros; sent 2 with a 9-bit 4 makes 24.
        Zeros += Sent == 1 ? 3 : 20;
      }
      if (Zeros > N - I) {
        return "char&len table: a run of " + std::to_string(Zeros) + " zero lengths past its " +
               std::to_string(N) + " entries";
      }
      I += Zeros;
    }
    if (!CharLen.Make(Lengths.data(), DECOMPRESS_NC)) {
      return "char&len table's lengths are no complete prefix code";
    }
    return {};
  }

  // The order is that of the stream, and CharLenTable decodes with the Extra code built just
  // before it. The first failure skips the remaining tables.
  std::string Tables() {
    std::string Why = SmallTable(Extra, "extra set", DECOMPRESS_NT, DECOMPRESS_TBIT, true);
    if (Why.empty()) {
      Why = CharLenTable();
    }
    if (Why.empty()) {
      Why = SmallTable(Position, "position", DECOMPRESS_NP, DECOMPRESS_PBIT, false);
    }
    return Why;
  }

  // Decodes one char&len symbol and appends its byte or its whole match. Both limits are checked
  // before copying, so a refused match adds nothing.
  std::string Symbol(uint64_t Total) {
    uint16_t C = 0;
    if (!CharLen.Decode(In, C)) {
      return "no char&len code can be decoded (" + Made() + ")";
    }
    if (C < 256) {
      Out.push_back(static_cast<uint8_t>(C));
      return {};
    }
    // Symbol 256 gives length 3 and symbol 509 gives 256.
    const uint64_t Length = C - (256 - DECOMPRESS_THRESHOLD);
    uint16_t P = 0;
    if (!Position.Decode(In, P)) {
      return "no position code can be decoded (" + Made() + ")";
    }
    uint32_t Distance = P;
    if (P > 1) {
      uint32_t Low = 0;
      if (!In.Get(P - 1U, Low)) {
        return "the stream ends in a position (" + Made() + ")";
      }
      // P = 5 with low bits 3 gives 16 + 3 = 19, which is 20 bytes back. The largest P, 13,
      // reaches 8192 bytes back.
      Distance = (1U << (P - 1U)) + Low;
    }
    if (Distance + 1ULL > Out.size()) {
      return "a match " + std::to_string(Distance + 1ULL) + " bytes back, before the start (" +
             Made() + ")";
    }
    // Run calls this only while Out is shorter than Total, so the subtraction cannot wrap.
    if (Length > Total - Out.size()) {
      return "a match of " + std::to_string(Length) + " bytes past the original size (" + Made() +
             ")";
    }
    // Copied byte by byte because a match may overlap its own output: Distance 0 repeats the last
    // byte Length times. The index follows the growing size, which keeps the distance constant.
    for (uint64_t I = 0; I < Length; I++) {
      Out.push_back(Out[Out.size() - Distance - 1]);
    }
    return {};
  }
};

// The top byte is widened to unsigned before its shift, so a value of 0x80 or more does not land
// in the sign bit of an int.
uint32_t Le32(const uint8_t *At) {
  return At[0] | At[1] << 8 | At[2] << 16 | static_cast<uint32_t>(At[3]) << 24;
}

} // namespace

std::optional<CompressedHeader> ReadCompressedHeader(const uint8_t *Source, size_t Size) {
  if (Source == nullptr || Size < DECOMPRESS_HEADER_SIZE) {
    return std::nullopt;
  }
  return CompressedHeader{Le32(Source), Le32(Source + 4)};
}

// Out is emptied first and again on failure, so a caller never sees partial output. Bytes after
// the compressed size are ignored.
std::string Decompress(const uint8_t *Source, size_t Size, std::vector<uint8_t> &Out) {
  Out.clear();
  const auto Header = ReadCompressedHeader(Source, Size);
  if (!Header) {
    return "the data is " + std::to_string(Size) + " bytes, shorter than the 8-byte header";
  }
  if (Header->CompressedSize > Size - DECOMPRESS_HEADER_SIZE) {
    return "the compressed size " + std::to_string(Header->CompressedSize) + " is more than the " +
           std::to_string(Size - DECOMPRESS_HEADER_SIZE) + " bytes after the header";
  }
  // Checked before the reserve below, so a header cannot demand an allocation larger than the
  // board's limit.
  if (Header->OriginalSize > MAX_DECOMPRESSED_SIZE) {
    return "the original size " + std::to_string(Header->OriginalSize) +
           " is more than the board's " + std::to_string(MAX_DECOMPRESSED_SIZE) + " bytes";
  }
  Out.reserve(Header->OriginalSize);
  Decoder D(Source + DECOMPRESS_HEADER_SIZE, Header->CompressedSize, Out);
  std::string Why = D.Run(Header->OriginalSize);
  if (!Why.empty()) {
    Out.clear();
  }
  return Why;
}

} // namespace board
