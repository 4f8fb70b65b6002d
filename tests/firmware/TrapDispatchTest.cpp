// The trap page's dispatch: each slot range goes to its owner, which sees the slot's index
// within its range; a slot no owner serves halts the run naming the slot. The ranges are those
// the memory map reserves: boot services 0..43, the board's returns 48..62, the entry's return
// 63, runtime services 64..77, console protocols 96..127, disk protocols 256..319.
#include <gmock/gmock.h>

#include "board/base/MemoryMap.h"
#include "board/firmware/dispatch/Traps.h"

namespace {

// Records the last index it was told and answers Continue.
class Owner : public board::TrapHandler {
public:
  board::Verdict OnTrap(unsigned Slot, board::Machine &) override {
    Seen.push_back(Slot);
    return board::Verdict::Continue();
  }
  std::vector<unsigned> Seen;
};

TEST(TrapDispatch, EachRangeGoesToItsOwnerWithTheIndexWithinIt) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  Owner Boot, Runtime, Console;
  board::TrapDispatch Traps;
  Traps.Route(board::BOOT_SERVICE_TRAPS, Boot);
  Traps.Route(board::RUNTIME_SERVICE_TRAPS, Runtime);
  Traps.Route(board::CONSOLE_TRAPS, Console);
  // Slot on the page, the owner that must see it, and the index it must see.
  const struct {
    unsigned Slot;
    Owner *Expected;
    unsigned Index;
  } CASES[] = {{0, &Boot, 0},      {43, &Boot, 43},   {64, &Runtime, 0},
               {77, &Runtime, 13}, {96, &Console, 0}, {127, &Console, 31}};
  for (const auto &Case : CASES) {
    const size_t Before = Case.Expected->Seen.size();
    EXPECT_FALSE(Traps.OnTrap(Case.Slot, Cpu).Stop) << "slot " << Case.Slot;
    ASSERT_EQ(Before + 1, Case.Expected->Seen.size()) << "slot " << Case.Slot;
    EXPECT_EQ(Case.Index, Case.Expected->Seen.back()) << "slot " << Case.Slot;
  }
  EXPECT_EQ(2U, Boot.Seen.size());
  EXPECT_EQ(2U, Runtime.Seen.size());
  EXPECT_EQ(2U, Console.Seen.size());
}

// Slots past a range's end, in the gaps and in a reserved range nobody routed halt the run as
// the driver's misuse, naming the slot and its address.
TEST(TrapDispatch, UnservedSlotsHaltNamingTheSlot) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  Owner Boot;
  board::TrapDispatch Traps;
  Traps.Route(board::BOOT_SERVICE_TRAPS, Boot);
  const struct {
    unsigned Slot;
    const char *Text;
  } CASES[] = {{44, "firmware trap slot 44 at 0x6000100B0 (no firmware function)"},
               {64, "firmware trap slot 64 at 0x600010100 (the runtime services, which the "
                    "board does not serve)"},
               {300, "firmware trap slot 300 at 0x6000104B0 (the disk protocols"},
               {1023, "firmware trap slot 1023 at 0x600010FFC (no firmware function)"}};
  for (const auto &Case : CASES) {
    const board::Verdict Answer = Traps.OnTrap(Case.Slot, Cpu);
    EXPECT_TRUE(Answer.Stop) << "slot " << Case.Slot;
    ASSERT_TRUE(Answer.Reason.has_value());
    EXPECT_THAT(*Answer.Reason, testing::HasSubstr(Case.Text));
    EXPECT_EQ(board::NoteKind::ServiceMisuse, Answer.Kind);
  }
  EXPECT_TRUE(Boot.Seen.empty());
}

// Routing a range again hands it to the new owner.
TEST(TrapDispatch, RoutingARangeAgainReplacesItsOwner) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  Owner First, Second;
  board::TrapDispatch Traps;
  Traps.Route(board::BOOT_SERVICE_TRAPS, First);
  Traps.Route(board::BOOT_SERVICE_TRAPS, Second);
  Traps.OnTrap(5, Cpu);
  EXPECT_TRUE(First.Seen.empty());
  EXPECT_EQ(std::vector<unsigned>{5}, Second.Seen);
}

} // namespace
