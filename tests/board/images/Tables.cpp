// Images that call the firmware beyond the boot services: the console protocols, the runtime
// services with the variable store, and ResetSystem. TABLES selects the image; each makes its
// calls in a fixed order (the board tests hold the status UEFI 2.10 lists for each) and returns
// EFI_SUCCESS only when what it read back is what UEFI 2.10 says it must be, else
// EFIERR(the number of the first check that failed).
#include "tests/UefiProtocols.h"

namespace {

// UEFI 12.3 and 12.4, the console protocols; 8.3.1, EFI_TIME. Hand-written here like the rest.
struct TextOutMode {
  int32_t MaxMode, Mode, Attribute, CursorColumn, CursorRow;
  BOOLEAN CursorVisible;
};
struct TextOut;
struct TextOut {
  EFI_STATUS(EFIAPI *Reset)(TextOut *, BOOLEAN);
  EFI_STATUS(EFIAPI *OutputString)(TextOut *, const CHAR16 *);
  EFI_STATUS(EFIAPI *TestString)(TextOut *, const CHAR16 *);
  EFI_STATUS(EFIAPI *QueryMode)(TextOut *, UINTN, UINTN *, UINTN *);
  EFI_STATUS(EFIAPI *SetMode)(TextOut *, UINTN);
  EFI_STATUS(EFIAPI *SetAttribute)(TextOut *, UINTN);
  EFI_STATUS(EFIAPI *ClearScreen)(TextOut *);
  EFI_STATUS(EFIAPI *SetCursorPosition)(TextOut *, UINTN, UINTN);
  EFI_STATUS(EFIAPI *EnableCursor)(TextOut *, BOOLEAN);
  TextOutMode *Mode;
};
struct InputKey {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
struct TextIn {
  EFI_STATUS(EFIAPI *Reset)(TextIn *, BOOLEAN);
  EFI_STATUS(EFIAPI *ReadKeyStroke)(TextIn *, InputKey *);
  EFI_EVENT WaitForKey;
};
struct EfiTime {
  UINT16 Year;
  UINT8 Month, Day, Hour, Minute, Second, Pad1;
  UINT32 Nanosecond;
  int16_t TimeZone;
  UINT8 Daylight, Pad2;
};
struct TimeCapabilities {
  UINT32 Resolution, Accuracy;
  BOOLEAN SetsToZero;
};
// UEFI 4.5.1, in slot order.
struct RuntimeServices {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *GetTime)(EfiTime *, TimeCapabilities *);
  EFI_STATUS(EFIAPI *SetTime)(EfiTime *);
  EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *, BOOLEAN *, EfiTime *);
  EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN, EfiTime *);
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN, UINTN, UINT32, VOID *);
  EFI_STATUS(EFIAPI *ConvertPointer)(UINTN, VOID **);
  EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *);
  EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *, CHAR16 *, EFI_GUID *);
  EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *);
  EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *);
  VOID(EFIAPI *ResetSystem)(UINTN, EFI_STATUS, UINTN, const VOID *);
  EFI_STATUS(EFIAPI *UpdateCapsule)(VOID **, UINTN, UINT64);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(VOID **, UINTN, UINT64 *, UINTN *);
  EFI_STATUS(EFIAPI *QueryVariableInfo)(UINT32, UINT64 *, UINT64 *, UINT64 *);
};
static_assert(offsetof(RuntimeServices, GetVariable) == 72);
static_assert(offsetof(RuntimeServices, QueryVariableInfo) == 128);

constexpr UINT32 NV = 1, BS = 2, RT = 4, APPEND = 0x40, TIME_AUTH = 0x20;

// {6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11}: a vendor of the tests' own.
const EFI_GUID TestVendor = {
    0x6D0C49A4, 0x3E5B, 0x4F57, {0x9D, 0x19, 0x2A, 0x8E, 0x0D, 0x6B, 0x7C, 0x11}};
const EFI_GUID TextOutGuid = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

unsigned Failed = 0, Check = 0;
// Numbers each check; the first that fails is the image's error code.
void Expect(bool Holds) {
  Check++;
  if (!Holds && Failed == 0) {
    Failed = Check;
  }
}

