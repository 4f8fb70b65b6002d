// Calls one family of services (FAMILY) with good and bad arguments and prints each status or
// value with Check, in a fixed order. Bad arguments are the ones whose status the UEFI 2.10
// section of the service names; each call is made so that the board can answer it whatever it
// decides about the misuse (no pointer into nothing, nothing left locked).
#include "Checks.h"

// Prints the status of firmware calls for one family per build: FAMILY picks which RunFamily is
// compiled, and efi_main stores the tables and the image handle before calling it. Nothing here
// judges a result; each value goes out under its label for the reader of the console to compare.
// The calls form a sequence, because many use what an earlier one left behind, such as a size, a
// handle, a signaled event or a stored variable. Moving or removing one can therefore change the
// values printed after it. The console family differs in that it collects its results first and
// prints them at the end.
#define FAMILY_MEMORY 1
#define FAMILY_EVENTS 2
#define FAMILY_PROTOCOLS 3
#define FAMILY_MISC 4
#define FAMILY_RUNTIME 5
#define FAMILY_CONSOLE 6

static EFI_BOOT_SERVICES *BS_;
static EFI_RUNTIME_SERVICES *RT_;
// The agent handle for the OpenProtocol and CloseProtocol calls in Opens.
static EFI_HANDLE Image;

// A memory type and an allocation type past every defined one (section 7.2: the range
// EfiMaxMemoryType..0x6FFFFFFF is invalid; MaxAllocateType ends the allocation types).
#define BAD_MEMORY_TYPE ((EFI_MEMORY_TYPE)0x1000)
#define BAD_ALLOCATE_TYPE ((EFI_ALLOCATE_TYPE)3)

#if FAMILY == FAMILY_MEMORY
// Section 7.2: AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool.
static void RunFamily(void) {
  EFI_PHYSICAL_ADDRESS Pages = 0;
  // Receives the addresses of the calls meant to fail, so they cannot overwrite Pages, which still
  // has to be freed.
  EFI_PHYSICAL_ADDRESS Huge = 0;
  Check(L"AllocatePages.AnyPages",
        BS_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Pages));
  // Prints 1 or 0. The mask keeps the low 12 bits: 0x5000 passes, 0x5008 leaves 8 and does not.
  Check(L"AllocatePages.PageAligned", Pages != 0 && (Pages & 0xFFF) == 0);
  Check(L"AllocatePages.NullMemory",
        BS_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, NULL));
  Check(L"AllocatePages.BadType",
        BS_->AllocatePages(BAD_ALLOCATE_TYPE, EfiBootServicesData, 1, &Huge));
  Check(L"AllocatePages.BadMemoryType",
        BS_->AllocatePages(AllocateAnyPages, BAD_MEMORY_TYPE, 1, &Huge));
  // 0x1000000000 pages of 4 KiB are 2^36 * 2^12 = 2^48 bytes, or 256 TiB.
  Check(L"AllocatePages.TooMany",
        BS_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 0x1000000000ULL, &Huge));
  // Runs while the pages are still allocated, so the offset of 8 is the only thing wrong with the
  // address.
  Check(L"FreePages.Unaligned", BS_->FreePages(Pages + 8, 1));
  Check(L"FreePages.Allocated", BS_->FreePages(Pages, 2));

  UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  Check(L"GetMemoryMap.NullSize", BS_->GetMemoryMap(NULL, NULL, &Key, &DescriptorSize, &Version));
  // A size of 0 asks how much room the map needs; the answer is written to MapSize and sizes the
  // buffer below.
  Check(L"GetMemoryMap.ZeroSize",
        BS_->GetMemoryMap(&MapSize, NULL, &Key, &DescriptorSize, &Version));
  Check(L"GetMemoryMap.SizeGiven", MapSize != 0);
  EFI_MEMORY_DESCRIPTOR *Map = NULL;
  // Allocating the buffer can itself split memory ranges and lengthen the map. With a 40-byte
  // structure this adds 4 * 40 + 64 = 224 bytes, room for four more descriptors even if the
  // firmware's are 48 bytes.
  MapSize += 4 * sizeof(EFI_MEMORY_DESCRIPTOR) + 64;
  Check(L"AllocatePool.Map", BS_->AllocatePool(EfiBootServicesData, MapSize, (void **)&Map));
  // MapSize goes in as the buffer's size and comes back as the bytes used, which the
  // whole-descriptor check divides.
  Check(L"GetMemoryMap.Fits", BS_->GetMemoryMap(&MapSize, Map, &Key, &DescriptorSize, &Version));
  Check(L"GetMemoryMap.DescriptorVersion", Version);
  Check(L"GetMemoryMap.DescriptorSizeAtLeast40", DescriptorSize >= 40);
  // The test for 0 comes first because the remainder by 0 is undefined.
  Check(L"GetMemoryMap.WholeDescriptors", DescriptorSize != 0 && MapSize % DescriptorSize == 0);
  Check(L"FreePool.Map", BS_->FreePool(Map));

  void *Buffer = NULL;
  Check(L"AllocatePool.NullBuffer", BS_->AllocatePool(EfiBootServicesData, 16, NULL));
  // The refused calls come before the good one, so the pointer freed at the end is the one the
  // good call returned.
  Check(L"AllocatePool.BadPoolType", BS_->AllocatePool(BAD_MEMORY_TYPE, 16, &Buffer));
  Check(L"AllocatePool.Good", BS_->AllocatePool(EfiBootServicesData, 16, &Buffer));
  Check(L"AllocatePool.Aligned8", ((UINTN)Buffer & 7) == 0);
  Check(L"FreePool.Good", BS_->FreePool(Buffer));
}
#endif

