#include "board/machine/Machine.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "board/base/Hex.h"
#include "board/machine/A64.h"
#include "board/machine/MachineHooks.h"
#include "board/machine/UnicornRegisters.h"

namespace board {

std::string EmulatorLibrary() {
  unsigned Major = 0, Minor = 0;
  // uc_version: major in bits 24-31, minor in 16-23, patch in 8-15.
  const unsigned Packed = uc_version(&Major, &Minor);
  return "Unicorn " + std::to_string(Major) + "." + std::to_string(Minor) + "." +
         std::to_string((Packed >> 8) & 0xFF);
}

namespace {

// Set once by InterruptRuns, never cleared: the process is ending.
std::atomic<bool> Interrupting{false};
// The engine inside uc_emu_start, for InterruptRuns to stop; null between runs.
std::atomic<uc_engine *> Running{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free &&
                  std::atomic<uc_engine *>::is_always_lock_free,
              "a signal handler may touch them");

} // namespace

void InterruptRuns() {
  Interrupting.store(true);
  if (uc_engine *Engine = Running.load()) {
    uc_emu_stop(Engine);
  }
}

bool RunsInterrupted() { return Interrupting.load(std::memory_order_relaxed); }

const char *const SystemState::NAMES[COUNT] = {"CurrentEL", "DAIF",      "SCTLR_EL1",
                                               "VBAR_EL1",  "CPACR_EL1", "TTBR0_EL1",
                                               "TTBR1_EL1", "TCR_EL1",   "MAIR_EL1"};

Machine::~Machine() {
  if (Registers != nullptr) {
    uc_context_free(Registers);
  }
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
  AddHook(UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(MachineHooks::Invalid), 1, 0,
          "the fault hook");
  // Counting by block keeps emulation fast; a per-instruction hook slows Unicorn many times.
  AddHook(UC_HOOK_BLOCK, reinterpret_cast<void *>(MachineHooks::Block), 1, 0, "the block hook");
  // These fire only for the instructions they name: an ordinary instruction costs nothing more.
  AddHook(UC_HOOK_INTR, reinterpret_cast<void *>(MachineHooks::Interrupt), 1, 0,
          "the exception hook");
  AddHook(UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::SystemWrite), 1, 0, "the MSR hook",
          UC_ARM64_INS_MSR);
  AddHook(UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::SystemWrite), 1, 0, "the SYS hook",
          UC_ARM64_INS_SYS);
  AddHook(UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::SystemRead), 1, 0, "the SYSL hook",
          UC_ARM64_INS_SYSL);
  if (!HookFault.empty()) {
    Error = "cannot start the AArch64 emulator: " + HookFault;
    return false;
  }
  // DCZID_EL0.BS: log2 of the DC ZVA block in 4-byte words (Arm ARM D13.2.34).
  Attr.SetZvaBytes(4U << (SystemRegister(3, 3, 0, 0, 7) & 0xF));
  return true;
}

// A hook the emulator does not add would leave an access unwatched or a rule unenforced: the
// first refusal is kept, and Run stops every later run at once with it as an engine fault.
void Machine::AddHook(int Type, void *Callback, uint64_t Begin, uint64_t End, const char *What,
                      int Instruction) {
  uc_hook Hook = 0;
  const uc_err Err = Instruction != 0
                         ? uc_hook_add(Uc, &Hook, Type, Callback, this, Begin, End, Instruction)
                         : uc_hook_add(Uc, &Hook, Type, Callback, this, Begin, End);
  if (Err != UC_ERR_OK && HookFault.empty()) {
    HookFault = std::string("the emulator refused ") + What + " over " + Hex(Begin) + ".." +
                Hex(End) + ": " + uc_strerror(Err);
  }
}

void Machine::Watch(uint64_t Begin, uint64_t Size, AccessHandler &Handler) {
  Watches.push_back({Begin, Begin + Size, &Handler});
  AddHook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(MachineHooks::Memory),
          Begin, Begin + Size - 1, "a watch");
}

