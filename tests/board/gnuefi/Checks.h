// Output of the gnu-efi test drivers: one line per check on the console, "Label 0xVALUE",
// the value in upper-case hexadecimal without padding, so a board test can read them back from
// the report's console text and compare them with the statuses the UEFI specification gives.
#ifndef GNUEFI_TEST_CHECKS_H
#define GNUEFI_TEST_CHECKS_H

#include <efi.h>
#include <efilib.h>

static EFI_SYSTEM_TABLE *CheckTable;

static void Say(const CHAR16 *Text) {
  CheckTable->ConOut->OutputString(CheckTable->ConOut, (CHAR16 *)Text);
}

static void SayHex(UINT64 Value) {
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
  Say(Text);
}

// One line: Label, a space, Value.
static void Check(const CHAR16 *Label, UINT64 Value) {
  Say(Label);
  Say(L" ");
  SayHex(Value);
  Say(L"\r\n");
}

#endif
