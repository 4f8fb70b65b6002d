// Three driver bindings for a board disk and an entry that connects and disconnects them with
// the optional arguments of UEFI 2.10 section 7.3: ConnectController's DriverImageHandle list
// and RemainingDevicePath, DisconnectController's DriverImageHandle and ChildHandle. A (version
// 0x10) holds Disk I/O, B (0x20) Block I/O and C (0x10) the device path, each BY_DRIVER, so none
// stands in another's way; B is a bus driver whose Start makes two child handles, each opening
// Block I/O BY_CHILD_CONTROLLER, and whose Stop destroys the children it is given. The names A,
// B and C are the order the entry installs them in, so their handles are in that order too. The
// entry checks what reached the drivers and returns EFI_SUCCESS when all of it is as the section
// says, else an error whose low bits number the first check that failed.
#include "tests/UefiProtocols.h"
#include "tests/board/images/DriverBinding.h"
#include "tests/board/images/SelfChecks.h"

namespace {

using InstallProtocolInterfaceFn = EFI_STATUS (*)(EFI_HANDLE *, const EFI_GUID *, UINTN, VOID *);
using UninstallProtocolInterfaceFn = EFI_STATUS (*)(EFI_HANDLE, const EFI_GUID *, VOID *);
using ConnectControllerFn = EFI_STATUS (*)(EFI_HANDLE, EFI_HANDLE *, VOID *, BOOLEAN);
using DisconnectControllerFn = EFI_STATUS (*)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);

template <typename Fn> Fn Service(VOID *Slot) { return reinterpret_cast<Fn>(Slot); }

constexpr UINTN EFI_NATIVE_INTERFACE = 0;
constexpr unsigned COUNT = 3, BUS = 1, CHILDREN = 2;
constexpr UINT32 VERSIONS[COUNT] = {0x10, 0x20, 0x10};

const EFI_GUID DevicePathGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
const EFI_GUID ChildGuid = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
const EFI_GUID *const HELD[COUNT] = {&EFI_DISK_IO_PROTOCOL_GUID, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                     &DevicePathGuid};

// UEFI 10.3.2.4 and 10.3.1: a hardware vendor node naming a child, then End Entire; and End
// Entire alone.
const UINT8 ChildPath[] = {0x01, 0x04, 0x14, 0x00, 0xC0, 1,  2,  3,  4,    5,    6,    7,
                           8,    9,    10,   11,   12,   13, 14, 15, 0x7F, 0xFF, 0x04, 0x00};
const UINT8 EndPath[] = {0x7F, 0xFF, 0x04, 0x00};

EFI_BOOT_SERVICES *Bs;
EFI_DRIVER_BINDING_PROTOCOL Bindings[COUNT];
VOID *SupportedPath[COUNT], *StartPath[COUNT]; // the last RemainingDevicePath each was given
EFI_HANDLE Children[CHILDREN];
UINT64 ChildInterfaces[CHILDREN];
UINTN SupportedOnChildren;

using selfchecks::Check;

unsigned IndexOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return static_cast<unsigned>(This - Bindings);
}

