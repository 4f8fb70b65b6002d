#include "board/machine/HostMemory.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <cstring>

namespace board {

HostMemory::~HostMemory() {
  for (const auto &Region : Host) {
    munmap(Region.Bytes, Region.End - Region.Begin);
  }
}

// Every region lives in host pages the board reads and writes directly: a write through the
// emulator's own path also searches its translated code for the page every time, which costs
// more than the driver's whole boot. A board write to code drops the translations of that range,
// as the emulator's own write would, unless a snapshot is to put the code back first.
bool HostMemory::Map(uint64_t Address, uint64_t Size, bool Read, bool Write, bool Execute,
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

bool MapRegion(HostMemory &Memory, const BoardRegion &Region, std::string &Error) {
  const RegionMapping M = Region.Mapping;
  if (M == RegionMapping::Never || M == RegionMapping::PerBuffer) {
    Error = std::string("the ") + Region.Name + " is not mapped whole";
    return false;
  }
  return Memory.Map(Region.Begin, Region.Size, true,
                    M == RegionMapping::Device || M == RegionMapping::Data,
                    M == RegionMapping::Code, Error);
}

// The region the last lookup but one found, else a search: HostOf tried the last one.
const HostMemory::HostRegion *HostMemory::HostSearch(uint64_t Address, uint64_t Size) const {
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

void HostMemory::CodeWritten(const HostRegion &Region, uint64_t Address, uint64_t Size) {
  CodeGeneration += Region.Execute ? 1 : 0;
  if (Region.Execute && !KeepTranslations && Size != 0) {
    uc_ctl_remove_cache(Uc, Address, Address + Size);
  }
}

bool HostMemory::Permits(uint64_t Address, uint64_t Size, bool Write) const {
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

bool HostMemory::Unmap(uint64_t Address, uint64_t Size) {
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
bool HostMemory::UnmapPart(uint64_t Address, uint64_t Size) {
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

bool HostMemory::Keep(uint64_t Address, uint64_t Size) {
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

bool HostMemory::TakeBack(uint64_t Address, uint64_t Size) {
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

void HostMemory::DropKept(uint64_t Address, uint64_t Size) {
  const uint64_t Last = Size == 0 ? Address : Address + std::min(Size - 1, ~Address);
  for (size_t Index = Kept.size(); Index-- > 0;) {
    const Range K = Kept[Index];
    if (K.Begin <= Last && Address < K.End) {
      Unmap(K.Begin, K.End - K.Begin); // also forgets it as kept
    }
  }
}

void HostMemory::KeptChanged() {
  KeptSpan = {~uint64_t{0}, 0};
  for (const Range &K : Kept) {
    KeptSpan.Begin = std::min(KeptSpan.Begin, K.Begin);
    KeptSpan.End = std::max(KeptSpan.End, K.End);
  }
}

bool HostMemory::InKept(uint64_t Address, uint64_t Size) const {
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
void HostMemory::ForgetPages(uint64_t Begin, uint64_t End) {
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

bool HostMemory::Read(uint64_t Address, void *Bytes, uint64_t Size) const {
  if (Hidden(Address, Size)) {
    return false;
  }
  if (const uint8_t *From = HostBytes(Address, Size)) {
    std::memcpy(Bytes, From, Size);
    return true;
  }
  return uc_mem_read(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool HostMemory::Write(uint64_t Address, const void *Bytes, uint64_t Size) {
  if (Hidden(Address, Size)) {
    return false;
  }
  MarkDirty(Address, Size);
  if (const HostRegion *Region = HostOf(Address, Size)) {
    Written(*Region, Address, Size);
    std::memcpy(Region->Bytes + (Address - Region->Begin), Bytes, Size);
    CodeWritten(*Region, Address, Size);
    return true;
  }
  return uc_mem_write(Uc, Address, Bytes, Size) == UC_ERR_OK;
}

bool HostMemory::Fill(uint64_t Address, uint8_t Byte, uint64_t Size) {
  if (Hidden(Address, Size)) {
    return false;
  }
  if (const HostRegion *Region = HostOf(Address, Size)) {
    MarkDirty(Address, Size);
    Written(*Region, Address, Size);
    std::memset(Region->Bytes + (Address - Region->Begin), Byte, Size);
    CodeWritten(*Region, Address, Size);
    return true;
  }
  const std::vector<uint8_t> Bytes(Size, Byte);
  return Write(Address, Bytes.data(), Bytes.size());
}

bool HostMemory::Refill(uint64_t Address, uint8_t Byte, uint64_t Size) {
  const HostRegion *Region = Hidden(Address, Size) ? nullptr : HostOf(Address, Size);
  if (Region == nullptr || Region->Begin != Address || Region->End - Region->Begin != Size ||
      Region->Execute) {
    return Fill(Address, Byte, Size);
  }
  MarkDirty(Address, Size);
  uint64_t From = Address, To = Address + Size;
  if (Region->Filler == Byte) { // only what was written since holds anything else
    const bool Clean = Region->WrittenLow >= Region->WrittenHigh;
    From = Clean ? Address : Region->WrittenLow;
    To = Clean ? Address : Region->WrittenHigh;
  }
  std::memset(Region->Bytes + (From - Address), Byte, To - From);
  Region->Filler = Byte;
  Region->WrittenLow = Region->WrittenHigh = 0;
  return true;
}

bool HostMemory::Touched(uint64_t Address) const {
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

uint64_t HostMemory::Filled(uint64_t Address, uint64_t Size, uint8_t Byte) const {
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
void HostMemory::MarkPages(uint64_t Address, uint64_t Size) {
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

void HostMemory::MarkPage(uint64_t PageAddress) {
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
bool HostMemory::Unchanged(uint64_t Page) const {
  if (!Snapshotting || InUnsaved(Page, Page + PAGE_SIZE)) {
    return false;
  }
  const bool InTracked = std::any_of(Tracked.begin(), Tracked.end(), [Page](const Range &R) {
    return Page >= R.Begin && Page + PAGE_SIZE <= R.End;
  });
  const auto It = Saved.find(Page);
  return InTracked && (It == Saved.end() || !IsDirty[It->second]);
}

void HostMemory::StartSnapshot() {
  Saved.clear();
  Uniform.clear();
  Originals.clear();
  Dirty.clear();
  IsDirty.clear();
  Unused.clear();
  LastDirtyPage = ~0ULL;
  Snapshotting = true;
  KeepTranslations = true;
}

size_t HostMemory::RestorePages() {
  Snapshotting = false; // the restore's own writes dirty nothing
  for (size_t Index : Dirty) {
    Write(Originals[Index].Address, Originals[Index].Bytes.data(), PAGE_SIZE);
    IsDirty[Index] = false;
  }
  const size_t Pages = Dirty.size();
  Dirty.clear();
  LastDirtyPage = ~0ULL;
  Snapshotting = true;
  return Pages;
}

} // namespace board
