// Drivers that install driver bindings (UEFI 2.10 section 11.1) for the board's connect and
// disconnect to call. Each binding is on a handle of its own, made by the install; the names A,
// B and C are the order the entry installs them in, so their handles are in that order too.
// Every binding supports a controller that carries Block I/O (a board disk) and nothing else.
// BINDINGS selects the family:
// 1 three bindings, A version 0x10, B 0x20, C 0x10: each Start succeeds;
// 2 the same, with A's Start failing EFI_DEVICE_ERROR;
// 3 the same, with A's Start storing through a null pointer;
// 4 one binding whose Start opens Disk I/O BY_DRIVER and allocates pool, and whose Stop
//   returns EFI_SUCCESS having released neither;
// 5 two bindings, A 0x20 and B 0x10, each opening Disk I/O BY_DRIVER in Supported (closing it
//   again) and in Start (keeping it); A's Start also opens it a second time and succeeds only
//   when that second open is EFI_ALREADY_STARTED. Stop closes what Start opened;
// 6 one binding like those of 5, whose entry connects it to the first disk itself, then
//   disconnects it, then asks to connect a handle that is none: the entry returns EFI_SUCCESS
//   only when those answer EFI_SUCCESS, EFI_SUCCESS and EFI_INVALID_PARAMETER;
// 7 one binding that supports nothing, whose entry asks to connect the first disk
//   CONNECT_LOOP times: it returns EFI_SUCCESS only when every one answers EFI_NOT_FOUND.
#include "tests/UefiProtocols.h"
#include "tests/board/images/DriverBinding.h"

namespace {

EFI_BOOT_SERVICES *Bs;
EFI_HANDLE Image;

#if BINDINGS <= 3
constexpr unsigned COUNT = 3;
constexpr UINT32 VERSIONS[COUNT] = {0x10, 0x20, 0x10};
#elif BINDINGS == 4 || BINDINGS >= 6
constexpr unsigned COUNT = 1;
constexpr UINT32 VERSIONS[COUNT] = {0x10};
#else
constexpr unsigned COUNT = 2;
constexpr UINT32 VERSIONS[COUNT] = {0x20, 0x10};
#endif

EFI_DRIVER_BINDING_PROTOCOL Bindings[COUNT];

unsigned IndexOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return static_cast<unsigned>(This - Bindings);
}

EFI_STATUS OpenDiskIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  VOID *DiskIo = nullptr;
  return Bs->OpenProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, &DiskIo,
                          This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

EFI_STATUS CloseDiskIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  return Bs->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, This->DriverBindingHandle,
                           Controller);
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
#if BINDINGS == 7
  (void)This;
  (void)Controller;
  return EFI_UNSUPPORTED;
#else
  VOID *BlockIo = nullptr;
  if (Bs->HandleProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &BlockIo) != EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
#if BINDINGS >= 5 && BINDINGS <= 6
  // UEFI 11.1.1: a driver's Supported opens BY_DRIVER, so another driver's hold shows.
  if (EFI_STATUS Status = OpenDiskIo(This, Controller); Status != EFI_SUCCESS) {
    return Status;
  }
  CloseDiskIo(This, Controller);
#else
  (void)This;
#endif
  return EFI_SUCCESS;
#endif
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  (void)Controller;
#if BINDINGS == 2
  if (IndexOf(This) == 0) {
    return EFI_DEVICE_ERROR;
  }
#elif BINDINGS == 3
  if (IndexOf(This) == 0) {
    UINT64 *volatile Nowhere = nullptr; // a load the compiler cannot see is null
    *Nowhere = 1;
  }
#elif BINDINGS == 4
  VOID *Kept = nullptr;
  if (EFI_STATUS Status = OpenDiskIo(This, Controller); Status != EFI_SUCCESS) {
    return Status;
  }
  return Bs->AllocatePool(EfiBootServicesData, 64, &Kept);
#elif BINDINGS >= 5 && BINDINGS <= 6
  if (EFI_STATUS Status = OpenDiskIo(This, Controller); Status != EFI_SUCCESS) {
    return Status;
  }
  // UEFI 7.3: the same agent opening BY_DRIVER again is EFI_ALREADY_STARTED.
  if (IndexOf(This) == 0 && OpenDiskIo(This, Controller) != EFI_ALREADY_STARTED) {
    return EFI_DEVICE_ERROR;
  }
#endif
  (void)This;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                       EFI_HANDLE *) {
#if BINDINGS >= 5 && BINDINGS <= 6
  return CloseDiskIo(This, Controller);
#else
  (void)This;
  (void)Controller;
  return EFI_SUCCESS; // BINDINGS 4: the open and the pool stay behind
#endif
}

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  Image = ImageHandle;
  for (unsigned Index = 0; Index < COUNT; Index++) {
    if (EFI_STATUS Status = driverbinding::Install(Bs, Bindings[Index], Image, VERSIONS[Index],
                                                   Supported, Start, Stop);
        Status != EFI_SUCCESS) {
      return Status;
    }
  }
#if BINDINGS >= 6
  // UEFI 7.3: ConnectController and DisconnectController, slots the project's table leaves
  // as plain pointers.
  using ConnectFn =
      EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN);
  using DisconnectFn = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
  const auto Connect = reinterpret_cast<ConnectFn>(Bs->ConnectController);
  const auto Disconnect = reinterpret_cast<DisconnectFn>(Bs->DisconnectController);
  // The first disk's handle: the board makes it before any image runs.
  auto *Disk = reinterpret_cast<EFI_HANDLE>(0x400000010);
#if BINDINGS == 7
  (void)Disconnect;
  // UEFI 7.3: no driver supports the controller, so each connect is EFI_NOT_FOUND.
  for (unsigned Round = 0; Round < CONNECT_LOOP; Round++) {
    if (Connect(Disk, nullptr, nullptr, 0) != EFI_NOT_FOUND) {
      return EFIERR(103);
    }
  }
#else
  auto *Nothing = reinterpret_cast<EFI_HANDLE>(0x12345);
  if (Connect(Disk, nullptr, nullptr, 0) != EFI_SUCCESS) {
    return EFIERR(100);
  }
  if (Disconnect(Disk, nullptr, nullptr) != EFI_SUCCESS) {
    return EFIERR(101);
  }
  if (Connect(Nothing, nullptr, nullptr, 1) != EFI_INVALID_PARAMETER) {
    return EFIERR(102);
  }
#endif
#endif
  return EFI_SUCCESS;
}
