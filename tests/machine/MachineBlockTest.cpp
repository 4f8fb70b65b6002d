// The exact pc of each access and fault inside one block of straight-line code: Unicorn names
// only the block's start in a memory hook, so the machine finds the instruction among the
// block's loads and stores by the address each forms from the registers. Each access below must
// carry the pc of the instruction that made it, also where two instructions reach the same
// address, where a pair or a Q register arrives in pieces and where a base register moves.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board/machine/Machine.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t CODE = 0x40000000;
constexpr uint64_t DEVICE = 0x50000000;
constexpr uint64_t POOL = 0x60000000;
constexpr uint64_t SCRATCH = 0x70000000; // mapped, watched by no one
constexpr uint64_t UNMAPPED = 0x7F000000;

// A64 words (Arm ARM C6.2): x0 DEVICE, x10 POOL, x12 1, x14 SCRATCH (or UNMAPPED), x15 UNMAPPED.
const uint32_t BLOCK[] = {
    0xB9400001, // +0x00  LDR W1, [X0]
    0xB9000401, // +0x04  STR W1, [X0, #4]
    0xF94001CD, // +0x08  LDR X13, [X14]: memory no handler watches
    0xB9400002, // +0x0C  LDR W2, [X0]: the address +0x00 read
    0xB900041F, // +0x10  STR WZR, [X0, #4]: the address +0x04 wrote
    0x29411003, // +0x14  LDP W3, W4, [X0, #8]: a pair, in two pieces
    0xB9400C05, // +0x18  LDR W5, [X0, #12]: the pair's second piece again
    0xF9000141, // +0x1C  STR X1, [X10]
    0xF86C794B, // +0x20  LDR X11, [X10, X12, LSL #3]
    0x91004000, // +0x24  ADD X0, X0, #16
    0xB85F0C07, // +0x28  LDR W7, [X0, #-16]!: back at DEVICE
    0xB8404408, // +0x2C  LDR W8, [X0], #4: at DEVICE, then X0 moves on
    0xB85FC009, // +0x30  LDUR W9, [X0, #-4]: at DEVICE again
    0xB9001141, // +0x34  STR W1, [X10, #16]
    0xB9001141, // +0x38  STR W1, [X10, #16]: the same store once more
    0xA9020941, // +0x3C  STP X1, X2, [X10, #32]
    0x3DC00940, // +0x40  LDR Q0, [X10, #32]
    0xB940F806, // +0x44  LDR W6, [X0, #248]: DEVICE + 0xFC, where the device stops the run
    0x14000000, // +0x48  B .
    0xD61F01E0, // +0x4C  BR X15
};
constexpr uint64_t TO_BRANCH = 0x48; // offset where the second program starts: LDR W1 and BR X15

struct Seen {
  uint64_t Pc; // offset from CODE
  uint64_t Address;
  unsigned Width;
  bool Write;
  uint64_t Value; // what a store writes; 0 for a read
  bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &Out, const Seen &S) {
  return Out << std::hex << "{pc +0x" << S.Pc << (S.Write ? " write 0x" : " read 0x") << S.Address
             << " width " << std::dec << S.Width << " value 0x" << std::hex << S.Value << "}";
}

// Reads of the device show 0x100 plus the offset; offset 0xFC stops the run. The pool is memory.
struct Recorder : board::AccessHandler {
  uint64_t Base = 0;
  bool Device = false;
  std::vector<Seen> *Log = nullptr;
  board::Verdict OnAccess(const board::MemoryAccess &A) override {
    Log->push_back({A.Pc - CODE, A.Address, A.Width, A.Write, A.Write ? A.Value : 0});
    if (!Device) {
      return board::Verdict::Continue();
    }
    if (A.Address == DEVICE + 0xFC) {
      return board::Verdict::Halt(board::NoteKind::DriverFault, "end");
    }
    return A.Write ? board::Verdict::Continue() : board::Verdict::Show(0x100 + A.Address - Base);
  }
};

