#include "publication/Pool.h"

// The stores go through volatile pointers so that the compiler keeps them exactly as written: it
// may not fold the loops into a memset call, vectorise them or merge neighbouring stores.
VOID *ZeroBuffer(VOID *Buffer, UINTN Length) {
  auto *Bytes = static_cast<volatile UINT8 *>(Buffer);
  const UINTN Address = reinterpret_cast<UINTN>(Buffer);

  if ((Address & 7) == 0 && Length >= 8) {
    for (; Length >= 8; Length -= 8, Bytes += 8) {
      *reinterpret_cast<volatile UINT64 *>(Bytes) = 0;
    }
  } else if ((Address & 3) == 0 && Length >= 4) {
    for (; Length >= 4; Length -= 4, Bytes += 4) {
      *reinterpret_cast<volatile UINT32 *>(Bytes) = 0;
    }
  }
  for (; Length > 0; Length--, Bytes++) {
    *Bytes = 0;
  }
  return Buffer;
}

VOID *AllocateZeroedPool(UINTN Size) {
  VOID *Buffer = nullptr;
  // On an error the service may leave anything in Buffer; it is neither used nor freed.
  if (EFI_ERROR(mBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer)) ||
      Buffer == nullptr) {
    return nullptr;
  }
  return ZeroBuffer(Buffer, Size);
}
