// The exact pc of a watched access made inside a poll loop: the pc comes from the loop's own
// words, and code written into the loop later, by the board or by the CPU, is decoded afresh
// before its accesses are named.
#include <gtest/gtest.h>

#include <vector>

#include "board/machine/Machine.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t CODE = 0x40000000;
constexpr uint64_t DEVICE = 0x50000000;

// A64 words (Arm ARM C6.2), x0 holding DEVICE:
const uint32_t POLL[] = {
    0x14000001, // +0   B +4: the loop follows a branch
    0x91000442, // +4   ADD X2, X2, #1
    0xB9400001, // +8   LDR W1, [X0]: not the first word of its block
    0x7100003F, // +12  CMP W1, #0
    0x54FFFFA0, // +16  B.EQ +4
    0xB9400403, // +20  LDR W3, [X0, #4]: the handler stops the run here
};
constexpr uint32_t LDR_W4_X0_8 = 0xB9400804; // LDR W4, [X0, #8]

// The device: offset 0 reads 0 for the first Zeros reads, then always 1; offset 4 stops the run.
struct Device : board::AccessHandler {
  unsigned Zeros = 3;
  std::vector<std::pair<uint64_t, uint64_t>> Seen; // (pc, offset) of every access
  board::Verdict OnAccess(const board::MemoryAccess &A) override {
    Seen.emplace_back(A.Pc, A.Address - DEVICE);
    if (A.Address == DEVICE + 4) {
      return board::Verdict::Halt(board::NoteKind::DriverFault, "end");
    }
    if (A.Address == DEVICE && Zeros > 0) {
      Zeros--;
      return board::Verdict::Show(0);
    }
    if (A.Address == DEVICE) {
      return board::Verdict::Show(1);
    }
    return board::Verdict::Show(0);
  }
};

// Code at CODE (mapped writable, as a loop the CPU rewrites needs), the device watched at
// DEVICE and named by x0, and the pc tracked over the code.
void ReadyLoop(board::Machine &Cpu, const uint32_t *Words, size_t Bytes, Device &Dev) {
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  ASSERT_TRUE(Cpu.Map(CODE, PAGE, true, true, true, Error)) << Error;
  ASSERT_TRUE(Cpu.Map(DEVICE, PAGE, true, true, false, Error)) << Error;
  ASSERT_TRUE(Cpu.Write(CODE, Words, Bytes));
  Cpu.Watch(DEVICE, PAGE, Dev);
  Cpu.TrackPc(CODE, CODE + PAGE);
  Cpu.SetCode({{CODE, CODE + Bytes}}, 0);
  Cpu.SetBudget(1000);
  Cpu.ResetCounters();
  Cpu.SetX(0, DEVICE);
}

struct Case {
  const char *Scenario;
  bool Rewritten; // the ADD at +4 rewritten to LDR W4, [X0, #8] before the run
  std::vector<std::pair<uint64_t, uint64_t>> Expected;
};

TEST(MachinePoll, EveryAccessInALoopCarriesItsOwnPc) {
  // Each access names the instruction that made it: the poll's LDR at +8 once a pass (three
  // passes read 0, the fourth 1 leaves the loop), the LDR at +4 when written there, then +20.
  const Case Cases[] = {
      {"the loop as found", false, {{8, 0}, {8, 0}, {8, 0}, {8, 0}, {20, 4}}},
      {"a second load written into the loop",
       true,
       {{4, 8}, {8, 0}, {4, 8}, {8, 0}, {4, 8}, {8, 0}, {4, 8}, {8, 0}, {20, 4}}},
  };
  for (const Case &C : Cases) {
    board::Machine Cpu;
    Device Dev;
    ASSERT_NO_FATAL_FAILURE(ReadyLoop(Cpu, POLL, sizeof POLL, Dev));
    if (C.Rewritten) {
      ASSERT_TRUE(Cpu.Write(CODE + 4, &LDR_W4_X0_8, 4));
    }
    const board::StopReason Stop = Cpu.Run(CODE);
    EXPECT_EQ(board::StopKind::Handler, Stop.Kind) << C.Scenario;
    EXPECT_EQ(CODE + 20, Stop.Pc) << C.Scenario;
    std::vector<std::pair<uint64_t, uint64_t>> Expected;
    for (const auto &[Offset, Register] : C.Expected) {
      Expected.emplace_back(CODE + Offset, Register);
    }
    EXPECT_EQ(Expected, Dev.Seen) << C.Scenario;
  }
}

