// An OS loader's last steps (UEFI 2.10 sections 7.4.6, 7.1, 4.3.1 and 8): events of the
// before-exit and exit-boot-services groups, ExitBootServices with bad and good arguments, and
// what is left afterwards. Before ExitBootServices the checks go to the console with Check;
// after it no console is left, so they are written as "Label 0xVALUE" lines, in ASCII, into the
// non-volatile variable Checks of CheckVendor, which a runtime service may still set (8.2), and
// the board's report shows. Then the image takes the machine over as an OS does: it writes
// VBAR_EL1. EXIT_CASE selects the image:
//   1  the exit-boot-services family: notify functions that use Stall, SetMem, CopyMem and
//      CalculateCrc32, the groups' order, the system table afterwards;
//   2  a notify function of the exit-boot-services group calls AllocatePool, which 7.4.6 forbids.
#include "Checks.h"

static EFI_BOOT_SERVICES *BS_;
static EFI_RUNTIME_SERVICES *RT_;
static EFI_SYSTEM_TABLE *ST_;
static EFI_HANDLE Image;

// {8BE0E274-3970-4B44-80C5-1AB9502F3BFC}, EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES (7.1).
static EFI_GUID BeforeExitGroup = {
    0x8be0e274, 0x3970, 0x4b44, {0x80, 0xc5, 0x1a, 0xb9, 0x50, 0x2f, 0x3b, 0xfc}};
// {27ABF055-B1B8-4C26-8048-748F37BAA2DF}, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES (7.1).
static EFI_GUID ExitGroup = {
    0x27abf055, 0xb1b8, 0x4c26, {0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf}};
// The vendor of the variable the checks after ExitBootServices go into.
static EFI_GUID CheckVendor = {
    0x5d2c8e71, 0x0b4a, 0x4f3e, {0x9a, 0x61, 0x27, 0xc4, 0x8e, 0x13, 0x5b, 0xd0}};

// The checks after ExitBootServices, as text, until they are saved.
static CHAR8 Saved[2048];
static UINTN SavedLength;

static void SaveText(const CHAR8 *Text) {
  while (*Text != 0 && SavedLength < sizeof Saved)
    Saved[SavedLength++] = *Text++;
}

// One line into Saved: Label, a space, Value as Check prints it.
static void Keep(const CHAR8 *Label, UINT64 Value) {
  CHAR8 Text[20];
  UINTN Digits = 1, Length = 0;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0)
    Digits++;
  Text[Length++] = '0';
  Text[Length++] = 'x';
  while (Digits-- > 0)
    Text[Length++] = "0123456789ABCDEF"[(Value >> (4 * Digits)) & 0xF];
  Text[Length] = 0;
  SaveText(Label);
  SaveText((const CHAR8 *)" ");
  SaveText(Text);
  SaveText((const CHAR8 *)"\n");
}

// The CRC-32 of ISO-HDLC (the one CalculateCrc32 and the table headers use, 4.2.1), bit by bit:
// after ExitBootServices CalculateCrc32 is gone.
static UINT32 Crc32(const UINT8 *Bytes, UINTN Size) {
  UINT32 Crc = 0xFFFFFFFF;
  for (UINTN At = 0; At < Size; At++) {
    Crc ^= Bytes[At];
    for (int Bit = 0; Bit < 8; Bit++)
      Crc = (Crc >> 1) ^ (0xEDB88320 & (0U - (Crc & 1)));
  }
  return ~Crc;
}

// Whether a table's header CRC32 is the CRC of the table with the field taken as 0.
static UINT64 SealHolds(EFI_TABLE_HEADER *Header) {
  UINT8 Copy[256];
  if (Header->HeaderSize > sizeof Copy)
    return 0;
  const UINT8 *From = (const UINT8 *)Header;
  for (UINTN At = 0; At < Header->HeaderSize; At++)
    Copy[At] = From[At];
  ((EFI_TABLE_HEADER *)Copy)->CRC32 = 0;
  return Crc32(Copy, Header->HeaderSize) == Header->CRC32;
}

// The order the notify functions ran in, one hex digit each: 1 before-exit, 2 the
// EVT_SIGNAL_EXIT_BOOT_SERVICES event, 3 the member of the exit group.
static volatile UINT64 Order;
static volatile UINT64 BeforeAllocate, BeforeFree;
static volatile UINT64 StallStatus, CrcStatus, CrcValue, Filled, Copied;

static void EFIAPI BeforeExit(EFI_EVENT Event, void *Context) {
  (void)Event;
  (void)Context;
  Order = Order << 4 | 1;
  // The last moment to use the boot services in full: allocating is allowed here.
  void *Buffer = NULL;
  BeforeAllocate = BS_->AllocatePool(EfiBootServicesData, 32, &Buffer);
  BeforeFree = BS_->FreePool(Buffer);
}

