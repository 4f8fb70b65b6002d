/*
 * Runs the CPU on a Unicorn engine under debugger control and turns the reasons it stops into
 * StopEvents. Resume executes through Run, one instruction or slice after slice, while the hooks
 * call BeforeInstruction and OnMemoryAccess, which record a breakpoint or watchpoint in Hit and
 * stop the engine. These two also save the registers and the bytes about to be overwritten, so
 * that Rewind can undo an instruction that touched a watched range.
 */
#include "board/debug/UnicornDebugTarget.h"

#include <cstring>

#include "board/machine/UnicornRegisters.h"

namespace board {

namespace {

constexpr uint64_t SLICE = 100000; // instructions between two looks for an interrupt
constexpr uint32_t NZCV_MASK = 0xF0000000;

// Unicorn's number for a gdb register; gdb numbers x0-x30 as 0-30.
int UnicornRegister(unsigned Gdb) {
  if (Gdb <= 30)
    return UnicornX(Gdb);
  if (Gdb == GDB_AARCH64_SP)
    return UC_ARM64_REG_SP;
  if (Gdb == GDB_AARCH64_PC)
    return UC_ARM64_REG_PC;
  if (Gdb == GDB_AARCH64_CPSR)
    return UC_ARM64_REG_PSTATE;
  if (Gdb >= GDB_AARCH64_V0 && Gdb < GDB_AARCH64_V0 + 32)
    return UC_ARM64_REG_V0 + static_cast<int>(Gdb - GDB_AARCH64_V0);
  if (Gdb == GDB_AARCH64_FPSR)
    return UC_ARM64_REG_FPSR;
  if (Gdb == GDB_AARCH64_FPCR)
    return UC_ARM64_REG_FPCR;
  return -1;
}

bool Overlaps(uint64_t A, uint64_t ASize, uint64_t B, uint64_t BSize) {
  // The ranges are half-open: 8 bytes at 0x1000 overlap 4 at 0x1004, but 4 bytes at 0x1000 do not.
  return A < B + BSize && B < A + ASize;
}

bool Fires(WatchKind Kind, bool Write) {
  return Kind == WatchKind::Access || (Kind == WatchKind::Write) == Write;
}

void OnCode(uc_engine *Uc, uint64_t Address, uint32_t, void *User) {
  if (static_cast<UnicornDebugTarget *>(User)->BeforeInstruction(Address))
    uc_emu_stop(Uc);
}

bool OnMemory(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *User) {
  if (static_cast<UnicornDebugTarget *>(User)->OnMemoryAccess(Address, static_cast<unsigned>(Size),
                                                              Type == UC_MEM_WRITE))
    uc_emu_stop(Uc);
  return true;
}

} // namespace

UnicornDebugTarget::UnicornDebugTarget(uc_engine *Uc, uint64_t ReturnAddress,
                                       uint64_t InstructionLimit)
    : Uc(Uc), ReturnAddress(ReturnAddress), InstructionLimit(InstructionLimit) {
  Run = [this](uint64_t Count) { return RunOnEngine(Count); };
  // The hooks keep a pointer to this object, so it must stay at its address until the destructor
  // has removed them.
  InstallHooks();
  uc_context_alloc(Uc, &Before);
}

UnicornDebugTarget::UnicornDebugTarget(uc_engine *Uc, RunFunction Run)
    : Uc(Uc), Run(std::move(Run)) {
  uc_context_alloc(Uc, &Before);
}

UnicornDebugTarget::~UnicornDebugTarget() {
  for (const uc_hook Hook : Hooks)
    uc_hook_del(Uc, Hook);
  if (Before != nullptr)
    uc_context_free(Before);
}

void UnicornDebugTarget::InstallHooks() {
  uc_hook Hook = 0;
  // begin > end: every address.
  if (uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnCode), this, 1, 0) ==
      UC_ERR_OK)
    Hooks.push_back(Hook);
  if (uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                  reinterpret_cast<void *>(OnMemory), this, 1, 0) == UC_ERR_OK)
    Hooks.push_back(Hook);
}