// The loop above followed by code that stores a new first word into it and branches back: the
// CPU rewrites the loop while it runs (its page is writable as well as executable).
const uint32_t SELF_REWRITING[] = {
    0x14000001, // +0   B +4
    0x91000442, // +4   ADD X2, X2, #1: rewritten to LDR W4, [X0, #8] by the store at +20
    0xB9400001, // +8   LDR W1, [X0]
    0x7100003F, // +12  CMP W1, #0
    0x54FFFFA0, // +16  B.EQ +4
    0xB90000C5, // +20  STR W5, [X6]: X6 holds CODE + 4
    0xB5000067, // +24  CBNZ X7, +36: the second time out of the loop
    0xD2800027, // +28  MOVZ X7, #1
    0x17FFFFF9, // +32  B +4: back into the rewritten loop
    0xB9400403, // +36  LDR W3, [X0, #4]: the handler stops the run here
};

TEST(MachinePoll, ALoopTheCpuRewritesIsHookedAgain) {
  // The first pass reads 0 and leaves on 1 (the LDR at +8 twice); the store rewrites +4, and the
  // pass after it names the new load at +4 before the one at +8, then the run ends at +36.
  const std::vector<std::pair<uint64_t, uint64_t>> Expected = {
      {CODE + 8, 0}, {CODE + 8, 0}, {CODE + 4, 8}, {CODE + 8, 0}, {CODE + 36, 4}};
  board::Machine Cpu;
  Device Dev;
  Dev.Zeros = 1;
  ASSERT_NO_FATAL_FAILURE(ReadyLoop(Cpu, SELF_REWRITING, sizeof SELF_REWRITING, Dev));
  Cpu.SetX(5, LDR_W4_X0_8);
  Cpu.SetX(6, CODE + 4);
  Cpu.SetX(7, 0);
  const board::StopReason Stop = Cpu.Run(CODE);
  EXPECT_EQ(board::StopKind::Handler, Stop.Kind);
  EXPECT_EQ(CODE + 36, Stop.Pc);
  EXPECT_EQ(Expected, Dev.Seen);
}

// A loop that never ends: its first block is four words from +0, every later pass the three
// from +4 (the branch ends each block).
const uint32_t ENDLESS[] = {
    0xD2800001, // +0   MOVZ X1, #0
    0x91000421, // +4   ADD X1, X1, #1
    0x91000442, // +8   ADD X2, X2, #1
    0x17FFFFFE, // +12  B +4
};

// Every instruction of a block that runs counts once against the budget and once in the
// coverage of its word; the block that would pass the budget does not run; a block outside the
// code ranges is refused, also when it ran before the ranges changed.
TEST(MachinePoll, ALoopsBlocksAreCountedExactlyEveryPass) {
  constexpr uint64_t PASSES = 1000; // of the three-word block, after the first block
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  ASSERT_TRUE(Cpu.Map(CODE, PAGE, true, false, true, Error)) << Error;
  ASSERT_TRUE(Cpu.Write(CODE, ENDLESS, sizeof ENDLESS));
  Cpu.TrackPc(CODE, CODE + PAGE);
  Cpu.SetCode({{CODE, CODE + sizeof ENDLESS}}, 0);
  std::vector<uint32_t> Counts(4);
  Cpu.SetCoverage(CODE, &Counts);

  // The budget holds the first block and PASSES loop blocks exactly: the next pass stops.
  Cpu.SetBudget(4 + 3 * PASSES);
  Cpu.ResetCounters();
  board::StopReason Stop = Cpu.Run(CODE);
  EXPECT_EQ(board::StopKind::Budget, Stop.Kind);
  EXPECT_EQ(CODE + 4, Stop.Address);
  EXPECT_EQ(4 + 3 * PASSES, Cpu.Instructions());
  EXPECT_EQ(4 + 3 * PASSES, Cpu.CodeInstructions());
  EXPECT_EQ((std::vector<uint32_t>{1, 1 + PASSES, 1 + PASSES, 1 + PASSES}), Counts);

  // The code is now the first word alone: the first block runs, the loop's block is refused.
  Cpu.SetCode({{CODE, CODE + 4}}, 0);
  Cpu.SetBudget(1000000);
  Cpu.ResetCounters();
  Stop = Cpu.Run(CODE);
  EXPECT_EQ(board::StopKind::Fault, Stop.Kind);
  EXPECT_EQ(board::FaultKind::Fetch, Stop.Fault);
  EXPECT_EQ(CODE + 4, Stop.Address);
  EXPECT_EQ(4u, Cpu.Instructions());
  EXPECT_EQ((std::vector<uint32_t>{2, 2 + PASSES, 2 + PASSES, 2 + PASSES}), Counts);

  // The whole loop again, with a budget for two passes.
  Cpu.SetCode({{CODE, CODE + sizeof ENDLESS}}, 0);
  Cpu.SetBudget(4 + 3 * 2);
  Cpu.ResetCounters();
  Stop = Cpu.Run(CODE);
  EXPECT_EQ(board::StopKind::Budget, Stop.Kind);
  EXPECT_EQ(10u, Cpu.Instructions());
  EXPECT_EQ((std::vector<uint32_t>{3, 5 + PASSES, 5 + PASSES, 5 + PASSES}), Counts);
}

} // namespace
