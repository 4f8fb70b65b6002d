#include "publication/Pool.h"

// The stores go through volatile pointers so that the compiler keeps them exactly as written: it
// may not fold the loops into a memset call, vectorise them or merge neighbouring stores.
namespace {

VOID ZeroBytes(volatile UINT8 *Bytes, UINTN Length) {
  for (; Length > 0; Length--, Bytes++) {
    *Bytes = 0;
  }
}

} // namespace

// Each aligned branch clears its own tail bytes. Every caller passes a constant length, so once
// inlined the tail is a known one to seven bytes and needs no loop; a tail shared by the three
// branches would stay a loop whose count depends on the branch taken.
VOID *ZeroBuffer(VOID *Buffer, UINTN Length) {
  auto *Bytes = static_cast<volatile UINT8 *>(Buffer);
  const UINTN Address = reinterpret_cast<UINTN>(Buffer);

  if ((Address & 7) == 0 && Length >= 8) {
    for (; Length >= 8; Length -= 8, Bytes += 8) {
      *reinterpret_cast<volatile UINT64 *>(Bytes) = 0;
    }
    ZeroBytes(Bytes, Length);
  } else if ((Address & 3) == 0 && Length >= 4) {
    for (; Length >= 4; Length -= 4, Bytes += 4) {
      *reinterpret_cast<volatile UINT32 *>(Bytes) = 0;
    }
    ZeroBytes(Bytes, Length);
  } else {
    // Unaligned pool is rare; unrolled, these loops would push .text past 2 KiB and the file
    // past 4 KiB.
#pragma GCC unroll 1
    for (; Length > 0; Length--, Bytes++) {
      *Bytes = 0;
    }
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
