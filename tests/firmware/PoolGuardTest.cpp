// The pool's guard-page layout, on a machine of its own: where each buffer goes, which pages
// are mapped, how a guard page is named, and that a reset gives every page back.
#include <gmock/gmock.h>

#include "board/base/MemoryMap.h"
#include "board/firmware/memory/Pool.h"

namespace {

using board::GuardPlacement;

constexpr uint64_t B = board::POOL_BASE; // 0x500000000

struct LayoutCase {
  const char *Name;
  GuardPlacement Placement;
  unsigned Alignment;
  uint64_t Size;
  uint64_t First, Second; // two buffers of Size, one after the other
};

void PrintTo(const LayoutCase &C, std::ostream *Out) { *Out << C.Name; }

// A machine with nothing but an attached pool.
struct PoolOnMachine {
  board::Journal Record;
  board::Machine Cpu;
  board::Pool Memory;
  PoolOnMachine(GuardPlacement Placement, unsigned Alignment)
      : Memory(Alignment, Placement, Record) {
    std::string Error;
    EXPECT_TRUE(Cpu.Open(Error)) << Error;
    EXPECT_TRUE(Memory.Attach(Cpu, Error)) << Error;
  }
  uint64_t Allocate(uint64_t Size, unsigned Call) {
    return Memory.Allocate(Cpu, 4, Size, Call).value_or(0);
  }
  bool Readable(uint64_t Address) const {
    uint8_t Byte;
    return Cpu.Read(Address, &Byte, 1);
  }
};

class PoolLayout : public ::testing::TestWithParam<LayoutCase> {};

// The layout rule, worked out by hand for each case. Every address is the alignment N modulo
// 16; a buffer ends exactly at a guard page after it only when N % 16 + Size is a multiple of 16.
// Guard at the end: the buffer's pages start at the next free page, PageUp(Size + 15) bytes of
// them, the guard page follows, and the buffer is at the highest such address ending at or before
// the guard. Guard at the start: the guard page is the next free page, the buffer starts N % 16
// bytes into the page after it, and max(1, PageUp(N % 16 + Size)) pages are its own.
TEST_P(PoolLayout, PlacesEachBufferAgainstItsGuard) {
  const LayoutCase &C = GetParam();
  PoolOnMachine P(C.Placement, C.Alignment);
  EXPECT_EQ(C.First, P.Allocate(C.Size, 1));
  EXPECT_EQ(C.Second, P.Allocate(C.Size, 2));
  EXPECT_TRUE(P.Readable(C.First));
  EXPECT_TRUE(P.Readable(C.Second));
  EXPECT_EQ(C.Alignment % 16, C.First % 16) << "aligned to exactly N";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolLayout,
    ::testing::Values(
        // 8 + 24 is a multiple of 16: 0x1000 - 24 = 0xFE8 ends exactly at the guard at B + 0x1000;
        // the second buffer's page is B + 0x2000, after that guard.
        LayoutCase{"End8Size24", GuardPlacement::End, 8, 24, B + 0xFE8, B + 0x2FE8},
        // 0x1000 - 16 = 0xFF0 is 0 modulo 16: down to 0xFE8, 8 bytes short of the guard.
        LayoutCase{"End8Size16", GuardPlacement::End, 8, 16, B + 0xFE8, B + 0x2FE8},
        LayoutCase{"End16Size16", GuardPlacement::End, 16, 16, B + 0xFF0, B + 0x2FF0},
        // 0x1000 - 5 = 0xFFB; the highest address 1 modulo 16 at or below it is 0xFF1.
        LayoutCase{"End1Size5", GuardPlacement::End, 1, 5, B + 0xFF1, B + 0x2FF1},
        // 0x1000 - 6 = 0xFFA; 2 modulo 16 at or below it: 0xFF2.
        LayoutCase{"End2Size6", GuardPlacement::End, 2, 6, B + 0xFF2, B + 0x2FF2},
        // 4 + 12 is a multiple of 16: 0x1000 - 12 = 0xFF4 is 4 modulo 16 and ends at the guard.
        LayoutCase{"End4Size12", GuardPlacement::End, 4, 12, B + 0xFF4, B + 0x2FF4},
        // A multiple of 4 that is not: 0x1000 - 16 = 0xFF0, down to 4 modulo 16 is 0xFE4, 12
        // bytes short of the guard.
        LayoutCase{"End4Size16", GuardPlacement::End, 4, 16, B + 0xFE4, B + 0x2FE4},
        // 4096 + 15 needs two pages, the guard is at B + 0x2000: 0x2000 - 4096 = 0x1000, down
        // to 4 modulo 16 is 0xFF4; the second buffer's pages start at B + 0x3000.
        LayoutCase{"End4Size4096", GuardPlacement::End, 4, 4096, B + 0xFF4, B + 0x3FF4},
        // An empty buffer still gets a page: 0x1000 - 0 down to 8 modulo 16 is 0xFF8.
        LayoutCase{"End8Size0", GuardPlacement::End, 8, 0, B + 0xFF8, B + 0x2FF8},
        // Guard at B, the buffer 8 bytes into B + 0x1000; the next guard is at B + 0x2000.
        LayoutCase{"Start8Size24", GuardPlacement::Start, 8, 24, B + 0x1008, B + 0x3008},
        LayoutCase{"Start16Size4096", GuardPlacement::Start, 16, 4096, B + 0x1000, B + 0x3000},
        // 1 + 4095 fills exactly one page.
        LayoutCase{"Start1Size4095", GuardPlacement::Start, 1, 4095, B + 0x1001, B + 0x3001},
        // 4 + 4093 is one byte more than a page: two pages, the next guard at B + 0x3000.
        LayoutCase{"Start4Size4093", GuardPlacement::Start, 4, 4093, B + 0x1004, B + 0x4004}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct GuardCase {
  uint64_t Address;
  bool Guard;
  unsigned Call; // when Guard
  bool Overrun;  // when Guard
  const char *Region;
};

// Guard at the end, alignment 8, two 24-byte buffers at B + 0xFE8 and B + 0x2FE8: their pages
// are B..B + 0x1000 and B + 0x2000..B + 0x3000, their guard pages the next ones.
TEST(PoolGuard, NamesGuardPagesByTheirNeighbours) {
  PoolOnMachine P(GuardPlacement::End, 8);
  ASSERT_EQ(B + 0xFE8, P.Allocate(24, 1));
  ASSERT_EQ(B + 0x2FE8, P.Allocate(24, 2));
  for (const GuardCase &C : {
           GuardCase{B + 0xFE8, false, 0, false, "pool"},
           GuardCase{B + 0xFE7, false, 0, false, "pool guard zone"}, // its page, not its bytes
           GuardCase{B + 0x1000, true, 1, true, "pool guard page"},  // one past the first
           GuardCase{B + 0x1FFF, true, 2, false, "pool guard page"}, // one before the second
           GuardCase{B + 0x3000, true, 2, true, "pool guard page"},  // one past the second
           GuardCase{B + 0x3FFF, true, 2, true, "pool guard page"},  // nothing above it
           GuardCase{B + 0x5000, false, 0, false, "unmapped pool"},  // beside no buffer
       }) {
    SCOPED_TRACE(C.Address);
    EXPECT_EQ(C.Region, P.Memory.Region(C.Address));
    EXPECT_EQ(C.Region == std::string("pool") || C.Region == std::string("pool guard zone"),
              P.Readable(C.Address));
    const auto Hit = P.Memory.Guarded(C.Address);
    ASSERT_EQ(C.Guard, Hit.has_value());
    if (C.Guard) {
      EXPECT_EQ(C.Call, Hit->Call);
      EXPECT_EQ(C.Overrun, Hit->Overrun);
    }
  }
}

// Guard at the start, alignment 16: a 4096-byte buffer fills its page exactly, so the byte
// past it is the first of the next buffer's guard page (or of the unmapped page that will be).
TEST(PoolGuard, StartPlacementNamesBothSides) {
  PoolOnMachine P(GuardPlacement::Start, 16);
  ASSERT_EQ(B + 0x1000, P.Allocate(4096, 1));
  const auto Before = P.Memory.Guarded(B + 0xFFF);
  ASSERT_TRUE(Before);
  EXPECT_EQ(1u, Before->Call);
  EXPECT_FALSE(Before->Overrun);
  const auto After = P.Memory.Guarded(B + 0x2000);
  ASSERT_TRUE(After);
  EXPECT_EQ(1u, After->Call);
  EXPECT_TRUE(After->Overrun);
  EXPECT_FALSE(P.Readable(B + 0x2000));
}

// A reset unmaps every page handed out and starts the layout again from the pool's base, so a
// reused engine lays out the next boot exactly as the first.
TEST(PoolGuard, ResetGivesEveryPageBack) {
  PoolOnMachine P(GuardPlacement::End, 8);
  ASSERT_EQ(B + 0xFE8, P.Allocate(24, 1));
  ASSERT_EQ(B + 0x2FE8, P.Allocate(24, 2));
  P.Memory.Reset();
  EXPECT_TRUE(P.Memory.Allocations().empty());
  EXPECT_FALSE(P.Readable(B + 0xFE8));
  EXPECT_FALSE(P.Readable(B + 0x2FE8));
  EXPECT_EQ("unmapped pool", P.Memory.Region(B + 0xFE8));
  EXPECT_EQ(B + 0xFE8, P.Allocate(24, 1));
  EXPECT_TRUE(P.Readable(B + 0xFE8));
}

// A buffer of 1 MiB takes PageUp(1 MiB + 15) = 0x101000 bytes of pages and a guard page,
// 0x102000 in all: the 16 MiB pool holds 15 of them (0xF1E000) and refuses the 16th
// (0x1020000). A size beyond the pool is refused outright.
TEST(PoolGuard, RefusesWhatThePoolCannotHold) {
  PoolOnMachine P(GuardPlacement::End, 8);
  EXPECT_EQ(0u, P.Allocate(~uint64_t{0}, 1));
  EXPECT_EQ(0u, P.Allocate(board::POOL_SIZE, 1));
  for (unsigned Call = 1; Call <= 15; Call++) {
    ASSERT_NE(0u, P.Allocate(0x100000, Call)) << Call;
  }
  EXPECT_EQ(0u, P.Allocate(0x100000, 16));
  EXPECT_NE(0u, P.Allocate(8, 16)) << "a small buffer still fits in what is left";
}

// Every buffer is a mapping of its own, and the engine aborts at about a thousand: the pool
// holds at most 256 buffers, and a reset makes room again from the pool's first page.
TEST(PoolGuard, RefusesMoreThanItsBufferCount) {
  PoolOnMachine P(GuardPlacement::Start, 8);
  for (unsigned Call = 1; Call <= 256; Call++) {
    ASSERT_NE(0u, P.Allocate(8, Call)) << Call;
  }
  EXPECT_EQ(0u, P.Allocate(8, 257));
  P.Memory.Reset();
  EXPECT_EQ(B + 0x1008, P.Allocate(8, 1));
}

// Freed buffers do not count against the 256: a driver that allocates and frees 300 times is
// never refused. The engine still holds at most 256 of the pool's mappings: once 256 are mapped,
// each new buffer first gives back the pages of the oldest freed one (buffer 1 at 0x500000FF8, 8 +
// 8 bytes ending at its guard, is the first to go), which stays named as freed pool and no longer
// reads. With 256 live the next allocation is refused.
TEST(PoolGuard, FreedBuffersDoNotCountAgainstTheLimit) {
  PoolOnMachine P(GuardPlacement::End, 8);
  for (unsigned Call = 1; Call <= 300; Call++) {
    const uint64_t Address = P.Allocate(8, Call);
    ASSERT_NE(0u, Address) << Call;
    ASSERT_EQ(board::Pool::FreeOutcome::Freed, P.Memory.Free(P.Cpu, Address)) << Call;
  }
  EXPECT_FALSE(P.Readable(B + 0xFF8));
  EXPECT_EQ("freed pool", P.Memory.Region(B + 0xFF8));
  EXPECT_FALSE(P.Memory.Guarded(B + 0xFF8)) << "a freed buffer's page is no guard page";
  P.Memory.Reset();
  for (unsigned Call = 1; Call <= 256; Call++) {
    ASSERT_NE(0u, P.Allocate(8, Call)) << Call;
  }
  EXPECT_TRUE(P.Memory.Full());
  EXPECT_EQ(0u, P.Allocate(8, 257));
}

} // namespace