EFI_STATUS OpenHeld(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  VOID *Interface = nullptr;
  return Bs->OpenProtocol(Controller, HELD[IndexOf(This)], &Interface, This->DriverBindingHandle,
                          Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

EFI_STATUS CloseHeld(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  return Bs->CloseProtocol(Controller, HELD[IndexOf(This)], This->DriverBindingHandle, Controller);
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  for (EFI_HANDLE Child : Children) {
    SupportedOnChildren += Child != nullptr && Child == Controller ? 1 : 0;
  }
  SupportedPath[IndexOf(This)] = Remaining;
  if (EFI_STATUS Status = OpenHeld(This, Controller); Status != EFI_SUCCESS) {
    return Status;
  }
  CloseHeld(This, Controller);
  return EFI_SUCCESS;
}

// The bus driver's children: a handle each, holding Block I/O BY_CHILD_CONTROLLER (UEFI 11.1).
EFI_STATUS MakeChildren(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  auto Install = Service<InstallProtocolInterfaceFn>(Bs->InstallProtocolInterface);
  for (unsigned Index = 0; Index < CHILDREN; Index++) {
    Children[Index] = nullptr;
    VOID *Interface = nullptr;
    if (EFI_STATUS Status =
            Install(&Children[Index], &ChildGuid, EFI_NATIVE_INTERFACE, &ChildInterfaces[Index]);
        Status != EFI_SUCCESS) {
      return Status;
    }
    if (EFI_STATUS Status = Bs->OpenProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface,
                                             This->DriverBindingHandle, Children[Index],
                                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        Status != EFI_SUCCESS) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  StartPath[IndexOf(This)] = Remaining;
  if (EFI_STATUS Status = OpenHeld(This, Controller); Status != EFI_SUCCESS) {
    return Status;
  }
  return IndexOf(This) == BUS ? MakeChildren(This, Controller) : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  if (NumberOfChildren == 0) {
    return CloseHeld(This, Controller);
  }
  auto Uninstall = Service<UninstallProtocolInterfaceFn>(Bs->UninstallProtocolInterface);
  for (UINTN Given = 0; Given < NumberOfChildren; Given++) {
    for (unsigned Index = 0; Index < CHILDREN; Index++) {
      if (Children[Index] != nullptr && Children[Index] == ChildHandleBuffer[Given]) {
        Bs->CloseProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, This->DriverBindingHandle,
                          Children[Index]);
        Uninstall(Children[Index], &ChildGuid, &ChildInterfaces[Index]);
        Children[Index] = nullptr;
      }
    }
  }
  return EFI_SUCCESS;
}

bool AllGot(VOID *const (&Paths)[COUNT], const VOID *Path) {
  return Paths[0] == Path && Paths[1] == Path && Paths[2] == Path;
}

// The disk's drivers taken off one at a time, then its children one at a time.
void Disconnects(EFI_HANDLE Disk) {
  auto Disconnect = Service<DisconnectControllerFn>(Bs->DisconnectController);
  EFI_HANDLE Second = Children[1];
  Disconnect(Disk, nullptr, Children[0]); // B lets go of that child only
  Check(Children[0] == nullptr && Children[1] == Second);
  Disconnect(Disk, Bindings[0].DriverBindingHandle, nullptr); // A alone
  Disconnect(Disk, Bindings[0].DriverBindingHandle, nullptr); // A manages it no more
  Disconnect(Disk, nullptr, Second);                          // B's only child, then B
  Check(Children[1] == nullptr);
  Disconnect(Disk, nullptr, nullptr); // C, the last one
  auto *Nothing = reinterpret_cast<EFI_HANDLE>(0x12345);
  Disconnect(Disk, Nothing, nullptr);
  Disconnect(Disk, nullptr, Nothing);
}

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  for (unsigned Index = 0; Index < COUNT; Index++) {
    if (EFI_STATUS Status = driverbinding::Install(Bs, Bindings[Index], ImageHandle,
                                                   VERSIONS[Index], Supported, Start, Stop);
        Status != EFI_SUCCESS) {
      return Status;
    }
  }
  auto Connect = Service<ConnectControllerFn>(Bs->ConnectController);
  // The first disk's handle: the board makes it before any image runs.
  auto *Disk = reinterpret_cast<EFI_HANDLE>(0x400000010);
  // C, then A, then the rest (B) by the driver binding search.
  EFI_HANDLE First[] = {Bindings[2].DriverBindingHandle, Bindings[0].DriverBindingHandle, nullptr};
  Connect(Disk, First, nullptr, 0);
  Check(AllGot(StartPath, nullptr) && Children[0] != nullptr && Children[1] != nullptr);
  Disconnects(Disk);
  // A's binding handle carries nothing the drivers take: no driver starts, which an End node
  // as RemainingDevicePath makes a success.
  Connect(Bindings[0].DriverBindingHandle, nullptr, const_cast<UINT8 *>(EndPath), 0);
  Connect(Bindings[0].DriverBindingHandle, nullptr, nullptr, 0);
  // The path goes to every Supported and Start unchanged; Recursive is ignored with it, so
  // B's new children are not connected.
  Connect(Disk, nullptr, const_cast<UINT8 *>(ChildPath), 1);
  Check(AllGot(SupportedPath, ChildPath) && AllGot(StartPath, ChildPath));
  Check(Children[0] != nullptr && SupportedOnChildren == 0);
  return selfchecks::Outcome();
}
