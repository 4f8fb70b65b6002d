// A driver whose binding holds a protocol of the image's own BY_DRIVER on the controllers the
// entry makes, and the entry taking that protocol away again (UEFI 2.10 section 7.3,
// UninstallProtocolInterface, ReinstallProtocolInterface, UninstallMultipleProtocolInterfaces:
// the firmware disconnects the drivers that hold it, and connects them again when the interface
// stays or is replaced), and taking it for itself with an EXCLUSIVE open. The binding's Stop lets
// go, or refuses with EFI_ACCESS_DENIED while Refuse is set. The entry checks what the services
// left on the handles and returns EFI_SUCCESS when all of it is as the section says, else an error
// whose low bits number the first check that failed.
#include "tests/UefiProtocols.h"
#include "tests/board/images/DriverBinding.h"
#include "tests/board/images/SelfChecks.h"

namespace {

// UEFI 7.3: the services' signatures (the project's table keeps these slots as plain pointers).
using InstallProtocolInterfaceFn = EFI_STATUS (*)(EFI_HANDLE *, const EFI_GUID *, UINTN, VOID *);
using ReinstallProtocolInterfaceFn = EFI_STATUS (*)(EFI_HANDLE, const EFI_GUID *, VOID *, VOID *);
using UninstallProtocolInterfaceFn = EFI_STATUS (*)(EFI_HANDLE, const EFI_GUID *, VOID *);
using ConnectControllerFn = EFI_STATUS (*)(EFI_HANDLE, EFI_HANDLE *, VOID *, BOOLEAN);

template <typename Fn> Fn Service(VOID *Slot) { return reinterpret_cast<Fn>(Slot); }

constexpr UINTN EFI_NATIVE_INTERFACE = 0;

const EFI_GUID OwnGuid = {
    0x6A1EE2F8, 0x51B0, 0x4C39, {0x9E, 0x2D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
const EFI_GUID OtherGuid = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

EFI_BOOT_SERVICES *Bs;
EFI_DRIVER_BINDING_PROTOCOL Binding;
UINT64 X1, X2, X3, X4, Y; // the interfaces the entry installs
bool Refuse;              // Stop keeps the protocol and answers EFI_ACCESS_DENIED
VOID *StartedWith;        // the interface the last Start opened
UINTN Starts;

using selfchecks::Check;

EFI_STATUS OpenOwn(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, VOID **Interface) {
  return Bs->OpenProtocol(Controller, &OwnGuid, Interface, This->DriverBindingHandle, Controller,
                          EFI_OPEN_PROTOCOL_BY_DRIVER);
}

EFI_STATUS CloseOwn(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  return Bs->CloseProtocol(Controller, &OwnGuid, This->DriverBindingHandle, Controller);
}

// UEFI 11.1.1: Supported opens BY_DRIVER and closes again, so a holder shows.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Interface = nullptr;
  if (EFI_STATUS Status = OpenOwn(This, Controller, &Interface); Status != EFI_SUCCESS) {
    return Status;
  }
  CloseOwn(This, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  Starts++;
  return OpenOwn(This, Controller, &StartedWith);
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                       EFI_HANDLE *) {
  if (Refuse) {
    return EFI_ACCESS_DENIED;
  }
  return CloseOwn(This, Controller);
}

// The interface of OwnGuid on Handle now, or null.
VOID *OwnOn(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  return Bs->HandleProtocol(Handle, &OwnGuid, &Interface) == EFI_SUCCESS ? Interface : nullptr;
}

// One controller whose driver lets go, one whose driver first refuses and then lets go.
void TakeAway(EFI_HANDLE First, EFI_HANDLE Second, EFI_HANDLE ImageHandle) {
  auto Connect = Service<ConnectControllerFn>(Bs->ConnectController);
  auto Uninstall = Service<UninstallProtocolInterfaceFn>(Bs->UninstallProtocolInterface);
  auto Reinstall = Service<ReinstallProtocolInterfaceFn>(Bs->ReinstallProtocolInterface);
  Connect(First, nullptr, nullptr, 0);
  Check(Starts == 1 && StartedWith == &X1);
  Uninstall(First, &OwnGuid, &X1); // Stop lets go: the handle goes with its only protocol
  VOID *Interface = nullptr;
  Check(Bs->HandleProtocol(First, &OwnGuid, &Interface) == EFI_INVALID_PARAMETER);
  Connect(Second, nullptr, nullptr, 0);
  Refuse = true;
  Uninstall(Second, &OwnGuid, &X2);
  Reinstall(Second, &OwnGuid, &X2, &X3);
  Check(OwnOn(Second) == &X2 && Starts == 2); // still there, the driver never reconnected
  Refuse = false;
  Reinstall(Second, &OwnGuid, &X2, &X3); // Stop, the new interface, Start on it
  Check(OwnOn(Second) == &X3 && Starts == 3 && StartedWith == &X3);
  // An agent that is no driver holds the other protocol EXCLUSIVE: the multiple uninstall
  // fails as a whole, and the driver that let go is connected again.
  Bs->OpenProtocol(Second, &OtherGuid, &Interface, ImageHandle, nullptr,
                   EFI_OPEN_PROTOCOL_EXCLUSIVE);
  Bs->UninstallMultipleProtocolInterfaces(Second, &OwnGuid, &X3, &OtherGuid, &Y, nullptr);
  Check(OwnOn(Second) == &X3 && Starts == 4 && StartedWith == &X3);
  Bs->CloseProtocol(Second, &OtherGuid, ImageHandle, nullptr);
  Bs->UninstallMultipleProtocolInterfaces(Second, &OwnGuid, &X3, &OtherGuid, &Y, nullptr);
  Check(Bs->HandleProtocol(Second, &OwnGuid, &Interface) == EFI_INVALID_PARAMETER);
}

// UEFI 7.3, OpenProtocol: an EXCLUSIVE open asks the driver that holds the interface BY_DRIVER
// to let go: refused while its Stop refuses, granted once it lets go.
void OpenExclusive(EFI_HANDLE Third, EFI_HANDLE ImageHandle) {
  Service<ConnectControllerFn>(Bs->ConnectController)(Third, nullptr, nullptr, 0);
  Check(Starts == 5 && StartedWith == &X4);
  VOID *Interface = nullptr;
  Refuse = true;
  Check(Bs->OpenProtocol(Third, &OwnGuid, &Interface, ImageHandle, nullptr,
                         EFI_OPEN_PROTOCOL_EXCLUSIVE) == EFI_ACCESS_DENIED);
  Refuse = false;
  Check(Bs->OpenProtocol(Third, &OwnGuid, &Interface, ImageHandle, nullptr,
                         EFI_OPEN_PROTOCOL_EXCLUSIVE) == EFI_SUCCESS &&
        Interface == &X4);
  Check(Bs->CloseProtocol(Third, &OwnGuid, ImageHandle, nullptr) == EFI_SUCCESS);
}

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  if (EFI_STATUS Status =
          driverbinding::Install(Bs, Binding, ImageHandle, 0x10, Supported, Start, Stop);
      Status != EFI_SUCCESS) {
    return Status;
  }
  EFI_HANDLE First = nullptr, Second = nullptr, Third = nullptr;
  auto Install = Service<InstallProtocolInterfaceFn>(Bs->InstallProtocolInterface);
  Install(&First, &OwnGuid, EFI_NATIVE_INTERFACE, &X1);
  Bs->InstallMultipleProtocolInterfaces(&Second, &OwnGuid, &X2, &OtherGuid, &Y, nullptr);
  Install(&Third, &OwnGuid, EFI_NATIVE_INTERFACE, &X4);
  TakeAway(First, Second, ImageHandle);
  OpenExclusive(Third, ImageHandle);
  return selfchecks::Outcome();
}
