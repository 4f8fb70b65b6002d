// Execution policy: what the boot-service environment refuses (ERET and WFI found in the code
// before they run, system registers, exceptions, faults), the words each refusal is given, and
// the debugger's instruction-by-instruction stepping.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "board/base/Hex.h"
#include "board/machine/A64.h"
#include "board/machine/Machine.h"
#include "board/machine/MachineHooks.h"

namespace board {

void Machine::Rescan(const std::vector<CodeRange> &Ranges) {
  const auto Again = [&Ranges](const CodeRange &Range) {
    return std::find(Ranges.begin(), Ranges.end(), Range) != Ranges.end();
  };
  Scanned.erase(std::remove_if(Scanned.begin(), Scanned.end(), Again), Scanned.end());
}

// Only ranges not scanned before are scanned and hooked: a range that goes (an image unloaded)
// and comes back (the next boot of a reused engine) keeps its hooks, and the CPU refuses a
// block outside Code whatever hooks it has. Rescanning on every change would add hooks without
// end and drop the translated code each time.
void Machine::SetCode(std::vector<CodeRange> Ranges, uint64_t Return) {
  std::vector<CodeRange> Fresh;
  for (const CodeRange &Range : Ranges) {
    if (std::find(Scanned.begin(), Scanned.end(), Range) == Scanned.end()) {
      Fresh.push_back(Range);
    }
  }
  if (!Fresh.empty()) {
    HookStoppers(Fresh);
    Scanned.insert(Scanned.end(), Fresh.begin(), Fresh.end());
  }
  RangesGeneration += Ranges == Code ? 0 : 1;
  Code = std::move(Ranges);
  ReturnAddress = Return;
}

// ERET and WFI are no exception the CPU raises and no system register access: the board finds
// them in the code before it runs and hooks exactly their addresses, so they stop the run before
// they execute and no other instruction pays for them. A hostile image full of them gets one
// hook over their span instead of one each.
void Machine::HookStoppers(const std::vector<CodeRange> &Ranges) {
  constexpr size_t MAX_SINGLE_HOOKS = 64;
  std::vector<uint64_t> Found;
  for (const auto &Range : Ranges) {
    const uint64_t First = (Range.Begin + 3) & ~uint64_t{3};
    // One region's bytes directly; a range over several (no loader makes one) word by word.
    const uint8_t *Bytes = First < Range.End ? HostBytes(First, Range.End - First) : nullptr;
    for (uint64_t At = First; At + 4 <= Range.End; At += 4) {
      uint32_t Word = 0;
      if (Bytes != nullptr) {
        std::memcpy(&Word, Bytes + (At - First), 4);
      } else if (!Read(At, &Word, 4)) {
        continue;
      }
      if ((a64::IsEret(Word) || a64::IsWfi(Word)) &&
          !std::binary_search(Stoppers.begin(), Stoppers.end(), At)) {
        Found.push_back(At);
      }
    }
  }
  if (Found.empty()) {
    return;
  }
  if (Found.size() > MAX_SINGLE_HOOKS) {
    AddHook(UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Stopper), Found.front(),
            Found.back() + 3, "the ERET and WFI hook");
  } else {
    for (uint64_t At : Found) {
      AddHook(UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Stopper), At, At + 3,
              "an ERET or WFI hook");
    }
  }
  // Code translated before the hooks came does not call them.
  uc_ctl_remove_cache(Uc, Found.front(), Found.back() + 4);
  Stoppers.insert(Stoppers.end(), Found.begin(), Found.end());
  std::sort(Stoppers.begin(), Stoppers.end());
}

// The run has no meaning once it touched memory a fresh engine would not have mapped: it stops
// at once and whoever kept the memory runs the boot again without it.
void Machine::StrayStop(uint64_t Address, unsigned Size) {
  Halt(
      {StopKind::Engine, {}, Address, Size, Pc(), "an access to memory kept hidden between boots"});
}

