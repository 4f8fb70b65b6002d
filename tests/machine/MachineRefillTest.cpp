// Machine::Refill, with which the pool hands out its pages: afterwards every byte of the region
// holds the fill, whatever wrote it since the last refill (the board, or the CPU through a
// watch), and a region never refilled, or refilled with another byte, is filled whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/machine/Machine.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t CODE = 0x40000000;
constexpr uint64_t DATA = 0x50000000; // two pages, watched
constexpr uint64_t SIZE = 2 * PAGE;
constexpr uint8_t FILL = 0xAF, OTHER = 0x5A;

// A64 (Arm ARM C6.2): STR X1, [X0]; STRB W1, [X0, #0x1FF]; B . (the run ends at the budget).
const uint32_t STORES[] = {0xF9000001, 0x3907FC01, 0x14000000};

struct Passes : board::AccessHandler {
  board::Verdict OnAccess(const board::MemoryAccess &) override {
    return board::Verdict::Continue();
  }
};

// Every byte of the region holds Byte.
bool AllHold(const board::Machine &Cpu, uint8_t Byte) {
  std::vector<uint8_t> Bytes(SIZE);
  if (!Cpu.Read(DATA, Bytes.data(), SIZE)) {
    return false;
  }
  for (uint8_t B : Bytes) {
    if (B != Byte) {
      return false;
    }
  }
  return true;
}

TEST(MachineRefill, LeavesTheWholeRegionHoldingTheFill) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  ASSERT_TRUE(Cpu.Map(CODE, PAGE, true, false, true, Error)) << Error;
  ASSERT_TRUE(Cpu.Map(DATA, SIZE, true, true, false, Error)) << Error;
  ASSERT_TRUE(Cpu.Write(CODE, STORES, sizeof STORES));
  Passes Watch;
  Cpu.Watch(DATA, SIZE, Watch);
  Cpu.SetCode({{CODE, CODE + sizeof STORES}}, 0);

  // Fresh pages read as zero: the first refill fills them all.
  ASSERT_TRUE(Cpu.Refill(DATA, FILL, SIZE));
  EXPECT_TRUE(AllHold(Cpu, FILL));

  // The board writes into the second page.
  const uint64_t Word = 0x1122334455667788;
  ASSERT_TRUE(Cpu.Write64(DATA + PAGE + 0x100, Word));
  ASSERT_TRUE(Cpu.Refill(DATA, FILL, SIZE));
  EXPECT_TRUE(AllHold(Cpu, FILL)) << "a board write";

  // The CPU stores 8 bytes at the start and one byte 0x1FF on, through the watch.
  Cpu.SetX(0, DATA);
  Cpu.SetX(1, Word);
  Cpu.SetBudget(10);
  Cpu.ResetCounters();
  EXPECT_EQ(board::StopKind::Budget, Cpu.Run(CODE).Kind);
  uint64_t Stored = 0;
  ASSERT_TRUE(Cpu.Read64(DATA, Stored));
  ASSERT_EQ(Word, Stored);
  ASSERT_TRUE(Cpu.Refill(DATA, FILL, SIZE));
  EXPECT_TRUE(AllHold(Cpu, FILL)) << "the CPU's stores";

  // Another byte: nothing of the old fill may stay.
  ASSERT_TRUE(Cpu.Refill(DATA, OTHER, SIZE));
  EXPECT_TRUE(AllHold(Cpu, OTHER)) << "another fill";

  // A range that is not the whole region is filled as Fill fills it.
  ASSERT_TRUE(Cpu.Refill(DATA + PAGE, FILL, PAGE));
  std::vector<uint8_t> Bytes(SIZE);
  ASSERT_TRUE(Cpu.Read(DATA, Bytes.data(), SIZE));
  EXPECT_EQ(OTHER, Bytes[PAGE - 1]);
  EXPECT_EQ(FILL, Bytes[PAGE]);
  EXPECT_EQ(FILL, Bytes[SIZE - 1]);
}

} // namespace
