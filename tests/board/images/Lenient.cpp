// Images that do what real firmware lets programs do, built like the driver. LENIENT selects:
// 1 reads aligned 16 bytes around a 1-byte pool buffer and 32 bytes over a 24-byte one (as
//   optimised string routines read), and returns EFI_SUCCESS;
// 2 reads 8 bytes from the granule after a 1-byte pool buffer's: a read no granule of a live
//   buffer holds;
// 3 frees NULL, then unloads the boot's first image (the handle 0x3FFFFF000 of the board's first
//   image, which the board unloaded when its entry failed); returns EFI_SUCCESS when both are
//   EFI_INVALID_PARAMETER;
// 4 replaces AllocatePool in the boot-services table with its own function, fixes the table's
//   CRC with CalculateCrc32, allocates through the table, puts the firmware's function back (CRC
//   again), and returns how often its own function ran (1) plus 0x10 when the allocation, made
//   by the firmware's function it called, gave a buffer;
// 5 writes ConIn's Reset member, on the firmware's page but in no service table.
#include "tests/UefiProtocols.h"

namespace {

EFI_BOOT_SERVICES *Bs;

#if LENIENT == 1 || LENIENT == 2
VOID *Buffer(UINTN Size) {
  VOID *Out = nullptr;
  return Bs->AllocatePool(EfiBootServicesData, Size, &Out) == EFI_SUCCESS ? Out : nullptr;
}

// A 16-byte load of the two registers, as an optimised routine makes it.
UINT64 Pair(UINTN Address) {
  UINT64 Low, High;
  __asm__ volatile("ldp %0, %1, [%2]" : "=r"(Low), "=r"(High) : "r"(Address) : "memory");
  return Low ^ High;
}
#endif

#if LENIENT == 3
typedef EFI_STATUS(EFIAPI *UNLOAD_IMAGE)(EFI_HANDLE Image);
constexpr UINTN FIRST_IMAGE_HANDLE = 0x3FFFFF000;
#endif

#if LENIENT == 4
typedef EFI_STATUS(EFIAPI *CALCULATE_CRC32)(VOID *Data, UINTN Size, UINT32 *Crc);

EFI_ALLOCATE_POOL Original;
volatile UINTN Ran;

EFI_STATUS EFIAPI Counting(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Out) {
  Ran = Ran + 1;
  return Original(Type, Size, Out);
}

// UEFI 4.2.1: the CRC of the table with its CRC32 field 0.
UINT32 Crc(EFI_BOOT_SERVICES *Table) {
  Table->Hdr.CRC32 = 0;
  UINT32 Value = 0;
  reinterpret_cast<CALCULATE_CRC32>(Table->CalculateCrc32)(Table, Table->Hdr.HeaderSize, &Value);
  return Value;
}
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
#if LENIENT == 1
  const UINTN One = reinterpret_cast<UINTN>(Buffer(1));
  const UINTN Wide = reinterpret_cast<UINTN>(Buffer(24));
  if (One == 0 || Wide == 0) {
    return EFIERR(1);
  }
  // The granule holding the byte, and the two holding the 24 bytes (Wide is 8 modulo 16 at the
  // board's default alignment, 1 or 0 at others: two granules hold them at most).
  Pair(One & ~UINTN{15});
  Pair(Wide & ~UINTN{15});
  Pair((Wide & ~UINTN{15}) + 16);
  return EFI_SUCCESS;
#elif LENIENT == 2
  const UINTN One = reinterpret_cast<UINTN>(Buffer(1));
  return *reinterpret_cast<volatile UINT64 *>((One & ~UINTN{15}) + 16);
#elif LENIENT == 3
  const EFI_STATUS Freed = Bs->FreePool(nullptr);
  const EFI_STATUS Unloaded = reinterpret_cast<UNLOAD_IMAGE>(Bs->UnloadImage)(
      reinterpret_cast<EFI_HANDLE>(FIRST_IMAGE_HANDLE));
  return Freed == EFI_INVALID_PARAMETER && Unloaded == EFI_INVALID_PARAMETER ? EFI_SUCCESS
                                                                             : EFIERR(1);
#elif LENIENT == 4
  Original = Bs->AllocatePool;
  Bs->AllocatePool = Counting;
  const UINT32 Patched = Crc(Bs);
  Bs->Hdr.CRC32 = Patched;
  VOID *Out = nullptr;
  Bs->AllocatePool(EfiBootServicesData, 16, &Out);
  Bs->AllocatePool = Original;
  Bs->Hdr.CRC32 = Crc(Bs);
  return Ran + (Out != nullptr ? 0x10 : 0);
#elif LENIENT == 5
  *reinterpret_cast<volatile UINTN *>(SystemTable->ConIn) = 0;
  return EFI_SUCCESS;
#endif
}
