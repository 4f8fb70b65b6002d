// Bus drivers of the UEFI driver model (UEFI 2.10 section 11.1) that go at the firmware's
// connect and disconnect: a controller of the image's own (a handle with PARENT_GUID) that one
// driver binding supports; its Start makes children, each a handle with CHILD_GUID that opens
// the controller's PARENT_GUID BY_CHILD_CONTROLLER, and its Stop lets go of the children it is
// given, or of the controller with none. BUS selects the driver:
//   1  bus-forty: one controller, 40 children;
//   2  nested-disconnect: two controllers, 3 and 5 children; the first Stop with children calls
//      DisconnectController on the other controller before it lets go of its own, and fails
//      (EFI_DEVICE_ERROR) when its ChildHandleBuffer no longer holds the children it made;
//   3  bus-chain: each child is itself a controller of the binding with one child of its own,
//      until the handle database is full;
//   4  binding-chain: 100 bindings, binding N supporting the controllers that carry the GUID of
//      link N and making one child with that of link N + 1;
//   5  bus-chain-sloppy: bus-chain whose Stop lets go of nothing and answers EFI_SUCCESS.
#include "tests/UefiProtocols.h"
#include "tests/board/images/DriverBinding.h"
#include "tests/board/images/ImageServices.h"

namespace {

EFI_BOOT_SERVICES *Bs;

constexpr EFI_GUID PARENT_GUID = {
    0x7D1E2F3A, 0x4B5C, 0x4D6E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x00}};

#if BUS == 1
constexpr unsigned CONTROLLERS = 1, BINDINGS = 1;
constexpr UINTN CHILDREN[CONTROLLERS] = {40};
#elif BUS == 2
constexpr unsigned CONTROLLERS = 2, BINDINGS = 1;
constexpr UINTN CHILDREN[CONTROLLERS] = {3, 5};
#elif BUS == 3 || BUS == 5
constexpr unsigned CONTROLLERS = 1, BINDINGS = 1;
#else
constexpr unsigned CONTROLLERS = 1, BINDINGS = 100;
#endif

// Link N's GUID: PARENT_GUID with N in its last byte.
EFI_GUID Link(unsigned N) {
  EFI_GUID Guid = PARENT_GUID;
  Guid.Data4[7] = static_cast<UINT8>(N);
  return Guid;
}
EFI_GUID Links[BINDINGS + 1];
UINT64 Interfaces[BINDINGS + 1];

EFI_DRIVER_BINDING_PROTOCOL Bindings[BINDINGS];
unsigned IndexOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return static_cast<unsigned>(This - Bindings);
}

#if BUS <= 2
EFI_HANDLE Controllers[CONTROLLERS];
EFI_HANDLE Made[CONTROLLERS][40];
unsigned Which(EFI_HANDLE Controller) { return Controller == Controllers[0] ? 0 : 1; }
#endif
#if BUS == 2
bool Nested = false;
#endif

// The link the binding This serves: what its controllers carry and its children get.
const EFI_GUID *Parent(EFI_DRIVER_BINDING_PROTOCOL *This) { return &Links[IndexOf(This)]; }
// A bus's children carry the next link's GUID, which no binding of 1 and 2 supports; a chain's
// carry the controller's own.
const EFI_GUID *Child(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return &Links[BUS == 3 || BUS == 5 ? IndexOf(This) : IndexOf(This) + 1];
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Interface = nullptr;
  return Bs->OpenProtocol(Controller, Parent(This), &Interface, This->DriverBindingHandle,
                          Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      Bs->OpenProtocol(Controller, Parent(This), &Interface, This->DriverBindingHandle, Controller,
                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
#if BUS <= 2
  const UINTN Count = CHILDREN[Which(Controller)];
#else
  const UINTN Count = 1;
#endif
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_HANDLE Made1 = nullptr;
    // A chain's child is a controller of the next link: the interface of the link it carries.
    if (Bs->InstallMultipleProtocolInterfaces(&Made1, Child(This), &Interfaces[IndexOf(This)],
                                              nullptr) != EFI_SUCCESS) {
      break; // the database is full: the chain ends here
    }
#if BUS <= 2
    Made[Which(Controller)][Index] = Made1;
#endif
    Bs->OpenProtocol(Controller, Parent(This), &Interface, This->DriverBindingHandle, Made1,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
#if BUS == 5
  return EFI_SUCCESS;
#endif
  if (NumberOfChildren == 0) {
    return Bs->CloseProtocol(Controller, Parent(This), This->DriverBindingHandle, Controller);
  }
#if BUS == 2
  if (!Nested) {
    Nested = true;
    typedef EFI_STATUS(EFIAPI * DISCONNECT)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
    auto Disconnect = imagesvc::Service<DISCONNECT>(Bs->DisconnectController);
    Disconnect(Controllers[1 - Which(Controller)], nullptr, nullptr);
  }
  // What the firmware passed is still what it passed: this controller's children, in order.
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    if (NumberOfChildren != CHILDREN[Which(Controller)] ||
        ChildHandleBuffer[Index] != Made[Which(Controller)][Index]) {
      return EFI_DEVICE_ERROR;
    }
  }
#endif
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    Bs->CloseProtocol(Controller, Parent(This), This->DriverBindingHandle,
                      ChildHandleBuffer[Index]);
    Bs->UninstallMultipleProtocolInterfaces(ChildHandleBuffer[Index], Child(This),
                                            &Interfaces[IndexOf(This)], nullptr);
  }
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  for (unsigned N = 0; N <= BINDINGS; N++) {
    Links[N] = Link(N);
  }
  for (unsigned N = 0; N < BINDINGS; N++) {
    EFI_STATUS Status =
        driverbinding::Install(Bs, Bindings[N], ImageHandle, 0x10, Supported, Start, Stop);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  for (unsigned N = 0; N < CONTROLLERS; N++) {
    EFI_HANDLE Controller = nullptr;
    EFI_STATUS Status =
        Bs->InstallMultipleProtocolInterfaces(&Controller, &Links[0], &Interfaces[0], nullptr);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
#if BUS <= 2
    Controllers[N] = Controller;
#endif
  }
  return EFI_SUCCESS;
}
