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

// Unicorn calls these with the machine as user data; each forwards to a member.
struct MachineHooks {
  static void Block(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
    static_cast<Machine *>(User)->OnBlock(Address, Size);
  }
  static void Trap(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<Machine *>(User)->OnTrap(Address);
  }
  static bool Memory(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                     void *User) {
    static_cast<Machine *>(User)->OnMemory(Type, Address, Size, Value);
    return true;
  }
  static bool Tracked(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t, void *User) {
    static_cast<Machine *>(User)->OnTrackedWrite(Address, Size);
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
  static void Stopper(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<Machine *>(User)->OnStopper(Address);
  }
  // UC_HOOK_INSN for MSR, SYS and SYSL: a non-zero answer skips the instruction.
  static uint32_t SystemWrite(uc_engine *, uc_arm64_reg, const uc_arm64_cp_reg *Register,
                              void *User) {
    return static_cast<Machine *>(User)->OnSystem(true, Register) ? 1 : 0;
  }
  static uint32_t SystemRead(uc_engine *, uc_arm64_reg, const uc_arm64_cp_reg *Register,
                             void *User) {
    return static_cast<Machine *>(User)->OnSystem(false, Register) ? 1 : 0;
  }
  static void Interrupt(uc_engine *, uint32_t Number, void *User) {
    static_cast<Machine *>(User)->OnInterrupt(Number);
  }
};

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
  for (const auto &Region : Host) {
    munmap(Region.Bytes, Region.End - Region.Begin);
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
  // These fire only for the instructions they name: an ordinary instruction costs nothing more.
  uc_hook_add(Uc, &Hook, UC_HOOK_INTR, reinterpret_cast<void *>(MachineHooks::Interrupt), this, 1,
              0);
  uc_hook_add(Uc, &Hook, UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::SystemWrite), this, 1,
              0, UC_ARM64_INS_MSR);
  uc_hook_add(Uc, &Hook, UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::SystemWrite), this, 1,
              0, UC_ARM64_INS_SYS);
  uc_hook_add(Uc, &Hook, UC_HOOK_INSN, reinterpret_cast<void *>(MachineHooks::SystemRead), this, 1,
              0, UC_ARM64_INS_SYSL);
  // DCZID_EL0.BS: log2 of the DC ZVA block in 4-byte words (Arm ARM D13.2.34).
  ZvaBytes = 4U << (SystemRegister(3, 3, 0, 0, 7) & 0xF);
  return true;
}

// Every region lives in host pages the board reads and writes directly: a write through the
// emulator's own path also searches its translated code for the page every time, which costs
// more than the driver's whole boot. A board write to code drops the translations of that range,
// as the emulator's own write would, unless a snapshot is to put the code back first.
bool Machine::Map(uint64_t Address, uint64_t Size, bool Read, bool Write, bool Execute,
                  std::string &Error) {
  const uint32_t Perms =
      (Read ? UC_PROT_READ : 0) | (Write ? UC_PROT_WRITE : 0) | (Execute ? UC_PROT_EXEC : 0);
  if (Host.size() >= MAX_MAPPINGS) {
    // Past this the library aborts the process instead of answering (see MAX_MAPPINGS).
    Error = "the board maps " + std::to_string(MAX_MAPPINGS) + " regions at most";
    return false;
  }
  // Anonymous pages read as zero, as the emulator's own do, and cost nothing until touched.
  void *Bytes = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Bytes == MAP_FAILED) {
    Error = "out of host memory";
    return false;
  }
  const uc_err Err = uc_mem_map_ptr(Uc, Address, Size, Perms, Bytes);
  if (Err != UC_ERR_OK) {
    munmap(Bytes, Size);
    Error = uc_strerror(Err);
    return false;
  }
  Host.push_back({Address, Address + Size, static_cast<uint8_t *>(Bytes), Read, Write, Execute});
  return true;
}

bool MapRegion(Machine &Cpu, const BoardRegion &Region, std::string &Error) {
  const RegionMapping M = Region.Mapping;
  if (M == RegionMapping::Never || M == RegionMapping::PerBuffer) {
    Error = std::string("the ") + Region.Name + " is not mapped whole";
    return false;
  }
  return Cpu.Map(Region.Begin, Region.Size, true,
                 M == RegionMapping::Device || M == RegionMapping::Data, M == RegionMapping::Code,
                 Error);
}

// The region the last lookup but one found, else a search: HostOf tried the last one.
const Machine::HostRegion *Machine::HostSearch(uint64_t Address, uint64_t Size) const {
  const auto Holds = [Address, Size](const HostRegion &Region) {
    return Address >= Region.Begin && Address < Region.End && Size <= Region.End - Address;
  };
  if (LastHost[1] < Host.size() && Holds(Host[LastHost[1]])) {
    return &Host[LastHost[1]];
  }
  for (size_t Index = 0; Index < Host.size(); Index++) {
    if (Holds(Host[Index])) {
      LastHost = {Index, LastHost[0]};
      return &Host[Index];
    }
  }
  return nullptr;
}

