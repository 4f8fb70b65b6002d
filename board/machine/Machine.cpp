#include "board/machine/Machine.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "board/base/Hex.h"
#include "board/machine/A64.h"
#include "board/machine/UnicornRegisters.h"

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
  static bool Tracked(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t, void *User) {
    static_cast<Machine *>(User)->OnTrackedWrite(Address, Size);
    return true;
  }
  static bool QuietWrite(uc_engine *, uc_mem_type, uint64_t Address, int Size, int64_t,
                         void *User) {
    static_cast<Machine *>(User)->QuietWritten(Address, static_cast<uint64_t>(Size));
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

const Machine::HostRegion *Machine::HostOf(uint64_t Address, uint64_t Size) const {
  const auto Holds = [Address, Size](const HostRegion &Region) {
    return Address >= Region.Begin && Address < Region.End && Size <= Region.End - Address;
  };
  for (const size_t Index : LastHost) {
    if (Index < Host.size() && Holds(Host[Index])) {
      return &Host[Index];
    }
  }
  for (size_t Index = 0; Index < Host.size(); Index++) {
    if (Holds(Host[Index])) {
      LastHost = {Index, LastHost[0]};
      return &Host[Index];
    }
  }
  return nullptr;
}

uint8_t *Machine::HostBytes(uint64_t Address, uint64_t Size) const {
  const HostRegion *Region = HostOf(Address, Size);
  return Region == nullptr ? nullptr : Region->Bytes + (Address - Region->Begin);
}

void Machine::CodeWritten(const HostRegion &Region, uint64_t Address, uint64_t Size) {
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
  ForgetPages(Address, End);
  QuietWritten(Address, Size);
  std::erase_if(Kept, [&](const Range &K) { return K.Begin >= Address && K.End <= End; });
  KeptChanged();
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

bool Machine::Hidden(uint64_t Address, uint64_t Size) const {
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

void Machine::SetTraps(uint64_t Base, uint64_t Size, TrapHandler &Handler) {
  TrapBase = Base;
  TrapEnd = Base + Size;
  Traps = &Handler;
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Trap), this, Base,
              Base + Size - 1);
}

void Machine::TrackPc(uint64_t Begin, uint64_t End) {
  Tracking = true;
  TrackBegin = Begin;
  TrackEnd = End;
  HookPc();
}

// The per-instruction hook over the tracked range, but for the quiet runs in it.
void Machine::HookPc() {
  for (size_t Hook : PcHooks) {
    uc_hook_del(Uc, Hook);
  }
  PcHooks.clear();
  if (!Tracking) {
    return;
  }
  auto Add = [this](uint64_t From, uint64_t To) {
    uc_hook Hook;
    uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(MachineHooks::Instruction), this,
                From, To - 1);
    PcHooks.push_back(Hook);
  };
  uint64_t From = TrackBegin;
  for (const Quiet &Q : Quiets) {
    if (Q.Begin > From) {
      Add(From, Q.Begin);
    }
    From = Q.End;
  }
  if (From < TrackEnd) {
    Add(From, TrackEnd);
  }
}

namespace {
// The target of a direct branch (Arm ARM C6.2: B, B.cond, CBZ, CBNZ, TBZ, TBNZ), if it is one.
std::optional<uint64_t> BranchTarget(uint32_t Word, uint64_t At) {
  auto Signed = [](uint32_t Field, unsigned Bits) {
    return static_cast<int64_t>(static_cast<uint64_t>(Field) << (64 - Bits)) >> (64 - Bits);
  };
  int64_t Offset = 0;
  if ((Word & 0x7C000000U) == 0x14000000U) {
    Offset = Signed(Word & 0x03FFFFFFU, 26);
  } else if ((Word & 0xFF000010U) == 0x54000000U || (Word & 0x7E000000U) == 0x34000000U) {
    Offset = Signed((Word >> 5) & 0x7FFFFU, 19);
  } else if ((Word & 0x7E000000U) == 0x36000000U) {
    Offset = Signed((Word >> 5) & 0x3FFFU, 14);
  } else {
    return std::nullopt;
  }
  return At + static_cast<uint64_t>(Offset * 4);
}
} // namespace

