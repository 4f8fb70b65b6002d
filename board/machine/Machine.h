// The AArch64 CPU and its memory (Unicorn): mapping, memory and register access, run control
// with an instruction budget, and dispatch of watched memory and service traps to handlers.
// The machine records nothing of the boot: a run ends with a stop reason the caller records.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/base/MemoryMap.h"
#include "board/machine/A64.h"
#include "board/machine/Attribution.h"
#include "board/machine/HostMemory.h"

struct uc_struct;
struct uc_context;

namespace board {

// The emulator library the board runs on, as it reports itself (uc_version): "Unicorn 2.0.1".
std::string EmulatorLibrary();

// Ends the run under way where it is, and every later one at once (Ctrl-C): it sets an atomic
// flag and stops the engine that runs, so a signal handler may call it. A run it ends stops
// with StopKind::Handler and the note kind Interrupted.
void InterruptRuns();
bool RunsInterrupted();

// One load or store the CPU is about to make to watched memory, at its true width.
struct MemoryAccess {
  uint64_t Address;
  unsigned Width; // bytes
  bool Write;
  uint64_t Value; // what a store writes (its first 8 bytes when it is wider)
  uint64_t Pc;    // the instruction making it
  // Unicorn hands a hook the pieces it splits an access into; the machine decodes the
  // instruction at the exact pc and hands the whole access over once: Width is all the bytes it
  // moves, Registers how many registers they come from or go to, Form names what is more than
  // one plain register ("pair", "vector", "DC ZVA", ...).
  unsigned Registers = 1;
  const char *Form = nullptr;
};

// A handler's answer: go on (a read seeing Value when Present), or stop the run, naming why and
// what kind of problem it is. The reason is built only when a run stops: the common answers
// cost no allocation.
struct Verdict {
  bool Stop = false;
  bool Present = false;
  uint64_t Value = 0;
  std::optional<std::string> Reason;
  NoteKind Kind = NoteKind::DriverFault;
  static Verdict Continue() { return {}; }
  static Verdict Show(uint64_t Value) { return {false, true, Value, std::nullopt}; }
  static Verdict Halt(NoteKind Kind, std::string Why) {
    return {true, false, 0, std::move(Why), Kind};
  }
};

class Machine;

class AccessHandler {
public:
  virtual ~AccessHandler() = default;
  virtual Verdict OnAccess(const MemoryAccess &Access) = 0;
};

class TrapHandler {
public:
  virtual ~TrapHandler() = default;
  // Slot: index of the trap in the trap page. The handler reads and sets registers itself.
  virtual Verdict OnTrap(unsigned Slot, Machine &Cpu) = 0;
};

// The timer's interrupt: asked at the first instruction boundary outside the trap page once the
// instruction count reached what SetInterrupt armed, before the instruction at Pc runs. A
// handler that sets the pc (to a function it calls) takes the interrupt: the instruction at Pc
// runs when the handler puts the pc back. Any other answer lets it run now.
class InterruptHandler {
public:
  virtual ~InterruptHandler() = default;
  virtual Verdict OnInterrupt(uint64_t Pc, Machine &Cpu) = 0;
};

// A debugger's view of the run (--gdb only): asked before every instruction and on every
// memory access whether to stop there. True stops the run before that instruction completes
// and the machine skips its own bookkeeping of it.
class DebugHooks {
public:
  virtual ~DebugHooks() = default;
  virtual bool BeforeInstruction(uint64_t Pc) = 0;
  virtual bool OnMemoryAccess(uint64_t Address, unsigned Size, bool Write) = 0;
};

enum class StopKind {
  Returned, // execution reached the return address
  Fault,    // the CPU faulted: Fault says how, Address and Pc where
  Budget,   // the instruction budget ran out
  Handler,  // a memory or trap handler stopped the run: Reason says why, Blame what kind
  // An instruction the boot-service environment does not allow (a system register the
  // firmware owns, an exception, WFI, ERET, a misaligned branch): Reason names it and the pc.
  Instruction,
  Engine, // the emulator itself failed in a way no driver can cause: Reason says how
  // After ExitBootServices (WatchHandOver), what only an operating system does: an MSR to the
  // translation, exception or interrupt set-up, an ERET, an HVC or SMC. Reason names it.
  HandOver,
};

// How the CPU faulted.
enum class FaultKind {
  None,
  Fetch,              // executing memory that is not code
  ReadUnmapped,       // a load from unmapped memory
  WriteUnmapped,      // a store to unmapped memory
  WriteReadOnly,      // a store to read-only memory
  ReadUnreadable,     // a load from memory mapped without read permission
  AccessOther,        // any other refused access
  Exception,          // an instruction the CPU takes an exception on at EL1
  InvalidInstruction, // an encoding the CPU does not decode
};
// "executing", "write to read-only memory", ...: the words a problem uses for it.
const char *FaultText(FaultKind Kind);

struct StopReason {
  StopKind Kind = StopKind::Engine;
  FaultKind Fault = FaultKind::None;
  uint64_t Address = 0;
  unsigned Size = 0;
  uint64_t Pc = 0;
  std::string Reason;
  NoteKind Blame = NoteKind::DriverFault;
};

// Memory the machine lets the CPU execute, by absolute address.
struct CodeRange {
  uint64_t Begin, End;
  bool operator==(const CodeRange &) const = default;
};

// What a driver must leave as it found it (UEFI 2.10 section 2.3.6): the exception level, the
// interrupt masks and the system registers of the translation regime, the vectors and FP.
struct SystemState {
  static constexpr unsigned COUNT = 9;
  static const char *const NAMES[COUNT]; // "CurrentEL", "DAIF", "SCTLR_EL1", ...
  std::array<uint64_t, COUNT> Values{};
};

// The CPU on its memory (HostMemory): run control, the hooks and what they dispatch to. Its
// definitions lie by concern: Machine.cpp (set-up, registers, runs, watched accesses),
// BlockAccounting.cpp (budget, coverage, interrupts, traps) and ExecutionPolicy.cpp (what the
// boot-service environment refuses and how it is worded, debugging); which instruction made an
// access is BlockAttribution's.
class Machine : public HostMemory, private BlockSource {
public:
  Machine() = default;
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
  ~Machine() override;

