#include "board/machine/A64.h"

#include <cstdio>
#include <string_view>

namespace board::a64 {

namespace {

// Bit field Word[High:Low].
constexpr unsigned Bits(uint32_t Word, unsigned High, unsigned Low) {
  return (Word >> Low) & ((1U << (High - Low + 1)) - 1);
}

std::string Printed(const char *Format, unsigned A, unsigned B = 0, unsigned C = 0, unsigned D = 0,
                    unsigned E = 0) {
  char Text[64];
  std::snprintf(Text, sizeof Text, Format, A, B, C, D, E);
  return Text;
}

struct Named {
  const char *Name;
  SystemEncoding Encoding;
  Rule Write; // MSR (or SYS) rule; every MRS of a register the CPU lets EL1 read is free
};

constexpr const char *FIRMWARE_OWNS = "the firmware owns this register (UEFI 2.10 section 2.3.6)";
constexpr const char *NO_EXCEPTION =
    "only an exception return reads it, and a driver takes no exception";
constexpr const char *TIMER = "the generic timer belongs to the firmware (UEFI 2.10 section 2.3.6)";

// The registers a driver may meet, by encoding (Arm ARM D13 and C5.3). Those the entry may
// change for a while are Checked: it must put them back before it returns.
constexpr Named REGISTERS[] = {
    {"MIDR_EL1", {3, 0, 0, 0, 0}, Rule::Refused},
    {"MPIDR_EL1", {3, 0, 0, 0, 5}, Rule::Refused},
    {"SCTLR_EL1", {3, 0, 1, 0, 0}, Rule::Checked},
    {"ACTLR_EL1", {3, 0, 1, 0, 1}, Rule::Refused},
    {"CPACR_EL1", {3, 0, 1, 0, 2}, Rule::Checked},
    {"TTBR0_EL1", {3, 0, 2, 0, 0}, Rule::Checked},
    {"TTBR1_EL1", {3, 0, 2, 0, 1}, Rule::Checked},
    {"TCR_EL1", {3, 0, 2, 0, 2}, Rule::Checked},
    {"SPSR_EL1", {3, 0, 4, 0, 0}, Rule::Refused},
    {"ELR_EL1", {3, 0, 4, 0, 1}, Rule::Refused},
    {"SP_EL0", {3, 0, 4, 1, 0}, Rule::Refused},
    {"SPSel", {3, 0, 4, 2, 0}, Rule::Refused},
    {"CurrentEL", {3, 0, 4, 2, 2}, Rule::Refused},
    {"ESR_EL1", {3, 0, 5, 2, 0}, Rule::Refused},
    {"FAR_EL1", {3, 0, 6, 0, 0}, Rule::Refused},
    {"PAR_EL1", {3, 0, 7, 4, 0}, Rule::Refused},
    {"MAIR_EL1", {3, 0, 10, 2, 0}, Rule::Checked},
    {"AMAIR_EL1", {3, 0, 10, 3, 0}, Rule::Refused},
    {"VBAR_EL1", {3, 0, 12, 0, 0}, Rule::Checked},
    {"ISR_EL1", {3, 0, 12, 1, 0}, Rule::Refused},
    {"CONTEXTIDR_EL1", {3, 0, 13, 0, 1}, Rule::Refused},
    {"TPIDR_EL1", {3, 0, 13, 0, 4}, Rule::Refused},
    {"CNTKCTL_EL1", {3, 0, 14, 1, 0}, Rule::Refused},
    {"CTR_EL0", {3, 3, 0, 0, 1}, Rule::Refused},
    {"DCZID_EL0", {3, 3, 0, 0, 7}, Rule::Refused},
    {"NZCV", {3, 3, 4, 2, 0}, Rule::Free},
    {"DAIF", {3, 3, 4, 2, 1}, Rule::Checked},
    {"FPCR", {3, 3, 4, 4, 0}, Rule::Free},
    {"FPSR", {3, 3, 4, 4, 1}, Rule::Free},
    {"TPIDR_EL0", {3, 3, 13, 0, 2}, Rule::Free},
    {"TPIDRRO_EL0", {3, 3, 13, 0, 3}, Rule::Refused},
    {"CNTFRQ_EL0", {3, 3, 14, 0, 0}, Rule::Refused},
    {"CNTPCT_EL0", {3, 3, 14, 0, 1}, Rule::Refused},
    {"CNTVCT_EL0", {3, 3, 14, 0, 2}, Rule::Refused},
    {"CNTP_TVAL_EL0", {3, 3, 14, 2, 0}, Rule::Refused},
    {"CNTP_CTL_EL0", {3, 3, 14, 2, 1}, Rule::Refused},
    {"CNTP_CVAL_EL0", {3, 3, 14, 2, 2}, Rule::Refused},
    {"CNTV_TVAL_EL0", {3, 3, 14, 3, 0}, Rule::Refused},
    {"CNTV_CTL_EL0", {3, 3, 14, 3, 1}, Rule::Refused},
    {"CNTV_CVAL_EL0", {3, 3, 14, 3, 2}, Rule::Refused},
    {"MDSCR_EL1", {2, 0, 0, 2, 2}, Rule::Refused},
    {"OSLAR_EL1", {2, 0, 1, 0, 4}, Rule::Refused},
    {"OSDLR_EL1", {2, 0, 1, 3, 4}, Rule::Refused},
    // System instructions (SYS, op0 1): cache maintenance by address is what a driver does
    // around DMA; by set and way, address translation and TLB maintenance are the firmware's.
    {"IC IALLUIS", {1, 0, 7, 1, 0}, Rule::Free},
    {"IC IALLU", {1, 0, 7, 5, 0}, Rule::Free},
    {"IC IVAU", {1, 3, 7, 5, 1}, Rule::Free},
    {"DC IVAC", {1, 0, 7, 6, 1}, Rule::Free},
    {"DC ZVA", {1, 3, 7, 4, 1}, Rule::Free},
    {"DC CVAC", {1, 3, 7, 10, 1}, Rule::Free},
    {"DC CVAU", {1, 3, 7, 11, 1}, Rule::Free},
    {"DC CVAP", {1, 3, 7, 12, 1}, Rule::Free},
    {"DC CIVAC", {1, 3, 7, 14, 1}, Rule::Free},
    {"DC ISW", {1, 0, 7, 6, 2}, Rule::Refused},
    {"DC CSW", {1, 0, 7, 10, 2}, Rule::Refused},
    {"DC CISW", {1, 0, 7, 14, 2}, Rule::Refused},
    {"TLBI VMALLE1", {1, 0, 8, 7, 0}, Rule::Refused},
    {"TLBI VMALLE1IS", {1, 0, 8, 3, 0}, Rule::Refused},
};

const Named *Find(const SystemEncoding &E) {
  for (const auto &Entry : REGISTERS) {
    if (Entry.Encoding == E) {
      return &Entry;
    }
  }
  return nullptr;
}

// Debug breakpoint and watchpoint registers n = CRm (Arm ARM D13.3): op0 2, op1 0, CRn 0.
const char *DebugPair(const SystemEncoding &E) {
  if (E.Op0 != 2 || E.Op1 != 0 || E.CRn != 0 || E.Op2 < 4) {
    return nullptr;
  }
  constexpr const char *NAMES[] = {"DBGBVR", "DBGBCR", "DBGWVR", "DBGWCR"};
  return NAMES[E.Op2 - 4];
}

SystemEncoding EncodingOf(uint32_t Word) {
  return {Bits(Word, 20, 19), Bits(Word, 18, 16), Bits(Word, 15, 12), Bits(Word, 11, 8),
          Bits(Word, 7, 5)};
}

std::string RegisterOperand(uint32_t Word) {
  const unsigned Rt = Bits(Word, 4, 0);
  return Rt == 31 ? std::string("xzr") : "x" + std::to_string(Rt);
}

// MRS, MSR (register), SYS and SYSL: 1101010100 L 1 o0 ... (Arm ARM C4.1.66).
bool IsSystemMove(uint32_t Word) { return (Word & 0xFFC00000U) == 0xD5000000U; }

} // namespace

bool MovesSystem(uint32_t Word, const SystemEncoding &Encoding, bool Write) {
  return IsSystemMove(Word) && Bits(Word, 20, 19) != 0 && EncodingOf(Word) == Encoding &&
         (Bits(Word, 21, 21) == 0) == Write;
}

std::string NameOf(const SystemEncoding &E) {
  if (const Named *Entry = Find(E)) {
    return Entry->Name;
  }
  if (const char *Pair = DebugPair(E)) {
    return std::string(Pair) + std::to_string(E.CRm) + "_EL1";
  }
  return Printed("S%u_%u_C%u_C%u_%u", E.Op0, E.Op1, E.CRn, E.CRm, E.Op2);
}

Ruling RuleFor(const SystemEncoding &E, bool Write) {
  if (E.Op0 == 1) { // a system instruction: SYSL has none a driver uses
    const Named *Entry = Write ? Find(E) : nullptr;
    if (Entry != nullptr && Entry->Write != Rule::Refused) {
      return {Entry->Write, nullptr};
    }
    if (E.CRn == 8) {
      return {Rule::Refused, "TLB maintenance belongs to the firmware, which owns the "
                             "translation tables"};
    }
    if (E.CRn == 7 && (E.CRm == 8 || E.CRm == 9)) {
      return {Rule::Refused, "address translation belongs to the firmware, which maps memory "
                             "one to one"};
    }
    return {Rule::Refused, "a boot-service driver uses no such system instruction"};
  }
  if (!Write) {
    return {Rule::Free, nullptr}; // the CPU itself refuses what EL1 may not read
  }
  if (E.Op0 == 2) {
    return {Rule::Refused, "the debug registers belong to the firmware's debugger"};
  }
  const Named *Entry = Find(E);
  if (Entry != nullptr && Entry->Write != Rule::Refused) {
    return {Entry->Write, nullptr};
  }
  if (E.Op0 == 3 && E.Op1 == 0 && E.CRn == 4 && E.CRm == 0) {
    return {Rule::Refused, NO_EXCEPTION};
  }
  if (E.Op0 == 3 && E.CRn == 14) {
    return {Rule::Refused, TIMER};
  }
  return {Rule::Refused, FIRMWARE_OWNS};
}

bool TakesOver(const SystemEncoding &E) {
  if (E.Op0 == 1) {
    return E.Op1 == 0 && (E.CRn == 8 || (E.CRn == 7 && (E.CRm == 8 || E.CRm == 9)));
  }
  if (E.Op0 == 3 && E.CRn == 14 && (E.Op1 == 3 ? E.CRm >= 2 : E.Op1 == 0 && E.CRm == 1)) {
    return true; // the timers' CTL, TVAL and CVAL, and CNTKCTL_EL1
  }
  constexpr const char *NAMES[] = {
      "SCTLR_EL1", "TTBR0_EL1", "TTBR1_EL1", "TCR_EL1", "MAIR_EL1", "AMAIR_EL1", "CONTEXTIDR_EL1",
      "VBAR_EL1",  "SPSR_EL1",  "ELR_EL1",   "SP_EL0",  "SPSel",    "TPIDR_EL1", "DAIF"};
  const Named *Entry = Find(E);
  if (Entry == nullptr) {
    return false;
  }
  for (const char *Name : NAMES) {
    if (std::string_view(Name) == Entry->Name) {
      return true;
    }
  }
  return false;
}

bool IsEret(uint32_t Word) {
  return Word == 0xD69F03E0U || Word == 0xD69F0BFFU || Word == 0xD69F0FFFU;
}

bool IsWfi(uint32_t Word) { return Word == 0xD503207FU; }

// Encodings from the Arm ARM (C4.1, the A64 encoding index); a form with an unallocated value
// of its fields is left out, since it raises an Undefined Instruction exception.
bool IsPlain(uint32_t Word) {
  const bool Sf = (Word >> 31) != 0;
  if ((Word & 0x1F800000U) == 0x11000000U) {
    return true; // ADD, ADDS, SUB, SUBS (immediate)
  }
  if ((Word & 0x1F800000U) == 0x12800000U) { // MOVN, MOVZ, MOVK: opc 01 is unallocated
    return ((Word >> 29) & 3) != 1 && (Sf || ((Word >> 22) & 1) == 0);
  }
  if ((Word & 0x1F000000U) == 0x0A000000U) { // logical (shifted register)
    return Sf || ((Word >> 15) & 1) == 0;
  }
  if ((Word & 0x1F200000U) == 0x0B000000U) { // ADD, SUB (shifted register): shift 11 unallocated
    return ((Word >> 22) & 3) != 3 && (Sf || ((Word >> 15) & 1) == 0);
  }
  return (Word & 0xFF000010U) == 0x54000000U || // B.cond
         (Word & 0xFC000000U) == 0x14000000U || // B
         (Word & 0x7E000000U) == 0x34000000U || // CBZ, CBNZ
         (Word & 0x7E000000U) == 0x36000000U;   // TBZ, TBNZ
}

bool IsBranch(uint32_t Word) {
  return (Word & 0x7C000000U) == 0x14000000U || // B, BL
         (Word & 0xFF000010U) == 0x54000000U || (Word & 0x7E000000U) == 0x34000000U ||
         (Word & 0x7E000000U) == 0x36000000U ||
         (Word & 0xFE000000U) == 0xD6000000U; // BR, BLR, RET, ERET and their authenticated forms
}

bool IsCallingException(uint32_t Word) {
  const uint32_t Kind = Word & 0xFFE0001FU;
  return Kind == 0xD4000001U || Kind == 0xD4000002U || Kind == 0xD4000003U;
}

std::string Describe(uint32_t Word) {
  // Exception generation: 11010100 opc imm16 op2 LL (Arm ARM C4.1.66).
  constexpr struct {
    uint32_t Pattern;
    const char *Name;
  } EXCEPTIONS[] = {{0xD4000001U, "SVC"},   {0xD4000002U, "HVC"},  {0xD4000003U, "SMC"},
                    {0xD4200000U, "BRK"},   {0xD4400000U, "HLT"},  {0xD4A00001U, "DCPS1"},
                    {0xD4A00002U, "DCPS2"}, {0xD4A00003U, "DCPS3"}};
  for (const auto &E : EXCEPTIONS) {
    if ((Word & 0xFFE0001FU) == E.Pattern) {
      return std::string(E.Name) + Printed(" #0x%X", Bits(Word, 20, 5));
    }
  }
  if (Bits(Word, 31, 16) == 0) {
    return Printed("UDF #0x%X", Bits(Word, 15, 0));
  }
  if (IsEret(Word)) {
    return Word == 0xD69F03E0U ? "ERET" : Word == 0xD69F0BFFU ? "ERETAA" : "ERETAB";
  }
  if (IsWfi(Word)) {
    return "WFI";
  }
  if (IsSystemMove(Word) && Bits(Word, 20, 19) != 0) {
    const bool Read = Bits(Word, 21, 21) != 0;
    const std::string Name = NameOf(EncodingOf(Word));
    if (Bits(Word, 20, 19) == 1) { // SYS / SYSL
      return Read ? RegisterOperand(Word) + " = SYSL " + Name
                  : Name + (Bits(Word, 4, 0) == 31 ? "" : ", " + RegisterOperand(Word));
    }
    return Read ? "MRS " + RegisterOperand(Word) + ", " + Name
                : "MSR " + Name + ", " + RegisterOperand(Word);
  }
  return Printed("instruction 0x%08X", Word);
}

namespace {

// SIMD multiple structures (LD1-LD4, ST1-ST4): registers per opcode (Arm ARM C4.1.66).
std::optional<Transfer> MultipleStructures(uint32_t Word) {
  unsigned Registers = 0;
  switch (Bits(Word, 15, 12)) {
  case 0x0: // LD4/ST4
  case 0x2: // LD1/ST1, four registers
    Registers = 4;
    break;
  case 0x4: // LD3/ST3
  case 0x6: // LD1/ST1, three registers
    Registers = 3;
    break;
  case 0x8: // LD2/ST2
  case 0xA: // LD1/ST1, two registers
    Registers = 2;
    break;
  case 0x7: // LD1/ST1, one register
    Registers = 1;
    break;
  default:
    return std::nullopt;
  }
  const unsigned RegisterBytes = Bits(Word, 30, 30) != 0 ? 16 : 8;
  return Transfer{Registers * RegisterBytes, Registers, "vector"};
}

// SIMD single structure (one lane, or LD1R-LD4R replicating one element).
Transfer SingleStructure(uint32_t Word) {
  const unsigned Opcode = Bits(Word, 15, 13);
  const unsigned Elements = (((Opcode & 1) << 1) | Bits(Word, 21, 21)) + 1;
  unsigned ElementBytes = 1;
  switch (Opcode >> 1) {
  case 0:
    ElementBytes = 1;
    break;
  case 1:
    ElementBytes = 2;
    break;
  case 2:
    ElementBytes = (Bits(Word, 10, 10) != 0) ? 8 : 4;
    break;
  default:
    ElementBytes = 1U << Bits(Word, 11, 10);
    break;
  }
  return Transfer{Elements * ElementBytes, Elements, "vector element"};
}

// Load/store exclusive, ordered and compare-and-swap: size, o2 (bit 23), o1 (bit 21).
Transfer Exclusive(uint32_t Word) {
  const unsigned Size = Bits(Word, 31, 30);
  const bool O2 = Bits(Word, 23, 23) != 0, O1 = Bits(Word, 21, 21) != 0;
  if (!O2 && O1) {
    // LDXP/STXP pairs of 32 or 64 bits; CASP (size 0 or 1) of 32 or 64 bits per register.
    const unsigned RegisterBytes = Size >= 2 ? 1U << Size : 4U << (Size & 1);
    return Transfer{2 * RegisterBytes, 2, Size >= 2 ? "exclusive pair" : "compare-and-swap pair"};
  }
  return Transfer{1U << Size, 1, O2 && O1 ? "compare-and-swap" : O2 ? nullptr : "exclusive"};
}

std::optional<Transfer> Literal(uint32_t Word) {
  const unsigned Opc = Bits(Word, 31, 30);
  if (Bits(Word, 26, 26) != 0) {
    return Opc == 3 ? std::nullopt : std::optional<Transfer>(Transfer{4U << Opc, 1, nullptr});
  }
  constexpr unsigned BYTES[] = {4, 8, 4, 0}; // LDR w, LDR x, LDRSW, PRFM (no access)
  return BYTES[Opc] == 0 ? std::nullopt : std::optional<Transfer>(Transfer{BYTES[Opc], 1, nullptr});
}

std::optional<Transfer> Pair(uint32_t Word) {
  const unsigned Opc = Bits(Word, 31, 30);
  if (Opc == 3) {
    return std::nullopt;
  }
  // General registers: 32-bit, LDPSW (32-bit), 64-bit; SIMD: S, D, Q.
  const unsigned RegisterBytes = Bits(Word, 26, 26) != 0 ? 4U << Opc : Opc == 2 ? 8 : 4;
  return Transfer{2 * RegisterBytes, 2, "pair"};
}

std::optional<Transfer> Single(uint32_t Word) {
  const unsigned Size = Bits(Word, 31, 30), Opc = Bits(Word, 23, 22);
  const bool Simd = Bits(Word, 26, 26) != 0;
  const bool Atomic = Bits(Word, 25, 24) == 0 && Bits(Word, 21, 21) != 0 && Bits(Word, 11, 10) == 0;
  if (Atomic && !Simd) {
    return Transfer{1U << Size, 1, "atomic"};
  }
  if (!Simd && Size == 3 && Opc == 2) {
    return std::nullopt; // PRFM: a hint, no access
  }
  if (Simd && Size == 0 && (Opc & 2) != 0) {
    return Transfer{16, 1, nullptr}; // LDR/STR Q
  }
  return Transfer{1U << Size, 1, nullptr};
}

} // namespace

std::optional<Transfer> TransferOf(uint32_t Word, unsigned ZvaBytes) {
  if ((Word & 0xFFFFFFE0U) == 0xD50B7420U) {
    return Transfer{ZvaBytes, 1, "DC ZVA"};
  }
  if ((Word & 0x0A000000U) != 0x08000000U) {
    return std::nullopt; // not in the loads and stores group (op0 x1x0)
  }
  if ((Word & 0xBFBF0000U) == 0x0C000000U || (Word & 0xBFA00000U) == 0x0C800000U) {
    return MultipleStructures(Word);
  }
  if ((Word & 0xBF9F0000U) == 0x0D000000U || (Word & 0xBF800000U) == 0x0D800000U) {
    return SingleStructure(Word);
  }
  if ((Word & 0x3F000000U) == 0x08000000U) {
    return Exclusive(Word);
  }
  if ((Word & 0x3B000000U) == 0x18000000U) {
    return Literal(Word);
  }
  if ((Word & 0x38000000U) == 0x28000000U) {
    return Pair(Word);
  }
  if ((Word & 0x38000000U) == 0x38000000U) {
    return Single(Word);
  }
  return std::nullopt;
}

} // namespace board::a64

