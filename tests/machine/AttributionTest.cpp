// Access attribution without the emulator: a block's words and the registers at each access name
// the load or store that made it. Accesses come in program order, so the search goes forward
// from the one found last; where one load or store of the access's direction is left, no
// address needs working out; a pair arrives in two pieces and is handed over once, whole.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "board/machine/Attribution.h"

namespace {

constexpr uint64_t BLOCK = 0x1000;
constexpr uint64_t DEVICE = 0x5000; // x0
constexpr uint64_t POOL = 0x6000;   // x2

// A64 words (Arm ARM C6.2).
constexpr uint32_t LDR_W1_X0 = 0xB9400001;    // LDR W1, [X0]
constexpr uint32_t STR_W1_X2_8 = 0xB9000841;  // STR W1, [X2, #8]
constexpr uint32_t STR_W3_X2_12 = 0xB9000C43; // STR W3, [X2, #12]
constexpr uint32_t STP_X4_X5_X2 = 0xA9011444; // STP X4, X5, [X2, #16]
constexpr uint32_t RET = 0xD65F03C0;          // RET
constexpr uint32_t ADD_X0_X0_16 = 0x91004000; // ADD X0, X0, #16: no load or store

struct FakeCpu : board::BlockSource {
  std::vector<uint32_t> Words;
  bool ReadOnly = true;
  std::array<uint64_t, 32> X{};
  uint64_t Register(unsigned Index) const override { return X[Index]; }
  const uint8_t *BlockBytes(uint64_t Begin, uint64_t End, bool &Protected) override {
    if (Begin < BLOCK || End > BLOCK + 4 * Words.size()) {
      return nullptr;
    }
    Protected = ReadOnly;
    return reinterpret_cast<const uint8_t *>(Words.data()) + (Begin - BLOCK);
  }
};

struct Access {
  bool Write;
  uint64_t Address;
  unsigned Size;
};

struct Expected {
  uint64_t Pc;      // offset from BLOCK
  unsigned Whole;   // bytes of the whole access handed over; 0: the piece as it came
  bool Further;     // a further piece of an access already handed over
  const char *Form; // the decode's form, null for one register
};

struct Case {
  const char *Scenario;
  std::vector<uint32_t> Words;
  std::vector<Access> Accesses;
  std::vector<Expected> Found;
};

TEST(Attribution, EachPieceIsPutDownToTheInstructionThatMadeIt) {
  const std::vector<uint32_t> Block = {LDR_W1_X0, STR_W1_X2_8, STR_W3_X2_12, STP_X4_X5_X2, RET};
  const Case Cases[] = {
      {"every load and store in program order; the pair's second piece goes with its first",
       Block,
       {{false, DEVICE, 4},
        {true, POOL + 8, 4},
        {true, POOL + 12, 4},
        {true, POOL + 16, 8},
        {true, POOL + 24, 8}},
       {{0x0, 4, false, nullptr},
        {0x4, 4, false, nullptr},
        {0x8, 4, false, nullptr},
        {0xC, 16, false, "pair"},
        {0xC, 0, true, nullptr}}},
      // The store at +4 went to memory nobody watches: the first watched store is found by the
      // address it forms, not taken as the next one.
      {"a store to unwatched memory passed over",
       Block,
       {{true, POOL + 12, 4}, {true, POOL + 16, 8}},
       {{0x8, 4, false, nullptr}, {0xC, 16, false, "pair"}}},
      // One load in the block: it is the one, wherever the address points.
      {"the block's only load needs no address",
       Block,
       {{false, 0x9990, 4}},
       {{0x0, 4, false, nullptr}}},
      // No store in the block: the block's start, as the emulator names it.
      {"a store no instruction of the block makes",
       {LDR_W1_X0, ADD_X0_X0_16, RET},
       {{true, POOL, 4}},
       {{0x0, 0, false, nullptr}}},
  };
  for (const Case &C : Cases) {
    FakeCpu Cpu;
    Cpu.Words = C.Words;
    Cpu.X[0] = DEVICE;
    Cpu.X[2] = POOL;
    const uint64_t Generation = 1;
    board::BlockAttribution Attr(Cpu, Generation);
    Attr.Enter(BLOCK, BLOCK + 4 * C.Words.size());
    ASSERT_EQ(C.Accesses.size(), C.Found.size()) << C.Scenario;
    for (size_t Index = 0; Index < C.Accesses.size(); Index++) {
      const Access &A = C.Accesses[Index];
      const Expected &E = C.Found[Index];
      const auto Where = Attr.Locate(A.Write, A.Address, A.Size);
      const std::string At = std::string(C.Scenario) + ", access " + std::to_string(Index);
      EXPECT_EQ(BLOCK + E.Pc, Where.Pc) << At;
      EXPECT_EQ(E.Further, Where.Further) << At;
      ASSERT_EQ(E.Whole != 0, Where.Whole != nullptr) << At;
      if (Where.Whole != nullptr) {
        EXPECT_EQ(E.Whole, Where.Whole->Bytes) << At;
        EXPECT_STREQ(E.Form, Where.Whole->Form) << At;
      }
      EXPECT_EQ(BLOCK + E.Pc, Attr.Last()) << At;
    }
    // Run to its end, the block's last word is the pc placed last.
    Attr.Settle();
    EXPECT_FALSE(Attr.Inside()) << C.Scenario;
    EXPECT_EQ(BLOCK + 4 * (C.Words.size() - 1), Attr.Last()) << C.Scenario;
  }
}

// Code the CPU may write is compared on every run of its block, so a store rewritten into a load
// is no longer the block's store; code it cannot write keeps its decode until the board writes
// code or unmaps memory (the generation moves).
TEST(Attribution, ADecodeHoldsOnlyWhileTheBlocksWordsCannotHaveChanged) {
  for (const bool ReadOnly : {false, true}) {
    FakeCpu Cpu;
    Cpu.Words = {STR_W1_X2_8, RET};
    Cpu.ReadOnly = ReadOnly;
    Cpu.X[2] = POOL;
    uint64_t Generation = 1;
    board::BlockAttribution Attr(Cpu, Generation);
    Attr.Enter(BLOCK, BLOCK + 8);
    ASSERT_NE(nullptr, Attr.Locate(true, POOL + 8, 4).Whole);
    Cpu.Words[0] = LDR_W1_X0;
    Attr.Enter(BLOCK, BLOCK + 8);
    // Writable code: decoded afresh, no store left. Read-only code: the decode still holds.
    EXPECT_EQ(ReadOnly, Attr.Locate(true, POOL + 8, 4).Whole != nullptr) << ReadOnly;
    Generation++;
    Attr.Enter(BLOCK, BLOCK + 8);
    const auto Where = Attr.Locate(true, POOL + 8, 4);
    EXPECT_EQ(nullptr, Where.Whole) << ReadOnly;
    EXPECT_EQ(BLOCK, Where.Pc) << ReadOnly;
  }
}

} // namespace
