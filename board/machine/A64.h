// What the board reads out of an A64 instruction word itself (Arm ARM, chapter C4, "A64
// Instruction Set Encoding"): the system registers and instructions a driver reaches, the rule
// the boot-service environment has for each (UEFI 2.10 section 2.3.6), the instructions that
// take an exception or wait, and the true size of a load or store, which Unicorn hands its
// hooks split into pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace board::a64 {

// A system register or system instruction by its encoding (Arm ARM C5.1.2: op0, op1, CRn, CRm,
// op2; MRS/MSR use op0 2 and 3, SYS/SYSL op0 1).
struct SystemEncoding {
  unsigned Op0, Op1, CRn, CRm, Op2;
  bool operator==(const SystemEncoding &) const = default;
};

// The architectural name ("SCTLR_EL1", "DC ZVA"), or the generic form S3_1_C15_C2_0 for one the
// board does not name.
std::string NameOf(const SystemEncoding &Encoding);

// Whether Word is MSR (register) or SYS (Write true), MRS or SYSL (Write false) of Encoding.
bool MovesSystem(uint32_t Word, const SystemEncoding &Encoding, bool Write);

// What a driver may do with a system register or system instruction.
enum class Rule {
  Free,    // runs, nothing more to check (NZCV, FPCR, cache maintenance by address, ...)
  Checked, // runs; the entry's return must find the register as it was on entry
  Refused, // stops the run: the register belongs to the firmware
};

struct Ruling {
  Rule Kind;
  const char *Why; // for Refused: why the driver may not (completes "... at pc X: ")
};

// MRS reads (Write false), MSR writes (Write true), SYS (Write true) and SYSL (Write false).
Ruling RuleFor(const SystemEncoding &Encoding, bool Write);

// Whether writing Encoding (MSR, or SYS for op0 1) is what only an operating system does once
// it owns the machine: the translation regime (SCTLR_EL1, TTBR0/1_EL1, TCR_EL1, MAIR_EL1,
// AMAIR_EL1, CONTEXTIDR_EL1, TLB maintenance, address translation), the exception set-up
// (VBAR_EL1, SPSR_EL1, ELR_EL1, SP_EL0, SPSel, TPIDR_EL1) or the interrupts (DAIF, the generic
// timer and CNTKCTL_EL1).
bool TakesOver(const SystemEncoding &Encoding);

// A short text of the instruction word for a problem: "SVC #0x1", "BRK #0x0", "WFI", "ERET",
// "MSR DBGBCR0_EL1, x1", "UDF #0x0"; "instruction 0x12345678" when the board has no name for it.
std::string Describe(uint32_t Word);

bool IsEret(uint32_t Word);             // ERET, ERETAA, ERETAB
bool IsWfi(uint32_t Word);              // WFI (WFE is a hint the board completes at once)
bool IsCallingException(uint32_t Word); // SVC, HVC, SMC: the exception returns to the next word

// Words the CPU runs without touching memory or system state and without any exception: ADD
// and SUB (immediate, shifted register), MOVZ, MOVN, MOVK, logical (shifted register) and the
// direct branches B, B.cond, CBZ, CBNZ, TBZ, TBNZ, each only in an allocated encoding.
bool IsPlain(uint32_t Word);
// A branch of any kind: the emulator ends a block of translated code at each one.
bool IsBranch(uint32_t Word);

// One load or store as the instruction makes it: the bytes it moves in all, how many registers
// they fill or come from, and the form when it is more than one plain register.
struct Transfer {
  unsigned Bytes = 0;
  unsigned Registers = 1;
  const char *Form = nullptr; // "pair", "vector", "DC ZVA", ...; null for one register
};

// ZvaBytes: the block DC ZVA zeroes (DCZID_EL0). Nothing for a word that is no load or store.
std::optional<Transfer> TransferOf(uint32_t Word, unsigned ZvaBytes);

// How a load or store forms its address (Arm ARM C1.3.3, "Address generation", and the
// encodings of C4.1.66): a base register plus an immediate or an extended and shifted index
// register, written back before the access (pre-index) or after it (post-index), or an offset
// from the instruction's own address (a literal load).
enum class Indexing {
  Offset,    // [Xn, #imm] or [Xn, Xm, extend #amount]: the base is left as it was
  PreIndex,  // [Xn, #imm]!: the access is at Xn + imm, which Xn then holds
  PostIndex, // [Xn], #imm or [Xn], Xm: the access is at Xn, then Xn moves on
};

// How an index register is widened before it is shifted and added (the "option" field).
enum class Extend { Uxtw, Lsl, Sxtw, Sxtx };

constexpr unsigned NO_REGISTER = 32;

struct AddressForm {
  bool Literal = false; // the address is the instruction's own plus Offset; no register
  // Xn, where 31 is SP. DC ZVA takes its address from Xt instead, where 31 is XZR (ZeroBlock).
  unsigned Base = 0;
  bool ZeroBlock = false; // DC ZVA: the aligned block holding Xt
  int64_t Offset = 0;     // the immediate, already scaled; post-index: added only afterwards
  Indexing Index = Indexing::Offset;
  unsigned IndexRegister = NO_REGISTER; // Xm (31 is XZR), added after Kind and Shift
  Extend Kind = Extend::Lsl;
  unsigned Shift = 0;
  bool Reads = false, Writes = false; // atomics and compare-and-swap do both
  bool operator==(const AddressForm &) const = default;
};

// Nothing for a word that is no load or store (PRFM included: it accesses nothing).
std::optional<AddressForm> AddressOf(uint32_t Word);

// The address the access starts at: Pc the instruction's own address, BaseValue the value of
// Base (SP for 31; for a ZeroBlock XZR reads 0), IndexValue that of IndexRegister. DC ZVA's
// block is aligned by the caller, which knows its size. Inline: it is worked out for every
// watched access.
inline uint64_t EffectiveAddress(const AddressForm &Form, uint64_t Pc, uint64_t BaseValue,
                                 uint64_t IndexValue) {
  if (Form.Literal) {
    return Pc + static_cast<uint64_t>(Form.Offset);
  }
  if (Form.ZeroBlock || Form.Index == Indexing::PostIndex) {
    return BaseValue;
  }
  uint64_t Index = 0;
  if (Form.IndexRegister != NO_REGISTER) {
    switch (Form.Kind) {
    case Extend::Uxtw:
      Index = static_cast<uint32_t>(IndexValue);
      break;
    case Extend::Sxtw:
      Index = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(IndexValue)));
      break;
    case Extend::Lsl:
    case Extend::Sxtx:
      Index = IndexValue;
      break;
    }
    Index <<= Form.Shift;
  }
  return BaseValue + static_cast<uint64_t>(Form.Offset) + Index;
}

} // namespace board::a64
