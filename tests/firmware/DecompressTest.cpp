// The decompressor of EFI_DECOMPRESS_PROTOCOL on streams written by hand from UEFI 2.10 chapter
// 19's format: each field is put in with its width, most significant bit first, as 19.3 lays
// the block out. A well-formed stream gives the bytes written here; a damaged one the rule it
// breaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/firmware/handles/Decompress.h"

namespace {

// A stream under construction: fields of a given width, most significant bit first.
class Stream {
public:
  Stream &Put(uint32_t Value, unsigned Width) {
    for (unsigned Bit = Width; Bit-- > 0;) {
      if (Used % 8 == 0)
        Body.push_back(0);
      if ((Value >> Bit) & 1)
        Body.back() |= static_cast<uint8_t>(0x80 >> (Used % 8));
      Used++;
    }
    return *this;
  }
  // A code given as its bits, "10" for the two-bit code 1 then 0.
  Stream &Code(const char *Bits) {
    for (; *Bits != 0; Bits++)
      Put(*Bits == '1' ? 1 : 0, 1);
    return *this;
  }
  // The header (compressed size, original size, little-endian) and the body.
  std::vector<uint8_t> Bytes(uint32_t OriginalSize) const {
    return Bytes(OriginalSize, Body.size());
  }
  std::vector<uint8_t> Bytes(uint32_t OriginalSize, size_t CompressedSize) const {
    std::vector<uint8_t> Out;
    for (const uint32_t Field : {static_cast<uint32_t>(CompressedSize), OriginalSize})
      for (unsigned Byte = 0; Byte < 4; Byte++)
        Out.push_back(static_cast<uint8_t>(Field >> (8 * Byte)));
    Out.insert(Out.end(), Body.begin(), Body.end());
    return Out;
  }

private:
  std::vector<uint8_t> Body;
  size_t Used = 0;
};

std::string Unpack(const std::vector<uint8_t> &Source, std::string &Why) {
  std::vector<uint8_t> Out;
  Why = board::Decompress(Source.data(), Source.size(), Out);
  return std::string(Out.begin(), Out.end());
}

// Five symbols of a block whose three tables are each one constant symbol (a count of 0, then
// the symbol): char&len 0x41, so every symbol is "A" and takes no bits. Written out byte by
// byte: block size 5 (16 bits), extra set 0 and 0 (5 + 5), char&len 0 and 0x41 (9 + 9),
// position 0 and 0 (4 + 4), 52 bits and 4 of padding.
TEST(Decompress, ConstantTablesByteByByte) {
  const std::vector<uint8_t> Source = {0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, // header
                                       0x00, 0x05, 0x00, 0x00, 0x04, 0x10, 0x00};
  std::string Why;
  EXPECT_EQ("AAAAA", Unpack(Source, Why));
  EXPECT_EQ("", Why);
  const auto Header = board::ReadCompressedHeader(Source.data(), Source.size());
  ASSERT_TRUE(Header.has_value());
  EXPECT_EQ(7u, Header->CompressedSize);
  EXPECT_EQ(5u, Header->OriginalSize);
}

// "A", "B", then a match of 6 bytes at distance 2 (position code 1): "ABABABAB".
// Extra set: 5 lengths 0 0 1, two zeros skipped (0), 2 2: symbol 2 is "0", 3 "10", 4 "11".
// Char&len: 260 lengths sent as: 65 zeros (2, then 65 - 20 in 9 bits), 'A' length 1 (3),
// 'B' length 2 (4), 192 zeros (2, 172), symbol 259 length 2 (4); so 'A' "0", 'B' "10", 259
// "11". Position: the constant 1.
Stream Alternating() {
  Stream S;
  S.Put(3, 16);
  S.Put(5, 5).Put(0, 3).Put(0, 3).Put(1, 3).Put(0, 2).Put(2, 3).Put(2, 3);
  S.Put(260, 9).Code("0").Put(45, 9).Code("10").Code("11").Code("0").Put(172, 9).Code("11");
  S.Put(0, 4).Put(1, 4);
  S.Code("0").Code("10").Code("11");
  return S;
}

TEST(Decompress, LiteralsAndAMatchAtDistanceTwo) {
  std::string Why;
  EXPECT_EQ("ABABABAB", Unpack(Alternating().Bytes(8), Why));
  EXPECT_EQ("", Why);
}

// "ABC", then a match of 3 (symbol 256) with position code 2 and its one further bit 0: distance
// 2^1 + 0 = 2, so 3 bytes back. Extra set: 0 0 1, one zero skipped (1), then 1: symbol 2 is "0",
// symbol 4 "1". Char&len: 257 lengths: 65 zeros, 'A' 'B' 'C' length 2, 188 zeros (168), symbol
// 256 length 2; codes 'A' "00", 'B' "01", 'C' "10", 256 "11". Position: the constant 2.
TEST(Decompress, APositionWithFurtherBits) {
  Stream S;
  S.Put(4, 16);
  S.Put(5, 5).Put(0, 3).Put(0, 3).Put(1, 3).Put(1, 2).Put(1, 3);
  S.Put(257, 9).Code("0").Put(45, 9).Code("111").Code("0").Put(168, 9).Code("1");
  S.Put(0, 4).Put(2, 4);
  S.Code("00").Code("01").Code("10").Code("11").Put(0, 1);
  std::string Why;
  EXPECT_EQ("ABCABC", Unpack(S.Bytes(6), Why));
  EXPECT_EQ("", Why);
}

// Two blocks: the first makes "AA", the second "BBB".
TEST(Decompress, TheNextBlockWhenOneEnds) {
  Stream S;
  S.Put(2, 16).Put(0, 5).Put(0, 5).Put(0, 9).Put('A', 9).Put(0, 4).Put(0, 4);
  S.Put(3, 16).Put(0, 5).Put(0, 5).Put(0, 9).Put('B', 9).Put(0, 4).Put(0, 4);
  std::string Why;
  EXPECT_EQ("AABBB", Unpack(S.Bytes(5), Why));
  EXPECT_EQ("", Why);
}

// A block of constant tables: the char&len symbol Symbol, the position code Position.
Stream Constant(uint32_t Symbols, uint32_t Symbol, uint32_t Position) {
  Stream S;
  S.Put(Symbols, 16).Put(0, 5).Put(0, 5).Put(0, 9).Put(Symbol, 9).Put(0, 4).Put(Position, 4);
  return S;
}

struct Damaged {
  const char *Scenario;
  std::vector<uint8_t> Source;
  const char *Why; // how the refusal starts
};

TEST(Decompress, DamagedStreamsNameTheirFault) {
  const Damaged Cases[] = {
      {"shorter than the header", {0x01, 0x00, 0x00}, "the data is 3 bytes, shorter than"},
      // The header claims 100 bytes of stream; 7 follow it.
      {"compressed size past the data", Constant(5, 'A', 0).Bytes(5, 100),
       "the compressed size 100 is more than the 7 bytes after the header"},
      {"original size over the limit", Constant(5, 'A', 0).Bytes(0x7FFFFFFF),
       "the original size 2147483647 is more than"},
      // 510 char&len symbols; a constant one of 510 is none of them.
      {"constant symbol out of range", Constant(1, 510, 0).Bytes(1),
       "block 1: char&len table's one symbol 510 is not below 510"},
      {"extra set of 20 entries", Stream().Put(1, 16).Put(20, 5).Bytes(1),
       "block 1: extra set table of 20 entries, more than 19"},
      {"char&len set of 511 entries", Stream().Put(1, 16).Put(0, 5).Put(0, 5).Put(511, 9).Bytes(1),
       "block 1: char&len table of 511 entries, more than 510"},
      {"position set of 15 entries",
       Stream().Put(1, 16).Put(0, 5).Put(0, 5).Put(0, 9).Put('A', 9).Put(15, 4).Bytes(1),
       "block 1: position table of 15 entries, more than 14"},
      // Lengths 0 0 1: one code of one bit leaves the other unused.
      {"incomplete code",
       Stream().Put(1, 16).Put(3, 5).Put(0, 3).Put(0, 3).Put(1, 3).Put(0, 2).Bytes(1),
       "block 1: extra set table's lengths are no complete prefix code"},
      // 7, then ten 1 bits: a length of 17.
      {"code length over 16",
       Stream().Put(1, 16).Put(1, 5).Put(7, 3).Put(0x3FF, 10).Put(0, 1).Bytes(1),
       "block 1: extra set table: a code length over 16"},
      {"skip past the table",
       Stream().Put(1, 16).Put(3, 5).Put(1, 3).Put(1, 3).Put(0, 3).Put(1, 2).Bytes(1),
       "block 1: extra set table: 1 zero lengths past its 3 entries"},
      // Extra set constant 2 (a run of zeros sent with 9 bits); 10 entries, a run of 20.
      {"zero run past the table",
       Stream().Put(1, 16).Put(0, 5).Put(2, 5).Put(10, 9).Put(0, 9).Bytes(1),
       "block 1: char&len table: a run of 20 zero lengths past its 10 entries"},
      // The first symbol is a match of 3 at distance 1: nothing is there to copy.
      {"match before the start", Constant(1, 256, 0).Bytes(3),
       "block 1: symbol 1: a match 1 bytes back, before the start"},
      // "AB" and a 6-byte match, with only 7 bytes to make.
      {"match past the original size", Alternating().Bytes(7),
       "block 1: symbol 3: a match of 6 bytes past the original size"},
      // One block of 5 symbols, 6 bytes to make: the next block's size is past the stream.
      {"stream ends", Constant(5, 'A', 0).Bytes(6),
       "block 2: the stream ends before the block's size"},
      // The alternating stream cut after its tables: the first literal cannot be decoded.
      {"stream cut in the tables", Alternating().Bytes(8, 10),
       "block 1: the stream ends in the position table"},
  };
  for (const Damaged &Case : Cases) {
    std::string Why;
    EXPECT_EQ("", Unpack(Case.Source, Why)) << Case.Scenario;
    EXPECT_EQ(0u, Why.rfind(Case.Why, 0)) << Case.Scenario << ": " << Why;
  }
}

} // namespace