struct Case {
  const char *Scenario;
  uint64_t Start;   // offset of the first instruction run
  uint64_t Scratch; // what x14 holds
  std::vector<Seen> Expected;
  board::StopKind Kind;
  board::FaultKind Fault;
  uint64_t StopPc; // offset from CODE
};

TEST(MachineBlock, EachAccessInABlockCarriesItsOwnPc) {
  const Case Cases[] = {
      {"every load and store of the block, each at its own pc",
       0,
       SCRATCH,
       {{0x00, DEVICE, 4, false, 0},
        {0x04, DEVICE + 4, 4, true, 0x100},
        {0x0C, DEVICE, 4, false, 0},
        {0x10, DEVICE + 4, 4, true, 0},
        {0x14, DEVICE + 8, 8, false, 0},
        {0x18, DEVICE + 12, 4, false, 0},
        {0x1C, POOL, 8, true, 0x100},
        {0x20, POOL + 8, 8, false, 0},
        {0x28, DEVICE, 4, false, 0},
        {0x2C, DEVICE, 4, false, 0},
        {0x30, DEVICE, 4, false, 0},
        {0x34, POOL + 16, 4, true, 0x100},
        {0x38, POOL + 16, 4, true, 0x100},
        {0x3C, POOL + 32, 16, true, 0x100},
        {0x40, POOL + 32, 16, false, 0},
        {0x44, DEVICE + 0xFC, 4, false, 0}},
       board::StopKind::Handler,
       board::FaultKind::None,
       0x44},
      // A load from unmapped memory faults at the load itself, not at the block's start.
      {"a fault in the middle of the block",
       0,
       UNMAPPED,
       {{0x00, DEVICE, 4, false, 0}, {0x04, DEVICE + 4, 4, true, 0x100}},
       board::StopKind::Fault,
       board::FaultKind::ReadUnmapped,
       0x08},
      // A branch into unmapped memory is the last word of the block that ran: the fetch fault
      // names it.
      {"a branch to unmapped memory",
       TO_BRANCH + 4,
       SCRATCH,
       {},
       board::StopKind::Fault,
       board::FaultKind::Fetch,
       0x4C},
  };
  for (const Case &C : Cases) {
    board::Machine Cpu;
    std::string Error;
    ASSERT_TRUE(Cpu.Open(Error)) << Error;
    ASSERT_TRUE(Cpu.Map(CODE, PAGE, true, false, true, Error)) << Error;
    for (const uint64_t Data : {DEVICE, POOL, SCRATCH}) {
      ASSERT_TRUE(Cpu.Map(Data, PAGE, true, true, false, Error)) << Error;
    }
    ASSERT_TRUE(Cpu.Write(CODE, BLOCK, sizeof BLOCK));
    std::vector<Seen> Log;
    Recorder Device, Pool;
    Device.Base = DEVICE;
    Device.Device = true;
    Device.Log = Pool.Log = &Log;
    Pool.Base = POOL;
    Cpu.Watch(DEVICE, PAGE, Device);
    Cpu.Watch(POOL, PAGE, Pool);
    Cpu.TrackPc(CODE, CODE + PAGE);
    Cpu.SetCode({{CODE, CODE + sizeof BLOCK}}, 0);
    Cpu.SetBudget(1000);
    Cpu.ResetCounters();
    Cpu.SetX(0, DEVICE);
    Cpu.SetX(10, POOL);
    Cpu.SetX(12, 1);
    Cpu.SetX(14, C.Scratch);
    Cpu.SetX(15, UNMAPPED);
    const board::StopReason Stop = Cpu.Run(CODE + C.Start);
    EXPECT_EQ(C.Expected, Log) << C.Scenario;
    EXPECT_EQ(C.Kind, Stop.Kind) << C.Scenario << ": " << Stop.Reason;
    EXPECT_EQ(C.Fault, Stop.Fault) << C.Scenario;
    EXPECT_EQ(CODE + C.StopPc, Stop.Pc) << C.Scenario;
  }
}

} // namespace
