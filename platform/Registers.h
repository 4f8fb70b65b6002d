// Register access primitives: the only way the driver touches device registers.
//
// Each primitive is exactly one access of its width at a physical address (the firmware maps
// memory one to one), little-endian, never merged with, split into or reordered against another
// register access. On the target each is a single ldr/str of that width with plain base-register
// addressing: inline assembly keeps the compiler from widening, merging or eliding the access, and
// the "memory" clobber keeps it ordered against the driver's other memory accesses. Device memory
// is mapped Device-nGnRE by the firmware, so the hardware keeps the order of these accesses too.
//
// Host builds (DRIVER_HOST_BUILD) declare the primitives only; the tests link a recording fake
// register file behind them.
//
// The primitives carry no debug information of their own (nodebug): once inlined, their
// instructions are filed under the line that called them, so a debugger stops at, and a report
// names, the source line that programs the register rather than this header.
#pragma once

#include "platform/Uefi.h"

#if defined(__clang__)
#define REGISTER_PRIMITIVE __attribute__((nodebug))
#else
#define REGISTER_PRIMITIVE // host builds with GCC, which has no nodebug; host debugging keeps them
#endif

#if defined(DRIVER_HOST_BUILD)

UINT32 ReadReg32(EFI_PHYSICAL_ADDRESS Address);
VOID WriteReg32(EFI_PHYSICAL_ADDRESS Address, UINT32 Value);
UINT64 ReadReg64(EFI_PHYSICAL_ADDRESS Address);

#else

#if !defined(__aarch64__)
#error "the register primitives are written for AArch64"
#endif

REGISTER_PRIMITIVE inline UINT32 ReadReg32(EFI_PHYSICAL_ADDRESS Address) {
  UINT32 Value;
  __asm__ volatile("ldr %w0, [%1]" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

REGISTER_PRIMITIVE inline VOID WriteReg32(EFI_PHYSICAL_ADDRESS Address, UINT32 Value) {
  __asm__ volatile("str %w0, [%1]" : : "r"(Value), "r"(Address) : "memory");
}

REGISTER_PRIMITIVE inline UINT64 ReadReg64(EFI_PHYSICAL_ADDRESS Address) {
  UINT64 Value;
  __asm__ volatile("ldr %0, [%1]" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

#endif

// Read, OR with Mask, write back. The write is made even when no bit changes: the controller
// register program is defined as that read and that write.
REGISTER_PRIMITIVE inline VOID SetRegBits32(EFI_PHYSICAL_ADDRESS Address, UINT32 Mask) {
  WriteReg32(Address, ReadReg32(Address) | Mask);
}