void Machine::CodeWritten(const HostRegion &Region, uint64_t Address, uint64_t Size) {
  CodeGeneration += Region.Execute ? 1 : 0;
  if (Region.Execute && !KeepTranslations && Size != 0) {
    uc_ctl_remove_cache(Uc, Address, Address + Size);
  }
}

bool Machine::Permits(uint64_t Address, uint64_t Size, bool Write) const {
  if (Address + Size < Address) {
    return false; // wraps past the top of the address space
  }
  // Regions may adjoin: the range is allowed when each region it crosses allows it.
  for (uint64_t At = Address; At < Address + Size;) {
    const HostRegion *Region = HostOf(At, 1);
    if (Region == nullptr || !(Write ? Region->Writable : Region->Readable)) {
      return false;
    }
    At = Region->End;
  }
  return true;
}

bool Machine::Unmap(uint64_t Address, uint64_t Size) {
  const uint64_t End = Address + Size;
  for (const auto &Region : Host) {
    const bool Overlaps = Region.Begin < End && Address < Region.End;
    if (Overlaps && (Region.Begin < Address || Region.End > End)) {
      return false; // host bytes are handed out per region: a part of one cannot go back
    }
  }
  for (const auto &Region : Host) {
    // Code translated from the bytes going: the next mapping there may hold other code.
    if (Region.Execute && Region.Begin < End && Address < Region.End) {
      uc_ctl_remove_cache(Uc, Region.Begin, Region.End);
    }
  }
  if (uc_mem_unmap(Uc, Address, Size) != UC_ERR_OK) {
    return false;
  }
  for (size_t Index = Host.size(); Index-- > 0;) {
    const HostRegion &Region = Host[Index];
    if (Region.Begin >= Address && Region.End <= End) {
      munmap(Region.Bytes, Region.End - Region.Begin);
      Host.erase(Host.begin() + static_cast<std::ptrdiff_t>(Index));
    }
  }
  CodeGeneration++; // a block decoded from bytes that are gone
  ForgetPages(Address, End);
  std::erase_if(Kept, [&](const Range &K) { return K.Begin >= Address && K.End <= End; });
  KeptChanged();
  return true;
}

// The emulator's own split of a region it was handed host bytes for does not keep them right, so
// the region goes whole and what stays of it is handed back from the same host pages.
bool Machine::UnmapPart(uint64_t Address, uint64_t Size) {
  const uint64_t End = Address + Size;
  const auto It = std::find_if(Host.begin(), Host.end(), [&](const HostRegion &R) {
    return Address >= R.Begin && End <= R.End && Address < End;
  });
  if (It == Host.end() || Address % PAGE_SIZE != 0 || Size % PAGE_SIZE != 0 ||
      std::any_of(Kept.begin(), Kept.end(), [&](const Range &K) { return K.Begin == It->Begin; })) {
    return false;
  }
  const HostRegion Whole = *It;
  if (Whole.Begin == Address && Whole.End == End) {
    return Unmap(Address, Size);
  }
  const uint32_t Perms = (Whole.Readable ? UC_PROT_READ : 0) |
                         (Whole.Writable ? UC_PROT_WRITE : 0) | (Whole.Execute ? UC_PROT_EXEC : 0);
  if (Whole.Execute) {
    uc_ctl_remove_cache(Uc, Address, End);
  }
  if (uc_mem_unmap(Uc, Whole.Begin, Whole.End - Whole.Begin) != UC_ERR_OK) {
    return false;
  }
  Host.erase(It);
  for (const Range Piece : {Range{Whole.Begin, Address}, Range{End, Whole.End}}) {
    if (Piece.Begin == Piece.End) {
      continue;
    }
    uint8_t *Bytes = Whole.Bytes + (Piece.Begin - Whole.Begin);
    // The same host pages the region had: remapping them cannot run out of memory.
    if (uc_mem_map_ptr(Uc, Piece.Begin, Piece.End - Piece.Begin, Perms, Bytes) != UC_ERR_OK) {
      munmap(Bytes, Piece.End - Piece.Begin);
      continue;
    }
    Host.push_back({Piece.Begin, Piece.End, Bytes, Whole.Readable, Whole.Writable, Whole.Execute});
  }
  munmap(Whole.Bytes + (Address - Whole.Begin), Size);
  LastHost = {};
  CodeGeneration++;
  ForgetPages(Address, End);
  return true;
}

