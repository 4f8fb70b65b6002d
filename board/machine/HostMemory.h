// The machine's memory: regions mapped from host pages the board reads and writes without the
// emulator, regions kept mapped but hidden between boots of a reused engine, and the
// copy-on-write snapshot of the pages a boot dirties.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/base/MemoryMap.h"

struct uc_struct;

namespace board {

class HostMemory {
public:
  HostMemory() = default;
  HostMemory(const HostMemory &) = delete;
  HostMemory &operator=(const HostMemory &) = delete;
  ~HostMemory();

  // --- mapping ---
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

  // Bookkeeping that must stay flat over any number of boots: pages the snapshot holds (saved or
  // free for reuse) and regions mapped, kept ones included.
  size_t SnapshotPages() const { return Originals.size(); }
  size_t MappedRegions() const { return Host.size(); }

  // --- the board's own access ---
  bool Read(uint64_t Address, void *Bytes, uint64_t Size) const;
  bool Write(uint64_t Address, const void *Bytes, uint64_t Size);
  bool Read64(uint64_t Address, uint64_t &Value) const { return Read(Address, &Value, 8); }
  bool Write64(uint64_t Address, uint64_t Value) { return Write(Address, &Value, 8); }
  bool Fill(uint64_t Address, uint8_t Byte, uint64_t Size);
  // Fill for memory every CPU store to which a watch sees (the pool): the whole region
  // [Address, Address + Size) given by Map holds Byte afterwards, and only what was written since
  // its last Refill with Byte is filled again (a reused boot's pool pages hold the fill but for
  // the bytes the last boot's buffers took). Any other range is filled whole.
  bool Refill(uint64_t Address, uint8_t Byte, uint64_t Size);
  // Whether the page holding Address has host memory behind it: something read or wrote it
  // since it was mapped. A page nothing touched reads as zero and costs the host nothing.
  bool Touched(uint64_t Address) const;
  // Whether the CPU itself may read (or write) every byte of [Address, Address + Size): mapped,
  // with the protection it was mapped with. The board's own Read and Write ignore protection.
  bool Permits(uint64_t Address, uint64_t Size, bool Write) const;
  // How many bytes from Address on still hold Byte, at most Size (0 when they cannot be read).
  uint64_t Filled(uint64_t Address, uint64_t Size, uint8_t Byte) const;

protected:
  // Memory the board reaches without the emulator: data regions mapped from host pages.
  struct HostRegion {
    uint64_t Begin, End;
    uint8_t *Bytes;
    bool Readable, Writable, Execute;
    // Since the last Refill left the region all Filler (Filler NO_FILL: never), what may have
    // been written: [WrittenLow, WrittenHigh), empty when WrittenLow >= WrittenHigh.
    mutable int Filler = NO_FILL;
    mutable uint64_t WrittenLow = 0, WrittenHigh = 0;
  };
  static constexpr int NO_FILL = -1;
  struct Range {
    uint64_t Begin, End;
  };
  uc_struct *Uc = nullptr;     // the engine the regions are mapped in (opened by the machine)
  uint64_t CodeGeneration = 1; // one more at every board write to code and every unmap

  // --- the snapshot's pages ---
  // From now on every page a store or a board write is about to change is saved first.
  void StartSnapshot();
  // Every page dirtied since StartSnapshot or the last restore put back; how many there were.
  size_t RestorePages();
  // Writes into [Begin, Begin + Size) that no handler watches still dirty their pages.
  void TrackedWrites(uint64_t Begin, uint64_t Size) { Tracked.push_back({Begin, Begin + Size}); }

  // Inline, as these run for every watched access: the common answer comes from one compare.
  void MarkDirty(uint64_t Address, uint64_t Size) {
    if (PageDown(Address) == LastDirtyPage && PageDown(Address + Size - 1) == LastDirtyPage) {
      return; // most stores hit the page dirtied last
    }
    MarkPages(Address, Size);
  }
  // True, and the machine marked as strayed, when [Address, Address + Size) touches a kept region.
  bool Hidden(uint64_t Address, uint64_t Size) const {
    // Nowhere near the span of what is kept (an empty span when nothing is): the common case, a
    // device or the stack.
    if (Address >= KeptSpan.End || (Address < KeptSpan.Begin && Size <= KeptSpan.Begin - Address)) {
      return false;
    }
    return InKept(Address, Size);
  }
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
  // Something is about to write [Address, Address + Size) (the board, or a watched CPU store).
  void Written(uint64_t Address, uint64_t Size) {
    if (const HostRegion *Region = HostOf(Address, Size)) {
      Written(*Region, Address, Size);
    }
  }
  static void Written(const HostRegion &R, uint64_t Address, uint64_t Size) {
    R.WrittenLow = R.WrittenLow >= R.WrittenHigh ? Address : std::min(R.WrittenLow, Address);
    R.WrittenHigh = std::max(R.WrittenHigh, Address + Size);
  }
  uint8_t *HostBytes(uint64_t Address, uint64_t Size) const {
    const HostRegion *Region = HostOf(Address, Size);
    return Region == nullptr ? nullptr : Region->Bytes + (Address - Region->Begin);
  }

private:
  std::vector<HostRegion> Host;
  // Indices into Host of the regions the last two lookups found: the board alternates between
  // the image's code (an access's instruction) and the memory it accesses.
  mutable std::array<size_t, 2> LastHost{};
  std::vector<Range> Kept;         // hidden regions, each a whole HostRegion
  Range KeptSpan{~uint64_t{0}, 0}; // from the lowest to the end of the highest kept region
  mutable bool Stray = false;      // something touched a kept region since the last ClearStray
  std::vector<Range> UnsavedRanges;
  bool InUnsaved(uint64_t Begin, uint64_t End) const {
    return std::any_of(UnsavedRanges.begin(), UnsavedRanges.end(),
                       [=](const Range &R) { return Begin < R.End && R.Begin < End; });
  }

  struct Page {
    uint64_t Address;
    std::array<uint8_t, PAGE_SIZE> Bytes;
  };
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
  std::vector<Range> Tracked;                 // what TrackedWrites watches
  // Tracked pages that held one byte value throughout when Filled last read them, by address:
  // while Unchanged, they still do (the stack's fill, below what a boot used).
  mutable std::unordered_map<uint64_t, uint8_t> Uniform;
  bool Unchanged(uint64_t Page) const;

  void MarkPages(uint64_t Address, uint64_t Size);
  void MarkPage(uint64_t PageAddress);
  bool InKept(uint64_t Address, uint64_t Size) const;
  void KeptChanged();
  const HostRegion *HostSearch(uint64_t Address, uint64_t Size) const;
  void CodeWritten(const HostRegion &Region, uint64_t Address, uint64_t Size);
  void ForgetPages(uint64_t Begin, uint64_t End);
};

// Maps a region of the board's map whole, with the protection its mapping names: device windows
// and data read-write, read-only data, code read and execute. False, with Error, for a region
// that is never mapped or mapped page by page.
bool MapRegion(HostMemory &Memory, const BoardRegion &Region, std::string &Error);

} // namespace board
