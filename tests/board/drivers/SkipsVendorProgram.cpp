// An image that publishes the four controllers as the project's driver does but leaves the
// third one (0x03210000) without its vendor register program, then installs the AHCI probe's
// driver binding: the probe finds that controller's link down. Built with PUBLISH_ONLY it
// installs no binding of its own, so that the firmware's drivers are the ones that bind.
#include "core/SataController.h"
#include "publication/AhciDevice.h"
#include "tests/UefiProtocols.h"

extern "C" EFI_STATUS EFIAPI AhciProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern "C" EFI_STATUS EFIAPI SkipsVendorProgramEntry(EFI_HANDLE ImageHandle,
                                                     EFI_SYSTEM_TABLE *SystemTable) {
  mBootServices = SystemTable->BootServices;
  for (UINTN Index = 0; Index < sizeof(SATA_CONTROLLERS) / sizeof(SATA_CONTROLLERS[0]); Index++) {
    EFI_HANDLE Handle = nullptr;
    if (Index != 2) {
      ConfigureSataController(SATA_CONTROLLERS[Index].Base);
    }
    const EFI_STATUS Status =
        PublishAhciDevice(&Handle, SATA_CONTROLLERS[Index].Base, SATA_CONTROLLERS[Index].Size);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
#ifdef PUBLISH_ONLY
  (void)ImageHandle;
  return EFI_SUCCESS;
#else
  return AhciProbeEntry(ImageHandle, SystemTable);
#endif
}