bool Machine::Keep(uint64_t Address, uint64_t Size) {
  const auto Region = std::find_if(Host.begin(), Host.end(), [&](const HostRegion &R) {
    return R.Begin == Address && R.End - R.Begin == Size;
  });
  if (Region == Host.end()) {
    return false;
  }
  // Nothing of it may be put back by a restore: a hidden page is not there to write.
  ForgetPages(Region->Begin, Region->End);
  Kept.push_back({Region->Begin, Region->End});
  KeptChanged();
  return true;
}

bool Machine::TakeBack(uint64_t Address, uint64_t Size) {
  const auto It = std::find_if(Kept.begin(), Kept.end(), [&](const Range &K) {
    return K.Begin == Address && K.End - K.Begin == Size;
  });
  if (It == Kept.end()) {
    return false;
  }
  Kept.erase(It);
  KeptChanged();
  return true;
}

void Machine::DropKept(uint64_t Address, uint64_t Size) {
  const uint64_t Last = Size == 0 ? Address : Address + std::min(Size - 1, ~Address);
  for (size_t Index = Kept.size(); Index-- > 0;) {
    const Range K = Kept[Index];
    if (K.Begin <= Last && Address < K.End) {
      Unmap(K.Begin, K.End - K.Begin); // also forgets it as kept
    }
  }
}

void Machine::KeptChanged() {
  KeptSpan = {~uint64_t{0}, 0};
  for (const Range &K : Kept) {
    KeptSpan.Begin = std::min(KeptSpan.Begin, K.Begin);
    KeptSpan.End = std::max(KeptSpan.End, K.End);
  }
}

bool Machine::InKept(uint64_t Address, uint64_t Size) const {
  const uint64_t Last = Size == 0 ? Address : Address + std::min(Size - 1, ~Address);
  if (Last < KeptSpan.Begin || Address >= KeptSpan.End) {
    return false; // the common case, a device or the stack: nowhere near what is kept
  }
  for (const Range &K : Kept) {
    if (K.Begin <= Last && Address < K.End) {
      Stray = true;
      return true;
    }
  }
  return false;
}

// Pages saved since the snapshot in memory now gone: a restore must not write them, and pages
// mapped there again later are saved afresh on their first write.
void Machine::ForgetPages(uint64_t Begin, uint64_t End) {
  for (uint64_t Page = PageDown(Begin); Page < End; Page += PAGE_SIZE) {
    Uniform.erase(Page);
    const auto It = Saved.find(Page);
    if (It == Saved.end()) {
      continue;
    }
    if (IsDirty[It->second]) {
      IsDirty[It->second] = false;
      Dirty.erase(std::find(Dirty.begin(), Dirty.end(), It->second));
    }
    Unused.push_back(It->second);
    Saved.erase(It);
  }
  LastDirtyPage = ~0ULL;
}

void Machine::Watch(uint64_t Begin, uint64_t Size, AccessHandler &Handler) {
  Watches.push_back({Begin, Begin + Size, &Handler});
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
              reinterpret_cast<void *>(MachineHooks::Memory), this, Begin, Begin + Size - 1);
}

void Machine::WatchWrites(uint64_t Begin, uint64_t Size, AccessHandler &Handler) {
  Watches.push_back({Begin, Begin + Size, &Handler});
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(MachineHooks::Memory), this,
              Begin, Begin + Size - 1);
}

void Machine::SetTraps(uint64_t Base, uint64_t Size, TrapHandler &Handler) {
  TrapBase = Base;
  TrapEnd = Base + Size;
  RangesGeneration++;
  Traps = &Handler;
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Trap), this, Base,
              Base + Size - 1);
}

void Machine::TrackPc(uint64_t Begin, uint64_t End) {
  Tracking = true;
  TrackBegin = Begin;
  TrackEnd = End;
  RangesGeneration++;
}

void Machine::TrackWrites(uint64_t Begin, uint64_t Size) {
  Tracked.push_back({Begin, Begin + Size});
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(MachineHooks::Tracked), this,
              Begin, Begin + Size - 1);
}

void Machine::Retarget(const AccessHandler &From, AccessHandler &To) {
  for (auto &W : Watches) {
    if (W.Handler == &From) {
      W.Handler = &To;
    }
  }
}