  // --- set-up, once per engine ---
  bool Open(std::string &Error);
  // A hook the emulator refused to add (out of memory, a range it cannot take) leaves the
  // machine unable to enforce what the board promises: every later run stops at once as an
  // engine fault that names the hook.
  void Watch(uint64_t Begin, uint64_t Size, AccessHandler &Handler);
  // The same for the CPU's stores only: its loads there cost nothing.
  void WatchWrites(uint64_t Begin, uint64_t Size, AccessHandler &Handler);
  void SetTraps(uint64_t Base, uint64_t Size, TrapHandler &Handler);
  // Keep the exact pc of every access, fault and call made from [Begin, End) (the image's range).
  void TrackPc(uint64_t Begin, uint64_t End);
  // Writes into [Begin, Begin + Size) that no handler watches (stack, image data) still dirty
  // their pages for the snapshot.
  void TrackWrites(uint64_t Begin, uint64_t Size);
  // Handlers are bound once per engine; a reused engine hands them to the next boot's modules.
  void Retarget(const AccessHandler &From, AccessHandler &To);
  void SetTrapHandler(TrapHandler &Handler) { Traps = &Handler; }
  void SetInterruptHandler(InterruptHandler &Handler) { Interrupts = &Handler; }

  // --- snapshot: registers now, and every page a later store or board write dirties ---
  bool TakeSnapshot(std::string &Error);
  // Registers and every dirtied page back as they were when the snapshot was taken; the
  // translated code stays. Returns the number of pages put back. Between a snapshot and its
  // restore, code the board itself overwrites must not run: its old translation would.
  size_t RestoreSnapshot();

  // --- registers ---
  uint64_t X(unsigned Index) const; // x0..x30
  void SetX(unsigned Index, uint64_t Value);
  uint64_t D(unsigned Index) const; // low 64 bits of v0..v31
  void SetD(unsigned Index, uint64_t Value);
  uint64_t Sp() const;
  void SetSp(uint64_t Value);
  // The exact pc of an access, a fault or a stop inside the tracked range, else where Unicorn
  // last updated it.
  uint64_t Pc() const;
  // The instruction that last branched from the tracked range into the trap page: where a
  // service was called from, also when the call was a tail call (x30 then names the caller's
  // caller).
  uint64_t CallSite() const;
  SystemState ReadSystemState() const;