namespace {

// Every one-bit change and every truncation of the hand-made streams, and streams of a fixed
// pseudo-random sequence: the decompressor either names a fault and makes nothing, or makes
// exactly the original size the header gives. Under the sanitizers no input may read or write
// out of bounds.
TEST(Decompress, DamageAnywhereIsAnErrorOrTheDeclaredSize) {
  std::vector<std::vector<uint8_t>> Streams = {Alternating().Bytes(8),
                                               Constant(5, 'A', 0).Bytes(5)};
  std::vector<std::vector<uint8_t>> Inputs;
  for (const auto &S : Streams) {
    for (size_t Bit = 0; Bit < 8 * S.size(); Bit++) {
      std::vector<uint8_t> Flipped = S;
      Flipped[Bit / 8] ^= static_cast<uint8_t>(1 << (Bit % 8));
      Inputs.push_back(Flipped);
    }
    for (size_t Size = 0; Size < S.size(); Size++)
      Inputs.emplace_back(S.begin(), S.begin() + static_cast<std::ptrdiff_t>(Size));
  }
  uint32_t State = 0x2545F491; // xorshift32, a fixed sequence
  for (unsigned N = 0; N < 500; N++) {
    std::vector<uint8_t> Random = {24, 0, 0, 0, static_cast<uint8_t>(N % 200), 0, 0, 0};
    for (unsigned I = 0; I < 24; I++) {
      State ^= State << 13;
      State ^= State >> 17;
      State ^= State << 5;
      Random.push_back(static_cast<uint8_t>(State));
    }
    Inputs.push_back(Random);
  }
  for (const auto &In : Inputs) {
    std::vector<uint8_t> Out;
    const std::string Why = board::Decompress(In.data(), In.size(), Out);
    if (Why.empty()) {
      ASSERT_GE(In.size(), 8u);
      EXPECT_EQ(uint64_t{In[4]} | uint64_t{In[5]} << 8 | uint64_t{In[6]} << 16 |
                    uint64_t{In[7]} << 24,
                Out.size());
    } else {
      EXPECT_TRUE(Out.empty()) << Why;
    }
  }
}

} // namespace
