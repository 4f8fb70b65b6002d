// An OS loader's last steps (UEFI 2.10 sections 7.4.6, 7.1, 4.3.1 and 8): events of the
// before-exit and exit-boot-services groups, ExitBootServices with bad and good arguments, and
// what is left afterwards. Before ExitBootServices the checks go to the console with Check;
// after it no console is left, so they are written as "Label 0xVALUE" lines, in ASCII, into the
// non-volatile variable Checks of CheckVendor, which a runtime service may still set (8.2), and
// the board's report shows. Then the image takes the machine over as an OS does: it writes
// VBAR_EL1. EXIT_CASE selects the image:
//   1  the exit-boot-services family: notify functions that use Stall, SetMem, CopyMem and
//      CalculateCrc32, the groups' order, the system table afterwards;
//   2  a notify function of the exit-boot-services group calls AllocatePool, which 7.4.6 forbids;
//   3  the variable services: the maximum size, the architectural variables (3.3), and what is
//      left of each kind of variable after ExitBootServices (8.2).
//   4  the virtual address map (8.4) and the monotonic count (7.5, 8.5.2), and the runtime
//      properties table (4.6) that lists the services served.
#include "Checks.h"

// Parts one case of the image has no use for.
#define UNUSED __attribute__((unused))

static EFI_BOOT_SERVICES *BS_;
static EFI_RUNTIME_SERVICES *RT_;
static EFI_SYSTEM_TABLE *ST_;
static EFI_HANDLE Image;

// {8BE0E274-3970-4B44-80C5-1AB9502F3BFC}, EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES (7.1).
UNUSED static EFI_GUID BeforeExitGroup = {
    0x8be0e274, 0x3970, 0x4b44, {0x80, 0xc5, 0x1a, 0xb9, 0x50, 0x2f, 0x3b, 0xfc}};
