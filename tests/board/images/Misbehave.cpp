// Small driver images that each break one rule, built like the real driver so the board tests
// can show that the board catches the fault. MISBEHAVE selects the fault. Number 9 breaks
// nothing: it needs base relocations, and checks that the loader applied them.
#include "platform/Uefi.h"

namespace {
EFI_BOOT_SERVICES *Bs;

VOID *Allocate(UINTN Size) {
  VOID *Buffer = nullptr;
  Bs->AllocatePool(EfiBootServicesData, Size, &Buffer);
  return Buffer;
}

// One 32-bit PL011 register at the board's UART base (PL011 TRM 3.2 offsets).
[[maybe_unused]] volatile UINT32 &Uart(UINTN Offset) {
  return *reinterpret_cast<volatile UINT32 *>(0x021C0000 + Offset);
}
constexpr UINTN UARTFR = 0x18, UARTIBRD = 0x24, UARTFBRD = 0x28, UARTLCR_H = 0x2C, UARTCR = 0x30;

#if MISBEHAVE == 11
// A second code section, which the linker places after .text and .data.
__attribute__((section(".ctext"), noinline)) void Helper() { __asm__ volatile(""); }
#endif
} // namespace

#if MISBEHAVE == 5
// Returns with a callee-saved register changed.
extern "C" __attribute__((naked)) EFI_STATUS DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__ volatile("mov x19, #1\n mov x0, #0\n ret");
}
#elif MISBEHAVE == 15
// Calls InstallMultipleProtocolInterfaces with a protocol list that has no closing null: every
// register argument is non-null, and so is everything on the stack up to its top.
extern "C" __attribute__((naked)) EFI_STATUS DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__ volatile("stp x29, x30, [sp, #-16]!\n"
                   "ldr x9, [x1, #96]\n"  // EFI_SYSTEM_TABLE.BootServices
                   "ldr x9, [x9, #328]\n" // InstallMultipleProtocolInterfaces
                   "mov x10, #1\n"
                   "stp xzr, x10, [sp, #-16]!\n" // a null handle, then a non-null pair
                   "mov x0, sp\n"
                   "mov x1, #1\n mov x2, #1\n mov x3, #1\n mov x4, #1\n"
                   "mov x5, #1\n mov x6, #1\n mov x7, #1\n"
                   "blr x9\n"
                   "add sp, sp, #16\n"
                   "ldp x29, x30, [sp], #16\n"
                   "ret");
}
#else
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
#if MISBEHAVE == 1
  // Writes the 8 bytes just past a 16-byte pool buffer.
  auto *Buffer = static_cast<volatile UINT64 *>(Allocate(16));
  Buffer[2] = 0;
#elif MISBEHAVE == 2
  // Calls a boot service the driver has no use for.
  reinterpret_cast<EFI_STATUS (*)(UINTN)>(Bs->Stall)(10);
#elif MISBEHAVE == 3
  // A 32-bit device read at an address that is not 4-byte aligned.
  UINT32 Value;
  __asm__ volatile("ldr %w0, [%1]" : "=r"(Value) : "r"(0x03230002ULL) : "memory");
#elif MISBEHAVE == 4
  // Never returns.
  for (;;) {
    __asm__ volatile("");
  }
#elif MISBEHAVE == 6
  // Frees the same buffer twice.
  VOID *Buffer = Allocate(8);
  Bs->FreePool(Buffer);
  Bs->FreePool(Buffer);
#elif MISBEHAVE == 7
  // Writes through a pointer into its own code.
  *reinterpret_cast<volatile UINT32 *>(reinterpret_cast<UINTN>(&Allocate)) = 0;
