#include "board/Machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <vector>

namespace board {

// Unicorn calls these with the machine as user data; each forwards to a member.
struct MachineHooks {
  static void Block(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
    static_cast<Machine *>(User)->OnBlock(Address, Size);
  }
  static void Instruction(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<Machine *>(User)->LastPc = Address;
  }
  static void Trap(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<Machine *>(User)->OnTrap(Address);
  }
  static bool Memory(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                     void *User) {
    static_cast<Machine *>(User)->OnMemory(Type, Address, Size, Value);
    return true;
  }
  static void DebugInstruction(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<Machine *>(User)->OnDebugInstruction(Address);
  }
  static bool DebugMemory(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t,
                          void *User) {
    auto *Cpu = static_cast<Machine *>(User);
    // Watched ranges ask the debugger from their own hook, before their handler.
    for (const auto &W : Cpu->Watches) {
      if (Address >= W.Begin && Address < W.End)
        return true;
    }
    Cpu->OnDebugAccess(Address, Size, Type == UC_MEM_WRITE);
    return true;
  }
  static bool Invalid(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t,
                      void *User) {
    return static_cast<Machine *>(User)->OnInvalid(Type, Address, Size);
  }
};

namespace {

// Unicorn numbers x0..x28 consecutively and x29, x30 apart.
int XRegister(unsigned Index) {
  if (Index == 29)
    return UC_ARM64_REG_X29;
  if (Index == 30)
    return UC_ARM64_REG_X30;
  return UC_ARM64_REG_X0 + static_cast<int>(Index);
}

} // namespace

Machine::~Machine() {
  if (Uc != nullptr) {
    uc_close(Uc);
  }
}

bool Machine::Open(std::string &Error) {
  const uc_err Err = uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &Uc);
  if (Err != UC_ERR_OK) {
    Uc = nullptr;
    Error = std::string("cannot start the AArch64 emulator: ") + uc_strerror(Err);
    return false;
  }
  // Firmware hands a driver the CPU at EL1 with FP/SIMD enabled: CPACR_EL1.FPEN = 0b11.
  const uint64_t Cpacr = 3ULL << 20;
  uc_reg_write(Uc, UC_ARM64_REG_CPACR_EL1, &Cpacr);
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(MachineHooks::Invalid), this,
              1, 0);
  // Counting by block keeps emulation fast; a per-instruction hook slows Unicorn many times.
  uc_hook_add(Uc, &Hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(MachineHooks::Block), this, 1, 0);
  return true;
}

bool Machine::Map(uint64_t Address, uint64_t Size, bool Read, bool Write, bool Execute,
                  std::string &Error) {
  const uint32_t Perms =
      (Read ? UC_PROT_READ : 0) | (Write ? UC_PROT_WRITE : 0) | (Execute ? UC_PROT_EXEC : 0);
  const uc_err Err = uc_mem_map(Uc, Address, Size, Perms);
  if (Err != UC_ERR_OK) {
    Error = uc_strerror(Err);
    return false;
  }
  return true;
}

bool Machine::Unmap(uint64_t Address, uint64_t Size) {
  return uc_mem_unmap(Uc, Address, Size) == UC_ERR_OK;
}

void Machine::Watch(uint64_t Begin, uint64_t Size, AccessHandler &Handler) {
  Watches.push_back({Begin, Begin + Size, &Handler});
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
              reinterpret_cast<void *>(MachineHooks::Memory), this, Begin, Begin + Size - 1);
}

void Machine::SetTraps(uint64_t Base, uint64_t Size, TrapHandler &Handler) {
  TrapBase = Base;
  TrapEnd = Base + Size;
  Traps = &Handler;
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Trap), this, Base,
              Base + Size - 1);
}

void Machine::TrackPc(uint64_t Begin, uint64_t End) {
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Instruction), this,
              Begin, End - 1);
}