// From word First on, the longest run of plain words and at most one load or store that ends
// in a branch; a quiet run if a branch in it goes back into it (a loop, such as a poll).
std::optional<Machine::Quiet> Machine::QuietFrom(const std::vector<uint32_t> &Words, size_t First,
                                                 uint64_t Base) const {
  size_t End = 0, TransferAt = Words.size();
  for (size_t At = First; At < Words.size(); At++) {
    if (!a64::IsPlain(Words[At])) {
      if (TransferAt != Words.size() || !a64::TransferOf(Words[At], ZvaBytes)) {
        break;
      }
      TransferAt = At;
    }
    if (a64::IsBranch(Words[At])) {
      End = At + 1;
    }
  }
  const uint64_t Begin = Base + First * 4, Last = Base + End * 4;
  bool Loop = false;
  for (size_t At = First; At < End; At++) {
    const auto Target = BranchTarget(Words[At], Base + At * 4);
    Loop = Loop || (Target && *Target >= Begin && *Target <= Base + At * 4);
  }
  if (!Loop || Begin < TrackBegin || Last > TrackEnd) {
    return std::nullopt;
  }
  Quiet Q{Begin, Last, TransferAt < End ? Base + TransferAt * 4 : 0, {}, {}};
  Q.Words.assign(Words.begin() + static_cast<ptrdiff_t>(First),
                 Words.begin() + static_cast<ptrdiff_t>(End));
  if (Q.Transfer != 0) {
    const auto Whole = a64::TransferOf(Words[TransferAt], ZvaBytes);
    Q.Whole = {Q.Transfer, Words[TransferAt], true, Whole->Bytes, Whole->Registers, Whole->Form};
  }
  return Q;
}

// A block of translated code ends at a branch and never starts before one it does not hold:
// a run that follows a branch and ends in one holds every block that starts inside it.
void Machine::FindQuiet(const std::vector<CodeRange> &Ranges) {
  Quiets.clear();
  for (const auto &Range : Ranges) {
    const uint64_t Base = (Range.Begin + 3) & ~uint64_t{3};
    std::vector<uint32_t> Words;
    for (uint64_t At = Base; At + 4 <= Range.End; At += 4) {
      uint32_t Word = 0;
      Words.push_back(Read(At, &Word, 4) ? Word : 0);
    }
    for (size_t First = 1; First < Words.size() && Quiets.size() < MAX_QUIET; First++) {
      if (!a64::IsBranch(Words[First - 1])) {
        continue;
      }
      if (auto Q = QuietFrom(Words, First, Base)) {
        First += Q->Words.size() - 1;
        Quiets.push_back(std::move(*Q));
      }
    }
  }
  std::sort(Quiets.begin(), Quiets.end(),
            [](const Quiet &A, const Quiet &B) { return A.Begin < B.Begin; });
  WatchQuiet();
}

// The board's own writes are seen by Write and Fill; the CPU can store into a run only where its
// code is mapped writable too (an image booted without memory protection), and a write hook over
// such a run alone sees those stores, so that no other block checks anything for them.
void Machine::WatchQuiet() {
  for (size_t Hook : QuietWatches) {
    uc_hook_del(Uc, Hook);
  }
  QuietWatches.clear();
  LastQuiet = 0;
  for (const Quiet &Q : Quiets) {
    const HostRegion *Region = HostOf(Q.Begin, Q.End - Q.Begin);
    if (Region != nullptr && !Region->Writable) {
      continue;
    }
    uc_hook Hook;
    uc_hook_add(Uc, &Hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(MachineHooks::QuietWrite),
                this, Q.Begin, Q.End - 1);
    QuietWatches.push_back(Hook);
  }
}

void Machine::QuietWritten(uint64_t Address, uint64_t Size) {
  const uint64_t Last = Size == 0 ? Address : Address + std::min(Size - 1, ~Address);
  for (Quiet &Q : Quiets) {
    if (Q.Begin <= Last && Address < Q.End) {
      Q.Written = true;
    }
  }
}

Machine::Quiet *Machine::QuietAt(uint64_t Address) {
  const auto Holds = [Address](const Quiet &Q) { return Address >= Q.Begin && Address < Q.End; };
  if (LastQuiet < Quiets.size() && Holds(Quiets[LastQuiet])) {
    return &Quiets[LastQuiet];
  }
  for (size_t Index = 0; Index < Quiets.size(); Index++) {
    if (Holds(Quiets[Index])) {
      LastQuiet = Index;
      return &Quiets[Index];
    }
  }
  return nullptr;
}