bool UnicornDebugTarget::ReadRegister(unsigned Gdb, std::vector<uint8_t> &Bytes) {
  const int Reg = UnicornRegister(Gdb);
  // Unicorn stores 4, 8 or 16 bytes depending on the register; the buffer holds the largest.
  uint8_t Value[16] = {};
  if (Reg < 0 || uc_reg_read(Uc, Reg, Value) != UC_ERR_OK)
    return false;
  Bytes.assign(Value, Value + GdbRegisterSize(Gdb));
  return true;
}

bool UnicornDebugTarget::WriteRegister(unsigned Gdb, const std::vector<uint8_t> &Bytes) {
  int Reg = UnicornRegister(Gdb);
  if (Reg < 0 || Bytes.size() != GdbRegisterSize(Gdb))
    return false;
  uint8_t Value[16] = {};
  std::memcpy(Value, Bytes.data(), Bytes.size());
  if (Gdb == GDB_AARCH64_CPSR) {
    // Only the condition flags: the exception level and the stack pointer selection are the
    // board's, and a debugger write must not move the driver out of EL1.
    uint32_t Flags = 0;
    std::memcpy(&Flags, Value, 4);
    Flags &= NZCV_MASK;
    std::memcpy(Value, &Flags, 4);
    // The read side uses PSTATE; writing through the flags register leaves the other fields as
    // they are.
    Reg = UC_ARM64_REG_NZCV;
  }
  return uc_reg_write(Uc, Reg, Value) == UC_ERR_OK;
}