void Machine::WatchWrites(uint64_t Begin, uint64_t Size, AccessHandler &Handler) {
  Watches.push_back({Begin, Begin + Size, &Handler});
  AddHook(UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(MachineHooks::Memory), Begin,
          Begin + Size - 1, "a watch of stores");
}

void Machine::SetTraps(uint64_t Base, uint64_t Size, TrapHandler &Handler) {
  TrapBase = Base;
  TrapEnd = Base + Size;
  RangesGeneration++;
  Traps = &Handler;
  AddHook(UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Trap), Base, Base + Size - 1,
          "the service traps");
}

void Machine::TrackPc(uint64_t Begin, uint64_t End) {
  Tracking = true;
  TrackBegin = Begin;
  TrackEnd = End;
  RangesGeneration++;
}

void Machine::TrackWrites(uint64_t Begin, uint64_t Size) {
  TrackedWrites(Begin, Size);
  AddHook(UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(MachineHooks::Tracked), Begin,
          Begin + Size - 1, "the write tracking");
}

void Machine::Retarget(const AccessHandler &From, AccessHandler &To) {
  for (auto &W : Watches) {
    if (W.Handler == &From) {
      W.Handler = &To;
    }
  }
}

bool Machine::TakeSnapshot(std::string &Error) {
  if (Registers == nullptr && uc_context_alloc(Uc, &Registers) != UC_ERR_OK) {
    Registers = nullptr;
    Error = "cannot allocate a register context";
    return false;
  }
  if (uc_context_save(Uc, Registers) != UC_ERR_OK) {
    Error = "cannot save the registers";
    return false;
  }
  StartSnapshot();
  return true;
}

size_t Machine::RestoreSnapshot() {
  const size_t Pages = RestorePages();
  uc_context_restore(Uc, Registers);
  return Pages;
}

uint64_t Machine::X(unsigned Index) const {
  uint64_t Value = 0;
  uc_reg_read(Uc, UnicornX(Index), &Value);
  return Value;
}

void Machine::SetX(unsigned Index, uint64_t Value) { uc_reg_write(Uc, UnicornX(Index), &Value); }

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
// names the block, not the instruction: Attr.Last() is the instruction the machine last placed, a
// load or store found in the running block (Locate) or the last word of a block that ran.
uint64_t Machine::Pc() const {
  if (Attr.Last() != 0) {
    return Attr.Last();
  }
  uint64_t Value = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &Value);
  return Value;
}

uint64_t Machine::CallSite() const {
  return Tracking && Attr.Last() != 0 ? Attr.Last() : X(30) - 4;
}

uint64_t Machine::SystemRegister(unsigned Op0, unsigned Op1, unsigned CRn, unsigned CRm,
                                 unsigned Op2) const {
  uc_arm64_cp_reg Register{CRn, CRm, Op0, Op1, Op2, 0};
  uc_reg_read(Uc, UC_ARM64_REG_CP_REG, &Register);
  return Register.val;
}

SystemState Machine::ReadSystemState() const {
  uint64_t Pstate = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PSTATE, &Pstate);
  SystemState State;
  // PSTATE.EL is bits 3:2, PSTATE.{D,A,I,F} bits 9:6, where CurrentEL and DAIF show them.
  State.Values = {(Pstate >> 2) & 3,
                  Pstate & 0x3C0,
                  SystemRegister(3, 0, 1, 0, 0),
                  SystemRegister(3, 0, 12, 0, 0),
                  SystemRegister(3, 0, 1, 0, 2),
                  SystemRegister(3, 0, 2, 0, 0),
                  SystemRegister(3, 0, 2, 0, 1),
                  SystemRegister(3, 0, 2, 0, 2),
                  SystemRegister(3, 0, 10, 2, 0)};
  return State;
}

void Machine::Halt(StopReason Reason) {
  if (!Pending) { // the first reason wins: later ones follow from it
    Pending = std::move(Reason);
  }
  uc_emu_stop(Uc);
}