// Every quiet run back under the per-instruction hook, and code translated without it dropped.
void Machine::DropQuiet() {
  Quiets.clear();
  InQuiet = nullptr;
  WatchQuiet();
  HookPc();
  uc_ctl_remove_cache(Uc, TrackBegin, TrackEnd);
}

// A block inside a quiet run whose words are still those the run was found with (compared only
// after something wrote into the run); a changed one takes the run out of the quiet ones, and
// its block runs again under the hook.
bool Machine::EnterQuiet(uint64_t Address, uint32_t Size) {
  Quiet *Q = QuietAt(Address);
  if (Q == nullptr) {
    return true;
  }
  if (Address + Size <= Q->End && Q->Written) {
    const uint8_t *Bytes = HostBytes(Q->Begin, Q->End - Q->Begin);
    Q->Written = Bytes == nullptr ||
                 std::memcmp(Bytes, Q->Words.data(), Q->Words.size() * sizeof(uint32_t)) != 0;
  }
  if (Address + Size <= Q->End && !Q->Written) {
    InQuiet = Q;
    QuietBlock = Address;
    QuietEnd = Address + Size;
    return true;
  }
  const uint64_t Begin = Q->Begin, End = Q->End;
  Quiets.erase(Quiets.begin() + (Q - Quiets.data()));
  WatchQuiet();
  HookPc();
  uc_ctl_remove_cache(Uc, Begin, End);
  Retrack = true;
  RetrackFrom = Address;
  uc_emu_stop(Uc);
  return false;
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
  if (!Kept.empty() && Hidden(Address, Size)) {
    return false;
  }
  if (const uint8_t *From = HostBytes(Address, Size)) {
    std::memcpy(Bytes, From, Size);
    return true;
  }
  return uc_mem_read(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool Machine::Write(uint64_t Address, const void *Bytes, uint64_t Size) {
  if (!Kept.empty() && Hidden(Address, Size)) {
    return false;
  }
  MarkDirty(Address, Size);
  if (!Quiets.empty()) {
    QuietWritten(Address, Size);
  }
  if (const HostRegion *Region = HostOf(Address, Size)) {
    std::memcpy(Region->Bytes + (Address - Region->Begin), Bytes, Size);
    CodeWritten(*Region, Address, Size);
    return true;
  }
  return uc_mem_write(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool Machine::Fill(uint64_t Address, uint8_t Byte, uint64_t Size) {
  if (!Kept.empty() && Hidden(Address, Size)) {
    return false;
  }
  if (const HostRegion *Region = HostOf(Address, Size)) {
    MarkDirty(Address, Size);
    if (!Quiets.empty()) {
      QuietWritten(Address, Size);
    }
    std::memset(Region->Bytes + (Address - Region->Begin), Byte, Size);
    CodeWritten(*Region, Address, Size);
    return true;
  }
  const std::vector<uint8_t> Bytes(Size, Byte);
  return Write(Address, Bytes.data(), Bytes.size());
}

uint64_t Machine::Filled(uint64_t Address, uint64_t Size, uint8_t Byte) const {
  if (!Kept.empty() && Hidden(Address, Size)) {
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
void Machine::MarkDirty(uint64_t Address, uint64_t Size) {
  if (!Snapshotting || Size == 0 || (Address >= UnsavedBegin && Address < UnsavedEnd)) {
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
  if (!Snapshotting || (Page < UnsavedEnd && Page + PAGE_SIZE > UnsavedBegin)) {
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
// names the block, not the instruction. The code hook over the image keeps the exact one.
uint64_t Machine::Pc() const {
  if (InQuiet != nullptr) {
    // Inside a quiet run's block: the one load or store there, or the block's last word.
    const uint64_t T = InQuiet->Transfer;
    return T >= QuietBlock && T < QuietEnd ? T : QuietEnd - 4;
  }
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
    if (Tracking && Debugger == nullptr) {
      FindQuiet(Scanned);
      HookPc();
      // Code translated under the old hooks keeps calling them.
      uc_ctl_remove_cache(Uc, TrackBegin, TrackEnd);
    }
  }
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
  Executed = 0;
  InCode = 0;
  LastPc = 0;
  InQuiet = nullptr;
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
  return false;
}

// The run has no meaning once it touched memory a fresh engine would not have mapped: it stops
// at once and whoever kept the memory runs the boot again without it.
void Machine::StrayStop(uint64_t Address, unsigned Size) {
  Halt(
      {StopKind::Engine, {}, Address, Size, Pc(), "an access to memory kept hidden between boots"});
}

void Machine::Halt(StopReason Reason) {
  if (!Pending) { // the first reason wins: later ones follow from it
    Pending = std::move(Reason);
  }
  uc_emu_stop(Uc);
}

StopReason Machine::Run(uint64_t From) {
  Pending.reset();
  uc_err Err = uc_emu_start(Uc, From, 0, 0, 0);
  while (Retrack && !Pending) {
    Retrack = false;
    Err = uc_emu_start(Uc, RetrackFrom, 0, 0, 0);
  }
  Retrack = false;
  FlushCounts();
  if (Pending) {
    return *Pending;
  }
  LeaveQuiet(); // stopped between blocks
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
    Reason.Fault = FaultKind::Fetch;
    Reason.Address = 0;
    Reason.Size = 4;
    Reason.Pc = LastPc;
    return Reason;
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
  if (!Quiets.empty()) { // a debugger stops inside any block: every instruction is hooked
    DropQuiet();
  }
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
  FlushCounts();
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
  LeaveQuiet(); // the last block ran to its end
  const uint64_t Count = Size / 4;
  const bool Trap = Address >= TrapBase && Address < TrapEnd;
  if ((Address & 3) != 0 || (!Trap && !InCodeRange(Address))) {
    RefuseBlock(Address);
    return;
  }
  if (Debugger != nullptr) {
    return; // counted instruction by instruction: a debugger stops inside blocks
  }
  if (!Trap && !Quiets.empty() && !EnterQuiet(Address, Size)) {
    return; // runs again, counted then
  }
  if (Executed + Count > Budget) {
    InQuiet = nullptr; // the block does not run
    OutOfBudget(Address);
    return;
  }
  Executed += Count;
  if (Trap) {
    return; // the firmware's instructions, not the driver's
  }
  InCode += Count;
  if (Coverage != nullptr && Address >= CoverageBase) {
    CountBlock(Address, Count);
  }
}

void Machine::CountBlock(uint64_t Address, uint64_t Words) {
  BlockCount &Slot = BlockCounts[(Address / 4) % BLOCK_COUNTS];
  if (Slot.Address != Address || Slot.Words != Words) {
    FlushCount(Slot);
    Slot = {Address, Words, 0};
  }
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
  if (!Kept.empty() && Hidden(Address, 4)) {
    StrayStop(Address, 4);
    return;
  }
  Halt({StopKind::Fault, FaultKind::Fetch, Address, 4, LastPc, {}});
}

void Machine::OutOfBudget(uint64_t Address) {
  Halt({StopKind::Budget, FaultKind::None, Address, 0, Address, {}});
}

void Machine::OnTrap(uint64_t Address) {
  if (Pending || (Address & 3) != 0) {
    return; // stopped before this instruction: no service runs
  }
  if (Address == ReturnAddress) {
    Halt({StopKind::Returned, FaultKind::None, Address, 0, Address, {}});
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

void Machine::OnMemory(int Type, uint64_t Address, int Size, int64_t Value) {
  if (!Kept.empty() && Hidden(Address, static_cast<uint64_t>(Size))) {
    StrayStop(Address, static_cast<unsigned>(Size));
    return;
  }
  if (Pending) {
    return; // the run stopped at an earlier piece of this instruction: no later one goes on
  }
  if (Pc() == PiecePc && Executed == PieceCount) {
    return; // a further piece of an access already handed over whole
  }
  if (Debugger != nullptr && OnDebugAccess(Address, Size, Type == UC_MEM_WRITE)) {
    return; // the debugger stops before this access: no device or pool sees it
  }
  // Plain index loops: this runs for every watched access, in unoptimised test builds too.
  const Watched *W = Watches.data();
  for (size_t Index = 0; Index < Watches.size(); Index++) {
    if (Address < W[Index].Begin || Address >= W[Index].End) {
      continue;
    }
    const MemoryAccess Access = WholeAccess(Type == UC_MEM_WRITE, Address, Size, Value);
    if (!Kept.empty() && Hidden(Access.Address, Access.Width)) {
      StrayStop(Access.Address, Access.Width); // the whole access reaches a kept page
      return;
    }
    if (Access.Write) {
      MarkDirty(Address, static_cast<uint64_t>(Size));
      MarkDirty(Access.Address, Access.Width);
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
        std::memcpy(To, &Answer.Value, Access.Width);
      } else {
        Write(Address, &Answer.Value, Access.Width);
      }
    }
    return;
  }
}

// The access the instruction at the exact pc makes, from its first piece: Unicorn splits what
// crosses a page, a pair, a vector or a Q register, and DC ZVA into pieces (and probes a page
// before it splits), which the driver never made.
MemoryAccess Machine::WholeAccess(bool Write, uint64_t Address, int Size, int64_t Value) {
  MemoryAccess Access{Address, static_cast<unsigned>(Size), Write, static_cast<uint64_t>(Value),
                      Pc()};
  uint32_t Word = 0;
  if (!Tracking || LastPc == 0) {
    return Access; // no exact pc: the piece as it came
  }
  if (InQuiet != nullptr && Access.Pc == InQuiet->Transfer) {
    // The run's one load or store, its words unchanged since the block entered the run.
    TakeWhole(Access, InQuiet->Whole);
    return Access;
  }
  if (!InCodeRange(Access.Pc)) {
    return Access;
  }
  // Read's own checks, and the word straight from the host bytes that hold the code.
  if (!Kept.empty() && Hidden(Access.Pc, 4)) {
    return Access;
  }
  if (const uint8_t *Code = HostBytes(Access.Pc, 4)) {
    std::memcpy(&Word, Code, 4);
  } else if (!Read(Access.Pc, &Word, 4)) {
    return Access;
  }
  Decoded &Slot = Decodes[(Access.Pc / 4) % DECODED_SLOTS];
  if (Slot.Pc != Access.Pc || Slot.Word != Word) {
    const auto Whole = a64::TransferOf(Word, ZvaBytes);
    Slot = {Access.Pc, Word, Whole.has_value()};
    if (Whole) {
      Slot.Bytes = Whole->Bytes;
      Slot.Registers = Whole->Registers;
      Slot.Form = Whole->Form;
    }
  }
  TakeWhole(Access, Slot);
  return Access;
}

// The access as the decoded instruction makes it, and the pieces still to come marked as its.
void Machine::TakeWhole(MemoryAccess &Access, const Decoded &Whole) {
  if (!Whole.Transfers) {
    return;
  }
  PiecePc = Access.Pc;
  PieceCount = Executed;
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
  } else if (a64::IsEret(Word)) {
    const uint64_t Spsr = SystemRegister(3, 0, 4, 0, 0), Elr = SystemRegister(3, 0, 4, 0, 1);
    Refuse(Address, a64::Describe(Word) + " at pc " + Hex(Address) + " would return to EL" +
                        std::to_string((Spsr >> 2) & 3) + " at " + Hex(Elr) +
                        " from no exception: a driver runs and returns at the exception level "
                        "it was entered in");
  }
}

// MSR, SYS and SYSL: what the environment allows runs; true skips a refused one, which stops
// the run there (a write to a debug register would also break the emulator itself).
bool Machine::OnSystem(bool Write, const void *Register) {
  const auto *Reg = static_cast<const uc_arm64_cp_reg *>(Register);
  const a64::SystemEncoding Encoding{Reg->op0, Reg->op1, Reg->crn, Reg->crm, Reg->op2};
  const a64::Ruling Ruling = a64::RuleFor(Encoding, Write);
  if (Ruling.Kind != a64::Rule::Refused) {
    return false;
  }
  const uint64_t At = Pc();
  uint32_t Word = 0;
  std::string What = Read(At, &Word, 4) ? a64::Describe(Word) : a64::NameOf(Encoding);
  if (Write && Encoding.Op0 != 1) {
    What += " (" + Hex(Reg->val) + ")";
  }
  Refuse(At, What + " at pc " + Hex(At) + ": " + Ruling.Why);
  return true;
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
    Refuse(LastPc, "branch to the misaligned address " + Hex(At) + " from pc " + Hex(LastPc) +
                       ": A64 instructions are 4-byte aligned");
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
    LeaveQuiet(); // a fetch fails between blocks
  }
  if (!Kept.empty() && Hidden(Address, static_cast<uint64_t>(Size))) {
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
    Halt({StopKind::Fault, FaultKind::Fetch, Address, 4, LastPc, {}});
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
