// The image entry of the cpio file-system driver: it installs the driver binding and returns;
// the work is done when the boot manager connects the driver to a controller (UEFI 2.10 11.1).
#include "tests/board/drivers/CpioFs.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return cpiofs::Install(ImageHandle, SystemTable);
}
