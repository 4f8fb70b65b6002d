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
#include <unordered_map>
#include <vector>

#include "board/base/Events.h"
#include "board/base/MemoryMap.h"
#include "board/machine/A64.h"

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

class Machine {
public:
  Machine() = default;
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
  ~Machine();

  // --- set-up, once per engine ---
  bool Open(std::string &Error);
  bool Map(uint64_t Address, uint64_t Size, bool Read, bool Write, bool Execute,
           std::string &Error);
  // Takes back whole regions given by Map (false, and nothing changed, when the range cuts one);
  // the engine may be reused afterwards and a later restore leaves the range alone.
  bool Unmap(uint64_t Address, uint64_t Size);
  // Takes back [Address, Address + Size) from inside one region given by Map, the rest of it
  // staying mapped with its bytes and protection (false, and nothing changed, when no single
  // region holds the range).
  bool UnmapPart(uint64_t Address, uint64_t Size);

  // --- kept regions: mapped between boots of a reused engine, but hidden ---
  // A kept region stays mapped in the engine (mapping is what costs) while the board and the CPU
  // must treat it as unmapped: the board's reads and writes of it fail, and any access to it, by
  // the CPU or the board, marks the machine as strayed. A strayed boot proves nothing: its caller
  // runs it again with every kept region unmapped, the state a fresh engine is in.
  // Hides the whole region [Address, Address + Size) given by Map; false when there is none.
  bool Keep(uint64_t Address, uint64_t Size);
  // Shows exactly the kept region [Address, Address + Size) again, with the bytes it held (its
  // owner refills it); false when no kept region is exactly there.
  bool TakeBack(uint64_t Address, uint64_t Size);
  // Unmaps every kept region that overlaps [Address, Address + Size).
  void DropKept(uint64_t Address, uint64_t Size);
  void DropAllKept() { DropKept(0, ~uint64_t{0}); }
  size_t KeptRegions() const { return Kept.size(); }
  bool Strayed() const { return Stray; }
  void ClearStray() { Stray = false; }
  // Writes into [Begin, Begin + Size) are never saved for the snapshot: whoever maps memory there
  // refills it before use, so a restore has nothing to put back
  // (the pool, page memory): each call adds a range.
  void Unsaved(uint64_t Begin, uint64_t Size) {
    if (std::none_of(UnsavedRanges.begin(), UnsavedRanges.end(),
                     [Begin](const Range &R) { return R.Begin == Begin; })) {
      UnsavedRanges.push_back({Begin, Begin + Size});
    }
  }
  void Watch(uint64_t Begin, uint64_t Size, AccessHandler &Handler);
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
  // Bookkeeping that must stay flat over any number of boots: pages the snapshot holds (saved or
  // free for reuse) and regions mapped, kept ones included.
  size_t SnapshotPages() const { return Originals.size(); }
  size_t MappedRegions() const { return Host.size(); }

