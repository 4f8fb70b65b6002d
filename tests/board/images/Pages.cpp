// Images that use the page services, the memory map and ExitBootServices (UEFI 2.10 sections
// 7.2 and 7.4), built like the driver. PAGES selects the image:
// 1 calls each service with good and bad arguments, one call site per call, in the order the
//   board test's table lists them, and returns EFI_SUCCESS only when what came back holds
//   (else the number of the first check that failed);
// 2 calls AllocatePool after a successful ExitBootServices;
// 3 stores one byte past the end of a page allocation, into its guard page;
// 4 reads a page allocation after freeing it;
// 5 has an EVT_SIGNAL_EXIT_BOOT_SERVICES event whose notify function counts its calls, and
//   returns the count after ExitBootServices.
#include "tests/UefiProtocols.h"
#include "tests/board/images/ServiceTypes.h"

namespace {

using namespace testservices;

typedef EFI_STATUS(EFIAPI *EXIT_BOOT_SERVICES)(EFI_HANDLE Image, UINTN Key);

constexpr UINTN AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2;
constexpr UINT32 LoaderData = 2, BootServicesCode = 3, BootServicesData = 4, Conventional = 7;
constexpr EFI_STATUS BufferTooSmall = EFIERR(5);

EFI_BOOT_SERVICES *Bs;

EFI_STATUS Allocate(UINTN Type, UINT32 MemoryType, UINTN Pages, UINT64 *Memory) {
  return reinterpret_cast<ALLOCATE_PAGES>(Bs->AllocatePages)(Type, MemoryType, Pages, Memory);
}
EFI_STATUS Free(UINT64 Memory, UINTN Pages) {
  return reinterpret_cast<FREE_PAGES>(Bs->FreePages)(Memory, Pages);
}
EFI_STATUS Map(UINTN *Size, MEMORY_DESCRIPTOR *Buffer, UINTN *Key, UINTN *DescriptorSize,
               UINT32 *Version) {
  return reinterpret_cast<GET_MEMORY_MAP>(Bs->GetMemoryMap)(Size, Buffer, Key, DescriptorSize,
                                                            Version);
}
EFI_STATUS Exit(EFI_HANDLE Image, UINTN Key) {
  return reinterpret_cast<EXIT_BOOT_SERVICES>(Bs->ExitBootServices)(Image, Key);
}

#if PAGES == 1
// The descriptor that starts at Address, read with the firmware's DescriptorSize.
const MEMORY_DESCRIPTOR *At(UINT64 Buffer, UINTN Size, UINTN Step, UINT64 Address) {
  for (UINTN Offset = 0; Offset + Step <= Size; Offset += Step) {
    const auto *D = reinterpret_cast<const MEMORY_DESCRIPTOR *>(Buffer + Offset);
    if (D->PhysicalStart == Address) {
      return D;
    }
  }
  return nullptr;
}

extern "C" const UINT8 __ImageBase[];

EFI_STATUS Checks(EFI_HANDLE Image) {
  UINT64 A = 0, B = 0, C = 0, Limit = 0x7FFFFFFF, Big = 0;
  if (Allocate(AllocateAnyPages, BootServicesData, 2, &A) != EFI_SUCCESS) {
    return 1;
  }
  Allocate(3, BootServicesData, 1, &B);
  Allocate(AllocateAnyPages, 16, 1, &B);
  Allocate(AllocateAnyPages, 14, 1, &B);
  Allocate(AllocateAnyPages, BootServicesData, 1, nullptr);
  Allocate(AllocateMaxAddress, LoaderData, 1, &Limit);
  B = 0xFFFFFFFF;
  Allocate(AllocateMaxAddress, BootServicesData, 1, &B);
  C = A + 0x1000;
  Allocate(AllocateAddress, BootServicesData, 1, &C);
  C = 0x80010000;
  Allocate(AllocateAddress, LoaderData, 1, &C);
  Allocate(AllocateAnyPages, BootServicesData, 0x100000, &Big);
  // The page allocations go lowest first, each followed by its guard page.
  if (A != 0x80000000 || B != 0x80003000 || C != 0x80010000) {
    return 2;
  }
  UINTN Size = 0, Key = 0, Step = 0, Key2 = 0;
  UINT32 Version = 0;
  if (Map(&Size, nullptr, &Key, &Step, &Version) != BufferTooSmall || Size == 0 || Size > 0x2000 ||
      Step != 48) {
    return 3;
  }
  Map(nullptr, nullptr, &Key, &Step, &Version);
  UINTN Large = 0x2000;
  Map(&Large, nullptr, &Key, &Step, &Version);
  auto *Buffer = reinterpret_cast<MEMORY_DESCRIPTOR *>(A);
  Large = 0x2000;
  if (Map(&Large, Buffer, &Key, &Step, &Version) != EFI_SUCCESS || Large != Size || Version != 1) {
    return 4;
  }
  // A (2 pages, boot-services data), the image (boot-services code), C (loader data) and the
  // free memory after C's guard page.
  const MEMORY_DESCRIPTOR *OfA = At(A, Large, Step, A),
                          *OfImage = At(A, Large, Step, UINT64(__ImageBase));
  const MEMORY_DESCRIPTOR *OfC = At(A, Large, Step, C), *Rest = At(A, Large, Step, C + 0x2000);
  if (OfA == nullptr || OfA->Type != BootServicesData || OfA->NumberOfPages != 2 ||
      OfImage == nullptr || OfImage->Type != BootServicesCode || OfC == nullptr ||
      OfC->Type != LoaderData || Rest == nullptr || Rest->Type != Conventional) {
    return 5;
  }
  Free(A + 1, 1);
  Free(A, 0);
  Free(0x80020000, 1);
  Free(A + 0x1000, 1);
  Free(B, 1);
  Free(B, 1);
  Large = 0x2000;
  Map(&Large, Buffer, &Key2, &Step, &Version);
  if (Key2 == Key) {
    return 6; // the map changed: its key did too
  }
  Exit(Image, Key);
  Large = 0x2000;
  Map(&Large, Buffer, &Key2, &Step, &Version);
  if (Exit(Image, Key2) != EFI_SUCCESS) {
    return 7;
  }
  return EFI_SUCCESS;
}
#endif

#if PAGES == 5
volatile UINTN Notified;
VOID EFIAPI Counts(VOID *, VOID *) { Notified = Notified + 1; }
typedef EFI_STATUS(EFIAPI *CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                         VOID(EFIAPI *Notify)(VOID *, VOID *), VOID *Context,
                                         EFI_EVENT *Event);
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
#if PAGES == 1
  return Checks(Image);
#elif PAGES == 2
  UINTN Size = 0x2000, Key = 0, Step = 0;
  UINT32 Version = 0;
  UINT64 A = 0;
  Allocate(AllocateAnyPages, BootServicesData, 2, &A);
  Map(&Size, reinterpret_cast<MEMORY_DESCRIPTOR *>(A), &Key, &Step, &Version);
  Exit(Image, Key);
  VOID *Buffer = nullptr;
  return Bs->AllocatePool(EfiBootServicesData, 16, &Buffer);
#elif PAGES == 5
  EFI_EVENT Event = nullptr;
  reinterpret_cast<CREATE_EVENT>(Bs->CreateEvent)(0x201, 8, Counts, nullptr, &Event);
  UINTN Size = 0x2000, Key = 0, Step = 0;
  UINT32 Version = 0;
  UINT64 A = 0;
  Allocate(AllocateAnyPages, BootServicesData, 2, &A);
  Map(&Size, reinterpret_cast<MEMORY_DESCRIPTOR *>(A), &Key, &Step, &Version);
  Exit(Image, Key);
  return Notified;
#elif PAGES == 3 || PAGES == 4
  UINT64 A = 0;
  Allocate(AllocateAnyPages, BootServicesData, 1, &A);
#if PAGES == 3
  reinterpret_cast<volatile UINT8 *>(A)[0x1000] = 1;
#else
  Free(A, 1);
  return reinterpret_cast<volatile UINT8 *>(A)[8];
#endif
  return EFI_SUCCESS;
#endif
}