// A run that ended for an interrupt (and for nothing else first) says so.
void Machine::Interrupted() {
  if (!Pending && RunsInterrupted()) {
    Attr.Settle();
    Pending = InterruptStop(Pc());
  }
}

StopReason Machine::InterruptStop(uint64_t At) {
  return {StopKind::Handler,
          FaultKind::None,
          At,
          0,
          At,
          "interrupted (SIGINT): the boot did not end",
          NoteKind::Interrupted};
}

StopReason Machine::EngineStop(int Err) const {
  StopReason Reason;
  Reason.Pc = Pc();
  uint64_t At = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &At);
  if (Err == UC_ERR_OK && At == 0) {
    // Unicorn stops by itself, with no hook run, when the pc reaches the "until" address given
    // to uc_emu_start, 0 here: a branch to address 0, which is never mapped.
    return FetchStop(0);
  }
  uint32_t Word = 0;
  if (Err == UC_ERR_OK && Read(At - 4, &Word, 4) && a64::IsWfi(Word)) {
    // A WFI the code scan did not see (written at run time): the CPU halted after it.
    Reason.Kind = StopKind::Instruction;
    Reason.Pc = At - 4;
    Reason.Reason = "WFI at pc " + Hex(At - 4) + " waits for an interrupt that can never arrive";
    return Reason;
  }
  if (Err == UC_ERR_EXCEPTION || Err == UC_ERR_INSN_INVALID) {
    // An instruction the CPU refuses at EL1 with no vector table: the driver's fault.
    Reason.Kind = StopKind::Fault;
    Reason.Fault = Err == UC_ERR_EXCEPTION ? FaultKind::Exception : FaultKind::InvalidInstruction;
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
    Attr.Leave();
    // Code translated before calls no hook: a debugger stops inside any block.
    if (Tracking) {
      uc_ctl_remove_cache(Uc, TrackBegin, TrackEnd);
    }
    // begin > end: every address, the firmware's traps included.
    AddHook(UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::DebugInstruction), 1, 0,
            "the debugger's instruction hook");
    AddHook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
            reinterpret_cast<void *>(MachineHooks::DebugMemory), 1, 0,
            "the debugger's access hook");
  }
  Debugger = &Hooks;
  RangesGeneration++; // no block is only counted from now on
}