  // --- memory and registers ---
  bool Read(uint64_t Address, void *Bytes, uint64_t Size) const;
  bool Write(uint64_t Address, const void *Bytes, uint64_t Size);
  bool Read64(uint64_t Address, uint64_t &Value) const { return Read(Address, &Value, 8); }
  bool Write64(uint64_t Address, uint64_t Value) { return Write(Address, &Value, 8); }
  bool Fill(uint64_t Address, uint8_t Byte, uint64_t Size);
  // Whether the page holding Address has host memory behind it: something read or wrote it
  // since it was mapped. A page nothing touched reads as zero and costs the host nothing.
  bool Touched(uint64_t Address) const;
  // Whether the CPU itself may read (or write) every byte of [Address, Address + Size): mapped,
  // with the protection it was mapped with. The board's own Read and Write ignore protection.
  bool Permits(uint64_t Address, uint64_t Size, bool Write) const;
  // How many bytes from Address on still hold Byte, at most Size (0 when they cannot be read).
  uint64_t Filled(uint64_t Address, uint64_t Size, uint8_t Byte) const;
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
  // Memory the board reaches without the emulator: data regions mapped from host pages.
  struct HostRegion {
    uint64_t Begin, End;
    uint8_t *Bytes;
    bool Readable, Writable, Execute;
  };
  struct Range {
    uint64_t Begin, End;
  };
  uc_struct *Uc = nullptr;
  std::vector<HostRegion> Host;
  // Indices into Host of the regions the last two lookups found: the board alternates between
  // the image's code (an access's instruction) and the memory it accesses.
  mutable std::array<size_t, 2> LastHost{};
  std::vector<Watched> Watches;
  std::vector<Range> Kept;         // hidden regions, each a whole HostRegion
  Range KeptSpan{~uint64_t{0}, 0}; // from the lowest to the end of the highest kept region
  mutable bool Stray = false;      // something touched a kept region since the last ClearStray
  std::vector<Range> UnsavedRanges;
  bool InUnsaved(uint64_t Begin, uint64_t End) const {
    return std::any_of(UnsavedRanges.begin(), UnsavedRanges.end(),
                       [=](const Range &R) { return Begin < R.End && R.Begin < End; });
  }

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
  // The instruction the machine last placed in the tracked range: the last word of a block that
  // ran there, or the load or store of the running block that made an access.
  uint64_t LastPc = 0;
  uint64_t TrackBegin = 0, TrackEnd = 0;
  // The decode of a load or store word.
  struct Decoded {
    uint64_t Pc = 0;
    uint32_t Word = 0;
    bool Transfers = false;
    unsigned Bytes = 0, Registers = 1;
    const char *Form = nullptr;
  };
  // The running block when it lies in the tracked range (BlockEnd 0 otherwise). Unicorn names
  // only a block's start in a memory hook, while the registers are exact there: the access is
  // put down to one of the block's loads and stores by the address each forms.
  uint64_t BlockBegin = 0, BlockEnd = 0;
  static constexpr size_t NONE = ~size_t{0};
  struct Candidate {
    uint64_t Pc;
    a64::AddressForm Form;
    Decoded Whole;
    // The next one after this that reads, and that writes (NONE when there is none).
    size_t NextRead = NONE, NextWrite = NONE;
    size_t NextOf(bool Write) const { return Write ? NextWrite : NextRead; }
    bool Makes(bool Write) const { return Write ? Form.Writes : Form.Reads; }
    // It moves its bytes in more than one piece wherever it starts (a pair, a vector, more than
    // 8 bytes, DC ZVA, a read and a write); a page crossed depends on the start.
    bool Splits = false;
  };
  struct BlockCode {
    uint64_t Begin = 0, End = 0; // End - Begin is four bytes for each of Words
    std::vector<uint32_t> Words;
    std::vector<Candidate> Transfers;
    size_t FirstRead = NONE, FirstWrite = NONE; // the first that reads, and that writes
    size_t FirstOf(bool Write) const { return Write ? FirstWrite : FirstRead; }
    // Set when the block's pages are not writable by the CPU: then only the board changes its
    // words, and a decode made at CodeGeneration still holds without comparing them.
    bool ReadOnly = false;
    uint64_t Generation = 0;
  };
  uint64_t CodeGeneration = 1; // one more at every board write to code and every unmap
  static constexpr size_t BLOCK_CODES = 512; // a power of two, past the blocks an image accesses
  std::array<BlockCode, BLOCK_CODES> Blocks{};
  struct Piece {
    uint64_t Address;
    unsigned Size;
    bool Write;
  };
  // In this run of the block: the load or store found last (NONE before any), where it starts
  // (when CurrentKnown) and its pieces seen so far.
  const BlockCode *CurrentCode = nullptr;
  size_t Current = NONE;
  uint64_t CurrentStart = 0;
  std::array<Piece, 8> Seen{};
  size_t SeenCount = 0;
  struct Located {
    uint64_t Pc;
    const Decoded *Whole; // null: the piece as it came
    bool Further;         // a further piece of an access already handed over whole
  };
  std::optional<StopReason> Pending;
  unsigned ZvaBytes = 64; // the block DC ZVA zeroes (DCZID_EL0)
  bool Tracking = false;  // TrackPc was given: LastPc is exact inside the image
  // The one found last in this run of the block: where it starts is known (CurrentStart), and it
  // moves its bytes in more than one piece.
  bool CurrentKnown = false, CurrentSplits = false;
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
  void EnterTracked(uint64_t Address, uint64_t Count) {
    BlockBegin = Address;
    BlockEnd = Address + Count * 4;
    Current = NONE;
    CurrentCode = nullptr;
  }
  void FlushCount(BlockCount &Slot);
  void FlushCounts();

  struct Page {
    uint64_t Address;
    std::array<uint8_t, PAGE_SIZE> Bytes;
  };
  uc_context *Registers = nullptr;
  bool Snapshotting = false;
  // Set by the snapshot: every board write to code (an unload's poison) is undone by the next
  // restore before any run, so the translations made from the snapshot's code stay valid.
  bool KeepTranslations = false;
  std::unordered_map<uint64_t, size_t> Saved; // page address -> index into Originals
  std::vector<Page> Originals;                // each page as the snapshot saw it
  std::vector<size_t> Dirty;                  // indices dirtied since the last restore
  std::vector<size_t> Unused;                 // indices of forgotten pages, for reuse
  std::vector<bool> IsDirty;                  // by index into Originals
  uint64_t LastDirtyPage = ~0ULL;             // fast path: most stores hit the same page
  std::vector<Range> Tracked;                 // what TrackWrites watches
  // Tracked pages that held one byte value throughout when Filled last read them, by address:
  // while Unchanged, they still do (the stack's fill, below what a boot used).
  mutable std::unordered_map<uint64_t, uint8_t> Uniform;
  bool Unchanged(uint64_t Page) const;