bool Machine::Read(uint64_t Address, void *Bytes, uint64_t Size) const {
  if (Hidden(Address, Size)) {
    return false;
  }
  if (const uint8_t *From = HostBytes(Address, Size)) {
    std::memcpy(Bytes, From, Size);
    return true;
  }
  return uc_mem_read(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool Machine::Write(uint64_t Address, const void *Bytes, uint64_t Size) {
  if (Hidden(Address, Size)) {
    return false;
  }
  MarkDirty(Address, Size);
  if (const HostRegion *Region = HostOf(Address, Size)) {
    std::memcpy(Region->Bytes + (Address - Region->Begin), Bytes, Size);
    CodeWritten(*Region, Address, Size);
    return true;
  }
  return uc_mem_write(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool Machine::Fill(uint64_t Address, uint8_t Byte, uint64_t Size) {
  if (Hidden(Address, Size)) {
    return false;
  }
  if (const HostRegion *Region = HostOf(Address, Size)) {
    MarkDirty(Address, Size);
    std::memset(Region->Bytes + (Address - Region->Begin), Byte, Size);
    CodeWritten(*Region, Address, Size);
    return true;
  }
  const std::vector<uint8_t> Bytes(Size, Byte);
  return Write(Address, Bytes.data(), Bytes.size());
}

bool Machine::Touched(uint64_t Address) const {
  const uint64_t Page = PageDown(Address);
  const HostRegion *Region = HostOf(Page, PAGE_SIZE);
  if (Region == nullptr) {
    return false;
  }
  // mincore(2): bit 0 of each entry says the page is resident. The host's pages may be larger
  // than the board's: the call takes the host page that holds this one.
  const auto HostPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto At = reinterpret_cast<uintptr_t>(Region->Bytes + (Page - Region->Begin));
  unsigned char Resident = 0;
  // mincore takes a page-aligned address: the one way to get it from a pointer is through its
  // integer value.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (mincore(reinterpret_cast<void *>(At & ~(HostPage - 1)), 1, &Resident) != 0) {
    return true; // unknown: treat it as touched
  }
  return (Resident & 1) != 0;
}

uint64_t Machine::Filled(uint64_t Address, uint64_t Size, uint8_t Byte) const {
  if (Hidden(Address, Size)) {
    return 0;
  }
  const uint8_t *Bytes = HostBytes(Address, Size);
  if (Bytes == nullptr) {
    return 0;
  }
  // A page at a time against a page of the fill (memcmp is the fast compare), then a word at a
  // time and byte by byte inside the first page that differs.
  static const std::array<uint8_t, PAGE_SIZE> Fills = [Byte] {
    std::array<uint8_t, PAGE_SIZE> Page;
    Page.fill(Byte);
    return Page;
  }();
  uint64_t Done = 0;
  while (Fills[0] == Byte && Done + PAGE_SIZE <= Size) {
    const uint64_t Page = Address + Done;
    // A page known to have held only Byte, and not written since, still does.
    const bool Clean = Page % PAGE_SIZE == 0 && Unchanged(Page);
    if (Clean && Uniform.count(Page) != 0 && Uniform.at(Page) == Byte) {
      Done += PAGE_SIZE;
      continue;
    }
    if (std::memcmp(Bytes + Done, Fills.data(), PAGE_SIZE) != 0) {
      break;
    }
    if (Clean) {
      Uniform[Page] = Byte;
    }
    Done += PAGE_SIZE;
  }
  // Then eight bytes at a time, and the last few one by one.
  uint64_t Pattern = 0;
  std::memset(&Pattern, Byte, sizeof Pattern);
  for (uint64_t Word = 0; Done + sizeof Word <= Size; Done += sizeof Word) {
    std::memcpy(&Word, Bytes + Done, sizeof Word);
    if (Word != Pattern) {
      break;
    }
  }
  while (Done < Size && Bytes[Done] == Byte) {
    Done++;
  }
  return Done;
}

// Copy on first write, as a fork does: a page is saved the first time anything is about to
// change it after the snapshot, so a restore costs only the pages a boot touched.
void Machine::MarkPages(uint64_t Address, uint64_t Size) {
  if (!Snapshotting || Size == 0 || InUnsaved(Address, Address + 1)) {
    return;
  }
  const uint64_t Last = PageDown(Address + Size - 1);
  for (uint64_t Page = PageDown(Address);; Page += PAGE_SIZE) {
    MarkPage(Page);
    if (Page == Last) {
      break;
    }
  }
}

void Machine::MarkPage(uint64_t PageAddress) {
  if (PageAddress == LastDirtyPage) {
    return;
  }
  auto [It, New] = Saved.try_emplace(PageAddress, 0);
  if (New) {
    // A slot a forgotten page left, so that the saved pages never outgrow the memory in use.
    if (Unused.empty()) {
      Unused.push_back(Originals.size());
      Originals.push_back({});
      IsDirty.push_back(false);
    }
    const size_t Index = Unused.back();
    if (!Read(PageAddress, Originals[Index].Bytes.data(), PAGE_SIZE)) {
      Saved.erase(It); // unmapped: nothing there to change or to put back
      return;
    }
    Unused.pop_back();
    Originals[Index].Address = PageAddress;
    It->second = Index;
  }
  if (!IsDirty[It->second]) {
    IsDirty[It->second] = true;
    Dirty.push_back(It->second);
  }
  LastDirtyPage = PageAddress;
}

// Every write to the page since the last look at it was seen: it is tracked memory the
// snapshot saves, and not dirtied since the snapshot or the last restore.
bool Machine::Unchanged(uint64_t Page) const {
  if (!Snapshotting || InUnsaved(Page, Page + PAGE_SIZE)) {
    return false;
  }
  const bool InTracked = std::any_of(Tracked.begin(), Tracked.end(), [Page](const Range &R) {
    return Page >= R.Begin && Page + PAGE_SIZE <= R.End;
  });
  const auto It = Saved.find(Page);
  return InTracked && (It == Saved.end() || !IsDirty[It->second]);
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
  Saved.clear();
  Uniform.clear();
  Originals.clear();
  Dirty.clear();
  IsDirty.clear();
  Unused.clear();
  LastDirtyPage = ~0ULL;
  Snapshotting = true;
  KeepTranslations = true;
  return true;
}

size_t Machine::RestoreSnapshot() {
  Snapshotting = false; // the restore's own writes dirty nothing
  for (size_t Index : Dirty) {
    Write(Originals[Index].Address, Originals[Index].Bytes.data(), PAGE_SIZE);
    IsDirty[Index] = false;
  }
  const size_t Pages = Dirty.size();
  Dirty.clear();
  LastDirtyPage = ~0ULL;
  uc_context_restore(Uc, Registers);
  Snapshotting = true;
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
// names the block, not the instruction: LastPc is the instruction the machine last placed, a
// load or store found in the running block (Locate) or the last word of a block that ran.
uint64_t Machine::Pc() const {
  if (LastPc != 0) {
    return LastPc;
  }
  uint64_t Value = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &Value);
  return Value;
}

uint64_t Machine::CallSite() const { return Tracking && LastPc != 0 ? LastPc : X(30) - 4; }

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
  uc_hook Hook;
  if (Found.size() > MAX_SINGLE_HOOKS) {
    uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Stopper), this,
                Found.front(), Found.back() + 3);
  } else {
    for (uint64_t At : Found) {
      uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Stopper), this,
                  At, At + 3);
    }
  }
  // Code translated before the hooks came does not call them.
  uc_ctl_remove_cache(Uc, Found.front(), Found.back() + 4);
  Stoppers.insert(Stoppers.end(), Found.begin(), Found.end());
  std::sort(Stoppers.begin(), Stoppers.end());
}

