// A driver written as most gnu-efi programs are: InitializeLib first (it keeps the system
// table, opens the image's Loaded Image protocol and sets up libefi), then libefi's Print,
// which formats into a pool buffer and writes it with ConOut->OutputString.
#include <efi.h>
#include <efilib.h>

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLib(ImageHandle, SystemTable);
  Print(L"libefi Print: %d %x %s\n", 42, 0xBEEF, L"text");
  return EFI_SUCCESS;
}
