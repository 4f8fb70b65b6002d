// Image entry: serial bring-up, then each SATA controller programmed and published in turn.
#include "core/SataController.h"
#include "platform/Uefi.h"
#include "publication/AhciDevice.h"
#include "serial/SerialUart.h"

static_assert(sizeof(SATA_CONTROLLERS) / sizeof(SATA_CONTROLLERS[0]) <= MAX_PUBLISHED_AHCI_DEVICES,
              "every publication must be remembered so an error exit can retain it");

// UEFI 4.1: the image entry point. Returns EFI_SUCCESS once every controller is published, or
// the status of the first publication that failed; the controllers after it are not touched.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;

  InitializeSerialUart();
  mBootServices = SystemTable->BootServices;

  EFI_HANDLE Handle;
  for (const SATA_CONTROLLER &Controller : SATA_CONTROLLERS) {
    // Null asks the firmware for a new handle for every controller.
    Handle = nullptr;
    ConfigureSataController(Controller.Base);
    const EFI_STATUS Status = PublishAhciDevice(&Handle, Controller.Base, Controller.Size);
    if (EFI_ERROR(Status)) {
      // The firmware unloads an image whose entry fails; what is already published must not
      // point into it afterwards.
      RetainPublishedAhciDevices();
      return Status;
    }
  }
  return EFI_SUCCESS;
}