void Machine::SetCoverage(uint64_t Base, std::vector<uint32_t> *Counts) {
  FlushCounts(); // into the counts they were made for
  CoverageBase = Base;
  Coverage = Counts;
}

void Machine::ResetCounters() {
  SetInterrupt(NO_INTERRUPT); // armed against the count that starts again here
  Executed = 0;
  InCode = 0;
  LastPc = 0;
  BlockEnd = 0;
  PiecePc = 0;
  PieceCount = ~0ULL;
}

bool Machine::InCodeRange(uint64_t Address) const {
  const CodeRange *Range = Code.data();
  for (size_t Index = 0; Index < Code.size(); Index++) {
    if (Address >= Range[Index].Begin && Address < Range[Index].End) {
      return true;
    }
  }
  return std::any_of(AllocatedCode.begin(), AllocatedCode.end(), [Address](const CodeRange &R) {
    return Address >= R.Begin && Address < R.End;
  });
}

void Machine::SetAllocatedCode(std::vector<CodeRange> Ranges) {
  RangesGeneration += Ranges == AllocatedCode ? 0 : 1;
  AllocatedCode = std::move(Ranges);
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
    Settle();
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

void Machine::Halt(StopReason Reason) {
  if (!Pending) { // the first reason wins: later ones follow from it
    Pending = std::move(Reason);
  }
  uc_emu_stop(Uc);
}

StopReason Machine::Run(uint64_t From) {
  Pending.reset();
  BlockEnd = 0; // the last run may have stopped inside a block: it did not run to its end
  Running.store(Uc);
  // A stop asked for before the engine started is lost by uc_emu_start: checked here too.
  const uc_err Err = RunsInterrupted() ? UC_ERR_OK : uc_emu_start(Uc, From, 0, 0, 0);
  Running.store(nullptr);
  FlushCounts();
  Interrupted();
  if (Pending) {
    return *Pending;
  }
  Settle(); // stopped between blocks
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
    BlockEnd = 0;
    // Code translated before calls no hook: a debugger stops inside any block.
    if (Tracking) {
      uc_ctl_remove_cache(Uc, TrackBegin, TrackEnd);
    }
    uc_hook Hook;
    // begin > end: every address, the firmware's traps included.
    uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::DebugInstruction),
                this, 1, 0);
    uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void *>(MachineHooks::DebugMemory), this, 1, 0);
  }
  Debugger = &Hooks;
  RangesGeneration++; // no block is only counted from now on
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

std::optional<StopReason> Machine::RunFor(uint64_t Count) {
  Pending.reset();
  uint64_t From = 0;
  uc_reg_read(Uc, UC_ARM64_REG_PC, &From);
  Running.store(Uc);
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

} // namespace board

