// A driver's own instructions on the board: system registers, exceptions, WFI, ERET, branches,
// the state it returns in and the true width of its device accesses. Each row patches a few
// instruction words into the slots of a template image (tests/board/images/Misbehave.cpp, number
// 32) and names what the report must say.
#include <gmock/gmock.h>

#include <algorithm>

#include "BoardFixture.h"
#include "board/report/Report.h"

namespace {

using namespace boardtest;
using ::testing::HasSubstr;

// Where the template's slots land at the default load base: the first slot follows the marker
// MOVZ x17, #0x5107 (checked by SlotsAreWhereTheTableSaysTheyAre).
constexpr uint64_t SLOT = 0x20000103C;
constexpr uint32_t MARKER = 0xD28A20F1; // movz x17, #0x5107
constexpr uint32_t NOP = 0xD503201F;

struct Template {
  std::vector<uint8_t> File;
  size_t Slots = 0; // file offset of the first slot
};

const Template &Slots() {
  static const Template T = [] {
    std::string Error;
    Template Loaded;
    Loaded.File = *board::ReadFile(std::string(MISBEHAVE_DIR) + "/instruction-slots.efi", Error);
    for (size_t At = 0; At + 4 <= Loaded.File.size(); At += 4) {
      uint32_t Word = 0;
      std::memcpy(&Word, Loaded.File.data() + At, 4);
      if (Word == MARKER) {
        Loaded.Slots = At + 4;
        break;
      }
    }
    return Loaded;
  }();
  return T;
}

board::BootResult BootWith(const std::vector<uint32_t> &Words) {
  std::vector<uint8_t> File = Slots().File;
  for (size_t Index = 0; Index < Words.size(); Index++) {
    Patch(File, Slots().Slots + 4 * Index, Words[Index]);
  }
  std::string Error;
  auto Image = board::ParsePeImage(File, Error);
  EXPECT_TRUE(Image.has_value()) << Error;
  board::BoardConfig Config;
  Config.InstructionBudget = 100000;
  return Image ? board::Boot(*Image, Config) : board::BootResult{};
}

std::string Lines(const std::vector<std::string> &Texts) {
  std::string All;
  for (const auto &Text : Texts)
    All += Text + "\n";
  return All;
}

// The template itself: found, at the address the table assumes, and clean with its NOPs.
TEST(InstructionSlots, SlotsAreWhereTheTableSaysTheyAre) {
  ASSERT_NE(0u, Slots().Slots);
  const auto Image = ReadImage(std::string(MISBEHAVE_DIR) + "/instruction-slots.efi");
  bool Found = false;
  for (const auto &Section : Image.Sections) {
    if (Slots().Slots >= Section.RawOffset && Slots().Slots < Section.RawOffset + Section.RawSize) {
      EXPECT_EQ(SLOT, board::DEFAULT_LOAD_BASE + Section.VirtualAddress +
                          (Slots().Slots - Section.RawOffset));
      Found = true;
    }
  }
  EXPECT_TRUE(Found);
  const auto R = BootWith({NOP});
  EXPECT_TRUE(board::BootClean(R)) << Lines(board::Texts(R, board::NoteLevel::Problem));
}

struct InstructionCase {
  const char *Name;
  std::vector<uint32_t> Words;
  const char *Problem; // null: the boot stays clean
};

void PrintTo(const InstructionCase &C, std::ostream *Out) { *Out << C.Name; }

class DriverInstruction : public ::testing::TestWithParam<InstructionCase> {};

// What UEFI's AArch64 boot-service environment (UEFI 2.10 section 2.3.6) allows runs and the
// boot stays clean; anything else stops the run, naming the instruction, the register or the
// exception, and the pc; a change the entry does not undo is named with both values.
TEST_P(DriverInstruction, RunsOrIsNamed) {
  const auto R = BootWith(GetParam().Words);
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_EQ("", board::BoardFaultOf(R));
  EXPECT_NE(3, board::ExitStatusOf(R));
  if (GetParam().Problem == nullptr) {
    EXPECT_TRUE(board::BootClean(R)) << Lines(board::Texts(R, board::NoteLevel::Problem));
    return;
  }
  EXPECT_FALSE(board::BootClean(R));
  EXPECT_THAT(Lines(board::Texts(R, board::NoteLevel::Problem)), HasSubstr(GetParam().Problem));
}

// Word encodings from the Arm ARM (C6): MSR <reg>, Xt is 0xD5100000 | o0 << 19 | op1 << 16 |
// CRn << 12 | CRm << 8 | op2 << 5 | Rt (op0 = 2 + o0); MRS sets bit 21 as well.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverInstruction,
    ::testing::Values(
        // A write to a hardware breakpoint register: once it took the emulator down with it.
        InstructionCase{"DbgBcr0",
                        {0xD2803CE1, 0xD51000A1}, // mov x1, #0x1E7; msr dbgbcr0_el1, x1
                        "driver fault: MSR DBGBCR0_EL1, x1 (0x1E7) at pc 0x200001040: the debug "
                        "registers belong to the firmware's debugger"},
        InstructionCase{
            "DbgBcr5", {0xD2803CE1, 0xD51005A1}, "MSR DBGBCR5_EL1, x1 (0x1E7) at pc 0x200001040"},
        InstructionCase{"DbgWvr1", {0xD51001C1}, "MSR DBGWVR1_EL1, x1"},
        InstructionCase{"ElrEl1",
                        {0xD5184020}, // msr elr_el1, x0
                        "MSR ELR_EL1, x0 (0x0) at pc 0x20000103C: only an exception return reads "
                        "it"},
        InstructionCase{"TimerControl",
                        {0xD51BE220}, // msr cntp_ctl_el0, x0
                        "MSR CNTP_CTL_EL0, x0 (0x0) at pc 0x20000103C: the generic timer belongs "
                        "to the firmware"},
        InstructionCase{"Tlbi",
                        {0xD508871F},
                        "TLBI VMALLE1 at pc 0x20000103C: TLB maintenance belongs to the "
                        "firmware"},
        // Exception-generating instructions. SVC, HVC and SMC: a call to a higher level.
        InstructionCase{"Svc",
                        {0xD4000021}, // svc #1
                        "driver fault: SVC #0x1 at pc 0x20000103C: a call to a more privileged "
                        "level"},
        InstructionCase{
            "Hvc", {0xD4000002}, "HVC #0x0 at pc 0x20000103C: a call to a more privileged level"},
        InstructionCase{
            "Smc", {0xD4000003}, "SMC #0x0 at pc 0x20000103C: a call to a more privileged level"},
        // SCTLR_EL1.M on with no translation tables: the fetch after the MSR faults.
        InstructionCase{"MmuOnWithoutTables",
                        {0xD5381000, 0xB2400000, 0xD5181000}, // mrs; orr x0, x0, #1; msr
                        "driver fault: instruction abort at pc 0x200001048: the fetch faulted in "
                        "the translation the driver changed"},
        InstructionCase{
            "Brk", {0xD4200000}, "BRK #0x0 at pc 0x20000103C: a breakpoint with no debugger"},
        InstructionCase{"Hlt", {0xD4400000}, "HLT #0x0 at pc 0x20000103C: a halting debug event"},
        InstructionCase{"Udf", {0x00000000}, "UDF #0x0 at pc 0x20000103C: undefined at EL1"},
        // No interrupt source exists on the board: a WFI never wakes.
        InstructionCase{"Wfi",
                        {0xD503207F},
                        "driver fault: WFI at pc 0x20000103C waits for an interrupt that can "
                        "never arrive"},
        // ELR_EL1 and SPSR_EL1 hold 0 as the firmware hands over the CPU: EL0 at address 0.
        InstructionCase{"Eret",
                        {0xD69F03E0},
                        "driver fault: ERET at pc 0x20000103C would return to EL0 at 0x0 from no "
                        "exception"},
        // FreePool's trap is slot 6 (its offset 72 in EFI_BOOT_SERVICES, 24 + 8 * 6) at
        // 0x600010000 + 4 * 6 = 0x600010018: two bytes into it is no instruction.
        InstructionCase{"BranchToTrapPlusTwo",
                        {0xF9402521, 0x91000821, 0xD61F0020}, // ldr x1, [x9, #72]; add; br x1
                        "driver fault: branch to the misaligned address 0x60001001A from pc "
                        "0x200001044: A64 instructions are 4-byte aligned"},
        // The state the entry must return in: each register named with both values. DAIF is all
        // four masks (0x3C0) as the firmware hands over the CPU.
        InstructionCase{"DaifCleared",
                        {0xD5034FFF},
                        "DAIF not preserved: 0x3C0 on entry, 0x0 on "
                        "return"},
        InstructionCase{"VbarMoved",
                        {0xD2820000, 0xD518C000}, // mov x0, #0x1000; msr vbar_el1, x0
                        "VBAR_EL1 not preserved: 0x0 on entry, 0x1000 on return"},
        // CPACR_EL1.FPEN (bits 21:20) = 0b11 on entry: FP and SIMD on.
        InstructionCase{"FpTurnedOff",
                        {0xD518105F}, // msr cpacr_el1, xzr
                        "CPACR_EL1 not preserved: 0x300000 on entry, 0x0 on return"},
        InstructionCase{"Ttbr0Moved",
                        {0xD518200A}, // msr ttbr0_el1, x10
                        "TTBR0_EL1 not preserved: 0x0 on entry, 0x3230000 on return"},
        InstructionCase{"MairChanged",
                        {0xD518A20A}, // msr mair_el1, x10
                        "MAIR_EL1 not preserved: 0x0 on entry, 0x3230000 on return"},
        // SCTLR_EL1.A (bit 1) turned on: alignment checking the firmware did not ask for. The
        // board hands over the CPU's reset value 0xC50838; with A set it reads 0xC5083A.
        InstructionCase{"AlignmentChecking",
                        {0xD5381000, 0xB27F0000, 0xD5181000}, // mrs; orr x0, x0, #2; msr
                        "SCTLR_EL1 not preserved: 0xC50838 on entry, 0xC5083A on return"},
        // What a driver may do: hints, flags, FP control, cache maintenance by address, system
        // registers read, and SCTLR_EL1 written with what it held.
        InstructionCase{"Wfe", {0xD503205F}, nullptr},
        InstructionCase{"Yield", {0xD503203F}, nullptr},
        InstructionCase{"Flags", {0xD51B421F}, nullptr},                 // msr nzcv, xzr
        InstructionCase{"FpControl", {0xD53B4400, 0xD51B4400}, nullptr}, // mrs/msr fpcr, x0
        InstructionCase{"CleanPool", {0xD50B7E2D}, nullptr},             // dc civac, x13
        InstructionCase{"CurrentEl", {0xD5384240}, nullptr},             // mrs x0, currentel
        InstructionCase{"SctlrRewritten", {0xD5381000, 0xD5181000}, nullptr},
        // Device accesses at their true width: a Q register is 128 bits, a pair two registers,
        // LD4 of four Q registers 512 bits, DC ZVA the 64-byte block of DCZID_EL0.BS = 4.
        InstructionCase{"StrQ",
                        {0x91030141, 0x3D800020}, // add x1, x10, #0xC0; str q0, [x1]
                        "128-bit device write at 0x32300C0 from pc 0x200001040: the register is "
                        "32 bits wide"},
        // 0xA8 is 8 modulo 16: a Q access there is unaligned for its 16 bytes.
        InstructionCase{"StrQUnaligned",
                        {0x9102A141, 0x3D800020}, // add x1, x10, #0xA8; str q0, [x1]
                        "unaligned 128-bit device write at 0x32300A8 from pc 0x200001040"},
        InstructionCase{"StpW",
                        {0x29150540}, // stp w0, w1, [x10, #0xA8]
                        "64-bit device write (pair) at 0x32300A8 from pc 0x20000103C"},
        InstructionCase{"Ld4",
                        {0x4C400140}, // ld4 {v0.16b-v3.16b}, [x10]
                        "512-bit device read (vector) at 0x3230000 from pc 0x20000103C"},
        InstructionCase{"DcZva",
                        {0xD50B742A}, // dc zva, x10
                        "512-bit device write (DC ZVA) at 0x3230000 from pc 0x20000103C"},
        // 0x3230FFE + 4 crosses into the window's next 4 KiB page: still one unaligned read.
        InstructionCase{"UnalignedAcrossAPage",
                        {0x913FF941, 0xB9400020}, // add x1, x10, #0xFFE; ldr w0, [x1]
                        "unaligned 32-bit device read at 0x3230FFE from pc 0x200001040"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A refused access reaches no device, not even in part: the pieces the emulator splits it into
// are never the driver's accesses.
TEST(DriverInstruction, RefusedAccessReachesNoDevice) {
  const std::vector<std::vector<uint32_t>> Refused = {
      {0x913FF941, 0xB9400020}, // unaligned 32-bit read across a page
      {0x9102A141, 0x3D800020}, // str q0 to a 32-bit register
      {0x29150540},             // stp w0, w1
      {0x4C400140},             // ld4
  };
  for (const auto &Words : Refused) {
    const auto R = BootWith(Words);
    EXPECT_FALSE(board::BootClean(R));
    EXPECT_EQ(0u, AccessesOf(R).size()) << Lines(board::Texts(R, board::NoteLevel::Problem));
  }
}

// A branch to a trap + 2 runs no service; a Q store to the pool is one 16-byte store.
TEST(DriverInstruction, ServicesRunOnlyAtTheirTrapAndStoresKeepTheirWidth) {
  const auto Misaligned = BootWith({0xF9402521, 0x91000821, 0xD61F0020});
  ASSERT_EQ(1u, Misaligned.Calls.size()); // the template's own AllocatePool only
  EXPECT_EQ("AllocatePool", Misaligned.Calls[0].Name);

  const auto Stored = BootWith({0x3D8001A0}); // str q0, [x13]
  EXPECT_TRUE(board::BootClean(Stored)) << Lines(board::Texts(Stored, board::NoteLevel::Problem));
  ASSERT_EQ(1u, Stored.Stores.size());
  EXPECT_EQ(16u, Stored.Stores[0].Width);
  EXPECT_EQ(0u, Stored.Stores[0].Offset);
}

// FreePool(NULL) as a tail call: the caller named (in the warning a harmless misuse gets) is the
// branch into the service, not x30 - 4 (which then points into the firmware's trap page).
TEST(DriverInstruction, TailCallNamesTheBranch) {
  // ldr x1, [x9, #72]; mov x0, #0; ldp x29, x30, [sp], #32; br x1
  const auto R = BootWith({0xF9402521, 0xD2800000, 0xA8C27BFD, 0xD61F0020});
  ASSERT_EQ(2u, R.Calls.size());
  EXPECT_EQ("FreePool", R.Calls[1].Name);
  EXPECT_EQ(0x200001048u, R.Calls[1].Pc);
  EXPECT_THAT(Lines(board::Texts(R, board::NoteLevel::Warning)), HasSubstr("0x200001048"));
}

} // namespace

namespace {

// A reused engine hands every boot the firmware's system state, not what the last boot left:
// the same driver changing VBAR_EL1 and SCTLR_EL1 gets the same problems on every boot.
TEST(DriverInstruction, ReusedEngineStartsEachBootFromTheFirmwaresState) {
  std::vector<uint8_t> File = Slots().File;
  // mov x0, #0x1000; msr vbar_el1, x0; mrs x0, sctlr_el1; orr x0, x0, #2; msr sctlr_el1, x0
  const uint32_t Words[] = {0xD2820000, 0xD518C000, 0xD5381000, 0xB27F0000, 0xD5181000};
  for (size_t Index = 0; Index < std::size(Words); Index++) {
    Patch(File, Slots().Slots + 4 * Index, Words[Index]);
  }
  std::string Error;
  const auto Image = board::ParsePeImage(File, Error);
  ASSERT_TRUE(Image.has_value()) << Error;
  board::BoardSession Session(*Image);
  const std::string Expected = "SCTLR_EL1 not preserved: 0xC50838 on entry, 0xC5083A on return\n"
                               "VBAR_EL1 not preserved: 0x0 on entry, 0x1000 on return\n";
  for (unsigned Boot = 0; Boot < 3; Boot++) {
    const auto R = Session.Boot({});
    std::string Changed;
    for (const auto &Problem : board::Texts(R, board::NoteLevel::Problem)) {
      if (Problem.find("not preserved") != std::string::npos)
        Changed += Problem + "\n";
    }
    EXPECT_EQ(Expected, Changed) << "boot " << Boot;
  }
}

} // namespace

namespace {

// More ERET words in the code than the board hooks one by one (64): one hook over their span,
// which stops an ERET that runs and lets every other instruction in the span run. Slot 0 branches
// over an ERET in slot 1; seventy more lie in the section's padding after the template's return.
TEST(DriverInstruction, ManyEretsShareOneHookThatStopsOnlyAnEret) {
  constexpr uint32_t ERET = 0xD69F03E0, B_PLUS_8 = 0x14000002;
  std::vector<uint32_t> Words(16, NOP);
  Words.insert(Words.end(), {0xD2800000, 0xA8C27BFD, 0xD65F03C0}); // the template's return
  Words.insert(Words.end(), 70, ERET);
  Words[0] = B_PLUS_8;
  Words[1] = ERET;
  const auto Skipped = BootWith(Words);
  EXPECT_TRUE(board::BootClean(Skipped)) << Lines(board::Texts(Skipped, board::NoteLevel::Problem));

  Words[0] = NOP; // now the ERET in slot 1 runs
  const auto Stopped = BootWith(Words);
  EXPECT_THAT(Lines(board::Texts(Stopped, board::NoteLevel::Problem)),
              HasSubstr("driver fault: ERET at pc 0x200001040 would return to EL0 at 0x0"));
}

} // namespace