bool Machine::Read(uint64_t Address, void *Bytes, uint64_t Size) const {
  return uc_mem_read(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool Machine::Write(uint64_t Address, const void *Bytes, uint64_t Size) {
  return uc_mem_write(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool Machine::Fill(uint64_t Address, uint8_t Byte, uint64_t Size) {
  const std::vector<uint8_t> Bytes(Size, Byte);
  return Write(Address, Bytes.data(), Bytes.size());
}

uint64_t Machine::X(unsigned Index) const {
  uint64_t Value = 0;
  uc_reg_read(Uc, XRegister(Index), &Value);
  return Value;
}

void Machine::SetX(unsigned Index, uint64_t Value) { uc_reg_write(Uc, XRegister(Index), &Value); }

uint64_t Machine::D(unsigned Index) const {
  uint64_t Value = 0;
  uc_reg_read(Uc, UC_ARM64_REG_D0 + static_cast<int>(Index), &Value);
  return Value;
}

void Machine::SetD(unsigned Index, uint64_t Value) {
  uc_reg_write(Uc, UC_ARM64_REG_D0 + static_cast<int>(Index), &Value);
}

uint64_t Machine::Sp() const {
  uint64_t Value = 0;
  uc_reg_read(Uc, UC_ARM64_REG_SP, &Value);
  return Value;
}

void Machine::SetSp(uint64_t Value) { uc_reg_write(Uc, UC_ARM64_REG_SP, &Value); }

// Unicorn brings the PC register up to date only at block boundaries, so inside a memory hook it
// names the block, not the instruction. The code hook over the image keeps the exact one.
uint64_t Machine::Pc() const {
  if (LastPc != 0) {
    return LastPc;
  }
  uint64_t Value = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &Value);
  return Value;
}

void Machine::SetCode(std::vector<CodeRange> Ranges, uint64_t Return) {
  Code = std::move(Ranges);
  ReturnAddress = Return;
}

void Machine::SetCoverage(uint64_t Base, std::vector<uint32_t> *Counts) {
  CoverageBase = Base;
  Coverage = Counts;
}

void Machine::ResetCounters() {
  Executed = 0;
  InCode = 0;
  LastPc = 0;
}

bool Machine::InCodeRange(uint64_t Address) const {
  const CodeRange *Range = Code.data();
  for (size_t Index = 0; Index < Code.size(); Index++) {
    if (Address >= Range[Index].Begin && Address < Range[Index].End) {
      return true;
    }
  }
  return false;
}

void Machine::Halt(StopReason Reason) {
  if (!Pending) { // the first reason wins: later ones follow from it
    Pending = std::move(Reason);
  }
  uc_emu_stop(Uc);
}

StopReason Machine::Run(uint64_t From) {
  Pending.reset();
  const uc_err Err = uc_emu_start(Uc, From, 0, 0, 0);
  if (Pending) {
    return *Pending;
  }
  return EngineStop(Err);
}

StopReason Machine::EngineStop(int Err) const {
  StopReason Reason;
  Reason.Pc = Pc();
  uint64_t At = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &At);
  if (Err == UC_ERR_OK && At == 0) {
    // Unicorn stops by itself, with no hook run, when the pc reaches the "until" address given
    // to uc_emu_start, 0 here: a branch to address 0, which is never mapped.
    Reason.Kind = StopKind::Fault;
    Reason.Fault = "executing";
    Reason.Address = 0;
    Reason.Size = 4;
    Reason.Pc = LastPc;
    return Reason;
  }
  if (Err == UC_ERR_EXCEPTION || Err == UC_ERR_INSN_INVALID) {
    // An instruction the CPU refuses at EL1 with no vector table: the driver's fault.
    Reason.Kind = StopKind::Fault;
    Reason.Fault = uc_strerror(static_cast<uc_err>(Err));
    Reason.Address = Reason.Pc;
    return Reason;
  }
  Reason.Reason = Err == UC_ERR_OK
                      ? "the emulator stopped without a reason"
                      : std::string("emulator error: ") + uc_strerror(static_cast<uc_err>(Err));
  return Reason;
}

void Machine::Debug(DebugHooks &Hooks) {
  if (Debugger == nullptr) {
    uc_hook Hook;
    // begin > end: every address, the firmware's traps included.
    uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::DebugInstruction),
                this, 1, 0);
    uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void *>(MachineHooks::DebugMemory), this, 1, 0);
  }
  Debugger = &Hooks;
}

void Machine::SetPc(uint64_t Value) { uc_reg_write(Uc, UC_ARM64_REG_PC, &Value); }

std::optional<StopReason> Machine::RunFor(uint64_t Count) {
  Pending.reset();
  uint64_t From = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &From);
  const uc_err Err = uc_emu_start(Uc, From, 0, 0, Count);
  if (Pending) {
    return Pending;
  }
  if (Err != UC_ERR_OK) {
    return EngineStop(Err);
  }
  return std::nullopt;
}

} // namespace board

