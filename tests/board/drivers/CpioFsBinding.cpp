// The driver binding of the cpio file-system driver (UEFI 2.10 sections 11.1 and 11.5): Supported
// tests a controller, Start puts the simple file system protocol on it, Stop takes it off.
#include "tests/board/drivers/CpioFs.h"

namespace cpiofs {

EFI_BOOT_SERVICES *BootServices;

namespace {

// UEFI 11.1: 0x10 is the first version for drivers that are not platform or bus specific. A
// build may give another, so that two copies of the driver compete for a disk by version.
#ifndef CPIOFS_DRIVER_VERSION
#define CPIOFS_DRIVER_VERSION 0x10
#endif
constexpr UINT32 DRIVER_VERSION = CPIOFS_DRIVER_VERSION;

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language,
                                const CHAR16 **DriverName);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE,
                                    const CHAR8 *, const CHAR16 **);

// Volumes started and not yet stopped: the image may not be unloaded under them.
UINTN StartedVolumes;

EFI_DRIVER_BINDING_PROTOCOL DriverBinding = {Supported,      Start,   Stop,
                                             DRIVER_VERSION, nullptr, nullptr};
EFI_COMPONENT_NAME2_PROTOCOL ComponentName2 = {GetDriverName, GetControllerName, "en"};

// Bytes on the medium Block I/O describes; 0 when the medium is absent or its size overflows.
UINT64 MediaBytes(const EFI_BLOCK_IO_MEDIA *Media) {
  if (Media == nullptr || !Media->MediaPresent || Media->BlockSize == 0 ||
      Media->LastBlock == ~static_cast<EFI_LBA>(0)) {
    return 0;
  }
  UINT64 Blocks = Media->LastBlock + 1;
  return Blocks > ~static_cast<UINT64>(0) / Media->BlockSize ? 0 : Blocks * Media->BlockSize;
}

// CPIO_MEDIA.Read for a volume: Disk I/O with the media id seen in Start, so a changed medium
// answers EFI_MEDIA_CHANGED instead of other bytes.
EFI_STATUS DiskRead(VOID *Context, UINT64 Offset, UINTN Size, VOID *Buffer) {
  auto *Volume = static_cast<CPIO_FS_VOLUME *>(Context);
  return Volume->DiskIo->ReadDisk(Volume->DiskIo, Volume->MediaId, Offset, Size, Buffer);
}

// Opens Disk I/O by the driver and Block I/O to look at the medium (UEFI 11.1.1), as Supported
// and Start both do. On failure nothing stays open.
EFI_STATUS OpenDisk(EFI_HANDLE Agent, EFI_HANDLE Controller, EFI_DISK_IO_PROTOCOL **DiskIo,
                    EFI_BLOCK_IO_PROTOCOL **BlockIo) {
  EFI_STATUS Status = BootServices->OpenProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID,
                                                 reinterpret_cast<VOID **>(DiskIo), Agent,
                                                 Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status; // EFI_ALREADY_STARTED and EFI_ACCESS_DENIED pass through as 11.1.1 asks
  }
  Status = BootServices->OpenProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID,
                                      reinterpret_cast<VOID **>(BlockIo), Agent, Controller,
                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || *BlockIo == nullptr) {
    BootServices->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, Agent, Controller);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void CloseDisk(EFI_HANDLE Agent, EFI_HANDLE Controller) {
  BootServices->CloseProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, Agent, Controller);
  BootServices->CloseProtocol(Controller, &EFI_DISK_IO_PROTOCOL_GUID, Agent, Controller);
}

