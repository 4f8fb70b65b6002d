// A driver that uses the firmware's own FAT file system on the first volume it finds, as a boot
// loader does (UEFI 2.10 sections 13.4 and 13.5): it opens the volume, reads a file the test put
// there, creates one, writes, reads back, looks at its EFI_FILE_INFO, lists the root and deletes
// a file it made. Each step is one "Label 0xVALUE" line (Checks.h).
#include "Checks.h"

static UINTN Length(const CHAR8 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0)
    Count++;
  return Count;
}

EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  CheckTable = SystemTable;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  Check(L"Locate", Bs->LocateHandleBuffer(ByProtocol, &FileSystemProtocol, NULL, &Count, &Handles));
  Check(L"Volumes", Count);
  if (Count == 0)
    return EFI_NOT_FOUND;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = NULL;
  Check(L"HandleProtocol", Bs->HandleProtocol(Handles[Count - 1], &FileSystemProtocol, (void **)&Fs));
  EFI_FILE_PROTOCOL *Root = NULL, *File = NULL;
  Check(L"OpenVolume", Fs->OpenVolume(Fs, &Root));

  // A file the test wrote with mtools, by another case and with '\' leading.
  Check(L"OpenHello", Root->Open(Root, &File, L"\\efi\\BOOT\\hello.TXT", EFI_FILE_MODE_READ, 0));
  CHAR8 Buffer[64];
  UINTN Size = sizeof Buffer;
  Check(L"ReadHello", File->Read(File, &Size, Buffer));
  Check(L"HelloSize", Size);
  Check(L"HelloFirst", Buffer[0]);
  Size = sizeof Buffer;
  Check(L"ReadAtEnd", File->Read(File, &Size, Buffer));
  Check(L"AtEndSize", Size);
  Check(L"WriteReadOnly", File->Write(File, &Size, Buffer));
  Check(L"CloseHello", File->Close(File));

  Check(L"OpenMissing", Root->Open(Root, &File, L"\\missing.txt", EFI_FILE_MODE_READ, 0));
  Check(L"OpenBadMode", Root->Open(Root, &File, L"x", EFI_FILE_MODE_WRITE, 0));

  const UINT64 Create = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
  Check(L"Create", Root->Open(Root, &File, L"\\Notes From A Driver.txt", Create, 0));
  CHAR8 *Text = (CHAR8 *)"written by a driver\n";
  Size = Length(Text);
  Check(L"Write", File->Write(File, &Size, Text));
  Check(L"Written", Size);
  UINT64 Position = 0;
  Check(L"GetPosition", File->GetPosition(File, &Position));
  Check(L"Position", Position);
  Check(L"Rewind", File->SetPosition(File, 0));
  Size = sizeof Buffer;
  Check(L"ReadBack", File->Read(File, &Size, Buffer));
  Check(L"ReadBackSize", Size);
  UINTN InfoSize = 0;
  Check(L"InfoTooSmall", File->GetInfo(File, &GenericFileInfo, &InfoSize, NULL));
  Check(L"InfoSize", InfoSize);
  UINT8 Info[256];
  InfoSize = sizeof Info;
  Check(L"Info", File->GetInfo(File, &GenericFileInfo, &InfoSize, Info));
  Check(L"InfoFileSize", ((EFI_FILE_INFO *)Info)->FileSize);
  Check(L"InfoAttribute", ((EFI_FILE_INFO *)Info)->Attribute);
  Check(L"Flush", File->Flush(File));
  Check(L"Close", File->Close(File));

  // The root's entries, one EFI_FILE_INFO a call, then a size of 0.
  UINTN Entries = 0;
  for (;;) {
    InfoSize = sizeof Info;
    EFI_STATUS Status = Root->Read(Root, &InfoSize, Info);
    if (EFI_ERROR(Status) || InfoSize == 0)
      break;
    Entries++;
  }
  Check(L"RootEntries", Entries);

  Check(L"CreateGone", Root->Open(Root, &File, L"gone.txt", Create, 0));
  Check(L"Delete", File->Delete(File));
  Check(L"OpenGone", Root->Open(Root, &File, L"gone.txt", EFI_FILE_MODE_READ, 0));

  InfoSize = sizeof Info;
  Check(L"SystemInfo", Root->GetInfo(Root, &FileSystemInfo, &InfoSize, Info));
  Check(L"SystemReadOnly", ((EFI_FILE_SYSTEM_INFO *)Info)->ReadOnly);
  Check(L"CloseRoot", Root->Close(Root));
  Bs->FreePool(Handles);
  return EFI_SUCCESS;
}
