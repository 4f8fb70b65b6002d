// The debug target over a bare Unicorn engine: gdb register numbers, stepping, breakpoints as
// address checks, watchpoints that stop before the access, interrupts and the end of the run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "board/debug/UnicornDebugTarget.h"

namespace {

using namespace board;

constexpr uint64_t CODE = 0x10000, DATA = 0x20000;
constexpr uint64_t END = CODE + 0x14; // reaching it ends the run

// A64 encodings (Arm ARM C6): MOVZ x0,#1; ADD x0,x0,#1; STR x0,[x1]; LDR x2,[x1]; NOP; B .
constexpr uint32_t PROGRAM[] = {0xD2800020, 0x91000400, 0xF9000020, 0xF9400022, 0xD503201F};
constexpr uint32_t BRANCH_TO_SELF = 0x14000000;

class UnicornTarget : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(UC_ERR_OK, uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &Uc));
    ASSERT_EQ(UC_ERR_OK, uc_mem_map(Uc, CODE, 0x1000, UC_PROT_READ | UC_PROT_EXEC));
    ASSERT_EQ(UC_ERR_OK, uc_mem_map(Uc, DATA, 0x1000, UC_PROT_READ | UC_PROT_WRITE));
    uc_mem_write(Uc, CODE, PROGRAM, sizeof PROGRAM);
    Set(UC_ARM64_REG_PC, CODE);
    Set(UC_ARM64_REG_X1, DATA);
    Set(UC_ARM64_REG_X2, 0x55);
    Target = std::make_unique<UnicornDebugTarget>(Uc, END, 1000000);
  }
  void TearDown() override {
    Target.reset();
    uc_close(Uc);
  }
  void Set(int Reg, uint64_t Value) { uc_reg_write(Uc, Reg, &Value); }
  uint64_t Get(int Reg) {
    uint64_t Value = 0;
    uc_reg_read(Uc, Reg, &Value);
    return Value;
  }
  uint64_t Data() {
    uint64_t Value = 0;
    uc_mem_read(Uc, DATA, &Value, 8);
    return Value;
  }
  StopEvent Continue() {
    return Target->Resume(false, [] { return false; });
  }

  uc_engine *Uc = nullptr;
  std::unique_ptr<UnicornDebugTarget> Target;
};

// gdb numbers x0-x30, sp, pc, cpsr, v0-v31, fpsr, fpcr; Unicorn keeps x29 and x30 apart.
TEST_F(UnicornTarget, RegisterNumbering) {
  struct Case {
    unsigned Gdb;
    int Unicorn;
  };
  const Case Cases[] = {{0, UC_ARM64_REG_X0},   {28, UC_ARM64_REG_X28}, {29, UC_ARM64_REG_X29},
                        {30, UC_ARM64_REG_X30}, {31, UC_ARM64_REG_SP},  {32, UC_ARM64_REG_PC}};
  for (const auto &C : Cases) {
    Set(C.Unicorn, 0x1122334455667700 + C.Gdb);
    std::vector<uint8_t> Bytes;
    ASSERT_TRUE(Target->ReadRegister(C.Gdb, Bytes));
    ASSERT_EQ(8u, Bytes.size());
    EXPECT_EQ(0x00 + C.Gdb, Bytes[0]) << C.Gdb;
    EXPECT_EQ(0x11, Bytes[7]) << C.Gdb;
  }
  // v1 is gdb 35; 16 bytes, little-endian.
  std::vector<uint8_t> Vector(16);
  for (unsigned I = 0; I < 16; ++I)
    Vector[I] = static_cast<uint8_t>(0xA0 + I);
  ASSERT_TRUE(Target->WriteRegister(35, Vector));
  uint8_t Q1[16] = {};
  uc_reg_read(Uc, UC_ARM64_REG_Q1, Q1);
  EXPECT_EQ(0xA0, Q1[0]);
  EXPECT_EQ(0xAF, Q1[15]);
  EXPECT_FALSE(Target->WriteRegister(35, std::vector<uint8_t>(8))); // wrong size
  std::vector<uint8_t> Bytes;
  EXPECT_FALSE(Target->ReadRegister(68, Bytes));

  // fpcr (gdb 67): bit 22 set is round towards plus infinity (RMode 01).
  ASSERT_TRUE(Target->WriteRegister(67, {0x00, 0x00, 0x40, 0x00}));
  ASSERT_TRUE(Target->ReadRegister(67, Bytes));
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x40, 0x00}), Bytes);

  // cpsr: a write sets N Z C V only; the exception level and stack selection stay.
  ASSERT_TRUE(Target->ReadRegister(33, Bytes));
  const uint8_t LowByte = Bytes[0];
  ASSERT_TRUE(Target->WriteRegister(33, {0x00, 0x00, 0x00, 0xF0})); // N Z C V, bits 31..28
  ASSERT_TRUE(Target->ReadRegister(33, Bytes));
  EXPECT_EQ(0xF0, Bytes[3] & 0xF0);
  EXPECT_EQ(LowByte, Bytes[0]);
}

TEST_F(UnicornTarget, StepsOneInstruction) {
  const StopEvent Event = Target->Resume(true, [] { return false; });
  EXPECT_EQ(StopEvent::Step, Event.Reason);
  EXPECT_EQ(CODE + 4, Get(UC_ARM64_REG_PC));
  EXPECT_EQ(1u, Get(UC_ARM64_REG_X0));
}