StopReason Machine::Run(uint64_t From) {
  Pending.reset();
  Attr.Leave(); // the last run may have stopped inside a block: it did not run to its end
  Running.store(Uc);
  // A stop asked for before the engine started is lost by uc_emu_start: checked here too.
  if (!HookFault.empty()) {
    return {StopKind::Engine, FaultKind::None, From, 0, From, HookFault};
  }
  const uc_err Err = RunsInterrupted() ? UC_ERR_OK : uc_emu_start(Uc, From, 0, 0, 0);
  Running.store(nullptr);
  FlushCounts();
  Interrupted();
  if (Pending) {
    return *Pending;
  }
  Attr.Settle(); // stopped between blocks
  return EngineStop(Err);
}

std::optional<StopReason> Machine::RunFor(uint64_t Count) {
  Pending.reset();
  uint64_t From = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &From);
  Running.store(Uc);
  if (!HookFault.empty()) {
    return StopReason{StopKind::Engine, FaultKind::None, From, 0, From, HookFault};
  }
  const uc_err Err = RunsInterrupted() ? UC_ERR_OK : uc_emu_start(Uc, From, 0, 0, Count);
  Running.store(nullptr);
  FlushCounts();
  Interrupted();
  if (Pending) {
    return Pending;
  }
  if (Err != UC_ERR_OK) {
    return EngineStop(Err);
  }
  return std::nullopt;
}

void Machine::SetPc(uint64_t Value) {
  PcSet = true;
  uc_reg_write(Uc, UC_ARM64_REG_PC, &Value);
}

std::shared_ptr<uc_context> Machine::SaveCpu() const {
  uc_context *Saved = nullptr;
  if (uc_context_alloc(Uc, &Saved) != UC_ERR_OK) {
    return nullptr;
  }
  std::shared_ptr<uc_context> Held(Saved, [](uc_context *Context) { uc_context_free(Context); });
  if (uc_context_save(Uc, Saved) != UC_ERR_OK) {
    return nullptr;
  }
  return Held;
}

void Machine::RestoreCpu(uc_context &Saved) { uc_context_restore(Uc, &Saved); }

namespace {
// Into a load's host bytes: each width a single move.
void Place(uint8_t *To, uint64_t Value, unsigned Width) {
  switch (Width) {
  case 1:
    std::memcpy(To, &Value, 1);
    break;
  case 2:
    std::memcpy(To, &Value, 2);
    break;
  case 4:
    std::memcpy(To, &Value, 4);
    break;
  case 8:
    std::memcpy(To, &Value, 8);
    break;
  default:
    std::memcpy(To, &Value, Width);
  }
}
} // namespace

