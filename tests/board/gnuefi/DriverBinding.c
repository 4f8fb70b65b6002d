// A driver of the UEFI driver model (UEFI 2.10 section 11.1): its entry installs the driver
// binding protocol and the component name 2 protocol on its own image handle, then returns.
// Supported answers EFI_UNSUPPORTED for every controller, so nothing is ever started.
#include <efi.h>
#include <efilib.h>

static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH *RemainingDevicePath) {
  (void)This, (void)Controller, (void)RemainingDevicePath;
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH *RemainingDevicePath) {
  (void)This, (void)Controller, (void)RemainingDevicePath;
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  (void)This, (void)Controller, (void)NumberOfChildren, (void)ChildHandleBuffer;
  return EFI_SUCCESS;
}

static CHAR16 DriverName[] = L"Test driver of the driver model";

// Section 11.5: languages are RFC 4646 codes; this driver speaks only "en".
static EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language,
                                       CHAR16 **Name) {
  (void)This;
  if (Language == NULL || Name == NULL)
    return EFI_INVALID_PARAMETER;
  if (Language[0] != 'e' || Language[1] != 'n' || Language[2] != 0)
    return EFI_UNSUPPORTED;
  *Name = DriverName;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                           EFI_HANDLE Controller, EFI_HANDLE Child, CHAR8 *Language,
                                           CHAR16 **Name) {
  (void)This, (void)Controller, (void)Child, (void)Language, (void)Name;
  return EFI_UNSUPPORTED;
}

static EFI_DRIVER_BINDING_PROTOCOL Binding = {Supported, Start, Stop, 0x10, NULL, NULL};
static EFI_COMPONENT_NAME2_PROTOCOL ComponentName2 = {GetDriverName, GetControllerName,
                                                      (CHAR8 *)"en"};

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Binding.ImageHandle = ImageHandle;
  Binding.DriverBindingHandle = ImageHandle;
  return SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &DriverBindingProtocol, &Binding, &ComponentName2Protocol, &ComponentName2,
      NULL);
}