// The breakpoint stops before its instruction runs; resuming from it does not stop again.
TEST_F(UnicornTarget, BreakpointIsAnAddressCheck) {
  ASSERT_TRUE(Target->InsertBreakpoint(BreakKind::Software, CODE + 0xC));
  const StopEvent Event = Continue();
  EXPECT_EQ(StopEvent::Breakpoint, Event.Reason);
  EXPECT_EQ(CODE + 0xC, Event.Address);
  EXPECT_EQ(CODE + 0xC, Get(UC_ARM64_REG_PC));
  EXPECT_EQ(0x55u, Get(UC_ARM64_REG_X2)); // the load at the breakpoint has not run
  uint32_t Word = 0;
  uc_mem_read(Uc, CODE + 0xC, &Word, 4);
  EXPECT_EQ(PROGRAM[3], Word); // code memory is untouched
  EXPECT_EQ(StopEvent::Exited, Continue().Reason);
  EXPECT_EQ(2u, Get(UC_ARM64_REG_X2));
}

struct WatchCase {
  WatchKind Kind;
  uint64_t StopPc; // the accessing instruction: STR at +8 writes, LDR at +0xC reads
};

class UnicornWatch : public UnicornTarget, public ::testing::WithParamInterface<WatchCase> {};

// Stops before the accessing instruction completes, as gdb expects on AArch64: the pc is that
// instruction's and neither its store nor its load has happened yet. Resuming runs it.
TEST_P(UnicornWatch, StopsBeforeTheAccess) {
  ASSERT_TRUE(Target->InsertWatchpoint(GetParam().Kind, DATA + 4, 4));
  const StopEvent Event = Continue();
  EXPECT_EQ(StopEvent::Watchpoint, Event.Reason);
  EXPECT_EQ(GetParam().Kind, Event.Watch);
  EXPECT_EQ(DATA + 4, Event.Address); // the watched part of the 8-byte access
  EXPECT_EQ(GetParam().StopPc, Get(UC_ARM64_REG_PC));
  EXPECT_EQ(2u, Get(UC_ARM64_REG_X0));
  EXPECT_EQ(0x55u, Get(UC_ARM64_REG_X2));
  if (GetParam().StopPc == CODE + 8) {
    EXPECT_EQ(0u, Data()); // the store was put back
  }
  const StopEvent Next = Target->Resume(true, [] { return false; });
  EXPECT_EQ(StopEvent::Step, Next.Reason);
  EXPECT_EQ(GetParam().StopPc + 4, Get(UC_ARM64_REG_PC));
  EXPECT_EQ(2u, Data());
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnicornWatch,
                         ::testing::Values(WatchCase{WatchKind::Write, CODE + 8},
                                           WatchCase{WatchKind::Read, CODE + 0xC},
                                           WatchCase{WatchKind::Access, CODE + 8}));

// After the debugger lets go (detach), nothing of it stops the run: the stop it was at no longer
// holds the machine's hooks, and its breakpoints and watchpoints are gone. Here a breakpoint on
// the STR and a write watchpoint on the word it stores to; after Release the run goes through
// both to the end, and the STR stores 2.
TEST_F(UnicornTarget, ReleaseLetsTheRunEnd) {
  ASSERT_TRUE(Target->InsertBreakpoint(BreakKind::Software, CODE + 8));
  ASSERT_TRUE(Target->InsertWatchpoint(WatchKind::Write, DATA, 8));
  ASSERT_EQ(StopEvent::Breakpoint, Continue().Reason);
  EXPECT_EQ(CODE + 8, Get(UC_ARM64_REG_PC));
  // The machine asks before the instruction the run resumes at: the stop is still pending.
  EXPECT_TRUE(Target->BeforeInstruction(CODE + 8));
  Target->Release();
  EXPECT_FALSE(Target->BeforeInstruction(CODE + 8));
  EXPECT_FALSE(Target->OnMemoryAccess(DATA, 8, true));
  EXPECT_EQ(StopEvent::Exited, Continue().Reason);
  EXPECT_EQ(2u, Data());
}

TEST_F(UnicornTarget, InterruptStopsALoop) {
  uc_mem_write(Uc, CODE + 0x10, &BRANCH_TO_SELF, 4);
  unsigned Polls = 0;
  const StopEvent Event = Target->Resume(false, [&Polls] { return ++Polls == 3; });
  EXPECT_EQ(StopEvent::Interrupted, Event.Reason);
  EXPECT_EQ(3u, Polls);
  EXPECT_EQ(CODE + 0x10, Get(UC_ARM64_REG_PC));
}

// Without an interrupt the loop ends at the instruction limit, as a SIGXCPU stop.
TEST_F(UnicornTarget, InstructionLimitStopsALoop) {
  uc_mem_write(Uc, CODE + 0x10, &BRANCH_TO_SELF, 4);
  const StopEvent Event = Continue();
  EXPECT_EQ(StopEvent::Signal, Event.Reason);
  EXPECT_EQ(24, Event.SignalNumber);
}

// A fetch from unmapped memory is a fault: SIGSEGV.
TEST_F(UnicornTarget, FaultIsSigsegv) {
  Set(UC_ARM64_REG_PC, 0x900000);
  const StopEvent Event = Continue();
  EXPECT_EQ(StopEvent::Signal, Event.Reason);
  EXPECT_EQ(11, Event.SignalNumber);
}

} // namespace
