// The vendor register program of one SATA controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeRegisters.h"
#include "core/SataController.h"
#include "tests/SocFacts.h"

namespace {

using ::testing::ElementsAreArray;

// The driver's controllers are the address map's, in its table order, each window whole.
TEST(SataController, ControllersAreTheAddressMaps) {
  ASSERT_EQ(std::size(socfacts::SATA_BASES), std::size(SATA_CONTROLLERS));
  for (size_t Index = 0; Index < std::size(SATA_CONTROLLERS); Index++) {
    EXPECT_EQ(socfacts::SATA_BASES[Index], SATA_CONTROLLERS[Index].Base) << Index;
    EXPECT_EQ(socfacts::SATA_WINDOW, SATA_CONTROLLERS[Index].Size) << Index;
  }
}

// The six accesses, in order, with the values the registers end with.
TEST(SataController, RegisterProgramIsExactlySixAccesses) {
  FakeRegisterFile Regs;
  Regs.Set(0x032300C8, 0x00000100);
  Regs.Set(0x032300C0, 0x10000000);
  Regs.Set(0x032300A8, 0x12345678);
  Regs.Set(0x032300BC, 0xFFFFFFFF);

  ConfigureSataController(0x03230000);

  EXPECT_THAT(Regs.Log, ElementsAreArray({
                            Wr32(0x032300A8, 0xA003FFFE),
                            Rd32(0x032300C8, 0x00000100),
                            Wr32(0x032300C8, 0x08000129), // the bit already set is kept
                            Rd32(0x032300C0, 0x10000000),
                            Wr32(0x032300C0, 0x10000000), // written back though nothing changes
                            Wr32(0x032300BC, 0x3FFFFFFF),
                        }));
}

// Whatever the registers held, the replaced ones end with the fixed values and the OR-ed ones
// keep every bit they had.
TEST(SataController, EndStateForOtherInitialContents) {
  struct Case {
    uint32_t C8, C0, C8After, C0After;
  };
  for (const Case &C : {Case{0x00000000, 0x00000000, 0x08000029, 0x10000000},
                        Case{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                        Case{0x80000002, 0x00000001, 0x8800002B, 0x10000001}}) {
    FakeRegisterFile Regs;
    Regs.Set(0x032000A8, 0);
    Regs.Set(0x032000BC, 0x40000000);
    Regs.Set(0x032000C8, C.C8);
    Regs.Set(0x032000C0, C.C0);

    ConfigureSataController(0x03200000);

    EXPECT_EQ(0xA003FFFEu, Regs.Get(0x032000A8));
    EXPECT_EQ(0x3FFFFFFFu, Regs.Get(0x032000BC));
    EXPECT_EQ(C.C8After, Regs.Get(0x032000C8));
    EXPECT_EQ(C.C0After, Regs.Get(0x032000C0));
  }
}

} // namespace
