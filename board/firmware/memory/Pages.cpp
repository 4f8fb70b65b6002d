#include "board/firmware/memory/Pages.h"

#include <algorithm>

#include "board/base/Hex.h"

namespace board {

namespace {
efi::MemoryDescriptor Descriptor(uint32_t Type, uint64_t Begin, uint64_t Size, uint64_t Attribute) {
  return {Type, 0, Begin, 0, PageUp(Size) / PAGE_SIZE, Attribute};
}

// How the map describes a board region: device windows as MMIO; the firmware's tables and
// traps as runtime memory (they hold the system table and the runtime services); the rest by
// how it is mapped, code as boot-services code and data as boot-services data. Regions never
// mapped are holes in the map.
std::optional<efi::MemoryDescriptor> RegionDescriptor(const BoardRegion &Region) {
  constexpr uint64_t RUNTIME = efi::EFI_MEMORY_WB | efi::EFI_MEMORY_RUNTIME;
  if (Region.Begin == FIRMWARE_REGION.Begin) {
    return Descriptor(efi::EfiRuntimeServicesData, Region.Begin, Region.Size, RUNTIME);
  }
  if (Region.Begin == TRAP_REGION.Begin) {
    return Descriptor(efi::EfiRuntimeServicesCode, Region.Begin, Region.Size, RUNTIME);
  }
  switch (Region.Mapping) {
  case RegionMapping::Never:
    return std::nullopt;
  case RegionMapping::Device:
    return Descriptor(efi::EfiMemoryMappedIO, Region.Begin, Region.Size, efi::EFI_MEMORY_UC);
  case RegionMapping::Code:
    return Descriptor(efi::EfiBootServicesCode, Region.Begin, Region.Size, efi::EFI_MEMORY_WB);
  case RegionMapping::ReadOnly:
  case RegionMapping::Data:
  case RegionMapping::PerBuffer:
    break;
  }
  return Descriptor(efi::EfiBootServicesData, Region.Begin, Region.Size, efi::EFI_MEMORY_WB);
}
} // namespace

std::string MemoryTypeName(uint32_t Type) {
  static const char *const NAMES[] = {"EfiReservedMemoryType",
                                      "EfiLoaderCode",
                                      "EfiLoaderData",
                                      "EfiBootServicesCode",
                                      "EfiBootServicesData",
                                      "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData",
                                      "EfiConventionalMemory",
                                      "EfiUnusableMemory",
                                      "EfiACPIReclaimMemory",
                                      "EfiACPIMemoryNVS",
                                      "EfiMemoryMappedIO",
                                      "EfiMemoryMappedIOPortSpace",
                                      "EfiPalCode",
                                      "EfiPersistentMemory",
                                      "EfiUnacceptedMemoryType"};
  return Type < std::size(NAMES) ? NAMES[Type] : "memory type " + std::to_string(Type);
}

bool PageMemory::Free(uint64_t Begin, uint64_t End) const {
  for (const PageAllocation &A : Made) {
    if (A.Freed) {
      continue;
    }
    const bool Pages = Begin < A.Address + A.Pages * PAGE_SIZE && A.Address < End;
    const bool Guard = A.Guard != 0 && Begin <= A.Guard && A.Guard < End;
    if (Pages || Guard) {
      return false;
    }
  }
  return true;
}

// Where an allocation at Address gets its guard page: the page after it when that is free page
// memory, else the page before, else none.
uint64_t PageMemory::GuardFor(uint64_t Address, uint64_t Pages) const {
  const uint64_t After = Address + Pages * PAGE_SIZE;
  if (After < End() && Free(After, After + PAGE_SIZE)) {
    return After;
  }
  if (Address > PAGE_MEMORY_BASE && Free(Address - PAGE_SIZE, Address)) {
    return Address - PAGE_SIZE;
  }
  return 0;
}

// The lowest place, aligned to Align, for Pages pages (and, Guarded, their guard page after
// them) whose last page lies at or below Highest: the region's start, or right after a live
// allocation's pages or guard page.
std::optional<uint64_t> PageMemory::Find(uint64_t Pages, uint64_t Highest, uint64_t Align,
                                         bool Guarded) const {
  std::vector<uint64_t> Candidates = {PAGE_MEMORY_BASE};
  for (const PageAllocation &A : Made) {
    if (!A.Freed) {
      Candidates.push_back(A.Address + A.Pages * PAGE_SIZE);
      if (A.Guard != 0) {
        Candidates.push_back(A.Guard + PAGE_SIZE);
      }
    }
  }
  std::sort(Candidates.begin(), Candidates.end());
  for (const uint64_t Candidate : Candidates) {
    const uint64_t At = (Candidate + Align - 1) & ~(Align - 1);
    const uint64_t Last = At + Pages * PAGE_SIZE - 1;
    const uint64_t Room = At + (Pages + (Guarded ? 1 : 0)) * PAGE_SIZE;
    if (Room <= End() && Last <= Highest && Free(At, Room)) {
      return At;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> PageMemory::Allocate(Machine &Cpu, uint64_t How, uint32_t Type,
                                             uint64_t Pages, uint64_t Memory, unsigned Call,
                                             unsigned Run, std::string &Why) {
  if (Live >= MAX_PAGE_ALLOCATIONS) {
    Why = "the board holds " + std::to_string(MAX_PAGE_ALLOCATIONS) + " page allocations";
    return std::nullopt;
  }
  const uint64_t Total = Size / PAGE_SIZE;
  if (Pages == 0 || Pages > Total) {
    Why = "page memory has " + std::to_string(Total) + " pages";
    return std::nullopt;
  }
  // 2.3.6: a runtime type takes whole 64 KiB granules, from a granule's start.
  const uint64_t Granule = RuntimeGranular(Type) ? RUNTIME_GRANULE / PAGE_SIZE : 1;
  const uint64_t Held = (Pages + Granule - 1) / Granule * Granule;
  std::optional<uint64_t> At;
  if (How == efi::AllocateAddress) {
    const uint64_t Room = Held * PAGE_SIZE;
    if (Memory % (Granule * PAGE_SIZE) == 0 && Memory >= PAGE_MEMORY_BASE && Memory < End() &&
        Room <= End() - Memory && Free(Memory, Memory + Room)) {
      At = Memory;
    }
  } else {
    const uint64_t Highest = How == efi::AllocateMaxAddress ? Memory : ~uint64_t{0};
    At = Find(Held, Highest, Granule * PAGE_SIZE, true);
    if (!At) {
      At = Find(Held, Highest, Granule * PAGE_SIZE, false); // no room for a guard page
    }
  }
  std::string Error;
  if (!At || Held > Total || !Cpu.Map(*At, Held * PAGE_SIZE, true, true, CodeType(Type), Error)) {
    Why = "no free pages there in page memory (" + Hex(PAGE_MEMORY_BASE) + " to " + Hex(End() - 1) +
          (Granule > 1 ? ", runtime memory in 64 KiB granules" : "") + ")";
    return std::nullopt;
  }
  // What reused memory holds, up to FILLED_BYTES.
  Cpu.Fill(*At, POOL_FILL, std::min(Held * PAGE_SIZE, FILLED_BYTES));
  Made.push_back({Call, Run, Type, *At, Held, false, GuardFor(*At, Held)});
  Live++;
  Key++;
  if (CodeType(Type)) {
    CodeChanged(Cpu);
  }
  return At;
}

// The machine executes the live code-type allocations.
void PageMemory::CodeChanged(Machine &Cpu) const {
  std::vector<CodeRange> Ranges;
  for (const PageAllocation &A : Made) {
    if (!A.Freed && CodeType(A.Type)) {
      Ranges.push_back({A.Address, A.Address + A.Pages * PAGE_SIZE});
    }
  }
  Cpu.SetAllocatedCode(std::move(Ranges));
}

// [Begin, End) of allocation Index goes: what lies before it stays as the allocation (with a
// guard page before it), what lies after becomes an allocation of the same call (with a guard
// page after it), the freed pages a freed record of their own.
void PageMemory::Cut(Machine &Cpu, size_t Index, uint64_t Begin, uint64_t End) {
  const PageAllocation Whole = Made[Index];
  const uint64_t WholeEnd = Whole.Address + Whole.Pages * PAGE_SIZE;
  if (Begin == Whole.Address && End == WholeEnd) {
    Cpu.Unmap(Whole.Address, WholeEnd - Whole.Address);
    Made[Index].Freed = true;
    Live--;
    return;
  }
  Cpu.UnmapPart(Begin, End - Begin);
  PageAllocation Gone = Whole;
  Gone.Address = Begin;
  Gone.Pages = (End - Begin) / PAGE_SIZE;
  Gone.Freed = true;
  Gone.Guard = 0;
  const bool GuardBefore = Whole.Guard != 0 && Whole.Guard < Whole.Address;
  if (Begin > Whole.Address) {
    Made[Index].Pages = (Begin - Whole.Address) / PAGE_SIZE;
    Made[Index].Guard = GuardBefore ? Whole.Guard : 0;
    Made.push_back(Gone);
  } else {
    Made[Index] = Gone; // nothing stays before the freed pages
    Live--;
  }
  if (End < WholeEnd) {
    PageAllocation Tail = Whole;
    Tail.Address = End;
    Tail.Pages = (WholeEnd - End) / PAGE_SIZE;
    Tail.Guard = GuardBefore ? 0 : Whole.Guard;
    Made.push_back(Tail);
    Live++;
  }
}

PageMemory::FreeOutcome PageMemory::Free(Machine &Cpu, uint64_t Memory, uint64_t Pages) {
  const uint64_t Total = Size / PAGE_SIZE;
  if (Pages > Total || Memory < PAGE_MEMORY_BASE || Memory >= End() ||
      Pages * PAGE_SIZE > End() - Memory) {
    return FreeOutcome::NotAllocated;
  }
  const uint64_t Last = Memory + Pages * PAGE_SIZE;
  // UEFI 7.2, FreePages: every page of the range must have been allocated; then each live
  // allocation it meets gives up its share.
  std::vector<size_t> Met;
  uint64_t Covered = 0;
  for (size_t Index = 0; Index < Made.size(); Index++) {
    const PageAllocation &A = Made[Index];
    const uint64_t Begin = std::max(Memory, A.Address);
    const uint64_t End = std::min(Last, A.Address + A.Pages * PAGE_SIZE);
    if (!A.Freed && Begin < End) {
      Met.push_back(Index);
      Covered += End - Begin;
    }
  }
  if (Met.empty() || Covered != Last - Memory) {
    return FreeOutcome::NotAllocated;
  }
  bool Code = false;
  for (const size_t Index : Met) {
    const PageAllocation &A = Made[Index];
    Code = Code || CodeType(A.Type);
    Cut(Cpu, Index, std::max(Memory, A.Address), std::min(Last, A.Address + A.Pages * PAGE_SIZE));
  }
  Key++;
  if (Code) {
    CodeChanged(Cpu);
  }
  return FreeOutcome::Freed;
}

void PageMemory::Release(Machine &Cpu) {
  for (PageAllocation &A : Made) {
    if (!A.Freed) {
      Cpu.Unmap(A.Address, A.Pages * PAGE_SIZE);
      A.Freed = true;
    }
  }
  Live = 0;
  Cpu.SetAllocatedCode({});
}

void PageMemory::ImageLoaded(uint64_t Base, uint64_t Size, uint32_t CodeType) {
  Images.push_back({Base, Size, CodeType});
  Key++;
}

const PageAllocation *PageMemory::At(uint64_t Address, bool Guard) const {
  for (size_t Index = Made.size(); Index-- > 0;) {
    const PageAllocation &A = Made[Index];
    const uint64_t End = A.Address + A.Pages * PAGE_SIZE;
    if ((Address >= A.Address && Address < End) ||
        (Guard && A.Guard != 0 && PageDown(Address) == A.Guard)) {
      return &A;
    }
  }
  return nullptr;
}

std::string PageMemory::Region(uint64_t Address) const {
  const PageAllocation *A = At(Address, true);
  if (A == nullptr) {
    return {};
  }
  const std::string Name = "page allocation " + std::to_string(A->Call);
  if (A->Guard != 0 && PageDown(Address) == A->Guard) {
    return "the guard page of " + Name;
  }
  return A->Freed ? "freed " + Name : Name;
}

std::vector<efi::MemoryDescriptor> PageMemory::Map() const {
  std::vector<efi::MemoryDescriptor> Out;
  for (const BoardRegion &Region : BOARD_REGIONS) {
    if (Region.Begin == PAGE_MEMORY_REGION.Begin) {
      continue; // described allocation by allocation below
    }
    if (const auto D = RegionDescriptor(Region)) {
      Out.push_back(*D);
    }
  }
  // UEFI 9.1: each image as its ImageCodeType; a runtime driver's in whole granules (2.3.6),
  // which its room of whole MiB holds.
  for (const ImageExtent &Image : Images) {
    const bool Runtime = RuntimeGranular(Image.Type);
    const uint64_t Bytes =
        Runtime ? (Image.Size + RUNTIME_GRANULE - 1) & ~(RUNTIME_GRANULE - 1) : Image.Size;
    Out.push_back(Descriptor(Image.Type, Image.Base, Bytes,
                             efi::EFI_MEMORY_WB | (Runtime ? efi::EFI_MEMORY_RUNTIME : 0)));
  }
  // Page memory: each live allocation as its type, its guard page as the firmware's, the rest
  // free.
  std::vector<efi::MemoryDescriptor> Held;
  for (const PageAllocation &A : Made) {
    if (A.Freed) {
      continue;
    }
    const uint64_t Runtime = RuntimeGranular(A.Type) && A.Type != efi::EfiReservedMemoryType &&
                                     A.Type != efi::EfiACPIMemoryNVS
                                 ? efi::EFI_MEMORY_RUNTIME
                                 : 0;
    Held.push_back(
        Descriptor(A.Type, A.Address, A.Pages * PAGE_SIZE, efi::EFI_MEMORY_WB | Runtime));
    if (A.Guard != 0) {
      Held.push_back(Descriptor(efi::EfiBootServicesData, A.Guard, PAGE_SIZE, efi::EFI_MEMORY_WB));
    }
  }
  std::sort(Held.begin(), Held.end(),
            [](const efi::MemoryDescriptor &L, const efi::MemoryDescriptor &R) {
              return L.PhysicalStart < R.PhysicalStart;
            });
  uint64_t Next = PAGE_MEMORY_BASE;
  for (const efi::MemoryDescriptor &D : Held) {
    if (D.PhysicalStart > Next) {
      Out.push_back(
          Descriptor(efi::EfiConventionalMemory, Next, D.PhysicalStart - Next, efi::EFI_MEMORY_WB));
    }
    Out.push_back(D);
    Next = D.PhysicalStart + D.NumberOfPages * PAGE_SIZE;
  }
  if (Next < End()) {
    Out.push_back(Descriptor(efi::EfiConventionalMemory, Next, End() - Next, efi::EFI_MEMORY_WB));
  }
  std::sort(Out.begin(), Out.end(),
            [](const efi::MemoryDescriptor &L, const efi::MemoryDescriptor &R) {
              return L.PhysicalStart < R.PhysicalStart;
            });
  return Out;
}

} // namespace board