namespace board {

// Every block the CPU enters, anywhere, counts against the budget; code outside the code ranges
// and the trap page is refused, whatever protection its pages have.
void Machine::OnBlock(uint64_t Address, uint32_t Size) {
  const uint64_t Count = Size / 4;
  const bool Trap = Address >= TrapBase && Address < TrapEnd;
  if (!Trap && !InCodeRange(Address)) {
    Halt({StopKind::Fault, "executing", Address, 4, LastPc, {}});
    return;
  }
  if (Debugger != nullptr) {
    return; // counted instruction by instruction: a debugger stops inside blocks
  }
  if (Executed + Count > Budget) {
    Halt({StopKind::Budget, {}, Address, 0, Address, {}});
    return;
  }
  Executed += Count;
  if (Trap) {
    return; // the firmware's instructions, not the driver's
  }
  InCode += Count;
  if (Coverage != nullptr && Address >= CoverageBase) {
    const uint64_t First = (Address - CoverageBase) / 4;
    const uint64_t Last = std::min<uint64_t>(First + Count, Coverage->size());
    uint32_t *Counts = Coverage->data();
    for (uint64_t Index = First; Index < Last; Index++) {
      Counts[Index]++;
    }
  }
}

void Machine::OnTrap(uint64_t Address) {
  if (Address == ReturnAddress) {
    Halt({StopKind::Returned, {}, Address, 0, Address, {}});
    return;
  }
  const auto Slot = static_cast<unsigned>((Address - TrapBase) / 4);
  Verdict Answer = Traps->OnTrap(Slot, *this);
  if (Answer.Stop) {
    Halt({StopKind::Handler, {}, Address, 0, Address, std::move(*Answer.Reason)});
  }
}

// Debugging: the same accounting as OnBlock, one instruction at a time, after the debugger has
// had its say; an instruction it stops before is not counted.
void Machine::OnDebugInstruction(uint64_t Address) {
  if (Debugger->BeforeInstruction(Address)) {
    uc_emu_stop(Uc);
    return;
  }
  LastCounted = nullptr;
  LastInCode = false;
  if (Executed + 1 > Budget) {
    Halt({StopKind::Budget, {}, Address, 0, Address, {}});
    return;
  }
  Executed++;
  if ((Address >= TrapBase && Address < TrapEnd) || !InCodeRange(Address)) {
    return;
  }
  InCode++;
  LastInCode = true;
  if (Coverage != nullptr && Address >= CoverageBase &&
      (Address - CoverageBase) / 4 < Coverage->size()) {
    LastCounted = Coverage->data() + (Address - CoverageBase) / 4;
    (*LastCounted)++;
  }
}

// A watchpoint puts the instruction back to run again later: it must not count twice.
void Machine::Uncount() {
  Executed--;
  InCode -= LastInCode;
  if (LastCounted != nullptr)
    (*LastCounted)--;
  LastCounted = nullptr;
  LastInCode = false;
}

bool Machine::OnDebugAccess(uint64_t Address, int Size, bool Write) {
  if (!Debugger->OnMemoryAccess(Address, static_cast<unsigned>(Size), Write))
    return false;
  uc_emu_stop(Uc);
  Uncount();
  return true;
}

void Machine::OnMemory(int Type, uint64_t Address, int Size, int64_t Value) {
  if (Debugger != nullptr && OnDebugAccess(Address, Size, Type == UC_MEM_WRITE)) {
    return; // the debugger stops before this access: no device or pool sees it
  }
  // Plain index loops: this runs for every watched access, in unoptimised test builds too.
  const Watched *W = Watches.data();
  for (size_t Index = 0; Index < Watches.size(); Index++) {
    if (Address < W[Index].Begin || Address >= W[Index].End) {
      continue;
    }
    const MemoryAccess Access{Address, static_cast<unsigned>(Size), Type == UC_MEM_WRITE,
                              static_cast<uint64_t>(Value), Pc()};
    Verdict Answer = W[Index].Handler->OnAccess(Access);
    if (Answer.Stop) {
      Halt({StopKind::Handler, {}, Address, Access.Width, Access.Pc, std::move(*Answer.Reason)});
    } else if (Answer.Present && !Access.Write) {
      // The hook runs before the load: what is written here is what the load sees.
      Write(Address, &Answer.Value, Access.Width);
    }
    return;
  }
}

bool Machine::OnInvalid(int Type, uint64_t Address, int Size) {
  const char *Kind = "access to";
  switch (Type) {
  case UC_MEM_READ_UNMAPPED:
    Kind = "read of unmapped";
    break;
  case UC_MEM_WRITE_UNMAPPED:
    Kind = "write to unmapped";
    break;
  case UC_MEM_WRITE_PROT:
    Kind = "write to read-only";
    break;
  case UC_MEM_READ_PROT:
    Kind = "read of unreadable";
    break;
  case UC_MEM_FETCH_UNMAPPED:
  case UC_MEM_FETCH_PROT:
    Halt({StopKind::Fault, "executing", Address, 4, LastPc, {}});
    return false;
  default:
    break;
  }
  Halt({StopKind::Fault,
        std::string(Kind) + " memory",
        Address,
        static_cast<unsigned>(Size),
        Pc(),
        {}});
  return false;
}

} // namespace board
