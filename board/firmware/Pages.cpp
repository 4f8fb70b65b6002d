/*
 * Places page allocations inside one fixed region, lowest address first, and turns the resulting
 * records into a UEFI memory map. The record list is the shared state: a freed allocation keeps
 * its record and is only flagged, so an address can still be traced to the call that once owned
 * it. Searches for room skip the flagged records, which is how their addresses get reused. The map
 * is not stored but rebuilt from the records on request, while a key counts allocations, frees and
 * image loads.
 */
#include "board/firmware/Pages.h"

#include <algorithm>

#include "board/base/Hex.h"

namespace board {

namespace {
constexpr uint64_t REGION_PAGES = PAGE_MEMORY_SIZE / PAGE_SIZE;

// Size is in bytes and is rounded up to whole pages; the two zeros are the padding and
// VirtualStart.
efi::MemoryDescriptor Descriptor(uint32_t Type, uint64_t Begin, uint64_t Size, uint64_t Attribute) {
  return {Type, 0, Begin, 0, PageUp(Size) / PAGE_SIZE, Attribute};
}

// How the map describes a board region: device windows as MMIO; the firmware's tables and
// traps as runtime memory (they hold the system table and the runtime services); the rest by
// how it is mapped, code as boot-services code and data as boot-services data. Regions never
// mapped are holes in the map.
std::optional<efi::MemoryDescriptor> RegionDescriptor(const BoardRegion &Region) {
  constexpr uint64_t RUNTIME = efi::EFI_MEMORY_WB | efi::EFI_MEMORY_RUNTIME;
  // These two regions are matched by address before the switch, since their mapping alone would
  // lose the runtime type and attribute.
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
  // Indexed by the type's value, so the order must follow the EFI_MEMORY_TYPE numbers; 16 is past
  // the end and gives "memory type 16".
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

// Tests half-open ranges for overlap. Callers include the new guard page in End, so a new guard
// page cannot land on live pages either.
bool PageMemory::Free(uint64_t Begin, uint64_t End) const {
  for (const PageAllocation &A : Made) {
    // An allocation's pages and its guard page after them.
    if (!A.Freed && Begin < A.Address + (A.Pages + 1) * PAGE_SIZE && A.Address < End) {
      return false;
    }
  }
  return true;
}

// The lowest place for Pages pages and their guard page whose last page lies at or below
// Highest: the region's start, or right after a live allocation's guard page.
std::optional<uint64_t> PageMemory::Find(uint64_t Pages, uint64_t Highest) const {
  // The lowest fit can only begin at the region's start or directly behind a live guard page, so
  // no other address needs trying. Two live pages at the region's start, for example, make the
  // fourth page a candidate.
  std::vector<uint64_t> Candidates = {PAGE_MEMORY_BASE};
  for (const PageAllocation &A : Made) {
    if (!A.Freed) {
      Candidates.push_back(A.Address + (A.Pages + 1) * PAGE_SIZE);
    }
  }
  // Records stand in call order, not address order, so without the sort the first fit might not be
  // the lowest.
  std::sort(Candidates.begin(), Candidates.end());
  for (const uint64_t At : Candidates) {
    const uint64_t End = At + (Pages + 1) * PAGE_SIZE;
    // The guard page must fit in the region but may lie above Highest, which limits only the
    // usable pages.
    if (End <= PAGE_MEMORY_REGION.End() && At + Pages * PAGE_SIZE - 1 <= Highest && Free(At, End)) {
      return At;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> PageMemory::Allocate(Machine &Cpu, uint64_t How, uint32_t Type,
                                             uint64_t Pages, uint64_t Memory, unsigned Call,
                                             unsigned Run, std::string &Why) {
  // Counts live allocations rather than records, so freeing one makes room for another.
  if (Live >= MAX_PAGE_ALLOCATIONS) {
    Why = "the board holds " + std::to_string(MAX_PAGE_ALLOCATIONS) + " page allocations";
    return std::nullopt;
  }
  // One page is held back for the guard. The bound also keeps the page arithmetic below from
  // overflowing on a huge count.
  if (Pages == 0 || Pages >= REGION_PAGES) {
    Why = "page memory has " + std::to_string(REGION_PAGES - 1) + " pages and a guard page";
    return std::nullopt;
  }
  std::optional<uint64_t> At;
  if (How == efi::AllocateAddress) {
    const uint64_t End = Memory + (Pages + 1) * PAGE_SIZE;
    if (Memory % PAGE_SIZE == 0 && PAGE_MEMORY_REGION.Contains(Memory) &&
        End <= PAGE_MEMORY_REGION.End() && Free(Memory, End)) {
      At = Memory;
    }
  } else {
    // Without a maximum, the limit is the highest 64-bit address, so only the region bounds the
    // search.
    At = Find(Pages, How == efi::AllocateMaxAddress ? Memory : ~uint64_t{0});
  }
  std::string Error;
  // The guard page is left out of the mapped size. Nothing is recorded before this succeeds, so a
  // failure leaves the map and its key as they were.
  if (!At || !Cpu.Map(*At, Pages * PAGE_SIZE, true, true, false, Error)) {
    Why = "no free pages there in page memory (" + Hex(PAGE_MEMORY_BASE) + " to " +
          Hex(PAGE_MEMORY_REGION.End() - 1) + ")";
    return std::nullopt;
  }
  Cpu.Fill(*At, POOL_FILL, Pages * PAGE_SIZE); // what reused memory holds
  Made.push_back({Call, Run, Type, *At, Pages});
  Live++;
  Key++;
  return At;
}

// Freed records are passed over because a live allocation may now hold the same address. An
// address on a guard page counts as not allocated.
PageMemory::FreeOutcome PageMemory::Free(Machine &Cpu, uint64_t Memory, uint64_t Pages) {
  for (PageAllocation &A : Made) {
    if (A.Freed || Memory < A.Address || Memory >= A.Address + A.Pages * PAGE_SIZE) {
      continue;
    }
    // Only a whole allocation can be freed: for four pages at A, asking for two at A or three from
    // the second page changes nothing and returns Partial.
    if (Memory != A.Address || Pages != A.Pages) {
      return FreeOutcome::Partial;
    }
    Cpu.Unmap(A.Address, A.Pages * PAGE_SIZE);
    A.Freed = true;
    Live--;
    Key++;
    return FreeOutcome::Freed;
  }
  return FreeOutcome::NotAllocated;
}

void PageMemory::Release(Machine &Cpu) {
  for (PageAllocation &A : Made) {
    if (!A.Freed) {
      Cpu.Unmap(A.Address, A.Pages * PAGE_SIZE);
      A.Freed = true;
    }
  }
  Live = 0;
}

void PageMemory::ImageLoaded(uint64_t Base, uint64_t Size) {
  Images.emplace_back(Base, Size);
  Key++;
}

// Searches newest first, because reused addresses can appear in several records. New pages never
// overlap live ones, so a live allocation is found before the freed ones it replaced.
const PageAllocation *PageMemory::At(uint64_t Address, bool Guard) const {
  for (size_t Index = Made.size(); Index-- > 0;) {
    const PageAllocation &A = Made[Index];
    const uint64_t End = A.Address + (A.Pages + (Guard ? 1 : 0)) * PAGE_SIZE;
    if (Address >= A.Address && Address < End) {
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
  // Checked before Freed, so the guard page of a freed allocation is still named as a guard page.
  if (Address >= A->Address + A->Pages * PAGE_SIZE) {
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
  // A boot-service driver's image is EfiBootServicesCode, its ImageCodeType (UEFI 9.1).
  for (const auto &[Base, Size] : Images) {
    Out.push_back(Descriptor(efi::EfiBootServicesCode, Base, Size, efi::EFI_MEMORY_WB));
  }
  // Page memory: each live allocation as its type, its guard page as the firmware's, the rest
  // free.
  uint64_t Next = PAGE_MEMORY_BASE;
  std::vector<const PageAllocation *> Live;
  for (const PageAllocation &A : Made) {
    if (!A.Freed) {
      Live.push_back(&A);
    }
  }
  // The walk below finds gaps by comparing each start with the previous end, which works only in
  // ascending order.
  std::sort(Live.begin(), Live.end(), [](const PageAllocation *L, const PageAllocation *R) {
    return L->Address < R->Address;
  });
  for (const PageAllocation *A : Live) {
    // With two pages live at the region's start and the next allocation at its sixth page, Next is
    // the fourth page and the gap is two free pages.
    if (A->Address > Next) {
      Out.push_back(
          Descriptor(efi::EfiConventionalMemory, Next, A->Address - Next, efi::EFI_MEMORY_WB));
    }
    Out.push_back(Descriptor(A->Type, A->Address, A->Pages * PAGE_SIZE, efi::EFI_MEMORY_WB));
    Out.push_back(Descriptor(efi::EfiBootServicesData, A->Address + A->Pages * PAGE_SIZE, PAGE_SIZE,
                             efi::EFI_MEMORY_WB));
    Next = A->Address + (A->Pages + 1) * PAGE_SIZE;
  }
  if (Next < PAGE_MEMORY_REGION.End()) {
    Out.push_back(Descriptor(efi::EfiConventionalMemory, Next, PAGE_MEMORY_REGION.End() - Next,
                             efi::EFI_MEMORY_WB));
  }
  // Regions, images and page memory were appended as separate groups, so their addresses are not
  // yet in order.
  std::sort(Out.begin(), Out.end(),
            [](const efi::MemoryDescriptor &L, const efi::MemoryDescriptor &R) {
              return L.PhysicalStart < R.PhysicalStart;
            });
  return Out;
}

} // namespace board