// UEFI 11.1.1: only a quick look (a medium with a newc magic at its start); what Supported
// opened is closed again whatever the answer.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_HANDLE Agent = This->DriverBindingHandle;
  EFI_STATUS Status = OpenDisk(Agent, Controller, &DiskIo, &BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CPIO_FS_VOLUME Probe;
  Probe.DiskIo = DiskIo;
  Probe.MediaId = BlockIo->Media != nullptr ? BlockIo->Media->MediaId : 0;
  cpio::CPIO_MEDIA Media = {DiskRead, &Probe, MediaBytes(BlockIo->Media)};
  bool Ours = Media.Size != 0 && cpio::HasMagic(Media);
  CloseDisk(Agent, Controller);
  return Ours ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// UEFI 11.1.2: the whole volume is checked before the file system is installed; each failure
// path frees and closes, the later step first.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_HANDLE Agent = This->DriverBindingHandle;
  EFI_STATUS Status = OpenDisk(Agent, Controller, &DiskIo, &BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Memory = nullptr;
  Status = BootServices->AllocatePool(EfiBootServicesData, sizeof(CPIO_FS_VOLUME), &Memory);
  if (EFI_ERROR(Status) || Memory == nullptr) {
    CloseDisk(Agent, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Volume = static_cast<CPIO_FS_VOLUME *>(Memory);
  ZeroBytes(Volume, sizeof(*Volume));
  Volume->FileSystem.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Volume->FileSystem.OpenVolume = OpenVolume;
  Volume->Signature = VOLUME_SIGNATURE;
  Volume->Controller = Controller;
  Volume->DriverBindingHandle = Agent;
  Volume->DiskIo = DiskIo;
  Volume->BlockIo = BlockIo;
  Volume->MediaId = BlockIo->Media != nullptr ? BlockIo->Media->MediaId : 0;
  Volume->BlockSize = BlockIo->Media != nullptr ? BlockIo->Media->BlockSize : 0;
  Volume->Media = {DiskRead, Volume, MediaBytes(BlockIo->Media)};
  UINTN Entries = 0;
  Status = Volume->Media.Size == 0 ? EFI_NO_MEDIA
                                   : cpio::CheckVolume(Volume->Media, Volume->Scratch, Entries);
  if (!EFI_ERROR(Status)) {
    Status = BootServices->InstallMultipleProtocolInterfaces(
        &Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Volume->FileSystem, nullptr);
  }
  if (EFI_ERROR(Status)) {
    BootServices->FreePool(Volume);
    CloseDisk(Agent, Controller);
    return Status;
  }
  StartedVolumes++;
  return EFI_SUCCESS;
}

// UEFI 11.1.3. A volume with files still open is not taken away under them: EFI_ACCESS_DENIED,
// and the controller stays as it was.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                       EFI_HANDLE *) {
  EFI_HANDLE Agent = This->DriverBindingHandle;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_STATUS Status = BootServices->OpenProtocol(Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                 reinterpret_cast<VOID **>(&FileSystem), Agent,
                                                 Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  // The look Stop took is not kept: it is closed before anything else happens.
  BootServices->CloseProtocol(Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, Agent, Controller);
  auto *Volume = reinterpret_cast<CPIO_FS_VOLUME *>(FileSystem);
  if (Volume == nullptr || Volume->Signature != VOLUME_SIGNATURE) {
    return EFI_UNSUPPORTED;
  }
  if (Volume->OpenFiles != 0) {
    return EFI_ACCESS_DENIED;
  }
  Status = BootServices->UninstallMultipleProtocolInterfaces(
      Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Volume->FileSystem, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CloseDisk(Agent, Controller);
  Volume->Signature = 0;
  BootServices->FreePool(Volume);
  StartedVolumes--;
  return EFI_SUCCESS;
}

// EFI_LOADED_IMAGE_PROTOCOL.Unload (UEFI 9.1, 7.4.6): refused while a volume is started, since
// its file system's code is this image; otherwise the protocols the entry installed come off.
EFI_STATUS EFIAPI Unload(EFI_HANDLE ImageHandle) {
  if (StartedVolumes != 0) {
    return EFI_ACCESS_DENIED;
  }
  return BootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &DriverBinding,
      &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &ComponentName2, nullptr);
}

// UEFI 11.5.1: the driver's name in its one language, English.
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language,
                                const CHAR16 **DriverName) {
  if (Language == nullptr || DriverName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Language[0] != 'e' || Language[1] != 'n' || Language[2] != 0) {
    return EFI_UNSUPPORTED;
  }
  *DriverName = u"Read-only cpio (newc) file system driver";
  return EFI_SUCCESS;
}

// UEFI 11.5.2: controllers are not named by this driver.
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE,
                                    const CHAR8 *, const CHAR16 **) {
  return EFI_UNSUPPORTED;
}

} // namespace

EFI_STATUS Install(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BootServices = SystemTable->BootServices;
  DriverBinding.ImageHandle = ImageHandle;
  DriverBinding.DriverBindingHandle = ImageHandle;
  StartedVolumes = 0;
  EFI_STATUS Status = BootServices->InstallMultipleProtocolInterfaces(
      &DriverBinding.DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &DriverBinding,
      &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &ComponentName2, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The image can be unloaded when firmware gives it a loaded image protocol to say so in.
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  if (!EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                              reinterpret_cast<VOID **>(&LoadedImage))) &&
      LoadedImage != nullptr) {
    LoadedImage->Unload = Unload;
  }
  return EFI_SUCCESS;
}

EFI_DRIVER_BINDING_PROTOCOL *Binding() { return &DriverBinding; }

} // namespace cpiofs