void Machine::OnMemory(int Type, uint64_t Address, int Size, int64_t Value) {
  const bool Write = Type == UC_MEM_WRITE;
  const auto Piece = static_cast<unsigned>(Size);
  if (Write) {
    Written(Address, Piece); // whatever becomes of it below, the store may still be made
  }
  const BlockAttribution::Located Where = Locate(Write, Address, Piece);
  if (Hidden(Address, Piece)) {
    StrayStop(Address, Piece);
    return;
  }
  if (Pending) {
    return; // the run stopped at an earlier piece of this instruction: no later one goes on
  }
  if (Where.Further) {
    return; // a further piece of an access already handed over whole
  }
  if (Debugger != nullptr && OnDebugAccess(Address, Size, Write)) {
    return; // the debugger stops before this access: no device or pool sees it
  }
  // Plain index loops: this runs for every watched access, in unoptimised test builds too.
  const Watched *W = Watches.data();
  for (size_t Index = 0; Index < Watches.size(); Index++) {
    if (Address < W[Index].Begin || Address >= W[Index].End) {
      continue;
    }
    MemoryAccess Access{Address, Piece, Write, static_cast<uint64_t>(Value), Where.Pc};
    if (Where.Whole != nullptr) {
      TakeWhole(Access, *Where.Whole);
      PiecePc = Where.Pc; // outside a tracked block, how its further pieces are known
      PieceCount = Executed;
    }
    // The whole access reaches a kept page; the piece was checked above.
    const bool Wider = Access.Address != Address || Access.Width != Piece;
    if (Wider && Hidden(Access.Address, Access.Width)) {
      StrayStop(Access.Address, Access.Width);
      return;
    }
    if (Access.Write) {
      MarkDirty(Address, Piece);
      if (Wider) {
        MarkDirty(Access.Address, Access.Width);
      }
    }
    Verdict Answer = W[Index].Handler->OnAccess(Access);
    if (Answer.Stop) {
      Halt({StopKind::Handler, FaultKind::None, Address, Access.Width, Access.Pc,
            std::move(*Answer.Reason), Answer.Kind});
    } else if (Answer.Present && !Access.Write && Access.Width <= 8) {
      // The hook runs before the load: what is written here is what the load sees. Write's
      // check for kept memory was made above.
      MarkDirty(Address, Access.Width);
      Written(Address, Access.Width);
      if (uint8_t *To = HostBytes(Address, Access.Width)) {
        Place(To, Answer.Value, Access.Width);
      } else {
        this->Write(Address, &Answer.Value, Access.Width);
      }
    }
    return;
  }
}

// The instruction making a piece of an access, and the decode of the whole access it makes:
// Unicorn splits what crosses a page, a pair, a vector or a Q register, and DC ZVA into pieces
// (and probes a page before it splits), which the driver never made. Outside a tracked block,
// and under a debugger, the last pc placed is the pc.
BlockAttribution::Located Machine::LocateOutside() {
  BlockAttribution::Located Where{Pc(), nullptr, false};
  if (Where.Pc == PiecePc && Executed == PieceCount) {
    Where.Further = true;
    return Where;
  }
  if (!Tracking || Attr.Last() == 0 || !InCodeRange(Where.Pc)) {
    return Where; // no exact pc: the piece as it came
  }
  // Read's own checks, and the word straight from the host bytes that hold the code.
  uint32_t Word = 0;
  if (Hidden(Where.Pc, 4)) {
    return Where;
  }
  if (const uint8_t *Code = HostBytes(Where.Pc, 4)) {
    std::memcpy(&Word, Code, 4);
  } else if (!Read(Where.Pc, &Word, 4)) {
    return Where;
  }
  Decoded &Slot = Decodes[(Where.Pc / 4) % DECODED_SLOTS];
  if (Slot.Pc != Where.Pc || Slot.Word != Word) {
    Slot = DecodeTransfer(Where.Pc, Word, Attr.Zva());
  }
  Where.Whole = Slot.Transfers ? &Slot : nullptr;
  return Where;
}

// The running block's bytes for attribution, read as the board reads memory: hidden memory has
// none, and a block over two regions (which no loader lays out) neither.
const uint8_t *Machine::BlockBytes(uint64_t Begin, uint64_t End, bool &ReadOnly) {
  if (Hidden(Begin, End - Begin)) {
    return nullptr;
  }
  const HostRegion *Region = HostOf(Begin, End - Begin);
  if (Region == nullptr) {
    return nullptr;
  }
  ReadOnly = !Region->Writable;
  return Region->Bytes + (Begin - Region->Begin);
}

// The access as the decoded instruction makes it.
void Machine::TakeWhole(MemoryAccess &Access, const Decoded &Whole) const {
  Access.Width = Whole.Bytes;
  Access.Registers = Whole.Registers;
  Access.Form = Whole.Form;
  if (Whole.Form != nullptr && std::strcmp(Whole.Form, "DC ZVA") == 0) {
    Access.Address &= ~uint64_t{Attr.Zva() - 1}; // the aligned block holding the address
    Access.Value = 0;
  }
}

} // namespace board
