// A DebugTarget over a Unicorn AArch64 engine: gdb's register numbers mapped to Unicorn's,
// breakpoints as address checks before each instruction, watchpoints on memory accesses.
//
// Contract with a machine that owns the engine and its hooks (the second constructor):
//  - its UC_HOOK_CODE, covering every address code can run from, calls BeforeInstruction(pc)
//    first and, when that returns true, calls uc_emu_stop and does nothing else for that
//    instruction (Unicorn then stops before it runs);
//  - its UC_HOOK_MEM_READ and UC_HOOK_MEM_WRITE, on every range gdb may watch, call
//    OnMemoryAccess first and, when that returns true, call uc_emu_stop and skip their own
//    bookkeeping of that access: the target puts the instruction back (registers and the bytes
//    it stored), so it runs again, and is counted, when the user continues;
//  - its Run function runs from the current pc for at most Count instructions and returns the
//    end of the run (Exited with the board's exit code, or Signal for a problem it found), or
//    nothing when the count ran out or a hook stopped it.
// Nothing is written into guest memory to make a breakpoint (no BRK): the driver's reads of its
// own code, the board's checks of writes into code and its coverage see the image as loaded,
// no translated block goes stale, and a BRK of the driver's own stays the driver's fault.
#pragma once

#include <unicorn/unicorn.h>

#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "board/debug/DebugTarget.h"

namespace board {

class UnicornDebugTarget : public DebugTarget {
public:
  using RunFunction = std::function<std::optional<StopEvent>(uint64_t Count)>;

  // On its own: installs its hooks and runs with uc_emu_start. Reaching ReturnAddress ends the
  // run (Exited, status 0); an emulation error is a SIGSEGV stop; more than InstructionLimit
  // instructions in one Resume a SIGXCPU stop.
  UnicornDebugTarget(uc_engine *Uc, uint64_t ReturnAddress, uint64_t InstructionLimit);
  // Inside a machine that keeps the hooks and the run (see the contract above).
  UnicornDebugTarget(uc_engine *Uc, RunFunction Run);
  ~UnicornDebugTarget() override;
  UnicornDebugTarget(const UnicornDebugTarget &) = delete;
  UnicornDebugTarget &operator=(const UnicornDebugTarget &) = delete;

  bool ReadRegister(unsigned Gdb, std::vector<uint8_t> &Bytes) override;
  bool WriteRegister(unsigned Gdb, const std::vector<uint8_t> &Bytes) override;
  bool ReadMemory(uint64_t Address, void *Bytes, size_t Size) override;
  bool WriteMemory(uint64_t Address, const void *Bytes, size_t Size) override;
  StopEvent Resume(bool Step, const std::function<bool()> &Interrupted) override;
  bool InsertBreakpoint(BreakKind Kind, uint64_t Address) override;
  bool RemoveBreakpoint(BreakKind Kind, uint64_t Address) override;
  bool InsertWatchpoint(WatchKind Kind, uint64_t Address, uint64_t Length) override;
  bool RemoveWatchpoint(WatchKind Kind, uint64_t Address, uint64_t Length) override;

  // The debugger let go: every breakpoint, watchpoint and pending stop is dropped, and the hooks
  // never stop the run again.
  void Release();

  // The machine's hooks call these (see the contract above).
  bool BeforeInstruction(uint64_t Pc);
  bool OnMemoryAccess(uint64_t Address, unsigned Size, bool Write);

private:
  uc_engine *Uc;
  RunFunction Run;
  uint64_t ReturnAddress = 0, InstructionLimit = 0;
  std::vector<uc_hook> Hooks;
  uc_context *Before = nullptr;   // registers before the current instruction, while watching
  std::multiset<uint64_t> Breaks; // software and hardware alike: both are address checks
  std::set<std::tuple<WatchKind, uint64_t, uint64_t>> Watches;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> Undo; // stores of this instruction

  // State of the Resume in progress.
  uint64_t Executed = 0;         // instructions begun in this Resume
  bool ResumedFromWatch = false; // the last stop was a watchpoint at the current pc
  std::optional<StopEvent> Hit;  // a breakpoint or watchpoint stopped the run
  bool Released = false;         // no debugger any more: nothing stops the run

  std::optional<StopEvent> RunOnEngine(uint64_t Count);
  void Rewind();
  void InstallHooks();
};

} // namespace board
