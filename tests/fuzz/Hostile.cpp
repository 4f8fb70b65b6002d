#include "Hostile.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "Harness.h"
#include "board/base/MemoryMap.h"
#include "board/firmware/dispatch/BootServices.h"

namespace fuzz {

namespace {

// A small deterministic generator: the same Choice gives the same piece.
class Draw {
public:
  explicit Draw(uint64_t Seed) : State(Seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t Next() {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return State;
  }
  unsigned Below(unsigned Bound) { return static_cast<unsigned>(Next() % Bound); }
  template <typename T, size_t N> const T &From(const T (&Table)[N]) { return Table[Below(N)]; }

private:
  uint64_t State;
};

// A64 encodings (Arm ARM C6.2).
constexpr uint32_t MovZ(unsigned Rd, uint32_t Imm16, unsigned Hw) {
  return 0xD2800000u | (Hw << 21) | ((Imm16 & 0xFFFFu) << 5) | Rd;
}
constexpr uint32_t MovK(unsigned Rd, uint32_t Imm16, unsigned Hw) {
  return 0xF2800000u | (Hw << 21) | ((Imm16 & 0xFFFFu) << 5) | Rd;
}
constexpr uint32_t LdrX(unsigned Rt, unsigned Rn, uint32_t Offset) { // unsigned offset, 8-scaled
  return 0xF9400000u | ((Offset / 8) << 10) | (Rn << 5) | Rt;
}
constexpr uint32_t Blr(unsigned Rn) { return 0xD63F0000u | (Rn << 5); }
constexpr uint32_t Br(unsigned Rn) { return 0xD61F0000u | (Rn << 5); }
constexpr uint32_t B(int32_t Words) {
  return 0x14000000u | (static_cast<uint32_t>(Words) & 0x3FFFFFFu);
}

// MRS/MSR (register): op0 is 2 or 3, encoded as o0 = op0 - 2.
struct SystemRegister {
  const char *Name;
  unsigned Op0, Op1, CRn, CRm, Op2;
};
constexpr SystemRegister SYSTEM_REGISTERS[] = {
    {"SCTLR_EL1", 3, 0, 1, 0, 0},   {"CPACR_EL1", 3, 0, 1, 0, 2},   {"TTBR0_EL1", 3, 0, 2, 0, 0},
    {"TTBR1_EL1", 3, 0, 2, 0, 1},   {"TCR_EL1", 3, 0, 2, 0, 2},     {"MAIR_EL1", 3, 0, 10, 2, 0},
    {"VBAR_EL1", 3, 0, 12, 0, 0},   {"DAIF", 3, 3, 4, 2, 1},        {"NZCV", 3, 3, 4, 2, 0},
    {"CurrentEL", 3, 0, 4, 2, 2},   {"SPSR_EL1", 3, 0, 4, 0, 0},    {"ELR_EL1", 3, 0, 4, 0, 1},
    {"SP_EL0", 3, 0, 4, 1, 0},      {"SPSel", 3, 0, 4, 2, 0},       {"ESR_EL1", 3, 0, 5, 2, 0},
    {"FAR_EL1", 3, 0, 6, 0, 0},     {"TPIDR_EL0", 3, 3, 13, 0, 2},  {"TPIDR_EL1", 3, 0, 13, 0, 4},
    {"CNTVCT_EL0", 3, 3, 14, 0, 2}, {"CNTFRQ_EL0", 3, 3, 14, 0, 0}, {"FPCR", 3, 3, 4, 4, 0},
    {"MDSCR_EL1", 2, 0, 0, 2, 2},   {"DBGBVR0_EL1", 2, 0, 0, 0, 4}, {"DBGBCR0_EL1", 2, 0, 0, 0, 5},
    {"DBGBCR1_EL1", 2, 0, 0, 1, 5}, {"DBGBCR5_EL1", 2, 0, 0, 5, 5}, {"DBGWCR0_EL1", 2, 0, 0, 0, 7},
    {"OSLAR_EL1", 2, 0, 1, 0, 4},   {"MIDR_EL1", 3, 0, 0, 0, 0},    {"HCR_EL2", 3, 4, 1, 1, 0},
};
constexpr uint32_t SystemAccess(const SystemRegister &R, bool Read, unsigned Rt) {
  return (Read ? 0xD5300000u : 0xD5100000u) | ((R.Op0 - 2) << 19) | (R.Op1 << 16) | (R.CRn << 12) |
         (R.CRm << 8) | (R.Op2 << 5) | Rt;
}

// Values worth writing to a system register: a breakpoint enabled at every level (0x1E7), the
// alignment check, all masks, none.
constexpr uint64_t REGISTER_VALUES[] = {0x1E7, 0, 1, 2, 0x3C0, 0xFFFFFFFF, 0x30D00800, ~0ULL};

struct Word {
  const char *Name;
  uint32_t Encoding;
};
// Instructions that take no register worth varying.
constexpr Word FIXED_WORDS[] = {
    {"wfi", 0xD503207F},
    {"wfe", 0xD503205F},
    {"sev", 0xD503209F},
    {"eret", 0xD69F03E0},
    {"svc #0", 0xD4000001},
    {"hvc #0", 0xD4000002},
    {"smc #0", 0xD4000003},
    {"brk #0", 0xD4200000},
    {"hlt #0", 0xD4400000},
    {"udf #0", 0x00000000},
    {"msr daifclr, #15", 0xD5034FFF},
    {"msr daifset, #15", 0xD5034FDF},
    {"msr spsel, #0", 0xD50040BF},
    {"isb", 0xD5033FDF},
    {"dsb sy", 0xD5033F9F},
    {"ret", 0xD65F03C0},
    {"b .", 0x14000000},
    {"str q0, [sp]", 0x3D8003E0},
    {"ld4 {v0-v3.16b}, [sp]", 0x4C4003E0},
    {"dc zva, x9", 0xD50B7429},
    {"stp q0, q1, [sp]", 0xAD0007E0},
};

// Where an out-pointer or an interface pointer may be aimed: the firmware's tables, its traps
// (exactly, and two bytes in), the image (its headers and code), the device windows, the pool,
// the stack's guard page, null.
uint64_t Place(Draw &D) {
  const uint64_t Slot = D.Below(board::BootServices::SLOT_COUNT);
  const uint64_t Places[] = {
      board::SYSTEM_TABLE,
      board::SYSTEM_TABLE + 0x60,
      board::BOOT_SERVICES,
      board::BOOT_SERVICES + 24 + 8 * Slot,
      board::TRAP_BASE + board::TRAP_STRIDE * Slot,
      board::TRAP_BASE + board::TRAP_STRIDE * Slot + 2,
      board::RETURN_TRAP,
      board::DEFAULT_LOAD_BASE,
      board::DEFAULT_LOAD_BASE + 0x1000,
      board::SOC_CONFIG_WORD,
      board::UART_BASE,
      board::SATA_BASES[D.Below(4)] + 0xA8,
      board::POOL_BASE,
      board::POOL_BASE + 0x1000 + 8 * D.Below(64),
      board::STACK_GUARD,
      board::ENTRY_SP - 8 * D.Below(8),
      board::JUNK_POINTER,
      0,
      8,
  };
  return D.From(Places);
}

// Small arguments a service could also be given: pool types, sizes, SIZE_MAX.
uint64_t Value(Draw &D) {
  const uint64_t Values[] = {4, 0, 1, 33, 80, 0x1000, 0x10000000, ~0ULL, 0x7FFFFFFF};
  return D.From(Values);
}

std::string HexOf(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(V));
  return Text;
}

void Materialize(std::vector<uint32_t> &Out, unsigned Rd, uint64_t V) {
  Out.push_back(MovZ(Rd, static_cast<uint32_t>(V), 0));
  for (unsigned Hw = 1; Hw < 4; Hw++) {
    Out.push_back(MovK(Rd, static_cast<uint32_t>(V >> (16 * Hw)), Hw));
  }
}

Piece SystemPiece(Draw &D) {
  if (D.Below(3) == 0) {
    const Word &W = D.From(FIXED_WORDS);
    return {PieceKind::SystemInstruction, {W.Encoding}, W.Name};
  }
  const SystemRegister &R = D.From(SYSTEM_REGISTERS);
  const unsigned Rt = D.Below(31);
  if (D.Below(2) == 0) {
    return {PieceKind::SystemInstruction,
            {SystemAccess(R, true, Rt)},
            std::string("mrs x") + std::to_string(Rt) + ", " + R.Name};
  }
  std::vector<uint32_t> Words;
  Materialize(Words, Rt, D.From(REGISTER_VALUES));
  Words.push_back(SystemAccess(R, false, Rt));
  return {PieceKind::SystemInstruction, Words,
          std::string("msr ") + R.Name + ", x" + std::to_string(Rt)};
}

// x9 = the boot-services table, x10 = one of its slots, x0-x3 = arguments, then the call.
Piece CallPiece(Draw &D, PieceKind Kind) {
  // The services the board models come up more often than the rest.
  constexpr unsigned MODELLED[] = {5, 6, 16, 38, 39};
  const unsigned Slot =
      D.Below(2) == 0 ? D.From(MODELLED) : D.Below(board::BootServices::SLOT_COUNT);
  std::vector<uint32_t> Words;
  Materialize(Words, 9, board::BOOT_SERVICES);
  Words.push_back(LdrX(10, 9, 24 + 8 * Slot));
  std::string Name = std::string(board::BootServices::SLOTS[Slot].Name) + "(";
  for (unsigned Arg = 0; Arg < 4; Arg++) {
    const uint64_t V = D.Below(2) == 0 ? Place(D) : Value(D);
    Materialize(Words, Arg, V);
    Name += (Arg == 0 ? "" : ", ") + HexOf(V);
  }
  Name += ")";
  if (Kind == PieceKind::TailCall) {
    Words.push_back(Br(10));
    return {Kind, Words, Name + " as a tail call"};
  }
  Words.push_back(Blr(10));
  if (Kind == PieceKind::ServiceLoop) {
    Words.push_back(B(-static_cast<int32_t>(Words.size())));
    return {Kind, Words, Name + " in a loop"};
  }
  return {Kind, Words, Name};
}

// Offset in a boot input of the raw data of section Index.
size_t SectionOffset(const board::PeImage &Real, size_t Index) {
  size_t Offset = CONFIG_BYTES;
  for (size_t S = 0; S < Index; S++) {
    Offset += Real.Sections[S].RawSize;
  }
  return Offset;
}

} // namespace

Piece HostilePiece(uint64_t Choice) {
  Draw D(Choice);
  switch (static_cast<PieceKind>(D.Below(PIECE_KINDS))) {
  case PieceKind::SystemInstruction:
    return SystemPiece(D);
  case PieceKind::ServiceCall:
    return CallPiece(D, PieceKind::ServiceCall);
  case PieceKind::ServiceLoop:
    return CallPiece(D, PieceKind::ServiceLoop);
  case PieceKind::TailCall:
    return CallPiece(D, PieceKind::TailCall);
  case PieceKind::Pointer:
    break;
  }
  const uint64_t P = Place(D);
  return {PieceKind::Pointer,
          {static_cast<uint32_t>(P), static_cast<uint32_t>(P >> 32)},
          "pointer " + HexOf(P)};
}

size_t SpliceHostile(const board::PeImage &Real, uint8_t *Data, size_t Size, size_t MaxSize,
                     uint64_t Choice) {
  const Piece P = HostilePiece(Choice);
  Draw D(Choice ^ 0x5555);
  // The section to put it in: code for instructions, any other section with data for a pointer.
  std::vector<size_t> Candidates;
  for (size_t S = 0; S < Real.Sections.size(); S++) {
    const bool Code = Real.Sections[S].Executable();
    if (Real.Sections[S].RawSize >= 4 * P.Words.size() && Code == (P.Kind != PieceKind::Pointer)) {
      Candidates.push_back(S);
    }
  }
  if (Candidates.empty()) {
    return Size;
  }
  const size_t Index = Candidates[D.Below(static_cast<unsigned>(Candidates.size()))];
  const board::PeSection &S = Real.Sections[Index];
  const size_t Bytes = 4 * P.Words.size();
  const uint64_t Align = P.Kind == PieceKind::Pointer ? 8 : 4;
  uint64_t Within = (D.Next() % (S.RawSize - Bytes + 1)) & ~(Align - 1);
  // Half the code pieces go where the entry starts, so that they run before anything else.
  if (P.Kind != PieceKind::Pointer && D.Below(2) == 0 && Real.EntryRva >= S.VirtualAddress &&
      Real.EntryRva - S.VirtualAddress + Bytes <= S.RawSize) {
    Within = Real.EntryRva - S.VirtualAddress;
  }
  const size_t At = SectionOffset(Real, Index) + Within;
  if (At + Bytes > MaxSize) {
    return Size;
  }
  if (Size < At + Bytes) {
    // The input does not reach that far yet: fill with the real image's own bytes up to there.
    const std::vector<uint8_t> Seed = BootSeed(Real);
    std::copy(Seed.begin() + static_cast<std::ptrdiff_t>(Size),
              Seed.begin() + static_cast<std::ptrdiff_t>(At + Bytes), Data + Size);
    Size = At + Bytes;
  }
  for (size_t W = 0; W < P.Words.size(); W++) {
    for (unsigned Byte = 0; Byte < 4; Byte++) {
      Data[At + 4 * W + Byte] = static_cast<uint8_t>(P.Words[W] >> (8 * Byte));
    }
  }
  return Size;
}

} // namespace fuzz