  // --- run control, per boot ---
  void SetCode(std::vector<CodeRange> Ranges, uint64_t ReturnAddress);
  // Code-type page allocations the CPU may also execute, apart from the images' code: their
  // bytes are written by the guest after they are handed out, so they are not scanned.
  void SetAllocatedCode(std::vector<CodeRange> Ranges);
  // Code the board has just laid out anew in Ranges (an image loaded where one lay before, on a
  // reused engine): the next SetCode that gives them scans them again and drops the code
  // translated from the old bytes.
  void Rescan(const std::vector<CodeRange> &Ranges);
  void SetBudget(uint64_t Instructions) {
    Budget = Instructions;
    Limit = std::min(Budget, InterruptAt);
  }
  // The interrupt handler is asked once Instructions() reached At (NO_INTERRUPT: never). Each
  // delivery disarms it; ResetCounters does too. The budget's one compare per block covers both.
  static constexpr uint64_t NO_INTERRUPT = ~uint64_t{0};
  void SetInterrupt(uint64_t At) {
    InterruptAt = At;
    Limit = std::min(Budget, InterruptAt);
  }
  // Whether the CPU may run code at Address: a code range (an image's code), not the trap page.
  bool IsCode(uint64_t Address) const { return (Address & 3) == 0 && InCodeRange(Address); }
  // The whole CPU state, to be put back after a call the board made at an interrupt: the
  // interrupted code keeps every register, flags and the vector registers included.
  std::shared_ptr<uc_context> SaveCpu() const;
  void RestoreCpu(uc_context &Saved);
  // From now on (ExitBootServices has succeeded) an instruction that takes the machine over
  // stops the run as a hand-over instead of running or being refused.
  void WatchHandOver(bool On) { HandOverWatch = On; }
  // Counts per 4-byte word of [Base, Base + 4 * size) that ran; null to stop counting.
  void SetCoverage(uint64_t Base, std::vector<uint32_t> *Counts);
  // Words counts, all 0, for SetCoverage: the counts given back last (a reused engine's last
  // boot's) with only what the machine counted into them set back, else zeroed whole.
  std::vector<uint32_t> CleanCoverage(size_t Words);
  void GiveBackCoverage(std::vector<uint32_t> Counts) { Returned = std::move(Counts); }
  void ResetCounters();
  // Runs from From until a stop; a later call may resume from Pc() with the same state.
  StopReason Run(uint64_t From);
  uint64_t Instructions() const { return Executed; }   // every instruction run
  uint64_t CodeInstructions() const { return InCode; } // those inside the code ranges

  // --- debugging ---
  // From now on counts instruction by instruction (a code hook over every address, many times
  // slower than counting by block) and asks Hooks before each instruction and access.
  void Debug(DebugHooks &Hooks);
  uc_struct *Engine() const { return Uc; }
  void SetPc(uint64_t Value);
  // Runs at most Count instructions from the current pc: the stop, or nothing when the count
  // ran out or the debugger stopped the run. A later call goes on from there.
  std::optional<StopReason> RunFor(uint64_t Count);

private:
  struct Watched {
    uint64_t Begin, End;
    AccessHandler *Handler;
  };
  std::vector<Watched> Watches;
  std::string HookFault; // the first hook the emulator refused; empty when none was