// Debugging: the same accounting as OnBlock, one instruction at a time, after the debugger has
// had its say; an instruction it stops before is not counted.
void Machine::OnDebugInstruction(uint64_t Address) {
  if (Tracking && Address >= TrackBegin && Address < TrackEnd) {
    Attr.Place(Address); // counted one by one, the pc inside the image is exact
  }
  if (Debugger->BeforeInstruction(Address)) {
    uc_emu_stop(Uc);
    return;
  }
  LastCounted = nullptr;
  LastInCode = false;
  if (Executed + 1 > Budget) {
    Halt({StopKind::Budget, FaultKind::None, Address, 0, Address, {}});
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
    CountedAll = true; // counted here, not by block: the next CleanCoverage zeroes them whole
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

void Machine::Refuse(uint64_t Pc, std::string Why) {
  Halt({StopKind::Instruction, {}, Pc, 0, Pc, std::move(Why)});
}

std::string Machine::EretText(uint64_t Address, uint32_t Word) const {
  const uint64_t Spsr = SystemRegister(3, 0, 4, 0, 0), Elr = SystemRegister(3, 0, 4, 0, 1);
  return a64::Describe(Word) + " at pc " + Hex(Address) + " would return to EL" +
         std::to_string((Spsr >> 2) & 3) + " at " + Hex(Elr) +
         " from no exception: a driver runs and returns at the exception level it was entered in";
}

// A fetch from Address that faults. When the instruction before it was an ERET the code scan
// could not see (one written at run time, which ran), the ERET is what the image did: it is
// named as OnStopper names one found before it runs, not as a jump to where it returned to.
StopReason Machine::FetchStop(uint64_t Address) const {
  uint32_t Word = 0;
  const uint64_t Last = Attr.Last();
  if (Read(Last, &Word, 4) && a64::IsEret(Word)) {
    return {StopKind::Instruction,
            FaultKind::None,
            Last,
            0,
            Last,
            EretText(Last, Word) + " (an instruction written at run time)"};
  }
  return {StopKind::Fault, FaultKind::Fetch, Address, 4, Last, {}};
}

// ERET or WFI at a hooked address: stop before it runs, unless the code there changed since.
void Machine::OnStopper(uint64_t Address) {
  uint32_t Word = 0;
  if (Pending || !Read(Address, &Word, 4)) {
    return;
  }
  if (a64::IsWfi(Word)) {
    Refuse(Address, "WFI at pc " + Hex(Address) +
                        " waits for an interrupt that can never arrive: the board has no "
                        "interrupt source");
  } else if (a64::IsEret(Word) && HandOverWatch) {
    Halt({StopKind::HandOver, {}, Address, 0, Address, a64::Describe(Word)});
  } else if (a64::IsEret(Word)) {
    Refuse(Address, EretText(Address, Word));
  }
}

// MSR, SYS and SYSL: what the environment allows runs; true skips a refused one, which stops
// the run there (a write to a debug register would also break the emulator itself).
bool Machine::OnSystem(bool Write, const void *Register) {
  const auto *Reg = static_cast<const uc_arm64_cp_reg *>(Register);
  const a64::SystemEncoding Encoding{Reg->op0, Reg->op1, Reg->crn, Reg->crm, Reg->op2};
  const a64::Ruling Ruling = a64::RuleFor(Encoding, Write);
  const bool TakesOver = HandOverWatch && Write && a64::TakesOver(Encoding);
  if (Ruling.Kind != a64::Rule::Refused && !TakesOver) {
    return false;
  }
  const uint64_t At = SystemPc(Encoding, Write);
  uint32_t Word = 0;
  std::string What = Read(At, &Word, 4) ? a64::Describe(Word) : a64::NameOf(Encoding);
  if (Write && Encoding.Op0 != 1) {
    What += " (" + Hex(Reg->val) + ")";
  }
  if (TakesOver) {
    Halt({StopKind::HandOver, {}, At, 0, At, std::move(What)});
    return true;
  }
  Refuse(At, What + " at pc " + Hex(At) + ": " + Ruling.Why);
  return true;
}

// The hook for a system instruction comes with the running block's pc: the instruction is the
// first of the block that moves this register in this direction, as the same encoding and
// direction always get the same ruling and the first refused one stops the run.
uint64_t Machine::SystemPc(const a64::SystemEncoding &Encoding, bool Write) const {
  for (uint64_t At = Attr.Begin(); Attr.Inside() && At < Attr.End(); At += 4) {
    uint32_t Word = 0;
    if (Read(At, &Word, 4) && a64::MovesSystem(Word, Encoding, Write)) {
      return At;
    }
  }
  return Pc();
}

namespace {
// The numbers Unicorn's AArch64 CPU passes an interrupt hook for the exceptions a driver's
// instruction can raise (those of the CPU model it is built from).
constexpr uint32_t EXCEPTION_UNDEFINED = 1, EXCEPTION_SVC = 2, EXCEPTION_PREFETCH_ABORT = 3,
                   EXCEPTION_DATA_ABORT = 4, EXCEPTION_BRK = 7, EXCEPTION_HVC = 11,
                   EXCEPTION_SMC = 13;

const char *Meaning(uint32_t Number, uint32_t Word) {
  if (a64::IsCallingException(Word)) {
    return "a call to a more privileged level, which boot services never take";
  }
  switch (Number) {
  case EXCEPTION_BRK:
    return "a breakpoint with no debugger to take it";
  case EXCEPTION_DATA_ABORT:
    return "data abort: an alignment or translation fault the driver turned on";
  case EXCEPTION_UNDEFINED:
    return (Word & 0xFFE0001FU) == 0xD4400000U ? "a halting debug event with no debugger"
                                               : "undefined at EL1";
  default:
    return "an exception the firmware does not take";
  }
}
} // namespace

// An exception the driver's instruction raised: named from the instruction word itself. SVC,
// HVC and SMC leave the pc after themselves, every other the pc at the instruction.
void Machine::OnInterrupt(uint32_t Number) {
  uint64_t At = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &At);
  uint32_t Word = 0;
  const bool After = Number == EXCEPTION_SVC || Number == EXCEPTION_HVC || Number == EXCEPTION_SMC;
  if (After && Read(At - 4, &Word, 4) && a64::IsCallingException(Word)) {
    At -= 4;
  } else if (!Read(At, &Word, 4)) {
    Word = 0;
  }
  if ((At & 3) != 0) {
    Attr.Settle(); // the branch there was the last word of its block
    Refuse(Attr.Last(), "branch to the misaligned address " + Hex(At) + " from pc " +
                            Hex(Attr.Last()) + ": A64 instructions are 4-byte aligned");
    return;
  }
  // HVC and SMC call a hypervisor or the secure monitor, as an OS does (SVC calls itself).
  if (HandOverWatch && a64::IsCallingException(Word) && (Word & 3U) != 1U) {
    Halt({StopKind::HandOver, {}, At, 0, At, a64::Describe(Word)});
    return;
  }
  if (Number == EXCEPTION_PREFETCH_ABORT) { // the fetch itself faulted: no word to name
    Refuse(At, "instruction abort at pc " + Hex(At) +
                   ": the fetch faulted in the translation the driver changed");
    return;
  }
  Refuse(At, a64::Describe(Word) + " at pc " + Hex(At) + ": " + Meaning(Number, Word));
}

bool Machine::OnInvalid(int Type, uint64_t Address, int Size) {
  if (Type == UC_MEM_FETCH_UNMAPPED || Type == UC_MEM_FETCH_PROT) {
    Attr.Settle(); // a fetch fails between blocks
  } else {
    Locate(Type == UC_MEM_WRITE_UNMAPPED || Type == UC_MEM_WRITE_PROT, Address,
           static_cast<unsigned>(Size));
  }
  if (Hidden(Address, static_cast<uint64_t>(Size))) {
    StrayStop(Address, static_cast<unsigned>(Size));
    return false;
  }
  FaultKind Kind = FaultKind::AccessOther;
  switch (Type) {
  case UC_MEM_READ_UNMAPPED:
    Kind = FaultKind::ReadUnmapped;
    break;
  case UC_MEM_WRITE_UNMAPPED:
    Kind = FaultKind::WriteUnmapped;
    break;
  case UC_MEM_WRITE_PROT:
    Kind = FaultKind::WriteReadOnly;
    break;
  case UC_MEM_READ_PROT:
    Kind = FaultKind::ReadUnreadable;
    break;
  case UC_MEM_FETCH_UNMAPPED:
  case UC_MEM_FETCH_PROT:
    Halt(FetchStop(Address));
    return false;
  default:
    break;
  }
  Halt({StopKind::Fault, Kind, Address, static_cast<unsigned>(Size), Pc(), {}});
  return false;
}

const char *FaultText(FaultKind Kind) {
  switch (Kind) {
  case FaultKind::None:
    return "no fault";
  case FaultKind::Fetch:
    return "executing";
  case FaultKind::ReadUnmapped:
    return "read of unmapped memory";
  case FaultKind::WriteUnmapped:
    return "write to unmapped memory";
  case FaultKind::WriteReadOnly:
    return "write to read-only memory";
  case FaultKind::ReadUnreadable:
    return "read of unreadable memory";
  case FaultKind::AccessOther:
    return "access to memory";
  case FaultKind::Exception:
    return uc_strerror(UC_ERR_EXCEPTION);
  case FaultKind::InvalidInstruction:
    return uc_strerror(UC_ERR_INSN_INVALID);
  }
  return "?";
}
} // namespace board
