// Binding drivers that each break one rule of UEFI 2.10 chapter 11 on a disk controller, so the
// board's tests can show that a boot manager's connect and the end-of-boot disconnect catch it.
// BINDING_MISBEHAVE selects the fault:
//   1  Start fails: it opens Disk I/O BY_DRIVER, closes it again and returns EFI_DEVICE_ERROR.
//   2  Start faults: it reads through a null pointer.
//   3  Stop leaks: Start opens Disk I/O BY_DRIVER and allocates 64 bytes of pool; Stop returns
//      EFI_SUCCESS without closing or freeing either.
// Supported is the same for all: yes to any controller whose Disk I/O it can open BY_DRIVER.
#include "platform/Uefi.h"

namespace {

EFI_BOOT_SERVICES *BootServices;

EFI_STATUS OpenDiskIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  VOID *DiskIo = nullptr;
  return BootServices->OpenProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, &DiskIo,
                                    This->DriverBindingHandle, Controller,
                                    EFI_OPEN_PROTOCOL_BY_DRIVER);
}

void CloseDiskIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
  BootServices->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, This->DriverBindingHandle,
                              Controller);
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status = OpenDiskIo(This, Controller);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CloseDiskIo(This, Controller);
  return EFI_SUCCESS;
}

// A null pointer the compiler cannot see is one, so the access is really made.
template <typename T> T *Null() {
  T *Pointer;
  __asm__ volatile("mov %0, xzr" : "=r"(Pointer));
  return Pointer;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *) {
#if BINDING_MISBEHAVE == 1
  EFI_STATUS Status = OpenDiskIo(This, Controller);
  if (!EFI_ERROR(Status)) {
    CloseDiskIo(This, Controller);
  }
  return EFI_DEVICE_ERROR;
#elif BINDING_MISBEHAVE == 2
  (void)This;
  (void)Controller;
  return static_cast<EFI_STATUS>(*Null<volatile UINT64>());
#elif BINDING_MISBEHAVE == 3
  EFI_STATUS Status = OpenDiskIo(This, Controller);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Kept = nullptr;
  return BootServices->AllocatePool(EfiBootServicesData, 64, &Kept);
#endif
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                       EFI_HANDLE *) {
#if BINDING_MISBEHAVE == 3
  (void)This;
  (void)Controller;
  return EFI_SUCCESS; // what Start opened and allocated is left behind
#else
  CloseDiskIo(This, Controller);
  return EFI_SUCCESS;
#endif
}

EFI_DRIVER_BINDING_PROTOCOL DriverBinding = {Supported, Start, Stop, 0x10, nullptr, nullptr};

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootServices = SystemTable->BootServices;
  DriverBinding.ImageHandle = ImageHandle;
  DriverBinding.DriverBindingHandle = ImageHandle;
  return BootServices->InstallMultipleProtocolInterfaces(&DriverBinding.DriverBindingHandle,
                                                         &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                                         &DriverBinding, nullptr);
}