bool Same(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

#if TABLES == 1
EFI_STATUS Consoles(EFI_SYSTEM_TABLE *St) {
  auto *Out = reinterpret_cast<TextOut *>(St->ConOut);
  auto *Err = reinterpret_cast<TextOut *>(St->StdErr);
  auto *In = reinterpret_cast<TextIn *>(St->ConIn);
  Expect(Same(St->FirmwareVendor, u"efi-board"));
  VOID *Found = nullptr;
  St->BootServices->HandleProtocol(St->ConsoleOutHandle, &TextOutGuid, &Found);
  Expect(Found == Out);
  Out->OutputString(Out, u"Hello from the board\r\n");
  Out->OutputString(Out, u"tab\there\r\n"); // TAB has no glyph
  Out->TestString(Out, u"plain");
  Out->TestString(Out, u"\x4E00");
  UINTN Columns = 0, Rows = 0;
  Out->QueryMode(Out, 0, &Columns, &Rows);
  Expect(Columns == 80 && Rows == 25);
  Out->QueryMode(Out, 1, &Columns, &Rows);
  Out->SetMode(Out, 0);
  Out->SetMode(Out, 5);
  Out->SetAttribute(Out, 0x1F);
  Expect(Out->Mode->Attribute == 0x1F);
  Out->SetAttribute(Out, 0x80);
  Out->SetCursorPosition(Out, 79, 24);
  Expect(Out->Mode->CursorColumn == 79 && Out->Mode->CursorRow == 24);
  Out->SetCursorPosition(Out, 80, 0);
  Out->SetCursorPosition(Out, 0, 25);
  Out->EnableCursor(Out, 0);
  Expect(Out->Mode->CursorVisible == 0);
  Out->ClearScreen(Out);
  Expect(Out->Mode->CursorColumn == 0 && Out->Mode->CursorRow == 0);
  Out->Reset(Out, 0);
  Out->OutputString(Err, u"wrong This");
  Err->OutputString(Err, u"to stderr\r\n");
  In->Reset(In, 0);
  InputKey Key = {};
  In->ReadKeyStroke(In, &Key);
  Out->OutputString(Out, nullptr);
  return Failed == 0 ? EFI_SUCCESS : EFIERR(Failed);
}
#endif

#if TABLES == 2
EFI_STATUS Runtime(EFI_SYSTEM_TABLE *St) {
  auto *Rt = reinterpret_cast<RuntimeServices *>(St->RuntimeServices);
  EfiTime Time = {};
  TimeCapabilities Caps = {};
  Rt->GetTime(&Time, &Caps);
  Expect(Time.Year == 2025 && Time.Month == 1 && Time.Day == 1 && Caps.Resolution == 1);
  Rt->GetTime(nullptr, nullptr);
  EfiTime Leap = {2024, 2, 29, 12, 34, 56, 0, 0, 0x07FF, 0, 0};
  Rt->SetTime(&Leap);
  Rt->GetTime(&Time, nullptr);
  Expect(Time.Year == 2024 && Time.Month == 2 && Time.Day == 29 && Time.Hour == 12);
  EfiTime NotLeap = {2023, 2, 29, 0, 0, 0, 0, 0, 0x07FF, 0, 0};
  Rt->SetTime(&NotLeap);
  BOOLEAN Enabled = 0, Pending = 0;
  Rt->GetWakeupTime(&Enabled, &Pending, &Time);
  Rt->SetWakeupTime(1, &Time);
  UINT32 High = 0;
  Rt->GetNextHighMonotonicCount(&High);
  const UINT8 Data[4] = {1, 2, 3, 4};
  Rt->SetVariable(u"BoardTest", &TestVendor, NV | BS | RT, 4, Data);
  UINT8 Buffer[8] = {};
  UINT32 Attributes = 0;
  UINTN Size = 2;
  Rt->GetVariable(u"BoardTest", &TestVendor, &Attributes, &Size, Buffer);
  Expect(Size == 4 && Attributes == (NV | BS | RT));
  Size = sizeof Buffer;
  Rt->GetVariable(u"BoardTest", &TestVendor, &Attributes, &Size, Buffer);
  Expect(Size == 4 && Buffer[0] == 1 && Buffer[3] == 4);
  Rt->GetVariable(u"Missing", &TestVendor, &Attributes, &Size, Buffer);
  Rt->GetVariable(nullptr, &TestVendor, &Attributes, &Size, Buffer);
  Rt->SetVariable(u"RtOnly", &TestVendor, RT, 1, Data);
  Rt->SetVariable(u"BoardTest", &TestVendor, BS, 4, Data);
  Rt->SetVariable(u"BoardTest", &TestVendor, NV | BS | RT | APPEND, 2, Data);
  UINT64 Maximum = 0, Remaining = 0, Largest = 0;
  Rt->QueryVariableInfo(NV | BS, &Maximum, &Remaining, &Largest);
  // "BoardTest" and its null are 20 bytes, its data now 6.
  Expect(Maximum == 0x10000 && Remaining == 0x10000 - 26 && Largest == 0x8000);
  Rt->QueryVariableInfo(0, &Maximum, &Remaining, &Largest);
  CHAR16 Name[16] = {};
  EFI_GUID Vendor = {};
  UINTN NameSize = 2;
  Rt->GetNextVariableName(&NameSize, Name, &Vendor);
  Expect(NameSize == 20);
  NameSize = sizeof Name;
  Rt->GetNextVariableName(&NameSize, Name, &Vendor);
  Expect(NameSize == 20 && Same(Name, u"BoardTest") && Vendor.Data1 == TestVendor.Data1);
  NameSize = sizeof Name;
  Rt->GetNextVariableName(&NameSize, Name, &Vendor);
  Rt->SetVariable(u"BoardTest", &TestVendor, 0, 0, nullptr);
  Rt->SetVariable(u"BoardTest", &TestVendor, 0, 0, nullptr);
  Rt->SetVariable(u"Signed", &TestVendor, NV | BS | TIME_AUTH, 4, Data);
  Rt->UpdateCapsule(nullptr, 0, 0);
  Rt->ConvertPointer(0, nullptr);
  return Failed == 0 ? EFI_SUCCESS : EFIERR(Failed);
}
#endif

#if TABLES == 3
// Says so on ConOut, then resets: the entry never returns.
EFI_STATUS Resets(EFI_SYSTEM_TABLE *St) {
  auto *Out = reinterpret_cast<TextOut *>(St->ConOut);
  Out->OutputString(Out, u"resetting\r\n");
  static const CHAR16 Reason[] = u"update done";
  reinterpret_cast<RuntimeServices *>(St->RuntimeServices)
      ->ResetSystem(2, EFI_SUCCESS, sizeof Reason, Reason);
  return EFIERR(99);
}
#endif

#if TABLES == 4
// Reads the seeded "Seeded" (DE AD BE EF, BS|RT), makes "Made" (one byte, BS) and deletes the
// seeded "Doomed".
EFI_STATUS Seeded(EFI_SYSTEM_TABLE *St) {
  auto *Rt = reinterpret_cast<RuntimeServices *>(St->RuntimeServices);
  UINT8 Buffer[8] = {};
  UINT32 Attributes = 0;
  UINTN Size = sizeof Buffer;
  Rt->GetVariable(u"Seeded", &TestVendor, &Attributes, &Size, Buffer);
  Expect(Size == 4 && Attributes == (BS | RT) && Buffer[0] == 0xDE && Buffer[3] == 0xEF);
  const UINT8 One = 1;
  Rt->SetVariable(u"Made", &TestVendor, BS, 1, &One);
  Rt->SetVariable(u"Doomed", &TestVendor, 0, 0, nullptr);
  return Failed == 0 ? EFI_SUCCESS : EFIERR(Failed);
}
#endif

#if TABLES == 5
// UEFI 4.6, EFI_CONFIGURATION_TABLE.
struct ConfigurationEntry {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
using InstallTableFn = EFI_STATUS(EFIAPI *)(const EFI_GUID *, VOID *);
using Crc32Fn = EFI_STATUS(EFIAPI *)(const VOID *, UINTN, UINT32 *);

// The system table's CRC32 is that of its 120 bytes with the CRC32 field 0 (UEFI 4.2.1).
bool SystemTableSealed(EFI_SYSTEM_TABLE *St) {
  UINT8 Copy[sizeof(EFI_SYSTEM_TABLE)];
  const volatile UINT8 *From = reinterpret_cast<const volatile UINT8 *>(St);
  for (UINTN Index = 0; Index < sizeof Copy; Index++) {
    Copy[Index] = Index >= 16 && Index < 20 ? 0 : From[Index];
  }
  UINT32 Crc = 0;
  reinterpret_cast<Crc32Fn>(St->BootServices->CalculateCrc32)(Copy, sizeof Copy, &Crc);
  return Crc == St->Hdr.CRC32;
}

// Adds a table of the tests' vendor, replaces it, removes it, removes it again, and passes a
// null GUID.
EFI_STATUS ConfigurationTables(EFI_SYSTEM_TABLE *St) {
  auto Install = reinterpret_cast<InstallTableFn>(St->BootServices->InstallConfigurationTable);
  static UINT64 First = 1, Second = 2;
  Expect(St->NumberOfTableEntries == 1 && SystemTableSealed(St));
  Install(&TestVendor, &First);
  auto *Entries = static_cast<ConfigurationEntry *>(St->ConfigurationTable);
  Expect(St->NumberOfTableEntries == 2 && Entries[1].VendorGuid.Data1 == TestVendor.Data1 &&
         Entries[1].VendorTable == &First && SystemTableSealed(St));
  Install(&TestVendor, &Second);
  Expect(St->NumberOfTableEntries == 2 && Entries[1].VendorTable == &Second);
  Install(&TestVendor, nullptr);
  Expect(St->NumberOfTableEntries == 1 && SystemTableSealed(St));
  Install(&TestVendor, nullptr);
  Install(nullptr, &First);
  return Failed == 0 ? EFI_SUCCESS : EFIERR(Failed);
}
#endif

#if TABLES == 6
// UEFI 8.3: GetTime reads the platform's time of day, which runs on: 1.5 s of Stall moves it on
// 1.5 s, and a time SetTime gave runs on from there, across midnight and into a new year.
EFI_STATUS ClockRuns(EFI_SYSTEM_TABLE *St) {
  auto *Rt = reinterpret_cast<RuntimeServices *>(St->RuntimeServices);
  using StallFn = EFI_STATUS(EFIAPI *)(UINTN);
  const auto Stall = reinterpret_cast<StallFn>(St->BootServices->Stall);
  EfiTime Before = {}, After = {};
  Rt->GetTime(&Before, nullptr);
  Stall(1500000);
  Rt->GetTime(&After, nullptr);
  Expect(Before.Year == 2025 && Before.Month == 1 && Before.Day == 1 && Before.Hour == 0 &&
         Before.Minute == 0 && Before.Second == 0);
  Expect(After.Second == 1 && After.Nanosecond >= 500000000 && After.Nanosecond < 600000000);
  EfiTime NewYearsEve = {2024, 12, 31, 23, 59, 59, 0, 0, 60, 0, 0};
  Rt->SetTime(&NewYearsEve);
  Stall(2000000);
  Rt->GetTime(&After, nullptr);
  Expect(After.Year == 2025 && After.Month == 1 && After.Day == 1 && After.Hour == 0 &&
         After.Minute == 0 && After.Second == 1 && After.TimeZone == 60);
  return Failed == 0 ? EFI_SUCCESS : EFIERR(Failed);
}
#endif

#if TABLES == 7
// UEFI 12.3: ConIn's WaitForKey is an event a driver may check or wait on. With no key typed,
// CheckEvent answers EFI_NOT_READY, and waiting on it alone waits for a key that never comes.
EFI_STATUS WaitsForKey(EFI_SYSTEM_TABLE *St) {
  auto *In = reinterpret_cast<TextIn *>(St->ConIn);
  using CheckFn = EFI_STATUS(EFIAPI *)(EFI_EVENT);
  using WaitFn = EFI_STATUS(EFIAPI *)(UINTN, EFI_EVENT *, UINTN *);
  const auto CheckEvent = reinterpret_cast<CheckFn>(St->BootServices->CheckEvent);
  const auto WaitForEvent = reinterpret_cast<WaitFn>(St->BootServices->WaitForEvent);
  Expect(CheckEvent(In->WaitForKey) == EFIERR(6)); // EFI_NOT_READY
  UINTN Index = 0;
  WaitForEvent(1, &In->WaitForKey, &Index);
  return Failed == 0 ? EFI_SUCCESS : EFIERR(Failed);
}
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
#if TABLES == 1
  return Consoles(SystemTable);
#elif TABLES == 2
  return Runtime(SystemTable);
#elif TABLES == 3
  return Resets(SystemTable);
#elif TABLES == 5
  return ConfigurationTables(SystemTable);
#elif TABLES == 6
  return ClockRuns(SystemTable);
#elif TABLES == 7
  return WaitsForKey(SystemTable);
#else
  return Seeded(SystemTable);
#endif
}