#if FAMILY == FAMILY_EVENTS
static UINTN NotifyCount;
static EFI_TPL NotifyTpl;

static void EFIAPI CountNotify(EFI_EVENT Event, void *Context) {
  (void)Event;
  // Context carries the amount to add. Signal is created with 1, so the count equals the number of
  // notifications.
  NotifyCount += (UINTN)Context;
  // RaiseTPL to the level the function runs at returns that level: it is the current one.
  NotifyTpl = BS_->RaiseTPL(TPL_HIGH_LEVEL);
  // Drops back at once, since the raise served only to learn the level.
  BS_->RestoreTPL(NotifyTpl);
}

// Section 7.1: RaiseTPL, RestoreTPL, CreateEvent, SetTimer, WaitForEvent, SignalEvent,
// CloseEvent, CheckEvent.
static void RunFamily(void) {
  // RaiseTPL returns the previous level, the only way to read the one the image was entered at.
  EFI_TPL Old = BS_->RaiseTPL(TPL_NOTIFY);
  Check(L"RaiseTPL.FromEntry", Old);
  BS_->RestoreTPL(Old);
  Old = BS_->RaiseTPL(TPL_CALLBACK);
  // Should print TPL_CALLBACK, 8, the level raised to just before. The argument is evaluated
  // first, so the line itself is written at TPL_NOTIFY.
  Check(L"RaiseTPL.Nested", BS_->RaiseTPL(TPL_NOTIFY));
  // Levels are restored in reverse order, first the inner raise and then the outer one.
  BS_->RestoreTPL(TPL_CALLBACK);
  BS_->RestoreTPL(Old);

  // Bad is the target of the refused creations, which keeps the three events used later apart from
  // them.
  EFI_EVENT Plain = NULL, Timer = NULL, Signal = NULL, Bad = NULL;
  Check(L"CreateEvent.NullEvent", BS_->CreateEvent(0, 0, NULL, NULL, NULL));
  Check(L"CreateEvent.BothNotifyKinds", BS_->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT,
                                                         TPL_CALLBACK, CountNotify, NULL, &Bad));
  Check(L"CreateEvent.SignalWithoutFunction",
        BS_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NULL, NULL, &Bad));
  Check(L"CreateEvent.Plain", BS_->CreateEvent(0, 0, NULL, NULL, &Plain));
  Check(L"CreateEvent.Timer", BS_->CreateEvent(EVT_TIMER, 0, NULL, NULL, &Timer));
  Check(L"CreateEvent.Signal",
        BS_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, (void *)1, &Signal));

  // Four steps on one event: not signaled, then signaled, then a successful check that also clears
  // the signal, then not signaled again.
  Check(L"CheckEvent.NotSignaled", BS_->CheckEvent(Plain));
  Check(L"SignalEvent.Plain", BS_->SignalEvent(Plain));
  Check(L"CheckEvent.Signaled", BS_->CheckEvent(Plain));
  Check(L"CheckEvent.Cleared", BS_->CheckEvent(Plain));
  // An event of type EVT_NOTIFY_SIGNAL cannot be polled, so this asks for the error status.
  Check(L"CheckEvent.NotifySignal", BS_->CheckEvent(Signal));
  // At application level the TPL_CALLBACK notification runs before SignalEvent returns, so the two
  // values below are already set: count 1, level 8.
  Check(L"SignalEvent.Notify", BS_->SignalEvent(Signal));
  Check(L"Notify.Count", NotifyCount);
  Check(L"Notify.Tpl", NotifyTpl);

  Check(L"SetTimer.NotATimer", BS_->SetTimer(Plain, TimerRelative, 10));
  // The defined kinds are TimerCancel 0, TimerPeriodic 1 and TimerRelative 2, so 3 is the first
  // invalid one.
  Check(L"SetTimer.BadType", BS_->SetTimer(Timer, (EFI_TIMER_DELAY)3, 10));
  // One second ahead, then a stall of 1.1 seconds: long past any timer tick's granularity.
  Check(L"SetTimer.Relative", BS_->SetTimer(Timer, TimerRelative, 10000000));
  // SetTimer counts in units of 100 ns, so 10000000 is one second, and this check comes right
  // after arming. Stall counts in microseconds, so 1100000 is 1.1 seconds.
  Check(L"CheckEvent.TimerPending", BS_->CheckEvent(Timer));
  Check(L"Stall.PastTimer", BS_->Stall(1100000));
  Check(L"CheckEvent.TimerFired", BS_->CheckEvent(Timer));
  // The successful check above cleared the signal, so the timer is armed again, for 100 * 100 ns =
  // 10 microseconds. Without this the wait on Timer would never end.
  Check(L"SetTimer.Again", BS_->SetTimer(Timer, TimerRelative, 100));
  // 7 is no index into a one-event array, so a printed 0 shows that the service wrote it.
  UINTN Index = 7;
  Check(L"WaitForEvent.NoEvents", BS_->WaitForEvent(0, &Timer, &Index));
  Check(L"WaitForEvent.NotifySignal", BS_->WaitForEvent(1, &Signal, &Index));
  Check(L"WaitForEvent.Timer", BS_->WaitForEvent(1, &Timer, &Index));
  Check(L"WaitForEvent.Index", Index);
  // WaitForEvent may be called only at TPL_APPLICATION. Above it the call should be refused at
  // once, so it does not matter that the timer is no longer armed.
  Old = BS_->RaiseTPL(TPL_CALLBACK);
  Check(L"WaitForEvent.AboveApplication", BS_->WaitForEvent(1, &Timer, &Index));
  BS_->RestoreTPL(Old);
  Check(L"SetTimer.Cancel", BS_->SetTimer(Timer, TimerCancel, 0));

  Check(L"CloseEvent.Plain", BS_->CloseEvent(Plain));
  Check(L"CloseEvent.Timer", BS_->CloseEvent(Timer));
  Check(L"CloseEvent.Signal", BS_->CloseEvent(Signal));
}
#endif