  uint64_t TrapBase = 0, TrapEnd = 0;
  TrapHandler *Traps = nullptr;
  std::vector<CodeRange> Code;
  std::vector<CodeRange> AllocatedCode;
  uint64_t ReturnAddress = 0;
  uint64_t Budget = 0;
  uint64_t InterruptAt = NO_INTERRUPT;
  uint64_t Limit = 0; // the lower of Budget and InterruptAt: a block within it runs unasked
  InterruptHandler *Interrupts = nullptr;
  bool PcSet = false; // SetPc was called since the interrupt handler was asked
  uint64_t Executed = 0, InCode = 0;
  uint64_t CoverageBase = 0;
  std::vector<uint32_t> *Coverage = nullptr;
  // The words counted into the counts at CountedData since CleanCoverage handed them out, as
  // [first, last) index ranges; CountedAll once there were too many to keep.
  const uint32_t *CountedData = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> Counted;
  bool CountedAll = false;
  std::vector<uint32_t> Returned; // given back, for the next CleanCoverage
  uint64_t TrackBegin = 0, TrackEnd = 0;
  // Inside the tracked range, the running block's loads and stores name the instruction of an
  // access; it keeps the instruction the machine last placed there (the last word of a block
  // that ran, or the load or store of the running block that made an access).
  BlockAttribution Attr{*this, CodeGeneration};
  uint64_t Register(unsigned Index) const override { return Index == 31 ? Sp() : X(Index); }
  const uint8_t *BlockBytes(uint64_t Begin, uint64_t End, bool &ReadOnly) override;
  std::optional<StopReason> Pending;
  bool Tracking = false;   // TrackPc was given: the last pc placed is exact inside the image
  bool LastInCode = false; // under a debugger: the last instruction counted lay in the code
  // Outside the tracked range and under a debugger, the access last handed over whole: its
  // further pieces (same pc, same count) go nowhere.
  uint64_t PiecePc = 0, PieceCount = ~0ULL;
  // The last decodes of watched accesses there, by pc; a word that changed since is decoded
  // afresh.
  static constexpr size_t DECODED_SLOTS = 512; // a power of two, past an image's store count
  std::array<Decoded, DECODED_SLOTS> Decodes{};
  // ERET and WFI words found in the code ranges, each with a code hook of its own; Scanned:
  // every range ever given, scanned once.
  std::vector<CodeRange> Scanned;
  std::vector<uint64_t> Stoppers;
  DebugHooks *Debugger = nullptr;
  bool HandOverWatch = false;
  uint32_t *LastCounted = nullptr; // coverage word of the instruction counted last (debugging)
  // Blocks run since the coverage was last brought up to date, by start: a loop runs the same
  // blocks again and again, and their words are counted once a run instead of once a block.
  // A slot also keeps what the checks of its block found, while Ranges is RangesGeneration: it
  // may run (aligned, in a code range, outside the trap page) and whether it is tracked.
  struct BlockCount {
    uint64_t Address = 0, Words = 0, Times = 0;
    uint64_t Ranges = 0; // never 0 once checked
    bool Tracked = false;
  };
  static constexpr size_t BLOCK_COUNTS = 64; // a power of two
  std::array<BlockCount, BLOCK_COUNTS> BlockCounts{};
  // One more at every change of the code, trap or tracked ranges, and under a debugger.
  uint64_t RangesGeneration = 1;
  void CheckBlock(BlockCount &Slot, uint64_t Address, uint64_t Count);
  void FlushCount(BlockCount &Slot);
  void FlushCounts();
  void NoteCounted(const uint32_t *Counts, uint64_t First, uint64_t Last);

  uc_context *Registers = nullptr;

  // Adds a hook, keeping the first refusal in HookFault.
  void AddHook(int Type, void *Callback, uint64_t Begin, uint64_t End, const char *What,
               int Instruction = 0);
  void Halt(StopReason Reason);
  void Interrupted();
  static StopReason InterruptStop(uint64_t At);
  void StrayStop(uint64_t Address, unsigned Size);
  bool InCodeRange(uint64_t Address) const;
  void OnBlock(uint64_t Address, uint32_t Size);
  // Inside the tracked range the running block's loads and stores tell (inline for the common
  // case); elsewhere, and under a debugger, the last pc placed is the pc.
  BlockAttribution::Located Locate(bool Write, uint64_t Address, unsigned Size) {
    return Attr.Inside() ? Attr.Locate(Write, Address, Size) : LocateOutside();
  }
  BlockAttribution::Located LocateOutside();
  void TakeWhole(MemoryAccess &Access, const Decoded &Whole) const;
  uint64_t SystemPc(const a64::SystemEncoding &Encoding, bool Write) const;
  [[gnu::cold]] void RefuseBlock(uint64_t Address);
  [[gnu::cold]] void OutOfBudget(uint64_t Address);
  [[gnu::cold]] bool Interrupt(uint64_t Address);
  void OnTrap(uint64_t Address);
  void OnStopper(uint64_t Address);
  std::string EretText(uint64_t Address, uint32_t Word) const;
  StopReason FetchStop(uint64_t Address) const;
  bool OnSystem(bool Write, const void *Register);
  void OnInterrupt(uint32_t Number);
  void HookStoppers(const std::vector<CodeRange> &Ranges);
  uint64_t SystemRegister(unsigned Op0, unsigned Op1, unsigned CRn, unsigned CRm,
                          unsigned Op2) const;
  void Refuse(uint64_t Pc, std::string Why);
  void OnMemory(int Type, uint64_t Address, int Size, int64_t Value);
  bool OnInvalid(int Type, uint64_t Address, int Size);
  void OnTrackedWrite(uint64_t Address, int Size) {
    MarkDirty(Address, static_cast<uint64_t>(Size));
  }
  void OnDebugInstruction(uint64_t Address);
  bool OnDebugAccess(uint64_t Address, int Size, bool Write);
  void Uncount();
  StopReason EngineStop(int Err) const;
  friend struct MachineHooks;
};

} // namespace board
