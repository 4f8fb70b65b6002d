// A minimal boot-service driver built with gnu-efi: it says hello on the console, finds where
// it was loaded through its own Loaded Image protocol (UEFI 2.10 section 9.1), reads a greeting
// from the variable "Greeting" (section 8.2) and returns EFI_SUCCESS.
#include <efi.h>
#include <efilib.h>

// The vendor GUID the greeting variable is stored under.
static EFI_GUID GreetingVendor = {
    0x8d4b4b5a, 0x0c35, 0x4d3e, {0x9a, 0x3e, 0x55, 0x1f, 0x7d, 0x20, 0x6b, 0x11}};

static void Say(EFI_SYSTEM_TABLE *SystemTable, CHAR16 *Text) {
  SystemTable->ConOut->OutputString(SystemTable->ConOut, Text);
}

// Text of Value as 0x and upper-case hexadecimal digits, unpadded.
static void SayHex(EFI_SYSTEM_TABLE *SystemTable, UINT64 Value) {
  CHAR16 Text[19];
  UINTN Length = 0;
  UINTN Digits = 1;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0)
    Digits++;
  Text[Length++] = L'0';
  Text[Length++] = L'x';
  while (Digits-- > 0)
    Text[Length++] = L"0123456789ABCDEF"[(Value >> (4 * Digits)) & 0xF];
  Text[Length] = 0;
  Say(SystemTable, Text);
}

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_LOADED_IMAGE *Image;
  CHAR16 Greeting[64];
  UINTN Size = sizeof Greeting - sizeof(CHAR16);
  UINT32 Attributes;
  EFI_STATUS Status;

  Say(SystemTable, L"Hello from a gnu-efi driver\r\n");

  Status =
      SystemTable->BootServices->HandleProtocol(ImageHandle, &LoadedImageProtocol, (void **)&Image);
  if (EFI_ERROR(Status))
    return Status;
  Say(SystemTable, L"Loaded at ");
  SayHex(SystemTable, (UINT64)(UINTN)Image->ImageBase);
  Say(SystemTable, L", ");
  SayHex(SystemTable, Image->ImageSize);
  Say(SystemTable, L" bytes\r\n");

  Status = SystemTable->RuntimeServices->GetVariable(L"Greeting", &GreetingVendor, &Attributes,
                                                     &Size, Greeting);
  if (Status == EFI_NOT_FOUND) {
    Say(SystemTable, L"No greeting set\r\n");
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status))
    return Status;
  Greeting[Size / sizeof(CHAR16)] = 0;
  Say(SystemTable, L"Greeting: ");
  Say(SystemTable, Greeting);
  Say(SystemTable, L"\r\n");
  return EFI_SUCCESS;
}