#if FAMILY == FAMILY_PROTOCOLS
// A protocol of the tests' own and one installed nowhere.
static EFI_GUID TestProtocol = {
    0x6a1ee763, 0xd47a, 0x43b4, {0xaa, 0xbe, 0xef, 0x1d, 0xe2, 0xab, 0x56, 0xfc}};
// ClosedRegistration installs this protocol for a moment and removes it again; Lookups and Opens
// run before that and count on its absence.
static EFI_GUID AbsentProtocol = {
    0x2f4c9e1d, 0x7b3a, 0x4c55, {0x91, 0x0e, 0x3d, 0x6b, 0x2a, 0x80, 0xc4, 0x17}};
// Only the addresses matter: they are two distinct interface pointers, and the numbers are not
// read.
static UINT64 First = 1, Second = 2;

// Expects TestProtocol on Handle alone, with &First as its interface, as RunFamily leaves it.
static void Lookups(EFI_HANDLE Handle) {
  void *Interface = NULL;
  Check(L"HandleProtocol.Installed", BS_->HandleProtocol(Handle, &TestProtocol, &Interface));
  // Compared before the next lookups, which may write to Interface.
  Check(L"HandleProtocol.SameInterface", Interface == &First);
  Check(L"HandleProtocol.Absent", BS_->HandleProtocol(Handle, &AbsentProtocol, &Interface));
  Check(L"HandleProtocol.NullHandle", BS_->HandleProtocol(NULL, &TestProtocol, &Interface));
  Check(L"HandleProtocol.NullInterface", BS_->HandleProtocol(Handle, &TestProtocol, NULL));
  Check(L"LocateProtocol.Installed", BS_->LocateProtocol(&TestProtocol, NULL, &Interface));
  Check(L"LocateProtocol.Absent", BS_->LocateProtocol(&AbsentProtocol, NULL, &Interface));
  Check(L"LocateProtocol.NullInterface", BS_->LocateProtocol(&TestProtocol, NULL, NULL));

  // Room for two, so a second handle with the protocol would show up as a larger Size rather than
  // as an error.
  EFI_HANDLE Found[2] = {NULL, NULL};
  UINTN Size = 0;
  Check(L"LocateHandle.ZeroSize", BS_->LocateHandle(ByProtocol, &TestProtocol, NULL, &Size, NULL));
  // The size is in bytes: one handle is 8 on a 64-bit machine.
  Check(L"LocateHandle.SizeNeeded", Size);
  Size = sizeof Found;
  Check(L"LocateHandle.Fits", BS_->LocateHandle(ByProtocol, &TestProtocol, NULL, &Size, Found));
  Check(L"LocateHandle.FoundHandle", Size == sizeof(EFI_HANDLE) && Found[0] == Handle);
  // LocateHandle rewrites Size, so the full capacity is set again before the next search.
  Size = sizeof Found;
  Check(L"LocateHandle.Absent", BS_->LocateHandle(ByProtocol, &AbsentProtocol, NULL, &Size, Found));
  Check(L"LocateHandle.NullProtocol", BS_->LocateHandle(ByProtocol, NULL, NULL, &Size, Found));
  // The search types run from AllHandles 0 to ByProtocol 2, so 7 is undefined.
  Check(L"LocateHandle.BadSearchType",
        BS_->LocateHandle((EFI_LOCATE_SEARCH_TYPE)7, &TestProtocol, NULL, &Size, Found));

  UINTN Count = 0;
  EFI_HANDLE *Buffer = NULL;
  Check(L"LocateHandleBuffer.Installed",
        BS_->LocateHandleBuffer(ByProtocol, &TestProtocol, NULL, &Count, &Buffer));
  Check(L"LocateHandleBuffer.Count", Count);
  // The service allocated the array from pool, and the caller has to free it.
  Check(L"FreePool.HandleBuffer", BS_->FreePool(Buffer));
  Check(L"LocateHandleBuffer.Absent",
        BS_->LocateHandleBuffer(ByProtocol, &AbsentProtocol, NULL, &Count, &Buffer));
  Check(L"LocateHandleBuffer.NullCount",
        BS_->LocateHandleBuffer(ByProtocol, &TestProtocol, NULL, NULL, &Buffer));
}