static void EFIAPI SignalExit(EFI_EVENT Event, void *Context) {
  (void)Event;
  (void)Context;
  Order = Order << 4 | 2;
  // Services that allocate nothing.
  StallStatus = BS_->Stall(10);
  UINT8 Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  BS_->SetMem(Bytes, 4, 0x5A);
  BS_->CopyMem(Bytes + 4, Bytes, 2);
  UINT64 Value = 0;
  for (int I = 7; I >= 0; I--)
    Value = Value << 8 | Bytes[I];
  Filled = Value;
  static const char Digits[] = "123456789";
  UINT32 Crc = 0;
  CrcStatus = BS_->CalculateCrc32((void *)Digits, 9, &Crc);
  CrcValue = Crc;
#if EXIT_CASE == 2
  void *Buffer = NULL;
  BS_->AllocatePool(EfiBootServicesData, 32, &Buffer);
#endif
}

static void EFIAPI GroupExit(EFI_EVENT Event, void *Context) {
  (void)Event;
  (void)Context;
  Order = Order << 4 | 3;
}

// The memory map's key, as an OS loader takes it right before ExitBootServices.
static EFI_MEMORY_DESCRIPTOR *MapBuffer;
static UINTN MapSize, MapKey, DescriptorSize;
static UINT32 DescriptorVersion;

static EFI_STATUS TakeMap(void) {
  MapSize = 8192;
  return BS_->GetMemoryMap(&MapSize, MapBuffer, &MapKey, &DescriptorSize, &DescriptorVersion);
}

// What only an OS does: its own exception vectors.
static void TakeOver(void) {
  static UINT64 Vectors[256] __attribute__((aligned(2048)));
  __asm__ volatile("msr vbar_el1, %0" ::"r"((UINT64)Vectors));
}

static void SaveChecks(void) {
  RT_->SetVariable(L"Checks", &CheckVendor,
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                       EFI_VARIABLE_RUNTIME_ACCESS,
                   SavedLength, Saved);
}

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CheckTable = SystemTable;
  ST_ = SystemTable;
  BS_ = SystemTable->BootServices;
  RT_ = SystemTable->RuntimeServices;
  Image = ImageHandle;
  EFI_EVENT Before = NULL, Signal = NULL, Group = NULL;
  Check(L"CreateEventEx.BeforeExitGroup",
        BS_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BeforeExit, NULL, &BeforeExitGroup,
                           &Before));
  Check(L"CreateEvent.SignalExitBootServices",
        BS_->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, SignalExit, NULL, &Signal));
  Check(L"CreateEventEx.ExitGroup",
        BS_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GroupExit, NULL, &ExitGroup, &Group));
  Check(L"AllocatePages.Map",
        BS_->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, (EFI_PHYSICAL_ADDRESS *)&MapBuffer));
  Check(L"GetMemoryMap.First", TakeMap());
  Check(L"ExitBootServices.NotAnImage", BS_->ExitBootServices((EFI_HANDLE)0x12345, MapKey));
  Check(L"ExitBootServices.StaleKey", BS_->ExitBootServices(ImageHandle, MapKey + 1));
  Check(L"Order.AfterStaleKey", Order);
  Check(L"BeforeExit.AllocatePool", BeforeAllocate);
  Check(L"BeforeExit.FreePool", BeforeFree);
  Check(L"SystemTable.ConOutBefore", ST_->ConOut != NULL);
  Check(L"GetMemoryMap.Again", TakeMap());
  const EFI_STATUS Exited = BS_->ExitBootServices(ImageHandle, MapKey);
  Keep((const CHAR8 *)"ExitBootServices.Good", Exited);
  Keep((const CHAR8 *)"Order.AfterExit", Order);
  Keep((const CHAR8 *)"SignalExit.Stall", StallStatus);
  Keep((const CHAR8 *)"SignalExit.SetMemCopyMem", Filled);
  Keep((const CHAR8 *)"SignalExit.CalculateCrc32", CrcStatus);
  Keep((const CHAR8 *)"SignalExit.Crc32Value", CrcValue);
  Keep((const CHAR8 *)"SystemTable.ConsoleInHandle", (UINT64)ST_->ConsoleInHandle);
  Keep((const CHAR8 *)"SystemTable.ConIn", (UINT64)ST_->ConIn);
  Keep((const CHAR8 *)"SystemTable.ConsoleOutHandle", (UINT64)ST_->ConsoleOutHandle);
  Keep((const CHAR8 *)"SystemTable.ConOut", (UINT64)ST_->ConOut);
  Keep((const CHAR8 *)"SystemTable.StandardErrorHandle", (UINT64)ST_->StandardErrorHandle);
  Keep((const CHAR8 *)"SystemTable.StdErr", (UINT64)ST_->StdErr);
  Keep((const CHAR8 *)"SystemTable.BootServices", (UINT64)ST_->BootServices);
  Keep((const CHAR8 *)"SystemTable.RuntimeServicesKept", ST_->RuntimeServices == RT_);
  Keep((const CHAR8 *)"SystemTable.Crc32Holds", SealHolds(&ST_->Hdr));
  SaveChecks();
  TakeOver();
  return EFI_SUCCESS;
}