bool UnicornDebugTarget::ReadMemory(uint64_t Address, void *Bytes, size_t Size) {
  return uc_mem_read(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool UnicornDebugTarget::WriteMemory(uint64_t Address, const void *Bytes, size_t Size) {
  return uc_mem_write(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool UnicornDebugTarget::InsertBreakpoint(BreakKind, uint64_t Address) {
  // Both kinds share one set, and nothing is written into guest code: BeforeInstruction compares
  // addresses instead.
  Breaks.insert(Address);
  return true;
}

bool UnicornDebugTarget::RemoveBreakpoint(BreakKind, uint64_t Address) {
  const auto Found = Breaks.find(Address);
  if (Found == Breaks.end())
    return false;
  Breaks.erase(Found);
  return true;
}

bool UnicornDebugTarget::InsertWatchpoint(WatchKind Kind, uint64_t Address, uint64_t Length) {
  // A range that wraps past the top of the address space would defeat Overlaps, and without a
  // context buffer Rewind could not restore the registers.
  if (Length == 0 || Address + Length < Address || Before == nullptr)
    return false;
  Watches.insert({Kind, Address, Length});
  return true;
}

bool UnicornDebugTarget::RemoveWatchpoint(WatchKind Kind, uint64_t Address, uint64_t Length) {
  return Watches.erase({Kind, Address, Length}) != 0;
}

void UnicornDebugTarget::Release() {
  // The hooks stay installed but return at once from now on, so nothing stops the run for the
  // debugger.
  Released = true;
  Breaks.clear();
  Watches.clear();
  Undo.clear();
  Hit.reset();
  ResumedFromWatch = false;
}

bool UnicornDebugTarget::BeforeInstruction(uint64_t Pc) {
  if (Released)
    return false;
  // Has to precede the save below, which would replace the state Rewind needs with the one after
  // the watched instruction.
  if (Hit)
    return true; // a watchpoint fired in the previous instruction; stop before this one
  // The first instruction of a Resume is exempt, or continuing from a breakpoint would stop there
  // again without progress. Executed is not reset between slices, so a breakpoint at the start of
  // a later slice still fires.
  const bool First = Executed++ == 0;
  if (!First && Breaks.count(Pc) != 0) {
    StopEvent Event;
    Event.Reason = StopEvent::Breakpoint;
    Event.Address = Pc;
    Hit = Event;
    return true;
  }
  if (!Watches.empty()) {
    // What Rewind puts back if this instruction touches a watched range.
    uc_context_save(Uc, Before);
    Undo.clear();
  }
  return false;
}

bool UnicornDebugTarget::OnMemoryAccess(uint64_t Address, unsigned Size, bool Write) {
  if (Released || Watches.empty() || Size == 0)
    return false;
  // Recorded before Hit is tested: an instruction can store more than once, and stores after the
  // hit have to be undone too.
  if (Write) {
    // The hook runs before the store, so these are the bytes to put back.
    std::vector<uint8_t> Old(Size);
    if (uc_mem_read(Uc, Address, Old.data(), Size) == UC_ERR_OK)
      Undo.emplace_back(Address, std::move(Old));
  }
  if (Hit || (Executed <= 1 && ResumedFromWatch))
    return false; // the instruction gdb steps over a watchpoint with
  for (const auto &[Kind, Start, Length] : Watches) {
    if (Fires(Kind, Write) && Overlaps(Address, Size, Start, Length)) {
      StopEvent Event;
      Event.Reason = StopEvent::Watchpoint;
      Event.Watch = Kind;
      // The first watched byte that was touched: an 8-byte access at 0x1000 against a watch at
      // 0x1004 reports 0x1004, which lies inside the range gdb asked for.
      Event.Address = Address > Start ? Address : Start;
      Hit = Event;
      return true;
    }
  }
  return false;
}

void UnicornDebugTarget::Rewind() {
  // Reverse order: the oldest bytes of a location written twice win.
  for (auto Entry = Undo.rbegin(); Entry != Undo.rend(); ++Entry)
    uc_mem_write(Uc, Entry->first, Entry->second.data(), Entry->second.size());
  Undo.clear();
  // The context holds registers and not memory, which is why the stores are undone separately.
  uc_context_restore(Uc, Before);
}

std::optional<StopEvent> UnicornDebugTarget::RunOnEngine(uint64_t Count) {
  uint64_t Pc = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &Pc);
  StopEvent End;
  End.Reason = StopEvent::Exited;
  if (Pc == ReturnAddress)
    return End;
  if (uc_emu_start(Uc, Pc, ReturnAddress, 0, Count) != UC_ERR_OK) {
    End.Reason = StopEvent::Signal;
    End.SignalNumber = GDB_SIGNAL_SEGV;
    return End;
  }
  uc_reg_read(Uc, UC_ARM64_REG_PC, &Pc);
  // A watched access in the last instruction also leaves pc at ReturnAddress; the stop then has to
  // win over the exit.
  if (Pc == ReturnAddress && !Hit)
    return End;
  return std::nullopt;
}

StopEvent UnicornDebugTarget::Resume(bool Step, const std::function<bool()> &Interrupted) {
  Executed = 0;
  Hit.reset();
  std::optional<StopEvent> End;
  StopEvent Event;
  Event.Reason = StopEvent::Step;
  if (Step) {
    End = Run(1);
  } else {
    // Slices of SLICE instructions, with a look for an interrupt between two of them.
    for (uint64_t Done = 0; !End && !Hit; Done += SLICE) {
      // Tested between slices and counted afresh in each Resume: a limit of 150000 lets two
      // slices, 200000 instructions, run first.
      if (InstructionLimit != 0 && Done >= InstructionLimit) {
        Event.Reason = StopEvent::Signal;
        Event.SignalNumber = GDB_SIGNAL_XCPU;
        return Event;
      }
      End = Run(SLICE);
      if (!End && !Hit && Interrupted && Interrupted()) {
        Event.Reason = StopEvent::Interrupted;
        ResumedFromWatch = false;
        return Event;
      }
    }
  }
  // Rewind puts pc back on the accessing instruction, so the next Resume must let that one pass or
  // it would hit the same watchpoint again.
  ResumedFromWatch = Hit && Hit->Reason == StopEvent::Watchpoint;
  if (ResumedFromWatch)
    Rewind();
  // A recorded hit takes precedence over an exit or a fault from the same run.
  if (Hit)
    return *Hit;
  return End ? *End : Event;
}

} // namespace board