static void Opens(EFI_HANDLE Handle) {
  void *Interface = NULL;
  Check(L"OpenProtocol.GetProtocol", BS_->OpenProtocol(Handle, &TestProtocol, &Interface, Image,
                                                       NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  Check(L"OpenProtocol.Absent", BS_->OpenProtocol(Handle, &AbsentProtocol, &Interface, Image, NULL,
                                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  // BY_DRIVER needs a controller handle, and here it is null.
  Check(L"OpenProtocol.ByDriverNoController",
        BS_->OpenProtocol(Handle, &TestProtocol, &Interface, Image, NULL,
                          EFI_OPEN_PROTOCOL_BY_DRIVER));
  // Handle serves as its own controller.
  Check(L"OpenProtocol.ByDriver", BS_->OpenProtocol(Handle, &TestProtocol, &Interface, Image,
                                                    Handle, EFI_OPEN_PROTOCOL_BY_DRIVER));
  // The same agent and controller already hold the protocol BY_DRIVER, so this reports that and
  // adds no second open.
  Check(L"OpenProtocol.ByDriverAgain", BS_->OpenProtocol(Handle, &TestProtocol, &Interface, Image,
                                                         Handle, EFI_OPEN_PROTOCOL_BY_DRIVER));
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = NULL;
  UINTN Count = 0;
  Check(L"OpenProtocolInformation.Installed",
        BS_->OpenProtocolInformation(Handle, &TestProtocol, &Info, &Count));
  // Counts the opens on record, which can include one that HandleProtocol made in Lookups, so the
  // number depends on the calls before it.
  Check(L"OpenProtocolInformation.Count", Count);
  Check(L"FreePool.OpenInformation", BS_->FreePool(Info));
  // An open is identified by agent and controller, so this ends the BY_DRIVER one and leaves the
  // GET_PROTOCOL one, closed below with a null controller. Left open, the BY_DRIVER entry would
  // bring driver disconnection into the later reinstall and uninstall.
  Check(L"CloseProtocol.ByDriver", BS_->CloseProtocol(Handle, &TestProtocol, Image, Handle));
  Check(L"CloseProtocol.NotOpen", BS_->CloseProtocol(Handle, &TestProtocol, Image, Handle));
  Check(L"CloseProtocol.GetProtocol", BS_->CloseProtocol(Handle, &TestProtocol, Image, NULL));

  EFI_GUID **Protocols = NULL;
  Check(L"ProtocolsPerHandle.Installed", BS_->ProtocolsPerHandle(Handle, &Protocols, &Count));
  Check(L"ProtocolsPerHandle.Count", Count);
  // Only the array is freed; the GUIDs it points to stay with the firmware.
  Check(L"FreePool.ProtocolBuffer", BS_->FreePool(Protocols));
}

// Section 7.3, ConnectController and DisconnectController, with no driver binding in the system:
// an End node as RemainingDevicePath is alone no success; the optional handles are checked.
static void DriverSupport(EFI_HANDLE Handle) {
  static UINT8 EndNode[] = {0x7F, 0xFF, 0x04, 0x00}; // section 10.3.1: End Entire Device Path
  // An arbitrary value that stands for no handle; the service has to find that out by looking it
  // up.
  EFI_HANDLE Nothing = (EFI_HANDLE)0x12345;
  Check(L"ConnectController.NoBindingEndNode",
        BS_->ConnectController(Handle, NULL, (EFI_DEVICE_PATH *)EndNode, FALSE));
  // Both optional handles null means every driver and every child; with none attached there is
  // nothing to stop.
  Check(L"DisconnectController.NoDrivers", BS_->DisconnectController(Handle, NULL, NULL));
  Check(L"DisconnectController.BadDriverImage", BS_->DisconnectController(Handle, Nothing, NULL));
  Check(L"DisconnectController.BadChild", BS_->DisconnectController(Handle, NULL, Nothing));
}

// Sections 7.1 and 7.3: a registration ends with its event (CloseEvent).
static void ClosedRegistration(void) {
  EFI_EVENT Event = NULL;
  void *Registration = NULL;
  EFI_HANDLE Other = NULL, Found[1] = {NULL};
  UINTN Size = sizeof Found;
  // Type 0 has no notification function, so the registration can only signal the event.
  Check(L"CreateEvent.ForNotify", BS_->CreateEvent(0, TPL_CALLBACK, NULL, NULL, &Event));
  Check(L"RegisterProtocolNotify.Good",
        BS_->RegisterProtocolNotify(&AbsentProtocol, Event, &Registration));
  // Closed before the protocol is installed; a registration still alive would record the new
  // handle, and the search below would return it.
  Check(L"CloseEvent.Registered", BS_->CloseEvent(Event));
  Check(L"InstallProtocolInterface.AfterClose",
        BS_->InstallProtocolInterface(&Other, &AbsentProtocol, EFI_NATIVE_INTERFACE, &Second));
  // ByRegisterNotify searches by the registration key and ignores the protocol, hence the null
  // GUID.
  Check(L"LocateHandle.ClosedRegistration",
        BS_->LocateHandle(ByRegisterNotify, NULL, Registration, &Size, Found));
  // Removes the only protocol on Other, so the handle disappears and AbsentProtocol is absent
  // again.
  Check(L"UninstallProtocolInterface.AfterClose",
        BS_->UninstallProtocolInterface(Other, &AbsentProtocol, &Second));
}

// Section 7.3: the protocol handler services, on a handle of the test's own.
static void RunFamily(void) {
  // A null handle asks InstallProtocolInterface to create one, so the bad interface type is tried
  // before Handle gets a value.
  EFI_HANDLE Handle = NULL;
  Check(L"InstallProtocolInterface.NullHandle",
        BS_->InstallProtocolInterface(NULL, &TestProtocol, EFI_NATIVE_INTERFACE, &First));
  Check(L"InstallProtocolInterface.BadInterfaceType",
        BS_->InstallProtocolInterface(&Handle, &TestProtocol, (EFI_INTERFACE_TYPE)1, &First));
  Check(L"InstallProtocolInterface.New",
        BS_->InstallProtocolInterface(&Handle, &TestProtocol, EFI_NATIVE_INTERFACE, &First));
  // A handle carries a protocol at most once, so even the same interface is refused.
  Check(L"InstallProtocolInterface.Again",
        BS_->InstallProtocolInterface(&Handle, &TestProtocol, EFI_NATIVE_INTERFACE, &First));
  Lookups(Handle);
  Opens(Handle);
  DriverSupport(Handle);
  ClosedRegistration();
  // The installed interface is &First, so naming &Second as the old one does not match. The next
  // call swaps First for Second, after which &First is the wrong one to uninstall.
  Check(L"ReinstallProtocolInterface.WrongOld",
        BS_->ReinstallProtocolInterface(Handle, &TestProtocol, &Second, &First));
  Check(L"ReinstallProtocolInterface.Good",
        BS_->ReinstallProtocolInterface(Handle, &TestProtocol, &First, &Second));
  Check(L"UninstallProtocolInterface.WrongInterface",
        BS_->UninstallProtocolInterface(Handle, &TestProtocol, &First));
  Check(L"UninstallProtocolInterface.Good",
        BS_->UninstallProtocolInterface(Handle, &TestProtocol, &Second));
  // The protocol was the handle's last, so the handle itself no longer exists here.
  Check(L"UninstallProtocolInterface.Gone",
        BS_->UninstallProtocolInterface(Handle, &TestProtocol, &Second));
}
#endif

#if FAMILY == FAMILY_MISC
// Section 7.5: GetNextMonotonicCount, Stall, SetWatchdogTimer, CalculateCrc32, CopyMem, SetMem.
static void RunFamily(void) {
  UINT64 Count = 0, Next = 0;
  Check(L"GetNextMonotonicCount.First", BS_->GetNextMonotonicCount(&Count));
  Check(L"GetNextMonotonicCount.Second", BS_->GetNextMonotonicCount(&Next));
  // The count itself depends on earlier callers, so the step between two adjacent calls is what
  // can be compared.
  Check(L"GetNextMonotonicCount.Increment", Next - Count);
  Check(L"GetNextMonotonicCount.Null", BS_->GetNextMonotonicCount(NULL));
  Check(L"Stall.TenMicroseconds", BS_->Stall(10));
  Check(L"SetWatchdogTimer.Disable", BS_->SetWatchdogTimer(0, 0, 0, NULL));
  // Codes up to 0xFFFF are reserved for the firmware, and 0x1000 is one of them; the 300-second
  // timeout is valid by itself.
  Check(L"SetWatchdogTimer.FirmwareCode", BS_->SetWatchdogTimer(300, 0x1000, 0, NULL));

  // The CRC-32 of "123456789" is the check value of the ISO-HDLC CRC, 0xCBF43926.
  static const char Digits[] = "123456789";
  UINT32 Crc = 0;
  // 9 leaves out the string's terminator; the checksum of all 10 bytes would be different.
  Check(L"CalculateCrc32.Good", BS_->CalculateCrc32((void *)Digits, 9, &Crc));
  Check(L"CalculateCrc32.Value", Crc);
  Check(L"CalculateCrc32.ZeroSize", BS_->CalculateCrc32((void *)Digits, 0, &Crc));
  Check(L"CalculateCrc32.NullData", BS_->CalculateCrc32(NULL, 9, &Crc));
  Check(L"CalculateCrc32.NullResult", BS_->CalculateCrc32((void *)Digits, 9, NULL));

  // CopyMem handles overlap as if through a temporary copy (section 7.5).
  UINT8 Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The bytes become 1 2 1 2 3 4 7 8. A plain forward byte loop would reread what it had just
  // written and give 1 2 1 2 1 2 7 8.
  BS_->CopyMem(Bytes + 2, Bytes, 4);
  UINT64 Value = 0;
  // Takes the highest index first, so Bytes[0] ends up lowest: the copy prints as
  // 0x807040302010201.
  for (int I = 7; I >= 0; I--)
    Value = Value << 8 | Bytes[I];
  Check(L"CopyMem.OverlapForward", Value);
  // Overwrites bytes 1 to 3 of the copied result, giving 0x8070403ABABAB01; a change in the copy
  // would change this value too.
  BS_->SetMem(Bytes + 1, 3, 0xAB);
  Value = 0;
  for (int I = 7; I >= 0; I--)
    Value = Value << 8 | Bytes[I];
  Check(L"SetMem.ThreeBytes", Value);
}
#endif

#if FAMILY == FAMILY_RUNTIME
static EFI_GUID TestVendor = {
    0x3b7a2c41, 0x95d0, 0x4e2f, {0x8c, 0x61, 0x0a, 0xf2, 0x5e, 0x93, 0x1d, 0x48}};
// Without the non-volatile attribute the test variable does not survive a reset.
#define BS_RT (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

static BOOLEAN SameGuid(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *X = (const UINT8 *)A, *Y = (const UINT8 *)B;
  for (UINTN I = 0; I < sizeof(EFI_GUID); I++)
    if (X[I] != Y[I])
      return FALSE;
  return TRUE;
}

static BOOLEAN SameName(const CHAR16 *A, const CHAR16 *B) {
  // Stops at the first difference or at the end of A. "Test" against "Tes" stops at 't' and 0,
  // which differ, so a prefix is not a match.
  while (*A != 0 && *A == *B)
    A++, B++;
  return *A == *B;
}

// How often GetNextVariableName lists Name under TestVendor; the last status in *End.
static UINTN Lists(const CHAR16 *Name, EFI_STATUS *End) {
  // The empty name starts the enumeration. Afterwards Current and Vendor hold the last result and
  // are also the next call's input, so the loop must not change them.
  CHAR16 Current[64] = {0};
  EFI_GUID Vendor;
  UINTN Found = 0;
  // The limit ends the walk even if the firmware never reports the end of the list; *End is then
  // still a success status.
  for (int Step = 0; Step < 256; Step++) {
    UINTN Size = sizeof Current;
    *End = RT_->GetNextVariableName(&Size, Current, &Vendor);
    // The usual end is EFI_NOT_FOUND after the last variable; a name that needs more than 64
    // characters with its terminator ends the walk too.
    if (EFI_ERROR(*End))
      return Found;
    if (SameGuid(&Vendor, &TestVendor) && SameName(Current, Name))
      Found++;
  }
  return Found;
}

static void Variables(void) {
  UINT32 Data = 0x12345678, Read = 0, Attributes = 0;
  UINTN Size = sizeof Read;
  Check(L"GetVariable.Missing", RT_->GetVariable(L"Missing", &TestVendor, NULL, &Size, &Read));
  Check(L"SetVariable.Good", RT_->SetVariable(L"Test", &TestVendor, BS_RT, 4, &Data));
  Size = 0;
  // With no room the call returns the needed size in Size, 4 here, and the successful read below
  // depends on that value.
  Check(L"GetVariable.ZeroSize", RT_->GetVariable(L"Test", &TestVendor, &Attributes, &Size, NULL));
  Check(L"GetVariable.SizeNeeded", Size);
  Check(L"GetVariable.Good", RT_->GetVariable(L"Test", &TestVendor, &Attributes, &Size, &Read));
  Check(L"GetVariable.Attributes", Attributes);
  Check(L"GetVariable.Data", Read);
  // In this and the next two calls a single argument is null and the others are valid, so the
  // status can only come from that one.
  Check(L"GetVariable.NullName", RT_->GetVariable(NULL, &TestVendor, NULL, &Size, &Read));
  Check(L"GetVariable.NullVendor", RT_->GetVariable(L"Test", NULL, NULL, &Size, &Read));
  Check(L"GetVariable.NullSize", RT_->GetVariable(L"Test", &TestVendor, NULL, NULL, &Read));
  Check(L"SetVariable.EmptyName", RT_->SetVariable(L"", &TestVendor, BS_RT, 4, &Data));
  EFI_STATUS End = EFI_SUCCESS;
  Check(L"GetNextVariableName.ListsTest", Lists(L"Test", &End));
  Check(L"GetNextVariableName.End", End);
  // Room for the empty name that starts the search, none for any variable's name.
  UINTN NameSize = sizeof(CHAR16);
  CHAR16 Name[4] = {0};
  EFI_GUID Vendor;
  // NameSize is 2 bytes, the terminator alone, though the array is larger; the service must go by
  // the size it is told.
  Check(L"GetNextVariableName.TooSmall", RT_->GetNextVariableName(&NameSize, Name, &Vendor));
  Check(L"GetNextVariableName.NullSize", RT_->GetNextVariableName(NULL, Name, &Vendor));
  // A data size of 0 deletes the variable, so the second deletion finds nothing to remove.
  Check(L"SetVariable.Delete", RT_->SetVariable(L"Test", &TestVendor, BS_RT, 0, NULL));
  Size = sizeof Read;
  Check(L"GetVariable.Deleted", RT_->GetVariable(L"Test", &TestVendor, NULL, &Size, &Read));
  Check(L"SetVariable.DeleteAgain", RT_->SetVariable(L"Test", &TestVendor, BS_RT, 0, NULL));
  UINT64 Maximum = 0, Remaining = 0, Largest = 0;
  Check(L"QueryVariableInfo.Good", RT_->QueryVariableInfo(BS_RT, &Maximum, &Remaining, &Largest));
}

// Section 8: the variable services and the time services.
static void RunFamily(void) {
  Variables();
  EFI_TIME Time;
  Check(L"GetTime.Good", RT_->GetTime(&Time, NULL));
  Check(L"GetTime.MonthInRange", Time.Month >= 1 && Time.Month <= 12);
  Check(L"GetTime.NullTime", RT_->GetTime(NULL, NULL));
  // A copy of the current time, so the month is the only field made invalid.
  EFI_TIME Bad = Time;
  Bad.Month = 13;
  Check(L"SetTime.Month13", RT_->SetTime(&Bad));
}
#endif

#if FAMILY == FAMILY_CONSOLE
// Results are kept until every call is made, then printed: ClearScreen and SetCursorPosition
// would otherwise act on the lines that report them.
static struct {
  const CHAR16 *Label;
  UINT64 Value;
} Results[24];
static UINTN ResultCount;

static void Keep(const CHAR16 *Label, UINT64 Value) {
  // Results past the 24th are dropped silently. RunFamily keeps 16, so more than eight new checks
  // need a larger array.
  if (ResultCount < sizeof Results / sizeof Results[0]) {
    Results[ResultCount].Label = Label;
    Results[ResultCount].Value = Value;
    ResultCount++;
  }
}

// Section 12.4: the simple text output protocol on ConOut; section 12.3: ConIn.
static void RunFamily(void) {
  SIMPLE_TEXT_OUTPUT_INTERFACE *Out = CheckTable->ConOut;
  UINTN Columns = 0, Rows = 0;
  Keep(L"OutputString.Good", Out->OutputString(Out, L"text\r\n"));
  Keep(L"TestString.Good", Out->TestString(Out, L"text"));
  Keep(L"Mode.MaxModeAtLeast1", Out->Mode->MaxMode >= 1);
  Keep(L"QueryMode.Mode0", Out->QueryMode(Out, 0, &Columns, &Rows));
  // Read before the next QueryMode call, which is given the same two variables.
  Keep(L"QueryMode.Columns", Columns);
  Keep(L"QueryMode.Rows", Rows);
  // Modes are numbered from 0 to MaxMode - 1, so MaxMode itself is the first one that does not
  // exist.
  Keep(L"QueryMode.PastMaxMode", Out->QueryMode(Out, (UINTN)Out->Mode->MaxMode, &Columns, &Rows));
  Keep(L"SetMode.Mode0", Out->SetMode(Out, 0));
  Keep(L"SetMode.PastMaxMode", Out->SetMode(Out, (UINTN)Out->Mode->MaxMode));
  Keep(L"SetAttribute.LightGray", Out->SetAttribute(Out, EFI_LIGHTGRAY));
  Keep(L"ClearScreen.Good", Out->ClearScreen(Out));
  // The cursor is read before SetCursorPosition moves it; clearing the screen should have put it
  // at 0, 0.
  Keep(L"ClearScreen.Column", (UINT64)Out->Mode->CursorColumn);
  Keep(L"ClearScreen.Row", (UINT64)Out->Mode->CursorRow);
  // Mode 0, set above, has 80 columns numbered 0 to 79, so 80 is one too far.
  Keep(L"SetCursorPosition.PastColumns", Out->SetCursorPosition(Out, 80, 0));
  Keep(L"SetCursorPosition.Origin", Out->SetCursorPosition(Out, 0, 0));
  EFI_INPUT_KEY Key;
  SIMPLE_INPUT_INTERFACE *In = CheckTable->ConIn;
  // ReadKeyStroke does not wait; with no key pending it returns EFI_NOT_READY.
  Keep(L"ReadKeyStroke.NoKey", In->ReadKeyStroke(In, &Key));
  for (UINTN I = 0; I < ResultCount; I++)
    Check(Results[I].Label, Results[I].Value);
}
#endif

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Say and Check write through CheckTable, so it must be set before RunFamily prints.
  CheckTable = SystemTable;
  BS_ = SystemTable->BootServices;
  RT_ = SystemTable->RuntimeServices;
  Image = ImageHandle;
  RunFamily();
  // The last line of a complete run; if it is missing, some call did not return.
  Say(L"done\r\n");
  // Success means only that the calls were made, whatever statuses they printed.
  return EFI_SUCCESS;
}
