// Page memory and the memory map (UEFI 2.10 section 7.2): the allocator behind AllocatePages and
// FreePages, and the map GetMemoryMap returns, built from the board's regions, the images loaded
// and the pages handed out. Each allocation's pages are mapped when it is made, filled as reused
// memory is, with an unmapped guard page after them where that page is free (else before them,
// else none: every page the map lists as conventional can be asked for), so that an overrun
// faults in the CPU; freed pages, whole allocations or parts, are unmapped at once, so that a use
// after the free faults too. Every change of the map changes its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/base/MemoryMap.h"
#include "board/machine/Machine.h"

namespace board {

namespace efi {
// UEFI 7.2, EFI_MEMORY_DESCRIPTOR: Type, 4 bytes of padding, then four 64-bit fields.
struct MemoryDescriptor {
  uint32_t Type;
  uint32_t Pad;
  uint64_t PhysicalStart;
  uint64_t VirtualStart;
  uint64_t NumberOfPages;
  uint64_t Attribute;
};
static_assert(sizeof(MemoryDescriptor) == 40);
static_assert(offsetof(MemoryDescriptor, Type) == 0 &&
              offsetof(MemoryDescriptor, PhysicalStart) == 8 &&
              offsetof(MemoryDescriptor, VirtualStart) == 16 &&
              offsetof(MemoryDescriptor, NumberOfPages) == 24 &&
              offsetof(MemoryDescriptor, Attribute) == 32);
constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;
// The size GetMemoryMap gives each descriptor: more than the structure, as firmware is allowed
// to, so that a caller stepping by sizeof instead of DescriptorSize reads garbage at once.
constexpr uint64_t DESCRIPTOR_SIZE = 48;
static_assert(DESCRIPTOR_SIZE >= sizeof(MemoryDescriptor) && DESCRIPTOR_SIZE % 8 == 0);

// UEFI 7.2, EFI_MEMORY_TYPE values the board uses.
constexpr uint32_t EfiReservedMemoryType = 0;
constexpr uint32_t EfiLoaderCode = 1;
constexpr uint32_t EfiLoaderData = 2;
constexpr uint32_t EfiBootServicesCode = 3;
constexpr uint32_t EfiBootServicesData = 4;
constexpr uint32_t EfiRuntimeServicesCode = 5;
constexpr uint32_t EfiRuntimeServicesData = 6;
constexpr uint32_t EfiConventionalMemory = 7;
constexpr uint32_t EfiACPIMemoryNVS = 10;
constexpr uint32_t EfiMemoryMappedIO = 11;
constexpr uint32_t EfiPersistentMemory = 14;
constexpr uint32_t EfiUnacceptedMemoryType = 15;
constexpr uint32_t EfiMaxMemoryType = 16;
constexpr uint32_t FIRST_OEM_MEMORY_TYPE = 0x70000000; // OEM and OS-vendor types from here up

// UEFI 7.2, the memory attributes of a descriptor.
constexpr uint64_t EFI_MEMORY_UC = 0x1;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

// UEFI 7.2, EFI_ALLOCATE_TYPE.
constexpr uint64_t AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2;
} // namespace efi

// "EfiBootServicesData" and the like, or the number.
std::string MemoryTypeName(uint32_t Type);

struct PageAllocation {
  unsigned Call; // 1-based AllocatePages call that made it
  unsigned Run;
  uint32_t Type;
  uint64_t Address;
  uint64_t Pages;
  bool Freed = false;
  // Its unmapped guard page: after its pages, or before them when the page after is taken; 0
  // when neither is free (AllocateAddress may ask for any conventional pages).
  uint64_t Guard = 0;
};

// Live page allocations at one time: each is a mapping of its own, and the engine holds about a
// thousand mappings in all (see POOL_MAX_BUFFERS).
constexpr size_t MAX_PAGE_ALLOCATIONS = 64;
// The bytes of one allocation filled as reused memory: past them its pages read as zero, as
// fresh host pages do, so that a large allocation costs the host nothing until it is used.
constexpr uint64_t FILLED_BYTES = 0x1000000;

// UEFI 2.10 section 2.3.6: the memory types whose regions an OS maps at runtime, which on
// AArch64 are 64 KiB aligned and sized.
constexpr bool RuntimeGranular(uint32_t Type) {
  return Type == efi::EfiReservedMemoryType || Type == efi::EfiRuntimeServicesCode ||
         Type == efi::EfiRuntimeServicesData || Type == efi::EfiACPIMemoryNVS;
}
// The code types, whose pages the CPU may execute (a loader puts images there).
constexpr bool CodeType(uint32_t Type) {
  return Type == efi::EfiLoaderCode || Type == efi::EfiBootServicesCode ||
         Type == efi::EfiRuntimeServicesCode;
}

class PageMemory {
public:
  // The conventional memory the map has, from PAGE_MEMORY_BASE: MIN_MEMORY_SIZE up to
  // PAGE_MEMORY_SIZE, a multiple of RUNTIME_GRANULE. Set before the first allocation.
  void Resize(uint64_t Bytes) { Size = Bytes; }
  uint64_t Bytes() const { return Size; }
  // The pages asked for, or nothing (Why: the reason, as words) when they cannot be found.
  std::optional<uint64_t> Allocate(Machine &Cpu, uint64_t How, uint32_t Type, uint64_t Pages,
                                   uint64_t Memory, unsigned Call, unsigned Run, std::string &Why);
  // Pages inside live allocations go, whole allocations or any part of them (what stays keeps
  // its bytes); NotAllocated when a page of the range is no allocation's.
  enum class FreeOutcome { Freed, NotAllocated };
  FreeOutcome Free(Machine &Cpu, uint64_t Memory, uint64_t Pages);
  // Every mapping this boot made goes (a reused engine's next boot lays out its own).
  void Release(Machine &Cpu);

  // An image's pages, as its loaded image protocol's ImageCodeType, for the map.
  void ImageLoaded(uint64_t Base, uint64_t Size, uint32_t CodeType);
  // The map now, sorted by address, and its key.
  std::vector<efi::MemoryDescriptor> Map() const;
  uint64_t MapKey() const { return Key; }

  const std::vector<PageAllocation> &Allocations() const { return Made; }
  // "page allocation 2", "freed page allocation 2", "the guard page of page allocation 2", or
  // empty outside every allocation.
  std::string Region(uint64_t Address) const;
  // The allocation whose pages (or guard page, with Guard) hold Address, live or freed.
  const PageAllocation *At(uint64_t Address, bool Guard) const;

private:
  struct ImageExtent {
    uint64_t Base, Size;
    uint32_t Type;
  };
  std::vector<PageAllocation> Made;
  std::vector<ImageExtent> Images;
  uint64_t Size = DEFAULT_MEMORY_SIZE;
  uint64_t Key = 1;
  size_t Live = 0;

  uint64_t End() const { return PAGE_MEMORY_BASE + Size; }
  bool Free(uint64_t Begin, uint64_t End) const; // no live allocation or guard page there
  std::optional<uint64_t> Find(uint64_t Pages, uint64_t Highest, uint64_t Align,
                               bool Guarded) const;
  uint64_t GuardFor(uint64_t Address, uint64_t Pages) const;
  void Cut(Machine &Cpu, size_t Index, uint64_t Begin, uint64_t End);
  void CodeChanged(Machine &Cpu) const;
};

} // namespace board
