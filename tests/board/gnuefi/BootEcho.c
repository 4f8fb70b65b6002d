// An image for the boot manager's tests: it says what its loaded image protocol holds (UEFI 2.10
// section 9.1) and the BootCurrent the boot manager set (section 3.3), then returns, so the boot
// manager goes on to the next option. Each value is one "Label 0xVALUE" line (Checks.h); the
// LoadOptions and the FilePath node's name as text lines of their own.
#include "Checks.h"

EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CheckTable = SystemTable;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_LOADED_IMAGE *Loaded = NULL;
  Check(L"LoadedImage", Bs->HandleProtocol(ImageHandle, &LoadedImageProtocol, (void **)&Loaded));
  if (Loaded == NULL)
    return EFI_LOAD_ERROR;
  Check(L"DeviceHandle", (UINT64)(UINTN)Loaded->DeviceHandle);
  void *Fs = NULL;
  Check(L"DeviceFileSystem",
        Bs->HandleProtocol(Loaded->DeviceHandle, &FileSystemProtocol, &Fs));
  // Section 10.3.5.4: a media file path node, type 4 sub-type 4, its name after the header.
  EFI_DEVICE_PATH *Path = Loaded->FilePath;
  if (Path != NULL && DevicePathType(Path) == MEDIA_DEVICE_PATH &&
      DevicePathSubType(Path) == MEDIA_FILEPATH_DP) {
    Say(L"FilePath ");
    Say(((FILEPATH_DEVICE_PATH *)Path)->PathName);
    Say(L"\r\n");
  }
  Check(L"LoadOptionsSize", Loaded->LoadOptionsSize);
  if (Loaded->LoadOptionsSize >= 2) {
    CHAR16 Text[64];
    UINTN Count = Loaded->LoadOptionsSize / 2;
    if (Count > 63)
      Count = 63;
    for (UINTN I = 0; I < Count; I++)
      Text[I] = ((CHAR16 *)Loaded->LoadOptions)[I];
    Text[Count] = 0;
    Say(L"LoadOptions ");
    Say(Text);
    Say(L"\r\n");
  }
  EFI_GUID Global = EFI_GLOBAL_VARIABLE;
  UINT16 Current = 0;
  UINTN Size = sizeof Current;
  EFI_STATUS Status =
      SystemTable->RuntimeServices->GetVariable(L"BootCurrent", &Global, NULL, &Size, &Current);
  Check(L"BootCurrentStatus", Status);
  if (Status == EFI_SUCCESS)
    Check(L"BootCurrent", Current);
  return EFI_SUCCESS;
}