  // Inline, as these run for every watched access: the common answer comes from one compare.
  void MarkDirty(uint64_t Address, uint64_t Size) {
    if (PageDown(Address) == LastDirtyPage && PageDown(Address + Size - 1) == LastDirtyPage) {
      return; // most stores hit the page dirtied last
    }
    MarkPages(Address, Size);
  }
  void MarkPages(uint64_t Address, uint64_t Size);
  // True, and the machine marked as strayed, when [Address, Address + Size) touches a kept region.
  bool Hidden(uint64_t Address, uint64_t Size) const {
    // Nowhere near the span of what is kept (an empty span when nothing is): the common case, a
    // device or the stack.
    if (Address >= KeptSpan.End || (Address < KeptSpan.Begin && Size <= KeptSpan.Begin - Address)) {
      return false;
    }
    return InKept(Address, Size);
  }
  bool InKept(uint64_t Address, uint64_t Size) const;
  void KeptChanged();
  const HostRegion *HostOf(uint64_t Address, uint64_t Size) const {
    const size_t Last = LastHost[0];
    if (Last < Host.size()) {
      const HostRegion &Region = Host[Last];
      if (Address >= Region.Begin && Address < Region.End && Size <= Region.End - Address) {
        return &Region;
      }
    }
    return HostSearch(Address, Size);
  }
  const HostRegion *HostSearch(uint64_t Address, uint64_t Size) const;
  uint8_t *HostBytes(uint64_t Address, uint64_t Size) const {
    const HostRegion *Region = HostOf(Address, Size);
    return Region == nullptr ? nullptr : Region->Bytes + (Address - Region->Begin);
  }
  void CodeWritten(const HostRegion &Region, uint64_t Address, uint64_t Size);
  void MarkPage(uint64_t PageAddress);

  void Halt(StopReason Reason);
  void Interrupted();
  static StopReason InterruptStop(uint64_t At);
  void StrayStop(uint64_t Address, unsigned Size);
  bool InCodeRange(uint64_t Address) const;
  void OnBlock(uint64_t Address, uint32_t Size);
  // The last block in the tracked range ran to its end.
  void Settle() {
    if (BlockEnd != 0) {
      LastPc = BlockEnd - 4;
      BlockEnd = 0;
    }
  }
  // Inside the tracked range the running block's loads and stores tell (inline for the common
  // case); elsewhere, and under a debugger, LastPc is the pc.
  Located Locate(bool Write, uint64_t Address, unsigned Size) {
    return BlockEnd != 0 ? InBlock(Write, Address, Size) : LocateOutside();
  }
  Located LocateOutside();
  // Inline for the common case, the first access of a run of a block with one load (or store)
  // to make it: a poll loop's.
  [[gnu::always_inline]] Located InBlock(bool Write, uint64_t Address, unsigned Size) {
    if (CurrentCode == nullptr) { // once a run of the block: its words may have changed since
      CurrentCode = CodeOf(BlockBegin, BlockEnd);
    }
    const BlockCode *Code = CurrentCode;
    if (Current == NONE && Code != nullptr) {
      const size_t First = Code->FirstOf(Write);
      if (First != NONE && Code->Transfers[First].NextOf(Write) == NONE) {
        return Attribute(First, false, 0, {Address, Size, Write}); // no address to work out
      }
    }
    return Search(Write, Address, Size);
  }
  Located Search(bool Write, uint64_t Address, unsigned Size);
  Located Attribute(size_t Index, bool Known, uint64_t Start, const Piece &P) {
    const Candidate &C = CurrentCode->Transfers[Index];
    Current = Index;
    CurrentKnown = Known;
    CurrentStart = Start;
    constexpr uint64_t SMALLEST_PAGE = 1024; // the emulator splits at its own page size
    CurrentSplits =
        C.Splits || Start / SMALLEST_PAGE != (Start + C.Whole.Bytes - 1) / SMALLEST_PAGE;
    Seen[0] = P;
    SeenCount = 1;
    LastPc = C.Pc;
    return {LastPc, C.Whole.Transfers ? &C.Whole : nullptr, false};
  }
  Located Further(const Piece &P);
  const BlockCode *CodeOf(uint64_t Begin, uint64_t End) {
    BlockCode &Slot = Blocks[(Begin / 4) % BLOCK_CODES];
    if (Slot.Begin == Begin && Slot.End == End && Slot.ReadOnly &&
        Slot.Generation == CodeGeneration) {
      return &Slot; // code the CPU cannot write, and the board has not written since
    }
    return ScanCode(Slot, Begin, End);
  }
  const BlockCode *ScanCode(BlockCode &Slot, uint64_t Begin, uint64_t End);
  uint64_t StartOf(const Candidate &C) const;
  bool MorePiece(const Piece &P, bool Strict) const;
  Decoded Decode(uint64_t Pc, uint32_t Word) const;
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
  void ForgetPages(uint64_t Begin, uint64_t End);
  friend struct MachineHooks;
};

// Maps a region of the board's map whole, with the protection its mapping names: device windows
// and data read-write, read-only data, code read and execute. False, with Error, for a region
// that is never mapped or mapped page by page.
bool MapRegion(Machine &Cpu, const BoardRegion &Region, std::string &Error);

} // namespace board