namespace board {

// Every block the CPU enters, anywhere, counts against the budget; code outside the code ranges
// and the trap page is refused, whatever protection its pages have. A block checked before with
// the ranges as they are now is only counted (a poll loop's blocks run a million times).
void Machine::OnBlock(uint64_t Address, uint32_t Size) {
  Settle(); // the last block ran to its end
  const uint64_t Count = Size / 4;
  BlockCount &Slot = BlockCounts[(Address / 4) % BLOCK_COUNTS];
  if (Slot.Address == Address && Slot.Words == Count && Slot.Ranges == RangesGeneration &&
      Executed + Count <= Limit) {
    Executed += Count;
    InCode += Count;
    Slot.Times++;
    if (Slot.Tracked) {
      EnterTracked(Address, Count);
    }
    return;
  }
  CheckBlock(Slot, Address, Count);
}

// Coverage counts every block's words (FlushCount leaves out what lies below its base), so a
// block's slot also holds its checks.
void Machine::CheckBlock(BlockCount &Slot, uint64_t Address, uint64_t Count) {
  const bool Trap = Address >= TrapBase && Address < TrapEnd;
  if ((Address & 3) != 0 || (!Trap && !InCodeRange(Address))) {
    RefuseBlock(Address);
    return;
  }
  if (Debugger != nullptr) {
    return; // counted instruction by instruction: a debugger stops inside blocks
  }
  if (Executed + Count > Budget) {
    OutOfBudget(Address);
    return;
  }
  // The firmware's own instructions are not interrupted: it runs what is due when it returns.
  if (Executed >= InterruptAt && !Trap && Interrupt(Address)) {
    return; // the block runs when the handler's call returns
  }
  Executed += Count;
  if (Trap) {
    return; // the firmware's instructions, not the driver's
  }
  const bool Tracked = Tracking && Address >= TrackBegin && Address < TrackEnd && Count != 0;
  if (Tracked) {
    EnterTracked(Address, Count);
  }
  InCode += Count;
  if (Slot.Address != Address || Slot.Words != Count) {
    FlushCount(Slot);
    Slot = {Address, Count, 0};
  }
  Slot.Ranges = RangesGeneration;
  Slot.Tracked = Tracked;
  Slot.Times++;
}

// Each word of the slot's block counted as often as the block ran.
void Machine::FlushCount(BlockCount &Slot) {
  if (Slot.Times != 0 && Coverage != nullptr && Slot.Address >= CoverageBase) {
    const uint64_t First = (Slot.Address - CoverageBase) / 4;
    const uint64_t Last = std::min<uint64_t>(First + Slot.Words, Coverage->size());
    uint32_t *Counts = Coverage->data();
    for (uint64_t Index = First; Index < Last; Index++) {
      Counts[Index] += static_cast<uint32_t>(Slot.Times);
    }
  }
  Slot.Times = 0;
}

void Machine::FlushCounts() {
  for (BlockCount &Slot : BlockCounts) {
    FlushCount(Slot);
  }
}

// A block that must not run: misaligned, or outside the code. Apart from OnBlock, which runs
// for every block, so that its text is built only when it is needed.
void Machine::RefuseBlock(uint64_t Address) {
  if ((Address & 3) != 0) {
    // Before the first instruction there runs: a branch to a trap + 2 calls no service.
    Refuse(LastPc, "branch to the misaligned address " + Hex(Address) + " from pc " + Hex(LastPc) +
                       ": A64 instructions are 4-byte aligned");
    return;
  }
  if (Hidden(Address, 4)) {
    StrayStop(Address, 4);
    return;
  }
  Halt(FetchStop(Address));
}

void Machine::OutOfBudget(uint64_t Address) {
  Halt({StopKind::Budget, FaultKind::None, Address, 0, Address, {}});
}

// Disarmed first: the handler arms the next one. True when it took the interrupt (or stopped
// the run), so the block at Address does not run now.
bool Machine::Interrupt(uint64_t Address) {
  SetInterrupt(NO_INTERRUPT);
  if (Interrupts == nullptr || Pending) {
    return false;
  }
  PcSet = false;
  Verdict Answer = Interrupts->OnInterrupt(Address, *this);
  if (Answer.Stop) {
    Halt({StopKind::Handler, FaultKind::None, Address, 0, Address, std::move(*Answer.Reason),
          Answer.Kind});
    return true;
  }
  return PcSet;
}

void Machine::OnTrap(uint64_t Address) {
  if (Pending || (Address & 3) != 0) {
    return; // stopped before this instruction: no service runs
  }
  if (Address == ReturnAddress) {
    Halt({StopKind::Returned, FaultKind::None, Address, 0, Address, {}});
    return;
  }
  if (RunsInterrupted()) {
    Halt(InterruptStop(Address)); // no service runs once the boot is being ended
    return;
  }
  const auto Slot = static_cast<unsigned>((Address - TrapBase) / 4);
  Verdict Answer = Traps->OnTrap(Slot, *this);
  if (Answer.Stop) {
    Halt({StopKind::Handler, FaultKind::None, Address, 0, Address, std::move(*Answer.Reason),
          Answer.Kind});
  }
}

// Debugging: the same accounting as OnBlock, one instruction at a time, after the debugger has
// had its say; an instruction it stops before is not counted.
void Machine::OnDebugInstruction(uint64_t Address) {
  if (Tracking && Address >= TrackBegin && Address < TrackEnd) {
    LastPc = Address; // counted one by one, the pc inside the image is exact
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
  const Located Where = Locate(Write, Address, Piece);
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
// and under a debugger, LastPc is the pc.
Machine::Located Machine::LocateOutside() {
  Located Where{Pc(), nullptr, false};
  if (Where.Pc == PiecePc && Executed == PieceCount) {
    Where.Further = true;
    return Where;
  }
  if (!Tracking || LastPc == 0 || !InCodeRange(Where.Pc)) {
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
    Slot = Decode(Where.Pc, Word);
  }
  Where.Whole = Slot.Transfers ? &Slot : nullptr;
  return Where;
}

Machine::Decoded Machine::Decode(uint64_t Pc, uint32_t Word) const {
  Decoded Slot{Pc, Word};
  if (const auto Whole = a64::TransferOf(Word, ZvaBytes)) {
    Slot.Transfers = true;
    Slot.Bytes = Whole->Bytes;
    Slot.Registers = Whole->Registers;
    Slot.Form = Whole->Form;
  }
  return Slot;
}

// The access as the decoded instruction makes it.
void Machine::TakeWhole(MemoryAccess &Access, const Decoded &Whole) const {
  Access.Width = Whole.Bytes;
  Access.Registers = Whole.Registers;
  Access.Form = Whole.Form;
  if (Whole.Form != nullptr && std::strcmp(Whole.Form, "DC ZVA") == 0) {
    Access.Address &= ~uint64_t{ZvaBytes - 1}; // the aligned block holding the address
    Access.Value = 0;
  }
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
  if (Read(LastPc, &Word, 4) && a64::IsEret(Word)) {
    return {StopKind::Instruction,
            FaultKind::None,
            LastPc,
            0,
            LastPc,
            EretText(LastPc, Word) + " (an instruction written at run time)"};
  }
  return {StopKind::Fault, FaultKind::Fetch, Address, 4, LastPc, {}};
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
  for (uint64_t At = BlockBegin; BlockEnd != 0 && At < BlockEnd; At += 4) {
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
    Settle(); // the branch there was the last word of its block
    Refuse(LastPc, "branch to the misaligned address " + Hex(At) + " from pc " + Hex(LastPc) +
                       ": A64 instructions are 4-byte aligned");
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
    Settle(); // a fetch fails between blocks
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

namespace board {

// The decode of a block's loads and stores, kept by the block's start: a block runs again and
// again. Where the CPU may write the code, the words are compared on every use, so code written
// since is decoded afresh; where it may not, only a board write or an unmap changes them, and the
// generation those bump tells (a poll loop's block runs a million times): CodeOf then answers
// from the slot without coming here.
const Machine::BlockCode *Machine::ScanCode(BlockCode &Slot, uint64_t Begin, uint64_t End) {
  const uint64_t Bytes = End - Begin;
  if (Hidden(Begin, Bytes)) {
    return nullptr;
  }
  const HostRegion *Region = HostOf(Begin, Bytes);
  if (Region == nullptr) {
    return nullptr; // a block over two regions, which no loader lays out
  }
  const uint8_t *Code = Region->Bytes + (Begin - Region->Begin);
  Slot.ReadOnly = !Region->Writable;
  Slot.Generation = CodeGeneration;
  if (Slot.Begin == Begin && Slot.End == End && std::memcmp(Code, Slot.Words.data(), Bytes) == 0) {
    return &Slot;
  }
  Slot.Begin = Begin;
  Slot.End = End;
  Slot.Words.resize(Bytes / 4);
  std::memcpy(Slot.Words.data(), Code, Bytes);
  Slot.Transfers.clear();
  for (size_t Index = 0; Index < Slot.Words.size(); Index++) {
    const uint32_t Word = Slot.Words[Index];
    if (const auto Form = a64::AddressOf(Word)) {
      Candidate &C = Slot.Transfers.emplace_back(
          Candidate{Begin + Index * 4, *Form, Decode(Begin + Index * 4, Word)});
      C.Splits = C.Whole.Bytes > 8 || C.Whole.Registers > 1 || C.Form.ZeroBlock ||
                 (C.Form.Reads && C.Form.Writes);
    }
  }
  size_t NextRead = NONE, NextWrite = NONE;
  for (size_t Index = Slot.Transfers.size(); Index-- > 0;) {
    Candidate &C = Slot.Transfers[Index];
    C.NextRead = NextRead;
    C.NextWrite = NextWrite;
    NextRead = C.Form.Reads ? Index : NextRead;
    NextWrite = C.Form.Writes ? Index : NextWrite;
  }
  Slot.FirstRead = NextRead;
  Slot.FirstWrite = NextWrite;
  return &Slot;
}

// Where the load or store at C starts its access now, from the registers, which are exact at
// the instruction making the access (Unicorn syncs them before every memory hook).
uint64_t Machine::StartOf(const Candidate &C) const {
  const a64::AddressForm &F = C.Form;
  uint64_t Base = 0;
  if (!F.Literal && F.Base != 31) {
    Base = X(F.Base);
  } else if (!F.Literal && !F.ZeroBlock) {
    Base = Sp();
  }
  const uint64_t Index = F.IndexRegister < 31 ? X(F.IndexRegister) : 0;
  const uint64_t Start = a64::EffectiveAddress(F, C.Pc, Base, Index);
  return F.ZeroBlock ? Start & ~uint64_t{ZvaBytes - 1} : Start;
}

// Whether the piece can be one more of the load or store found last in this run of the block:
// it lies near what that one moves and, when Strict, that one splits (a pair, a vector, more than
// 8 bytes, a page crossed, DC ZVA, a read and a write) and the piece is not one already seen.
// The caller has seen that one move in the piece's direction.
bool Machine::MorePiece(const Piece &P, bool Strict) const {
  if (Current == NONE || !CurrentKnown || (Strict && !CurrentSplits)) {
    return false;
  }
  const Candidate &C = CurrentCode->Transfers[Current];
  constexpr uint64_t SLACK = 16; // a crossing piece is aligned down to its own size first
  const uint64_t Low = CurrentStart > SLACK ? CurrentStart - SLACK : 0;
  if (P.Address < Low || P.Address - Low >= C.Whole.Bytes + 2 * SLACK) {
    return false;
  }
  return !Strict ||
         std::none_of(Seen.begin(), Seen.begin() + static_cast<ptrdiff_t>(SeenCount),
                      [&P](const Piece &S) {
                        return S.Address == P.Address && S.Size == P.Size && S.Write == P.Write;
                      });
}

// The load or store of the running block that makes the piece. Accesses come in program order
// and each instruction runs once in a run of its block, so the search starts at the one found
// last: a piece it can still make is its own, else the first later one that covers the piece is
// the one (the first piece of an access is at its start). Where two later ones would, the
// earlier wins; that is wrong only when the earlier
// accessed unwatched memory and its registers changed since to name the same address again.
Machine::Located Machine::Search(bool Write, uint64_t Address, unsigned Size) {
  const BlockCode *Code = CurrentCode;
  const Piece P{Address, Size, Write};
  if (Code == nullptr || Code->FirstOf(Write) == NONE) {
    LastPc = BlockBegin; // no load or store of the block makes it: its start, as Unicorn says
    Current = NONE;
    return {LastPc, nullptr, false};
  }
  const auto &T = Code->Transfers;
  const bool Own = Current != NONE && T[Current].Makes(Write);
  if (Own && CurrentKnown && CurrentSplits && MorePiece(P, true)) {
    return Further(P); // (MorePiece's own first test, inline: most accesses split into none)
  }
  // The first after the one found last that can make it.
  const size_t Found = Current == NONE ? Code->FirstOf(Write) : T[Current].NextOf(Write);
  if (!Own && Found != NONE && T[Found].NextOf(Write) == NONE) {
    return Attribute(Found, false, 0, P); // the one there is: no address to work out
  }
  uint64_t FoundStart = 0;
  for (size_t Index = Found; Index != NONE; Index = T[Index].NextOf(Write)) {
    const uint64_t Start = StartOf(T[Index]);
    if (Address >= Start && Address - Start < T[Index].Whole.Bytes) {
      return Attribute(Index, true, Start, P);
    }
    FoundStart = Index == Found ? Start : FoundStart;
  }
  if (Own && MorePiece(P, false)) { // only the one found last's own direction can be its piece
    return Further(P);
  }
  // Nothing covers it (an address form the decode gets wrong): the next one that can make it.
  if (Found != NONE) {
    return Attribute(Found, true, FoundStart, P);
  }
  if (Own) {
    return Further(P);
  }
  return Attribute(Code->FirstOf(Write), false, 0, P);
}

Machine::Located Machine::Further(const Piece &P) {
  Seen[SeenCount % Seen.size()] = P;
  SeenCount = std::min(SeenCount + 1, Seen.size());
  return {LastPc, nullptr, true};
}

} // namespace board
