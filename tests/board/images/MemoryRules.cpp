// Images that hold the page and pool services and the memory map to UEFI 2.10 sections 7.2
// and 2.3.6, built like the driver (as another subsystem where SUBSYSTEM_CODE_TYPE says so).
// MEMORY selects the image:
// 1 makes the calls of the board test's table in its order (an aligned block cut out of a larger
//   allocation, pages asked for at the top of memory and right below another allocation, runtime
//   pages, the pool types), then checks the map: its own descriptor is SUBSYSTEM_CODE_TYPE, every
//   runtime region is 64 KiB aligned and sized. EFI_SUCCESS, or the first failed check;
// 2 allocates every page the map lists as conventional, at its address, and returns how many
//   bytes that was when the map then lists none (else an error);
// 3 runs code it copies into pages of each code type and returns what that code returns;
// 4 runs code it copies into EfiLoaderData pages.
#include "tests/UefiProtocols.h"
#include "tests/board/images/SelfChecks.h"
#include "tests/board/images/ServiceTypes.h"

namespace {

using namespace testservices;

using selfchecks::Check;

typedef EFI_STATUS(EFIAPI *ALLOCATE_POOL)(UINT32 PoolType, UINTN Size, VOID **Buffer);

constexpr UINTN AllocateAnyPages = 0, AllocateAddress = 2;
constexpr UINT32 LoaderCode = 1, LoaderData = 2, BootServicesCode = 3, RuntimeServicesCode = 5,
                 RuntimeServicesData = 6, Conventional = 7;
constexpr UINT64 PAGE = 0x1000, GRANULE = 0x10000;
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

EFI_BOOT_SERVICES *Bs;

EFI_STATUS Allocate(UINTN Type, UINT32 MemoryType, UINTN Pages, UINT64 *Memory) {
  return reinterpret_cast<ALLOCATE_PAGES>(Bs->AllocatePages)(Type, MemoryType, Pages, Memory);
}
EFI_STATUS AllocateAt(UINT32 MemoryType, UINT64 Address, UINTN Pages) {
  return Allocate(AllocateAddress, MemoryType, Pages, &Address);
}
EFI_STATUS Free(UINT64 Memory, UINTN Pages) {
  return reinterpret_cast<FREE_PAGES>(Bs->FreePages)(Memory, Pages);
}
EFI_STATUS Pool(UINT32 Type, VOID **Buffer) {
  return reinterpret_cast<ALLOCATE_POOL>(Bs->AllocatePool)(Type, 16, Buffer);
}

// The map into a pool buffer (pool memory is apart from page memory): its size and the
// firmware's DescriptorSize, or 0 when it cannot be had.
UINTN Map(UINT8 *&Buffer, UINTN &Step) {
  UINTN Size = 0, Key = 0;
  UINT32 Version = 0;
  auto *GetMap = reinterpret_cast<GET_MEMORY_MAP>(Bs->GetMemoryMap);
  GetMap(&Size, nullptr, &Key, &Step, &Version);
  Size += 16 * Step; // room for what the buffer's own allocation adds
  VOID *Room = nullptr;
  if (Bs->AllocatePool(EfiBootServicesData, Size, &Room) != EFI_SUCCESS) {
    return 0;
  }
  Buffer = static_cast<UINT8 *>(Room);
  return GetMap(&Size, reinterpret_cast<MEMORY_DESCRIPTOR *>(Buffer), &Key, &Step, &Version) ==
                 EFI_SUCCESS
             ? Size
             : 0;
}

const MEMORY_DESCRIPTOR *Entry(const UINT8 *Buffer, UINTN Step, UINTN Index) {
  return reinterpret_cast<const MEMORY_DESCRIPTOR *>(Buffer + Index * Step);
}

// The descriptor whose pages hold Address, or null.
const MEMORY_DESCRIPTOR *Holding(const UINT8 *Buffer, UINTN Size, UINTN Step, UINT64 Address) {
  for (UINTN Index = 0; Index < Size / Step; Index++) {
    const MEMORY_DESCRIPTOR *D = Entry(Buffer, Step, Index);
    if (Address >= D->PhysicalStart && Address - D->PhysicalStart < D->NumberOfPages * PAGE) {
      return D;
    }
  }
  return nullptr;
}

#if MEMORY == 1
extern "C" const UINT8 __ImageBase[];

constexpr UINT64 MEMORY_TOP = 0xC0000000; // 1 GiB from 0x80000000, the board's default

EFI_STATUS Checks() {
  UINT64 First = 0, Wide = 0;
  // The alignment pattern: 31 pages for 16 aligned to 64 KiB, the head and the tail freed.
  Check(Allocate(AllocateAnyPages, LoaderData, 1, &First) == EFI_SUCCESS);
  Check(Allocate(AllocateAnyPages, LoaderData, 31, &Wide) == EFI_SUCCESS);
  const UINT64 Aligned = (Wide + GRANULE - 1) & ~(GRANULE - 1);
  Check(Aligned > Wide && Aligned + 16 * PAGE < Wide + 31 * PAGE);
  Free(Wide, (Aligned - Wide) / PAGE);
  Free(Aligned + 16 * PAGE, (Wide + 31 * PAGE - Aligned - 16 * PAGE) / PAGE);
  // The block keeps what it held and can be written end to end.
  auto *Block = reinterpret_cast<volatile UINT8 *>(Aligned);
  Block[0] = 1;
  Block[16 * PAGE - 1] = 2;
  Check(Block[0] == 1 && Block[16 * PAGE - 1] == 2);
  // A range running from the block into the freed tail was not all allocated.
  Free(Aligned + 15 * PAGE, 2);
  // Conventional pages the map lists, wherever a guard page would go: the last page of memory,
  // the page right below the aligned block.
  AllocateAt(LoaderData, MEMORY_TOP - PAGE, 1);
  AllocateAt(LoaderData, Aligned - PAGE, 1);
  // Runtime pages in whole 64 KiB granules from a granule's start.
  UINT64 Runtime = 0;
  Allocate(AllocateAnyPages, RuntimeServicesData, 1, &Runtime);
  // The first free granule: the one the aligned block's freed tail page starts.
  Check(Runtime % GRANULE == 0 && Runtime == Aligned + 16 * PAGE);
  AllocateAt(RuntimeServicesData, MEMORY_TOP - 0x100 * PAGE + PAGE, 1);
  // The pool types: OEM and OS-vendor ones are valid, EfiPersistentMemory is not.
  VOID *Buffer = nullptr;
  Pool(0x70000000, &Buffer);
  Pool(0x7FFFFFFF, &Buffer);
  Pool(0x80000000, &Buffer);
  Pool(0xFFFFFFFF, &Buffer);
  Pool(15, &Buffer);
  Pool(14, &Buffer);
  Pool(16, &Buffer);
  Pool(0x6FFFFFFF, &Buffer);

  UINT8 *Map = nullptr;
  UINTN Step = 0;
  const UINTN Size = ::Map(Map, Step);
  Check(Size != 0);
  if (Size == 0) {
    return selfchecks::Outcome();
  }
  const MEMORY_DESCRIPTOR *Own = Holding(Map, Size, Step, UINT64(__ImageBase));
  Check(Own != nullptr && Own->Type == SUBSYSTEM_CODE_TYPE);
  const MEMORY_DESCRIPTOR *OfBlock = Holding(Map, Size, Step, Aligned);
  Check(OfBlock != nullptr && OfBlock->Type == LoaderData && OfBlock->PhysicalStart == Aligned &&
        OfBlock->NumberOfPages == 16);
  const MEMORY_DESCRIPTOR *Head = Holding(Map, Size, Step, Wide);
  Check(Head != nullptr && Head->Type == Conventional);
  const MEMORY_DESCRIPTOR *OfRuntime = Holding(Map, Size, Step, Runtime);
  Check(OfRuntime != nullptr && OfRuntime->Type == RuntimeServicesData &&
        OfRuntime->NumberOfPages == 16 && (OfRuntime->Attribute & EFI_MEMORY_RUNTIME) != 0);
  // 2.3.6: every runtime region 64 KiB aligned and a whole number of 64 KiB.
  UINTN RuntimeRegions = 0;
  for (UINTN Index = 0; Index < Size / Step; Index++) {
    const MEMORY_DESCRIPTOR *D = Entry(Map, Step, Index);
    if ((D->Attribute & EFI_MEMORY_RUNTIME) != 0 || D->Type == RuntimeServicesCode ||
        D->Type == RuntimeServicesData) {
      RuntimeRegions++;
      Check(D->PhysicalStart % GRANULE == 0 && D->NumberOfPages % (GRANULE / PAGE) == 0);
    }
  }
  Check(RuntimeRegions >= 3); // the firmware's tables, its traps and the runtime pages
  return selfchecks::Outcome();
}
#endif

#if MEMORY == 2
// Every conventional descriptor allocated at its address; the bytes, or an error.
EFI_STATUS AllOfIt() {
  UINT8 *Map = nullptr;
  UINTN Step = 0;
  const UINTN Size = ::Map(Map, Step);
  if (Size == 0) {
    return EFIERR(1);
  }
  UINT64 Bytes = 0;
  for (UINTN Index = 0; Index < Size / Step; Index++) {
    const MEMORY_DESCRIPTOR *D = Entry(Map, Step, Index);
    if (D->Type != Conventional) {
      continue;
    }
    if (AllocateAt(LoaderData, D->PhysicalStart, D->NumberOfPages) != EFI_SUCCESS) {
      return EFIERR(2);
    }
    Bytes += D->NumberOfPages * PAGE;
  }
  const UINTN After = ::Map(Map, Step);
  for (UINTN Index = 0; Index < After / Step; Index++) {
    if (Entry(Map, Step, Index)->Type == Conventional) {
      return EFIERR(3);
    }
  }
  return Bytes;
}
#endif

#if MEMORY == 3 || MEMORY == 4
// mov w0, #N; ret
UINT64 RunIn(UINT32 Type, UINT32 N) {
  UINT64 Pages = 0;
  if (Allocate(AllocateAnyPages, Type, 1, &Pages) != EFI_SUCCESS) {
    return 0x1000;
  }
  auto *Words = reinterpret_cast<volatile UINT32 *>(Pages);
  Words[0] = 0x52800000 | (N << 5);
  Words[1] = 0xD65F03C0;
  return reinterpret_cast<UINT64 (*)()>(Pages)();
}
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
#if MEMORY == 1
  return Checks();
#elif MEMORY == 2
  return AllOfIt();
#elif MEMORY == 3
  return RunIn(LoaderCode, 1) + RunIn(BootServicesCode, 2) + RunIn(RuntimeServicesCode, 4);
#elif MEMORY == 4
  return RunIn(LoaderData, 1);
#endif
}
