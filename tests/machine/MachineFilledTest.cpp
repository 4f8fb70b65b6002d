// Machine::Filled, which the stack depth is read from: the number of bytes from an address on
// that still hold one value. A page read whole once is not read again until something writes
// it; a write by the board (or a store the snapshot tracks) makes it read afresh.
#include <gtest/gtest.h>

#include "board/machine/Machine.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t LOW = 0x10000000; // four tracked pages
constexpr uint64_t SIZE = 4 * PAGE;
constexpr uint8_t FILL = 0xCD;

struct Case {
  const char *Scenario;
  uint64_t WriteAt; // offset of the one byte written after the snapshot, or SIZE for none
  uint64_t From;    // offset Filled starts at
  uint64_t Expected;
};

const Case CASES[] = {
    {"nothing written: every byte holds the fill", SIZE, 0, SIZE},
    {"a byte in the third page", 2 * PAGE + 0x10, 0, 2 * PAGE + 0x10},
    {"the first byte", 0, 0, 0},
    {"the last byte", SIZE - 1, 0, SIZE - 1},
    {"a byte in the second page, counted from an odd address", PAGE + 7, 3, PAGE + 4},
    {"a byte below where the count starts", 5, 8, SIZE - 8},
};

TEST(MachineFilled, CountsUpToTheFirstByteWrittenSinceThePageWasRead) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  ASSERT_TRUE(Cpu.Map(LOW, SIZE, true, true, false, Error)) << Error;
  ASSERT_TRUE(Cpu.Fill(LOW, FILL, SIZE));
  Cpu.TrackWrites(LOW, SIZE);
  ASSERT_TRUE(Cpu.TakeSnapshot(Error)) << Error;
  for (const Case &C : CASES) {
    // Each case twice: the second count may use what the first read.
    for (int Pass = 0; Pass < 2; Pass++) {
      Cpu.RestoreSnapshot();
      EXPECT_EQ(SIZE, Cpu.Filled(LOW, SIZE, FILL)) << C.Scenario << ": before the write";
      if (C.WriteAt < SIZE) {
        const uint8_t Other = 0x00;
        ASSERT_TRUE(Cpu.Write(LOW + C.WriteAt, &Other, 1));
      }
      EXPECT_EQ(C.Expected, Cpu.Filled(LOW + C.From, SIZE - C.From, FILL)) << C.Scenario;
    }
  }
  // Another value: none of the pages holds it.
  EXPECT_EQ(0u, Cpu.Filled(LOW, SIZE, 0xAA));
}

} // namespace
