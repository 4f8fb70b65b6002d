// The image entry of the MMIO AHCI consumer: it installs the driver binding and returns; the
// devices are read when the boot manager connects the driver to them (UEFI 2.10 11.1).
#include "tests/board/drivers/MmioConsumer.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return mmioconsumer::Install(ImageHandle, SystemTable);
}
