// A driver of the tests' own with a deliberate fault that does not end its run: it frees one
// pool buffer twice (UEFI 2.10 section 7.2, FreePool: EFI_INVALID_PARAMETER for a buffer that is
// no longer allocated) and returns. Booted before another faulting driver, both faults are named,
// each at a line of its own image's source.
#include <efi.h>
#include <efilib.h>

static UINTN Freed;

static VOID Release(EFI_BOOT_SERVICES *BS, VOID *Buffer) {
  if (!EFI_ERROR(BS->FreePool(Buffer)))
    Freed++;
}

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  EFI_BOOT_SERVICES *BS = SystemTable->BootServices;
  SystemTable->ConOut->OutputString(SystemTable->ConOut, L"double free driver\r\n");
  VOID *Buffer = NULL;
  if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, 24, &Buffer)))
    return EFI_OUT_OF_RESOURCES;
  Release(BS, Buffer);
  BS->FreePool(Buffer); // the second FreePool of the same buffer
  return Freed == 1 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
