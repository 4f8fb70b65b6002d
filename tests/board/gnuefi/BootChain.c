// A boot loader's last step, for the boot manager's tests: it loads \APPS\ECHO.EFI from the
// device it was itself loaded from, by device path (UEFI 2.10 section 7.4, LoadImage with no
// SourceBuffer: the firmware reads the file through the device's simple file system), and
// starts it. Each status is one "Label 0xVALUE" line (Checks.h).
#include "Checks.h"

EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLib(ImageHandle, SystemTable);
  CheckTable = SystemTable;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_LOADED_IMAGE *Loaded = NULL;
  if (Bs->HandleProtocol(ImageHandle, &LoadedImageProtocol, (void **)&Loaded) != EFI_SUCCESS ||
      Loaded == NULL)
    return EFI_LOAD_ERROR;
  // The device's path with a media file path node after it (section 10.3.5.4).
  EFI_DEVICE_PATH *Path = FileDevicePath(Loaded->DeviceHandle, L"\\APPS\\ECHO.EFI");
  EFI_HANDLE Echo = NULL;
  EFI_STATUS Status = Bs->LoadImage(FALSE, ImageHandle, Path, NULL, 0, &Echo);
  Check(L"ChainLoad", Status);
  if (Status != EFI_SUCCESS)
    return Status;
  Status = Bs->StartImage(Echo, NULL, NULL);
  Check(L"ChainStart", Status);
  return Status;
}
