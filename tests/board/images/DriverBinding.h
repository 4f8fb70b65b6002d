// A test image's driver binding (UEFI 2.10 section 11.1): its members filled in and the protocol
// installed on a new handle of its own.
#pragma once

#include "tests/UefiProtocols.h"

namespace driverbinding {

inline EFI_STATUS Install(EFI_BOOT_SERVICES *Bs, EFI_DRIVER_BINDING_PROTOCOL &B,
                          EFI_HANDLE ImageHandle, UINT32 Version,
                          EFI_DRIVER_BINDING_SUPPORTED Supported, EFI_DRIVER_BINDING_START Start,
                          EFI_DRIVER_BINDING_STOP Stop) {
  B.Supported = Supported;
  B.Start = Start;
  B.Stop = Stop;
  B.Version = Version;
  B.ImageHandle = ImageHandle;
  B.DriverBindingHandle = nullptr;
  return Bs->InstallMultipleProtocolInterfaces(&B.DriverBindingHandle,
                                               &EFI_DRIVER_BINDING_PROTOCOL_GUID, &B, nullptr);
}

} // namespace driverbinding
