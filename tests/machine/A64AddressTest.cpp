// How each load and store form makes its address, from the encodings of the Arm ARM (C4.1.66,
// "Loads and Stores", and C6.2 per instruction): base Xn or SP, immediates scaled by the access
// size or not, register offsets extended and shifted, pre- and post-index, literals from the
// instruction's own address, pairs, SIMD structures, exclusives and atomics on the base alone,
// and DC ZVA's Xt.
#include <gtest/gtest.h>

#include "board/machine/A64.h"

namespace {

using board::a64::AddressForm;
using board::a64::Extend;
using board::a64::Indexing;
constexpr unsigned NONE = board::a64::NO_REGISTER;

struct FormCase {
  uint32_t Word;
  const char *Text;
  AddressForm Expected;
};

// Fields in the order of AddressForm: Literal, Base, ZeroBlock, Offset, Index, IndexRegister,
// Kind, Shift, Reads, Writes.
constexpr AddressForm Load(unsigned Base, int64_t Offset, Indexing Index = Indexing::Offset) {
  return {false, Base, false, Offset, Index, NONE, Extend::Lsl, 0, true, false};
}
constexpr AddressForm Store(unsigned Base, int64_t Offset, Indexing Index = Indexing::Offset) {
  return {false, Base, false, Offset, Index, NONE, Extend::Lsl, 0, false, true};
}
constexpr AddressForm Indexed(unsigned Base, unsigned Rm, Extend Kind, unsigned Shift, bool Reads) {
  return {false, Base, false, 0, Indexing::Offset, Rm, Kind, Shift, Reads, !Reads};
}

TEST(A64Address, EachFormNamesItsBaseOffsetAndWriteback) {
  const FormCase Cases[] = {
      // Unsigned 12-bit immediate, scaled by the access size (LDR X: imm12 2 is 16 bytes).
      {0xB9400001, "ldr w1, [x0]", Load(0, 0)},
      {0xF9400862, "ldr x2, [x3, #16]", Load(3, 16)},
      {0xF94007F3, "ldr x19, [sp, #8]: base 31 is SP", Load(31, 8)},
      {0x3D800820, "str q0, [x1, #32]: a Q register scales by 16", Store(1, 32)},
      {0xF900003F, "str xzr, [x1]", Store(1, 0)},
      // 9-bit signed immediates, never scaled: pre-index, post-index, unscaled, unprivileged.
      {0xB81FCCA4, "str w4, [x5, #-4]!", Store(5, -4, Indexing::PreIndex)},
      {0xF84084E6, "ldr x6, [x7], #8", Load(7, 8, Indexing::PostIndex)},
      {0xB85FD128, "ldur w8, [x9, #-3]", Load(9, -3)},
      {0xF85F8841, "ldtr x1, [x2, #-8]", Load(2, -8)},
      // Register offsets: option 011 LSL, 110 SXTW, 010 UXTW; S shifts by the access size.
      {0xB86C796A, "ldr w10, [x11, x12, lsl #2]", Indexed(11, 12, Extend::Lsl, 2, true)},
      {0xF86FD9CD, "ldr x13, [x14, w15, sxtw #3]", Indexed(14, 15, Extend::Sxtw, 3, true)},
      {0x38324A30, "strb w16, [x17, w18, uxtw]", Indexed(17, 18, Extend::Uxtw, 0, false)},
      {0xF8626820, "ldr x0, [x1, x2]: S 0, no shift", Indexed(1, 2, Extend::Lsl, 0, true)},
      // Pairs: imm7 scaled by one register's size.
      {0xA8C17BFD, "ldp x29, x30, [sp], #16", Load(31, 16, Indexing::PostIndex)},
      {0xA9BE7BFD, "stp x29, x30, [sp, #-32]!", Store(31, -32, Indexing::PreIndex)},
      {0x29410861, "ldp w1, w2, [x3, #8]", Load(3, 8)},
      {0xAD410440, "ldp q0, q1, [x2, #32]", Load(2, 32)},
      // Literals: imm19 words from the instruction itself, either way.
      {0x18000040,
       "ldr w0, .+8",
       {true, 0, false, 8, Indexing::Offset, NONE, Extend::Lsl, 0, true, false}},
      {0x18FFFFE0,
       "ldr w0, .-4",
       {true, 0, false, -4, Indexing::Offset, NONE, Extend::Lsl, 0, true, false}},
      // The base alone: exclusives (a store exclusive may read, as a compare-and-swap does),
      // ordered stores, atomics (read and write).
      {0xC85F7C20, "ldxr x0, [x1]", Load(1, 0)},
      {0xC8037CA4,
       "stxr w3, x4, [x5]",
       {false, 5, false, 0, Indexing::Offset, NONE, Extend::Lsl, 0, true, true}},
      {0x889FFC62, "stlr w2, [x3]", Store(3, 0)},
      {0xB8200041,
       "ldadd w0, w1, [x2]",
       {false, 2, false, 0, Indexing::Offset, NONE, Extend::Lsl, 0, true, true}},
      // SIMD structures: post-index by the bytes moved (Rm 31) or by Xm.
      {0x4CDF7000, "ld1 {v0.16b}, [x0], #16", Load(0, 16, Indexing::PostIndex)},
      {0x4DDFC820, "ld1r {v0.4s}, [x1], #4", Load(1, 4, Indexing::PostIndex)},
      {0x4CC27800,
       "ld1 {v0.4s}, [x0], x2",
       {false, 0, false, 0, Indexing::PostIndex, 2, Extend::Lsl, 0, true, false}},
      // DC ZVA: the block holding Xt.
      {0xD50B7425,
       "dc zva, x5",
       {false, 5, true, 0, Indexing::Offset, NONE, Extend::Lsl, 0, false, true}},
  };
  for (const FormCase &C : Cases) {
    const auto Form = board::a64::AddressOf(C.Word);
    ASSERT_TRUE(Form.has_value()) << C.Text;
    EXPECT_EQ(C.Expected, *Form) << C.Text;
  }
}

TEST(A64Address, NoAddressForWhatAccessesNothing) {
  // A prefetch is a hint (C6.2.247 PRFM), an ADD no load or store.
  EXPECT_FALSE(board::a64::AddressOf(0xF9800000)); // prfm pldl1keep, [x0]
  EXPECT_FALSE(board::a64::AddressOf(0x91000400)); // add x0, x0, #1
}

struct AddressCase {
  uint32_t Word;
  const char *Rule;
  uint64_t Pc, Base, Index, Expected;
};

TEST(A64Address, EffectiveAddressFollowsTheExtendAndIndexRules) {
  const AddressCase Cases[] = {
      {0xB86C796A, "LSL #2: Xm times 4", 0, 0x1000, 3, 0x100C},
      {0xF86FD9CD, "SXTW #3: Wm -1 sign-extended, times 8", 0, 0x1000, 0xFFFFFFFF, 0xFF8},
      {0x38324A30, "UXTW: only Wm, the upper half dropped", 0, 0x1000, 0x100000001, 0x1001},
      {0xB81FCCA4, "pre-index: the access is at base plus imm", 0, 0x2000, 0, 0x1FFC},
      {0xF84084E6, "post-index: the access is at the base, imm comes after", 0, 0x2000, 0, 0x2000},
      {0xF9400862, "unsigned offset: base plus the scaled imm12", 0, 0x2000, 0, 0x2010},
      {0x18FFFFE0, "literal: the instruction's own address plus imm19 * 4", 0x4000, 0, 0, 0x3FFC},
      {0x4CC27800, "post-index by Xm: the access is at the base", 0, 0x3000, 0x40, 0x3000},
  };
  for (const AddressCase &C : Cases) {
    const auto Form = board::a64::AddressOf(C.Word);
    ASSERT_TRUE(Form.has_value()) << C.Rule;
    EXPECT_EQ(C.Expected, board::a64::EffectiveAddress(*Form, C.Pc, C.Base, C.Index)) << C.Rule;
  }
}

} // namespace