// {27ABF055-B1B8-4C26-8048-748F37BAA2DF}, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES (7.1).
UNUSED static EFI_GUID ExitGroup = {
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
UNUSED static UINT64 SealHolds(EFI_TABLE_HEADER *Header) {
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

UNUSED static void EFIAPI BeforeExit(EFI_EVENT Event, void *Context) {
  (void)Event;
  (void)Context;
  Order = Order << 4 | 1;
  // The last moment to use the boot services in full: allocating is allowed here.
  void *Buffer = NULL;
  BeforeAllocate = BS_->AllocatePool(EfiBootServicesData, 32, &Buffer);
  BeforeFree = BS_->FreePool(Buffer);
}

UNUSED static void EFIAPI SignalExit(EFI_EVENT Event, void *Context) {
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

UNUSED static void EFIAPI GroupExit(EFI_EVENT Event, void *Context) {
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

// Taken at the entry: after SetVirtualAddressMap the table holds virtual addresses.
static EFI_SET_VARIABLE SetVariableAtEntry;

static void SaveChecks(void) {
  SetVariableAtEntry(L"Checks", &CheckVendor,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                         EFI_VARIABLE_RUNTIME_ACCESS,
                     SavedLength, Saved);
}

#if EXIT_CASE == 3
#define NV EFI_VARIABLE_NON_VOLATILE
#define BS EFI_VARIABLE_BOOTSERVICE_ACCESS
#define RT EFI_VARIABLE_RUNTIME_ACCESS
// {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}, EFI_GLOBAL_VARIABLE (3.3).
static EFI_GUID Global = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

static BOOLEAN Same(const CHAR16 *A, const CHAR16 *B, const EFI_GUID *G, const EFI_GUID *H) {
  while (*A != 0 && *A == *B)
    A++, B++;
  if (*A != *B)
    return FALSE;
  const UINT8 *X = (const UINT8 *)G, *Y = (const UINT8 *)H;
  for (UINTN I = 0; I < sizeof(EFI_GUID); I++)
    if (X[I] != Y[I])
      return FALSE;
  return TRUE;
}

// How often GetNextVariableName lists Name under CheckVendor; the last status in *End.
static UINT64 Lists(const CHAR16 *Name, EFI_STATUS *End) {
  CHAR16 Current[64] = {0};
  EFI_GUID Vendor;
  UINT64 Found = 0;
  for (int Step = 0; Step < 256; Step++) {
    UINTN Size = sizeof Current;
    *End = RT_->GetNextVariableName(&Size, Current, &Vendor);
    if (EFI_ERROR(*End))
      return Found;
    Found += Same(Current, Name, &Vendor, &CheckVendor);
  }
  return Found;
}

static void Variables(void) {
  UINT32 Data = 0x11223344, Read = 0;
  UINT64 Maximum = 0, Remaining = 0, Largest = 0;
  Check(L"QueryVariableInfo.NvBsRt",
        RT_->QueryVariableInfo(NV | BS | RT, &Maximum, &Remaining, &Largest));
  void *Big = NULL;
  Check(L"AllocatePool.PastMaximum", BS_->AllocatePool(EfiBootServicesData, Largest + 1, &Big));
  Check(L"SetVariable.PastMaximumVariableSize",
        RT_->SetVariable(L"TooBig", &CheckVendor, NV | BS | RT, Largest + 1, Big));
  Check(L"FreePool.PastMaximum", BS_->FreePool(Big));
  Check(L"SetVariable.PlatformLangCodes",
        RT_->SetVariable(L"PlatformLangCodes", &Global, BS | RT, 3, "en"));
  Check(L"SetVariable.LangCodes", RT_->SetVariable(L"LangCodes", &Global, BS | RT, 4, "eng"));
  Check(L"SetVariable.BootCurrent", RT_->SetVariable(L"BootCurrent", &Global, BS | RT, 2, &Data));
  Check(L"SetVariable.UndefinedGlobal",
        RT_->SetVariable(L"NotDefined", &Global, NV | BS | RT, 4, &Data));
  Check(L"SetVariable.TimeoutVolatile", RT_->SetVariable(L"Timeout", &Global, BS | RT, 2, &Data));
  Check(L"SetVariable.Timeout", RT_->SetVariable(L"Timeout", &Global, NV | BS | RT, 2, &Data));
  Check(L"SetVariable.Boot000A", RT_->SetVariable(L"Boot000A", &Global, NV | BS | RT, 4, &Data));
  Check(L"SetVariable.Boot000aLowerCase",
        RT_->SetVariable(L"Boot000a", &Global, NV | BS | RT, 4, &Data));
  Check(L"SetVariable.BsOnly", RT_->SetVariable(L"BsOnly", &CheckVendor, BS, 4, &Data));
  Check(L"SetVariable.RtVolatile",
        RT_->SetVariable(L"RtVolatile", &CheckVendor, BS | RT, 4, &Data));
  Check(L"SetVariable.RtNonVolatile",
        RT_->SetVariable(L"RtNonVolatile", &CheckVendor, NV | BS | RT, 4, &Data));
  Check(L"AllocatePages.Map",
        BS_->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, (EFI_PHYSICAL_ADDRESS *)&MapBuffer));
  Check(L"GetMemoryMap", TakeMap());
  Keep((const CHAR8 *)"ExitBootServices.Good", BS_->ExitBootServices(Image, MapKey));

  UINTN Size = sizeof Read;
  Keep((const CHAR8 *)"GetVariable.BsOnly",
       RT_->GetVariable(L"BsOnly", &CheckVendor, NULL, &Size, &Read));
  Size = sizeof Read;
  Keep((const CHAR8 *)"GetVariable.RtVolatile",
       RT_->GetVariable(L"RtVolatile", &CheckVendor, NULL, &Size, &Read));
  EFI_STATUS End = EFI_SUCCESS;
  Keep((const CHAR8 *)"GetNextVariableName.ListsBsOnly", Lists(L"BsOnly", &End));
  Keep((const CHAR8 *)"GetNextVariableName.ListsRtVolatile", Lists(L"RtVolatile", &End));
  Keep((const CHAR8 *)"GetNextVariableName.End", End);
  CHAR16 After[64] = L"BsOnly";
  EFI_GUID Vendor = CheckVendor;
  UINTN NameSize = sizeof After;
  Keep((const CHAR8 *)"GetNextVariableName.FromBsOnly",
       RT_->GetNextVariableName(&NameSize, After, &Vendor));
  Keep((const CHAR8 *)"SetVariable.RtVolatileWrite",
       RT_->SetVariable(L"RtVolatile", &CheckVendor, BS | RT, 4, &Data));
  Keep((const CHAR8 *)"SetVariable.RtVolatileDelete",
       RT_->SetVariable(L"RtVolatile", &CheckVendor, 0, 0, NULL));
  Keep((const CHAR8 *)"SetVariable.NewBsOnly",
       RT_->SetVariable(L"NewBsOnly", &CheckVendor, BS, 4, &Data));
  Keep((const CHAR8 *)"SetVariable.NewVolatile",
       RT_->SetVariable(L"NewVolatile", &CheckVendor, BS | RT, 4, &Data));
  Keep((const CHAR8 *)"SetVariable.BsOnlyDelete",
       RT_->SetVariable(L"BsOnly", &CheckVendor, 0, 0, NULL));
  Keep((const CHAR8 *)"SetVariable.RtNonVolatileWrite",
       RT_->SetVariable(L"RtNonVolatile", &CheckVendor, NV | BS | RT, 4, &Data));
  Keep((const CHAR8 *)"QueryVariableInfo.BsOnly",
       RT_->QueryVariableInfo(BS, &Maximum, &Remaining, &Largest));
  Keep((const CHAR8 *)"QueryVariableInfo.NvBsRtAfterExit",
       RT_->QueryVariableInfo(NV | BS | RT, &Maximum, &Remaining, &Largest));
}
#endif

#if EXIT_CASE == 4
// Where the OS puts the runtime regions: 0xFFFF800000000000 above their physical addresses.
#define VIRTUAL_OFFSET 0xFFFF800000000000ULL
// {EB66918A-7EEF-402A-842E-931D21C38AE9}, EFI_RT_PROPERTIES_TABLE_GUID (4.6.2).
static EFI_GUID RtProperties = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};

static UINT8 VirtualMap[8192];
static volatile UINT64 Notified, ConvertedTable, ConvertStatus, NullStatus, OptionalStatus,
    OptionalValue, NullAddressStatus, OutsideStatus;

// What a runtime driver does when the map changes: its pointers into runtime memory converted.
static void EFIAPI AddressChange(EFI_EVENT Event, void *Context) {
  (void)Event;
  (void)Context;
  Notified++;
  void *Table = RT_;
  ConvertStatus = RT_->ConvertPointer(0, &Table);
  ConvertedTable = (UINT64)Table;
  void *Null = NULL;
  NullStatus = RT_->ConvertPointer(0, &Null);
  OptionalStatus = RT_->ConvertPointer(EFI_OPTIONAL_PTR, &Null);
  OptionalValue = (UINT64)Null;
  NullAddressStatus = RT_->ConvertPointer(0, NULL);
  void *Outside = (void *)&Notified; // the image's own data, no runtime memory
  OutsideStatus = RT_->ConvertPointer(0, &Outside);
}

// The runtime descriptors of the map taken last, each given VirtualStart; the size in bytes.
static UINTN RuntimeDescriptors(void) {
  UINTN Length = 0;
  for (UINTN At = 0; At + DescriptorSize <= MapSize && Length + DescriptorSize <= sizeof VirtualMap;
       At += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR *D = (EFI_MEMORY_DESCRIPTOR *)((UINT8 *)MapBuffer + At);
    if ((D->Attribute & EFI_MEMORY_RUNTIME) == 0)
      continue;
    UINT8 *To = VirtualMap + Length;
    for (UINTN I = 0; I < DescriptorSize; I++)
      To[I] = ((UINT8 *)D)[I];
    ((EFI_MEMORY_DESCRIPTOR *)To)->VirtualStart = D->PhysicalStart + VIRTUAL_OFFSET;
    Length += DescriptorSize;
  }
  return Length;
}

static void VirtualMode(void) {
  UINT64 Count = 0, Next = 0;
  UINT32 High = 0;
  Check(L"GetNextMonotonicCount.First", BS_->GetNextMonotonicCount(&Count));
  Check(L"GetNextHighMonotonicCount.Good", RT_->GetNextHighMonotonicCount(&High));
  Check(L"GetNextHighMonotonicCount.OneMore", High - (UINT32)(Count >> 32));
  Check(L"GetNextMonotonicCount.AfterHigh", BS_->GetNextMonotonicCount(&Next));
  Check(L"GetNextMonotonicCount.HighPart", (Next >> 32) == High);
  Check(L"GetNextMonotonicCount.LowPart", (UINT32)Next - (UINT32)Count);
  Check(L"GetNextHighMonotonicCount.Null", RT_->GetNextHighMonotonicCount(NULL));
  UINT64 Supported = 0;
  for (UINTN I = 0; I < ST_->NumberOfTableEntries; I++) {
    EFI_CONFIGURATION_TABLE *Entry = &ST_->ConfigurationTable[I];
    const UINT8 *A = (const UINT8 *)&Entry->VendorGuid, *B = (const UINT8 *)&RtProperties;
    UINTN Same = 0;
    while (Same < sizeof(EFI_GUID) && A[Same] == B[Same])
      Same++;
    if (Same == sizeof(EFI_GUID))
      Supported = ((UINT32 *)Entry->VendorTable)[1];
  }
  Check(L"RtProperties.RuntimeServicesSupported", Supported);
  Check(L"SetVirtualAddressMap.BeforeExit", RT_->SetVirtualAddressMap(0, 48, 1, NULL));
  void *Pointer = RT_;
  Check(L"ConvertPointer.BeforeExit", RT_->ConvertPointer(0, &Pointer));
  EFI_EVENT Change = NULL;
  Check(L"CreateEvent.VirtualAddressChange",
        BS_->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, AddressChange, NULL,
                         &Change));
  Check(L"AllocatePages.Map",
        BS_->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, (EFI_PHYSICAL_ADDRESS *)&MapBuffer));
  Check(L"GetMemoryMap", TakeMap());
  const UINTN Length = RuntimeDescriptors();
  Check(L"MemoryMap.RuntimeRegionsAtLeast2", Length >= 2 * DescriptorSize);
  // Once the table moves, only pointers kept from before reach the services: the board, like the
  // machine before the OS turns its MMU on, runs at physical addresses.
  EFI_SET_VIRTUAL_ADDRESS_MAP SetMap = RT_->SetVirtualAddressMap;
  EFI_CONVERT_POINTER Convert = RT_->ConvertPointer;
  EFI_GET_NEXT_HIGH_MONO_COUNT NextHigh = RT_->GetNextHighMonotonicCount;
  EFI_RUNTIME_SERVICES *Physical = RT_;
  const UINT64 GetVariableBefore = (UINT64)RT_->GetVariable;
  EFI_CONFIGURATION_TABLE *TablesBefore = ST_->ConfigurationTable;
  Keep((const CHAR8 *)"ExitBootServices.Good", BS_->ExitBootServices(Image, MapKey));

  Keep((const CHAR8 *)"SetVirtualAddressMap.Version2",
       SetMap(Length, DescriptorSize, 2, (EFI_MEMORY_DESCRIPTOR *)VirtualMap));
  Keep((const CHAR8 *)"SetVirtualAddressMap.DescriptorSize8",
       SetMap(Length, 8, 1, (EFI_MEMORY_DESCRIPTOR *)VirtualMap));
  Keep((const CHAR8 *)"SetVirtualAddressMap.MissingRegion",
       SetMap(Length - DescriptorSize, DescriptorSize, 1,
              (EFI_MEMORY_DESCRIPTOR *)(VirtualMap + DescriptorSize)));
  // One runtime descriptor more, at a page no region of the map starts at.
  EFI_MEMORY_DESCRIPTOR *Extra = (EFI_MEMORY_DESCRIPTOR *)(VirtualMap + Length);
  for (UINTN I = 0; I < DescriptorSize; I++)
    ((UINT8 *)Extra)[I] = VirtualMap[I];
  Extra->PhysicalStart = 0x1000;
  Keep((const CHAR8 *)"SetVirtualAddressMap.UnknownRegion",
       SetMap(Length + DescriptorSize, DescriptorSize, 1, (EFI_MEMORY_DESCRIPTOR *)VirtualMap));
  Keep((const CHAR8 *)"SetVirtualAddressMap.Good",
       SetMap(Length, DescriptorSize, 1, (EFI_MEMORY_DESCRIPTOR *)VirtualMap));
  Keep((const CHAR8 *)"AddressChange.Notified", Notified);
  Keep((const CHAR8 *)"ConvertPointer.Good", ConvertStatus);
  Keep((const CHAR8 *)"ConvertPointer.Moved", ConvertedTable - (UINT64)Physical);
  Keep((const CHAR8 *)"ConvertPointer.Null", NullStatus);
  Keep((const CHAR8 *)"ConvertPointer.OptionalNull", OptionalStatus);
  Keep((const CHAR8 *)"ConvertPointer.OptionalStaysNull", OptionalValue);
  Keep((const CHAR8 *)"ConvertPointer.NullAddress", NullAddressStatus);
  Keep((const CHAR8 *)"ConvertPointer.NotRuntimeMemory", OutsideStatus);
  Keep((const CHAR8 *)"SystemTable.RuntimeServicesMoved",
       (UINT64)ST_->RuntimeServices - (UINT64)Physical);
  Keep((const CHAR8 *)"SystemTable.ConfigurationTableMoved",
       (UINT64)ST_->ConfigurationTable - (UINT64)TablesBefore);
  Keep((const CHAR8 *)"SystemTable.Crc32Holds", SealHolds(&ST_->Hdr));
  Keep((const CHAR8 *)"RuntimeServices.GetVariableMoved",
       (UINT64)Physical->GetVariable - GetVariableBefore);
  Keep((const CHAR8 *)"RuntimeServices.Crc32Holds", SealHolds(&Physical->Hdr));
  Keep((const CHAR8 *)"SetVirtualAddressMap.Again",
       SetMap(Length, DescriptorSize, 1, (EFI_MEMORY_DESCRIPTOR *)VirtualMap));
  void *After = Physical;
  Keep((const CHAR8 *)"ConvertPointer.AfterMap", Convert(0, &After));
  Keep((const CHAR8 *)"GetNextHighMonotonicCount.AfterExit", NextHigh(&High));
}
#endif

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CheckTable = SystemTable;
  ST_ = SystemTable;
  BS_ = SystemTable->BootServices;
  RT_ = SystemTable->RuntimeServices;
  Image = ImageHandle;
  SetVariableAtEntry = RT_->SetVariable;
#if EXIT_CASE == 3
  Variables();
#elif EXIT_CASE == 4
  VirtualMode();
#else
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
#endif
  SaveChecks();
  TakeOver();
  return EFI_SUCCESS;
}
