// Small driver images that each break one rule, built like the real driver so the board tests
// can show that the board catches the fault. MISBEHAVE selects the fault. Number 9 breaks
// nothing: it needs base relocations, and checks that the loader applied them. Numbers 16 to 21
// publish a device whose path or record breaks one rule of the UEFI or ACPI specification.
// Number 32 breaks nothing either: it is the template the tests patch instruction words into.
// Numbers 38 to 41 repeat one thing until the instruction budget runs out. Number 42 sends text
// through the UART.
#include "tests/UefiProtocols.h"

namespace {
EFI_BOOT_SERVICES *Bs;

VOID *Allocate(UINTN Size) {
  VOID *Buffer = nullptr;
  Bs->AllocatePool(EfiBootServicesData, Size, &Buffer);
  return Buffer;
}

#if MISBEHAVE >= 16 && MISBEHAVE <= 21
// Publishes one AHCI device as the real driver does (an 80-byte record with one QWord memory
// descriptor for 0x03230000-0x0323FFFF, ACPI 6.5 section 6.4.3.5.1), with Granularity in the
// descriptor and the PathSize bytes of Path copied into an allocation of Allocated bytes.
const EFI_GUID MmioGuid = {
    0x0D51905B, 0xB77E, 0x452A, {0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A}};
const EFI_GUID AhciGuid = {
    0xC7D35798, 0xE4D2, 0x4A93, {0xB1, 0x45, 0x54, 0x88, 0x9F, 0x02, 0x58, 0x4B}};
const EFI_GUID DevicePathGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// The vendor node of the real driver's path for the controller at 0x03230000 (UEFI 2.10 section
// 10.3.2.4): type 1, sub-type 4, length 29, MMIO_DEVICE_PROTOCOL_GUID, base, resource type 0.
#define VENDOR_NODE(BASE_BYTE_2)                                                                   \
  0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A, 0x45, 0xA2, 0xC0, 0xEC, 0xA0,  \
      0xCC, 0x8D, 0x51, 0x4A, 0x00, 0x00, BASE_BYTE_2, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00

void Put64(volatile UINT8 *At, UINT64 Value) {
  for (unsigned Byte = 0; Byte < 8; Byte++) {
    At[Byte] = static_cast<UINT8>(Value >> (8 * Byte));
  }
}

EFI_STATUS Publish(const UINT8 *Path, UINTN PathSize, UINTN Allocated, UINT64 Granularity) {
  auto *Record = static_cast<volatile UINT8 *>(Allocate(80));
  auto *Copy = static_cast<volatile UINT8 *>(Allocate(Allocated));
  if (Record == nullptr || Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (unsigned Byte = 0; Byte < 80; Byte++) {
    Record[Byte] = 0;
  }
  Put64(Record, reinterpret_cast<UINT64>(&AhciGuid));
  Put64(Record + 24, reinterpret_cast<UINT64>(Record + 32));
  Record[32] = 0x8A; // QWord Address Space Descriptor, length 43
  Record[33] = 43;
  Put64(Record + 38, Granularity);
  Put64(Record + 46, 0x03230000);
  Put64(Record + 54, 0x0323FFFF);
  Put64(Record + 70, 0x10000);
  Record[78] = 0x79; // End Tag, checksum 0
  for (UINTN Byte = 0; Byte < PathSize; Byte++) {
    Copy[Byte] = Path[Byte];
  }
  EFI_HANDLE Handle = nullptr;
  return Bs->InstallMultipleProtocolInterfaces(&Handle, &MmioGuid, Record, &DevicePathGuid, Copy,
                                               nullptr);
}
#endif

#if MISBEHAVE == 23
// Recurses without end, keeping a byte in each frame, until the stack runs out. The sum after
// the call keeps it from becoming a loop.
__attribute__((noinline)) UINTN Deeper(UINTN Depth) {
  volatile UINT8 Kept = static_cast<UINT8>(Depth);
  return Deeper(Depth + 1) + Kept;
}
#endif

// A null pointer the compiler cannot see is one, so the access is really made.
template <typename T> T *Null() {
  T *Pointer;
  __asm__ volatile("mov %0, xzr" : "=r"(Pointer));
  return Pointer;
}
// One 32-bit PL011 register at the board's UART base (PL011 TRM 3.2 offsets).
[[maybe_unused]] volatile UINT32 &Uart(UINTN Offset) {
  return *reinterpret_cast<volatile UINT32 *>(0x021C0000 + Offset);
}
constexpr UINTN UARTDR = 0x00, UARTFR = 0x18, UARTIBRD = 0x24, UARTFBRD = 0x28, UARTLCR_H = 0x2C,
                UARTCR = 0x30;

#if MISBEHAVE >= 34 && MISBEHAVE <= 37
// A protocol of the images' own, and interfaces that are only told apart by their addresses.
EFI_GUID OwnGuid = {0x6A1EE2F8, 0x51B0, 0x4C39, {0x9E, 0x2D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
UINT64 Interfaces[4];

EFI_STATUS InstallOwn(EFI_HANDLE *Handle, VOID *Interface) {
  return Bs->InstallMultipleProtocolInterfaces(Handle, &OwnGuid, Interface, nullptr);
}
#endif

#if MISBEHAVE == 34
extern "C" const UINT8 __ImageBase[]; // the image's first byte: its DOS header
// Zero, in the image's read-only data: as a Handle it asks for a new handle to be stored there.
__attribute__((section(".rdata"))) const volatile UINT64 ReadOnlyZero = 0;

// Every out-pointer of the services is checked against what the driver itself could store to.
// Each target is read before and after the call when the driver may read it (not the device
// windows, freed or unowned pool, guard pages and unmapped memory) and must hold the same;
// Failures counts the calls that did not answer EFI_INVALID_PARAMETER or left a target changed.
UINTN Failures;
void Expect(EFI_STATUS Status, UINT64 Before, const volatile UINT64 *Target, bool Readable) {
  if (Status != EFI_INVALID_PARAMETER || (Readable && *Target != Before)) {
    Failures++;
  }
}
struct OutPointer {
  UINTN Address;
  bool Readable;
};
#endif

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
#elif MISBEHAVE == 32
// Sixteen NOP slots after the marker MOVZ x17, #0x5107, with x9 = the boot services table,
// x10 = the first SATA controller's window (0x03230000), x11 = the UART's (0x021C0000) and
// x13 = a 64-byte pool buffer; after the slots the entry returns EFI_SUCCESS.
extern "C" __attribute__((naked)) EFI_STATUS DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  __asm__ volatile("stp x29, x30, [sp, #-32]!\n"
                   "mov x29, sp\n"
                   "str x1, [sp, #16]\n"
                   "ldr x9, [x1, #96]\n" // EFI_SYSTEM_TABLE.BootServices
                   "ldr x9, [x9, #64]\n" // AllocatePool
                   "mov x0, #4\n"        // EfiBootServicesData
                   "mov x1, #64\n"
                   "add x2, sp, #24\n"
                   "blr x9\n"
                   "ldr x1, [sp, #16]\n"
                   "ldr x9, [x1, #96]\n"
                   "ldr x13, [sp, #24]\n"
                   "movz x10, #0x0323, lsl #16\n"
                   "movz x11, #0x021C, lsl #16\n"
                   "movz x17, #0x5107\n"
                   ".rept 16\n nop\n .endr\n"
                   "mov x0, #0\n"
                   "ldp x29, x30, [sp], #32\n"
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
  // An End Entire node of 5 bytes: UEFI 2.10 section 10.3.1 makes every end node exactly 4.
  static const UINT8 Path[] = {VENDOR_NODE(0x23), 0x7F, 0xFF, 0x05, 0x00, 0x00};
  return Publish(Path, sizeof Path, sizeof Path, 32);
#elif MISBEHAVE == 17
  // A hardware vendor node of 19 bytes, one short of its header and GUID.
  static const UINT8 Path[] = {0x01, 0x04, 0x13, 0x00, 0x5B, 0x90, 0x51, 0x0D,
                               0x7E, 0xB7, 0x2A, 0x45, 0xA2, 0xC0, 0xEC, 0xA0,
                               0xCC, 0x8D, 0x51, 0x7F, 0xFF, 0x04, 0x00};
  return Publish(Path, sizeof Path, sizeof Path, 32);
#elif MISBEHAVE == 18
  // A node of type 0x06, which no version of UEFI defines, between the vendor and end nodes.
  static const UINT8 Path[] = {VENDOR_NODE(0x23), 0x06, 0x01, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  return Publish(Path, sizeof Path, sizeof Path, 32);
#elif MISBEHAVE == 19
  // No End Entire node: after the vendor node, a 7-byte media node of which the 33-byte
  // allocation holds only 4 bytes.
  static const UINT8 Path[] = {VENDOR_NODE(0x23), 0x04, 0x01, 0x07, 0x00};
  return Publish(Path, sizeof Path, sizeof Path, 32);
#elif MISBEHAVE == 20
  // A well-formed path, and a descriptor whose granularity is no address width.
  static const UINT8 Path[] = {VENDOR_NODE(0x23), 0x7F, 0xFF, 0x04, 0x00};
  return Publish(Path, sizeof Path, sizeof Path, 48);
#elif MISBEHAVE == 21
  // Two instances, the controllers at 0x03230000 and 0x03220000, split by End Instance.
  static const UINT8 Path[] = {VENDOR_NODE(0x23), 0x7F, 0x01, 0x04, 0x00,
                               VENDOR_NODE(0x22), 0x7F, 0xFF, 0x04, 0x00};
  return Publish(Path, sizeof Path, sizeof Path, 32);
#elif MISBEHAVE == 22
  // Reads the third 64-bit field of a structure through a null pointer: 8 bytes at 0x10.
  return Null<volatile UINT64>()[2];
#elif MISBEHAVE == 23
  return Deeper(0);
#elif MISBEHAVE == 24
  // Writes the one byte just past a 24-byte pool buffer.
  auto *Buffer = static_cast<volatile UINT8 *>(Allocate(24));
  Buffer[24] = 0;
#elif MISBEHAVE == 25
  // Reads the one byte just before the aligned 16-byte granule that holds a 24-byte pool
  // buffer's first byte (a read inside that granule is no fault: no real protection sees it).
  auto *Buffer = static_cast<volatile UINT8 *>(Allocate(24));
  return Buffer[-1 - static_cast<INTN>(reinterpret_cast<UINTN>(Buffer) % 16)];
#elif MISBEHAVE == 26
  // Calls through a null function pointer.
  Null<void()>()();
#elif MISBEHAVE == 27
  // Asks for one more small buffer than the pool holds, and returns what the last call said.
  VOID *Buffer = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Count = 0; Count < 257 && Status == EFI_SUCCESS; Count++) {
    Status = Bs->AllocatePool(EfiBootServicesData, 8, &Buffer);
  }
  return Status;
#elif MISBEHAVE == 28
  // Enables the UART, then changes its integer divisor.
  Uart(UARTCR) = 0x301;
  Uart(UARTIBRD) = 54;
#elif MISBEHAVE == 29
  // Waits for TXFE only, so its line control write comes while the last character still
  // shifts out (BUSY set).
  Uart(UARTCR) = 0;
  for (UINT32 Poll = 0; Poll < 1000 && (Uart(UARTFR) & 0x80) == 0; Poll++) {
  }
  Uart(UARTLCR_H) = 0x70;
#elif MISBEHAVE == 30
  // Latches a divisor of 0.
  Uart(UARTCR) = 0;
  Uart(UARTIBRD) = 0;
  Uart(UARTFBRD) = 0;
  Uart(UARTLCR_H) = 0x70;
#elif MISBEHAVE == 31
  // Latches the largest integer divisor with a fraction on top.
  Uart(UARTCR) = 0;
  Uart(UARTIBRD) = 0xFFFF;
  Uart(UARTFBRD) = 1;
  Uart(UARTLCR_H) = 0x70;
#elif MISBEHAVE == 33
  // Reads a fresh buffer before writing it, then leaves a mark in it. Then asks for a second
  // buffer; when it gets none, it reads where that buffer would have been: pool no one mapped.
  auto *First = static_cast<volatile UINT64 *>(Allocate(16));
  const UINT64 Found = First[0];
  First[0] = 0x4B52414D; // "MARK": a reused page must not show it to the next boot
  VOID *Second = nullptr;
  if (Bs->AllocatePool(EfiBootServicesData, 16, &Second) != EFI_SUCCESS) {
    return *reinterpret_cast<volatile UINT64 *>(reinterpret_cast<UINTN>(First) + 0x2000);
  }
  return Found == 0xAFAFAFAFAFAFAFAFULL ? EFI_SUCCESS : EFIERR(2);
#elif MISBEHAVE == 34
  // AllocatePool calls 1 and 2: a buffer to free, and a live one of 24 bytes that ends at its
  // guard page (8-aligned, so its page holds bytes before it that belong to no buffer).
  VOID *Freed = Allocate(16);
  Bs->FreePool(Freed);
  const auto Live = reinterpret_cast<UINTN>(Allocate(24));
  const auto System = reinterpret_cast<UINTN>(SystemTable);
  const auto Image = reinterpret_cast<UINTN>(__ImageBase);
  // AllocatePool calls 3 to 18, one per place the driver cannot store to.
  const OutPointer Buffers[] = {
      {System, true},                                // the system table
      {reinterpret_cast<UINTN>(Bs), true},           // the boot-services table
      {reinterpret_cast<UINTN>(Bs->FreePool), true}, // FreePool's trap
      {Image, true},                                 // the image's headers
      {Image + 0x1000, true},                        // its code (.text)
      {reinterpret_cast<UINTN>(const_cast<UINT64 *>(&ReadOnlyZero)), true}, // its read-only data
      {0x032300A8, false},                                                  // a SATA register
      {0x01E00100, false},                     // the configuration word
      {0x021C0000, false},                     // UARTDR
      {reinterpret_cast<UINTN>(Freed), false}, // a freed buffer
      {Live - 16, false},                      // pool bytes before the live buffer
      {Live + 20, false},                      // the live buffer's last 4 bytes and on
      {Live + 24, false},                      // the guard page after it
      {0x6FFFFF800, false},                    // the guard page below the stack
      {0x800000000, false},                    // unmapped
      {0x10, false},                           // the null page
  };
  for (const OutPointer &Buffer : Buffers) {
    auto *Target = reinterpret_cast<volatile UINT64 *>(Buffer.Address);
    const UINT64 Before = Buffer.Readable ? *Target : 0;
    Expect(Bs->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<VOID **>(Buffer.Address)),
           Before, Target, Buffer.Readable);
  }
  // InstallMultipleProtocolInterfaces call 1 makes a handle; HandleProtocol calls 1 to 4 aim
  // its Interface at the system table, FreePool's trap, the freed buffer and a SATA register.
  EFI_HANDLE Handle = nullptr;
  if (InstallOwn(&Handle, &Interfaces[0]) != EFI_SUCCESS) {
    return EFIERR(100);
  }
  const OutPointer InterfacesAt[] = {{System, true},
                                     {reinterpret_cast<UINTN>(Bs->FreePool), true},
                                     {reinterpret_cast<UINTN>(Freed), false},
                                     {0x032300A8, false}};
  for (const OutPointer &Interface : InterfacesAt) {
    auto *Target = reinterpret_cast<volatile UINT64 *>(Interface.Address);
    const UINT64 Before = Interface.Readable ? *Target : 0;
    Expect(Bs->HandleProtocol(Handle, &OwnGuid, reinterpret_cast<VOID **>(Interface.Address)),
           Before, Target, Interface.Readable);
  }
  // Install calls 2 to 5 aim Handle at zeros the driver cannot write: its read-only data, the
  // last 8 bytes of the firmware tables' page (past the configuration table's room); then at a
  // SATA register and unmapped memory.
  const OutPointer Handles[] = {
      {reinterpret_cast<UINTN>(const_cast<UINT64 *>(&ReadOnlyZero)), true},
      {System + 0xFF8, true},
      {0x032300A8, false},
      {0x800000000, false}};
  for (const OutPointer &At : Handles) {
    auto *Target = reinterpret_cast<volatile UINT64 *>(At.Address);
    const UINT64 Before = At.Readable ? *Target : 0;
    Expect(InstallOwn(reinterpret_cast<EFI_HANDLE *>(At.Address), &Interfaces[1]), Before, Target,
           At.Readable);
  }
  // FreePool's trap still returns, and the tables still lead to it.
  if (SystemTable->BootServices != Bs || Bs->FreePool(reinterpret_cast<VOID *>(Live)) != 0) {
    return EFIERR(101);
  }
  return Failures == 0 ? EFI_SUCCESS : EFIERR(Failures);
#elif MISBEHAVE == 35
  // Two handles; the first goes; a third is made. Handle values only ever grow: the third is
  // neither of the others.
  EFI_HANDLE First = nullptr, Second = nullptr, Third = nullptr;
  if (InstallOwn(&First, &Interfaces[0]) != EFI_SUCCESS ||
      InstallOwn(&Second, &Interfaces[1]) != EFI_SUCCESS ||
      Bs->UninstallMultipleProtocolInterfaces(First, &OwnGuid, &Interfaces[0], nullptr) !=
          EFI_SUCCESS ||
      InstallOwn(&Third, &Interfaces[2]) != EFI_SUCCESS) {
    return EFIERR(1);
  }
  return Third != First && Third != Second ? EFI_SUCCESS : EFIERR(2);
#elif MISBEHAVE == 36
  // Ever new protocols on one handle, until the firmware refuses one; returns that status.
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Count = 0; Count < 100 && Status == EFI_SUCCESS; Count++) {
    OwnGuid.Data1 = Count;
    Status = InstallOwn(&Handle, &Interfaces[0]);
  }
  return Status;
#elif MISBEHAVE == 37
  // A new handle per call, until the firmware refuses one; returns that status.
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Count = 0; Count < 2000 && Status == EFI_SUCCESS; Count++) {
    EFI_HANDLE Handle = nullptr;
    Status = InstallOwn(&Handle, &Interfaces[0]);
  }
  return Status;
#elif MISBEHAVE == 38
  // Frees a pointer AllocatePool never returned, again and again until the budget runs out.
  for (;;) {
    Bs->FreePool(reinterpret_cast<VOID *>(0x1234));
  }
#elif MISBEHAVE == 39
  // Allocates small buffers until the budget runs out: every call past the pool's limit is
  // refused.
  for (;;) {
    VOID *Buffer = nullptr;
    Bs->AllocatePool(EfiBootServicesData, 8, &Buffer);
  }
#elif MISBEHAVE == 40
  // Fills one 4 KiB pool buffer over and over until the budget runs out.
  auto *Buffer = static_cast<volatile UINT64 *>(Allocate(4096));
  for (UINT64 Word = 0;; Word++) {
    Buffer[Word % 512] = Word;
  }
#elif MISBEHAVE == 41
  // Reads the UART's flag register until the budget runs out.
  for (;;) {
    const UINT32 Flags = Uart(UARTFR);
    __asm__ volatile("" : : "r"(Flags)); // the value is used: the read stays
  }
#elif MISBEHAVE == 42
  // Sends text through UARTDR without programming the UART: two letters, a line end, a
  // non-ASCII byte and a backslash.
  static const UINT8 Text[] = {'h', 'i', '\r', '\n', 0xE9, '\\'};
  for (const UINT8 Byte : Text) {
    Uart(UARTDR) = Byte;
  }
#elif MISBEHAVE == 9
  // A table of absolute addresses: each entry needs a DIR64 base relocation.
  static const UINT64 Answer = 0x1234567890ABCDEFULL;
  static const UINT64 *volatile const Table[] = {&Answer, &Answer};
  return (*Table[0] == Answer && Table[1] == &Answer) ? EFI_SUCCESS : EFIERR(1);
#endif
  return EFI_SUCCESS;
}
#endif
