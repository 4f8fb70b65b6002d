// The entry of an image that holds the project's driver and the MMIO AHCI consumer: the driver's
// own entry runs first and publishes the controllers, as when it is dispatched before the
// consumer; the consumer's driver binding is installed after it, on the same image handle.
#include "tests/board/drivers/MmioConsumer.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern "C" EFI_STATUS EFIAPI DriverWithConsumerEntry(EFI_HANDLE ImageHandle,
                                                     EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = DriverEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return mmioconsumer::Install(ImageHandle, SystemTable);
}