namespace board::a64 {

namespace {

int64_t SignExtend(uint32_t Field, unsigned Width) {
  return static_cast<int64_t>(static_cast<uint64_t>(Field) << (64 - Width)) >> (64 - Width);
}

// SIMD structures (C4.1.66, "Advanced SIMD load/store multiple structures" and "single
// structure"): the base alone; post-index moves it by Xm, or by the bytes moved when Rm is 31.
AddressForm Structures(uint32_t Word, unsigned Bytes) {
  AddressForm Form;
  Form.Base = Bits(Word, 9, 5);
  Form.Reads = Bits(Word, 22, 22) != 0;
  Form.Writes = !Form.Reads;
  if (Bits(Word, 23, 23) != 0) {
    Form.Index = Indexing::PostIndex;
    const unsigned Rm = Bits(Word, 20, 16);
    if (Rm == 31) {
      Form.Offset = Bytes;
    } else {
      Form.IndexRegister = Rm;
    }
  }
  return Form;
}

// Exclusive, ordered and compare-and-swap: the base alone. The emulator makes a store
// exclusive as a compare-and-swap, so it may read as well as write.
AddressForm ExclusiveForm(uint32_t Word) {
  AddressForm Form;
  Form.Base = Bits(Word, 9, 5);
  const bool Load = Bits(Word, 22, 22) != 0, O2 = Bits(Word, 23, 23) != 0,
             O1 = Bits(Word, 21, 21) != 0;
  const bool Swap = O1 && (O2 || Bits(Word, 31, 30) < 2); // CAS, CASP
  Form.Reads = Load || Swap || !O2;
  Form.Writes = !Load || Swap;
  return Form;
}

AddressForm PairForm(uint32_t Word, unsigned RegisterBytes) {
  AddressForm Form;
  Form.Base = Bits(Word, 9, 5);
  Form.Offset = SignExtend(Bits(Word, 21, 15), 7) * static_cast<int64_t>(RegisterBytes);
  constexpr Indexing MODES[] = {Indexing::Offset, Indexing::PostIndex, Indexing::Offset,
                                Indexing::PreIndex}; // no-allocate, post, offset, pre
  Form.Index = MODES[Bits(Word, 24, 23)];
  Form.Reads = Bits(Word, 22, 22) != 0;
  Form.Writes = !Form.Reads;
  return Form;
}

// Bits 21 and 11:10 of the single-register forms with bits 25:24 = 00.
std::optional<AddressForm> UnscaledForm(uint32_t Word, AddressForm Form, unsigned Scale) {
  const unsigned Kind = Bits(Word, 11, 10);
  if (Bits(Word, 21, 21) == 0) { // 9-bit signed immediate, never scaled
    Form.Offset = SignExtend(Bits(Word, 20, 12), 9);
    constexpr Indexing MODES[] = {Indexing::Offset, Indexing::PostIndex, Indexing::Offset,
                                  Indexing::PreIndex}; // unscaled, post, unprivileged, pre
    Form.Index = MODES[Kind];
    return Form;
  }
  if (Kind == 2) { // register offset: option 010 UXTW, 011 LSL, 110 SXTW, 111 SXTX
    const unsigned Option = Bits(Word, 15, 13);
    if ((Option & 2) == 0) {
      return std::nullopt;
    }
    constexpr Extend KINDS[] = {Extend::Uxtw, Extend::Lsl, Extend::Sxtw, Extend::Sxtx};
    Form.IndexRegister = Bits(Word, 20, 16);
    Form.Kind = KINDS[((Option >> 2) << 1) | (Option & 1)];
    Form.Shift = Bits(Word, 12, 12) != 0 ? Scale : 0;
    return Form;
  }
  if (Kind == 0) { // atomic memory operations: the base alone; all but LDAPR read and write
    const bool Ldapr = Bits(Word, 15, 15) != 0 && Bits(Word, 14, 12) == 4;
    Form.Reads = true;
    Form.Writes = !Ldapr;
    return Form;
  }
  // LDRAA, LDRAB: S:imm9 scaled by 8, bit 11 writes back.
  Form.Offset = SignExtend((Bits(Word, 22, 22) << 9) | Bits(Word, 20, 12), 10) * 8;
  Form.Index = Bits(Word, 11, 11) != 0 ? Indexing::PreIndex : Indexing::Offset;
  Form.Reads = true;
  Form.Writes = false;
  return Form;
}

std::optional<AddressForm> SingleForm(uint32_t Word) {
  const unsigned Size = Bits(Word, 31, 30), Opc = Bits(Word, 23, 22);
  const bool Simd = Bits(Word, 26, 26) != 0;
  AddressForm Form;
  Form.Base = Bits(Word, 9, 5);
  Form.Reads = Simd ? (Opc & 1) != 0 : Opc != 0;
  Form.Writes = !Form.Reads;
  const unsigned Scale = Simd && (Opc & 2) != 0 ? 4 : Size; // a Q register moves 16 bytes
  if (Bits(Word, 24, 24) != 0) { // unsigned 12-bit immediate, scaled by the access size
    Form.Offset = static_cast<int64_t>(Bits(Word, 21, 10)) << Scale;
    return Form;
  }
  return UnscaledForm(Word, Form, Scale);
}

} // namespace

std::optional<AddressForm> AddressOf(uint32_t Word) {
  const auto Whole = TransferOf(Word, 64);
  if (!Whole) {
    return std::nullopt;
  }
  if ((Word & 0xFFFFFFE0U) == 0xD50B7420U) { // DC ZVA, Xt
    AddressForm Form;
    Form.Base = Bits(Word, 4, 0);
    Form.ZeroBlock = true;
    Form.Writes = true;
    return Form;
  }
  if ((Word & 0xBFBF0000U) == 0x0C000000U || (Word & 0xBFA00000U) == 0x0C800000U ||
      (Word & 0xBF9F0000U) == 0x0D000000U || (Word & 0xBF800000U) == 0x0D800000U) {
    return Structures(Word, Whole->Bytes);
  }
  if ((Word & 0x3F000000U) == 0x08000000U) {
    return ExclusiveForm(Word);
  }
  if ((Word & 0x3B000000U) == 0x18000000U) { // literal: imm19 words from the instruction
    AddressForm Form;
    Form.Literal = true;
    Form.Offset = SignExtend(Bits(Word, 23, 5), 19) * 4;
    Form.Reads = true;
    return Form;
  }
  if ((Word & 0x38000000U) == 0x28000000U) {
    return PairForm(Word, Whole->Bytes / 2);
  }
  return SingleForm(Word);
}

} // namespace board::a64
