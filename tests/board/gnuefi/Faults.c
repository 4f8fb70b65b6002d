// A driver with deliberate faults, one per build (FAULT=N), as a user's first driver has them:
//   1  leaves its protocol, its event's notify function, a protocol notification and a
//      configuration table pointing into itself, then fails its entry, so that the firmware
//      unloads it (UEFI 2.10 section 7.4) with all four still in place
//   2  writes one byte past the end of a 16-byte pool buffer
//   3  writes into a 32-byte pool buffer after freeing it
//   4  does what 1 does, then takes all of it back before its entry fails: nothing is left
// Every build first makes the calls a driver usually makes: console output, pages, a variable,
// an event with a notify function that it signals.
#include <efi.h>
#include <efilib.h>

#ifndef FAULT
#error "FAULT=1, 2 or 3 selects the fault"
#endif

static EFI_GUID FaultsVariableGuid = {
    0x8D4B4B5A, 0x0C35, 0x4D3E, {0x9A, 0x3E, 0x55, 0x1F, 0x7D, 0x20, 0x6B, 0x11}};

#if FAULT == 1 || FAULT == 4
static EFI_GUID FaultsProtocolGuid = {
    0x3D2F9B61, 0x7A0E, 0x4C55, {0x9E, 0x21, 0x6B, 0x0C, 0x44, 0x83, 0xD1, 0x5A}};
static struct {
  UINT64 Revision;
} FaultsInterface = {1};
#endif

static UINT64 Notified;

static VOID EFIAPI OnSignal(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  *(UINT64 *)Context += 1;
}

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BS = SystemTable->BootServices;
  SystemTable->ConOut->OutputString(SystemTable->ConOut, L"faults driver\r\n");
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EFI_STATUS Status = BS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Pages);
  if (EFI_ERROR(Status))
    return Status;
  UINT32 Value = 1;
  SystemTable->RuntimeServices->SetVariable(L"FaultsRan", &FaultsVariableGuid,
                                            EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof Value, &Value);
  EFI_EVENT Event = NULL;
  Status = BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSignal, &Notified, &Event);
  if (EFI_ERROR(Status))
    return Status;
  BS->SignalEvent(Event);
#if FAULT == 1 || FAULT == 4
  EFI_HANDLE Handle = NULL;
  BS->InstallProtocolInterface(&Handle, &FaultsProtocolGuid, EFI_NATIVE_INTERFACE,
                               &FaultsInterface);
  EFI_EVENT Watch = NULL;
  VOID *Registration = NULL;
  BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSignal, &Notified, &Watch);
  BS->RegisterProtocolNotify(&FaultsProtocolGuid, Watch, &Registration);
  BS->InstallConfigurationTable(&FaultsProtocolGuid, &FaultsInterface);
  (void)ImageHandle;
#if FAULT == 4
  BS->InstallConfigurationTable(&FaultsProtocolGuid, NULL);
  BS->CloseEvent(Watch);
  BS->CloseEvent(Event);
  BS->UninstallProtocolInterface(Handle, &FaultsProtocolGuid, &FaultsInterface);
#endif
  return EFI_DEVICE_ERROR; // the firmware unloads the image
#elif FAULT == 2
  (void)ImageHandle;
  UINT8 *Buffer = NULL;
  BS->AllocatePool(EfiBootServicesData, 16, (VOID **)&Buffer);
  Buffer[16] = 0xA5; // one byte past the end
  return EFI_SUCCESS;
#elif FAULT == 3
  (void)ImageHandle;
  UINT8 *Buffer = NULL;
  BS->AllocatePool(EfiBootServicesData, 32, (VOID **)&Buffer);
  BS->FreePool(Buffer);
  Buffer[0] = 0x5A; // after the FreePool
  return EFI_SUCCESS;
#endif
}