#elif MISBEHAVE == 8
  // Publishes a device whose DeviceType points into the image, then fails: once the firmware
  // unloads the image the record names garbage.
  static const EFI_GUID Mmio = {
      0x0D51905B, 0xB77E, 0x452A, {0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A}};
  static const EFI_GUID Ahci = {
      0xC7D35798, 0xE4D2, 0x4A93, {0xB1, 0x45, 0x54, 0x88, 0x9F, 0x02, 0x58, 0x4B}};
  static const EFI_GUID PathGuid = {
      0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  auto *Record = static_cast<volatile UINT8 *>(Allocate(34));
  *reinterpret_cast<volatile UINT64 *>(Record) = reinterpret_cast<UINT64>(&Ahci);
  *reinterpret_cast<volatile UINT64 *>(Record + 8) = 0;
  *reinterpret_cast<volatile UINT64 *>(Record + 16) = 0;
  *reinterpret_cast<volatile UINT64 *>(Record + 24) = reinterpret_cast<UINT64>(Record + 32);
  Record[32] = 0x79; // End Tag only
  Record[33] = 0;
  auto *Path = static_cast<volatile UINT8 *>(Allocate(4));
  Path[0] = 0x7F;
  Path[1] = 0xFF;
  Path[2] = 4;
  Path[3] = 0;
  EFI_HANDLE Handle = nullptr;
  Bs->InstallMultipleProtocolInterfaces(&Handle, &Mmio, Record, &PathGuid, Path, nullptr);
  return EFI_OUT_OF_RESOURCES;
#elif MISBEHAVE == 10
  // Frees a pointer AllocatePool never returned: its own static data.
  static UINT64 NotPool;
  Bs->FreePool(&NotPool);
#elif MISBEHAVE == 11
  // Never returns, looping in .text while another code section comes after it.
  Helper();
  for (;;) {
    __asm__ volatile("");
  }
#elif MISBEHAVE == 12
  // Jumps into pool memory it has just filled with a return instruction.
  auto *Code = static_cast<volatile UINT32 *>(Allocate(16));
  Code[0] = 0xD65F03C0; // ret
  reinterpret_cast<void (*)()>(const_cast<UINT32 *>(Code))();
#elif MISBEHAVE == 13
  // Asks for more pool than any firmware has: it must get EFI_OUT_OF_RESOURCES, and say so.
  VOID *Buffer = nullptr;
  return Bs->AllocatePool(EfiBootServicesData, ~UINTN{0}, &Buffer);
#elif MISBEHAVE == 14
  // Passes a null Buffer pointer to AllocatePool.
  return Bs->AllocatePool(EfiBootServicesData, 16, nullptr);
#elif MISBEHAVE == 16
  // Enables the UART, then changes its integer divisor.
  Uart(UARTCR) = 0x301;
  Uart(UARTIBRD) = 54;
#elif MISBEHAVE == 17
  // Waits for TXFE only, so its line control write comes while the last character still
  // shifts out (BUSY set).
  Uart(UARTCR) = 0;
  for (UINT32 Poll = 0; Poll < 1000 && (Uart(UARTFR) & 0x80) == 0; Poll++) {
  }
  Uart(UARTLCR_H) = 0x70;
#elif MISBEHAVE == 18
  // Latches a divisor of 0.
  Uart(UARTCR) = 0;
  Uart(UARTIBRD) = 0;
  Uart(UARTFBRD) = 0;
  Uart(UARTLCR_H) = 0x70;
#elif MISBEHAVE == 19
  // Latches the largest integer divisor with a fraction on top.
  Uart(UARTCR) = 0;
  Uart(UARTIBRD) = 0xFFFF;
  Uart(UARTFBRD) = 1;
  Uart(UARTLCR_H) = 0x70;
#elif MISBEHAVE == 9
  // A table of absolute addresses: each entry needs a DIR64 base relocation.
  static const UINT64 Answer = 0x1234567890ABCDEFULL;
  static const UINT64 *volatile const Table[] = {&Answer, &Answer};
  return (*Table[0] == Answer && Table[1] == &Answer) ? EFI_SUCCESS : EFIERR(1);
#endif
  return EFI_SUCCESS;
}
#endif
