// Zero-filled boot-services pool memory.
#pragma once

#include "platform/Uefi.h"

// Sets Length bytes at Buffer to 0 and returns Buffer. The bulk is cleared with 64-bit stores
// when Buffer is 8-byte aligned and Length is at least 8, otherwise with 32-bit stores when
// Buffer is 4-byte aligned and Length is at least 4; the rest, or all of it, one byte at a time.
// These store widths are part of the contract.
VOID *ZeroBuffer(VOID *Buffer, UINTN Length);

// Size zeroed bytes of EfiBootServicesData pool, or null. A failed AllocatePool gives null
// whatever it left in its output, and so does a successful one that returned a null buffer.
VOID *AllocateZeroedPool(UINTN Size);
