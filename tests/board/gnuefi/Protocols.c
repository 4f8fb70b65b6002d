// The platform's protocols and tables beyond the boot services, called the way boot loaders call
// them: PART selects the family. Each call's status or value is printed with Check, in a fixed
// order, and the board test holds each to the value the UEFI 2.10 section gives; "done" ends a
// part that returns.
#include "Checks.h"

#define PART_KEYBOARD 1
#define PART_DEVICE_TREE 2
#define PART_KEYBOARD_MISUSE 3

static EFI_BOOT_SERVICES *BS_;

#if PART == PART_KEYBOARD
// Sections 12.2 and 12.3: the keystrokes of --keys "a{up}\n{F12}\e" through ReadKeyStroke,
// ReadKeyStrokeEx and WaitForEvent on WaitForKey and WaitForKeyEx; then a wait with none left.
static void Key(const CHAR16 *Label, EFI_STATUS Status, EFI_INPUT_KEY Key) {
  Check(Label, Status);
  Check(L"  ScanCode", Key.ScanCode);
  Check(L"  UnicodeChar", Key.UnicodeChar);
}

static void RunPart(void) {
  SIMPLE_INPUT_INTERFACE *In = CheckTable->ConIn;
  EFI_GUID ExGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Ex = NULL;
  Check(L"HandleProtocol.ConsoleInHandle.InputEx",
        BS_->HandleProtocol(CheckTable->ConsoleInHandle, &ExGuid, (void **)&Ex));
  if (Ex == NULL)
    return;
  Check(L"InputEx.WaitForKeyEx.IsWaitForKey", Ex->WaitForKeyEx == In->WaitForKey);
  Check(L"Reset", In->Reset(In, FALSE));
  EFI_INPUT_KEY K = {0xFFFF, 0xFFFF};
  Key(L"ReadKeyStroke.1", In->ReadKeyStroke(In, &K), K);
  EFI_KEY_DATA D;
  D.Key.ScanCode = D.Key.UnicodeChar = 0xFFFF;
  D.KeyState.KeyShiftState = 0xFFFFFFFF;
  D.KeyState.KeyToggleState = 0xFF;
  Check(L"ReadKeyStrokeEx.2", Ex->ReadKeyStrokeEx(Ex, &D));
  Check(L"  ScanCode", D.Key.ScanCode);
  Check(L"  UnicodeChar", D.Key.UnicodeChar);
  Check(L"  KeyShiftState", D.KeyState.KeyShiftState);
  Check(L"  KeyToggleState", D.KeyState.KeyToggleState);
  Check(L"CheckEvent.Pending", BS_->CheckEvent(In->WaitForKey));
  UINTN Index = 7;
  Check(L"WaitForEvent.Pending", BS_->WaitForEvent(1, &In->WaitForKey, &Index));
  Check(L"  Index", Index);
  Key(L"ReadKeyStroke.3", In->ReadKeyStroke(In, &K), K);
  EFI_KEY_TOGGLE_STATE Toggle = EFI_TOGGLE_STATE_VALID | EFI_NUM_LOCK_ACTIVE;
  Check(L"SetState", Ex->SetState(Ex, &Toggle));
  Check(L"WaitForEvent.Ex", BS_->WaitForEvent(1, &Ex->WaitForKeyEx, &Index));
  Key(L"ReadKeyStroke.4", In->ReadKeyStroke(In, &K), K);
  Key(L"ReadKeyStroke.5", In->ReadKeyStroke(In, &K), K);
  Key(L"ReadKeyStroke.None", In->ReadKeyStroke(In, &K), K);
  Check(L"CheckEvent.None", BS_->CheckEvent(In->WaitForKey));
  Say(L"waiting\r\n");
  // No key is left and nothing else can end the wait: the run ends here.
  BS_->WaitForEvent(1, &In->WaitForKey, &Index);
  Say(L"woke\r\n");
}
#endif

#if PART == PART_DEVICE_TREE
// Section 4.6: the device tree of --dtb among the configuration tables, as its header's bytes
// (magic 0xD00DFEED, big-endian, and totalsize).
static void RunPart(void) {
  EFI_GUID Dtb = EFI_DTB_TABLE_GUID;
  UINTN Found = 0;
  for (UINTN At = 0; At < CheckTable->NumberOfTableEntries; At++) {
    EFI_CONFIGURATION_TABLE *T = &CheckTable->ConfigurationTable[At];
    if (CompareMem(&T->VendorGuid, &Dtb, sizeof Dtb) == 0) {
      const UINT8 *Tree = T->VendorTable;
      Found++;
      Check(L"Dtb.Magic",
            ((UINT32)Tree[0] << 24) | ((UINT32)Tree[1] << 16) | ((UINT32)Tree[2] << 8) | Tree[3]);
      Check(L"Dtb.TotalSize",
            ((UINT32)Tree[4] << 24) | ((UINT32)Tree[5] << 16) | ((UINT32)Tree[6] << 8) | Tree[7]);
      Check(L"Dtb.PageAligned", ((UINTN)Tree & 0xFFF) == 0);
    }
  }
  Check(L"Dtb.Tables", Found);
  // Section 7.2: the tree's pages are EfiACPIReclaimMemory in the map.
  UINTN Size = 0, Key, DescriptorSize;
  UINT32 Version;
  BS_->GetMemoryMap(&Size, NULL, &Key, &DescriptorSize, &Version);
  Size += 8 * DescriptorSize;
  UINT8 *Map = NULL;
  BS_->AllocatePool(EfiBootServicesData, Size, (void **)&Map);
  UINTN Reclaim = 0;
  if (Map != NULL && BS_->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize,
                                       &Version) == EFI_SUCCESS) {
    for (UINTN At = 0; At + DescriptorSize <= Size; At += DescriptorSize)
      Reclaim += ((EFI_MEMORY_DESCRIPTOR *)(Map + At))->Type == EfiACPIReclaimMemory;
    BS_->FreePool(Map);
  }
  Check(L"Map.AcpiReclaimRegions", Reclaim);
}
#endif

#if PART == PART_KEYBOARD_MISUSE
static EFI_STATUS EFIAPI NoteKey(EFI_KEY_DATA *KeyData) {
  (void)KeyData;
  return EFI_SUCCESS;
}

// Sections 12.2.3, 12.2.5 and 12.2.6 with null and unknown arguments; then ReadKeyStroke polled
// with no end once the one key is read.
static void RunPart(void) {
  EFI_GUID ExGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Ex = NULL;
  BS_->HandleProtocol(CheckTable->ConsoleInHandle, &ExGuid, (void **)&Ex);
  if (Ex == NULL)
    return;
  EFI_KEY_DATA D = {{0, L'q'}, {0, 0}};
  VOID *Notify = NULL;
  Check(L"ReadKeyStrokeEx.NullKeyData", Ex->ReadKeyStrokeEx(Ex, NULL));
  Check(L"RegisterKeyNotify.NullFunction", Ex->RegisterKeyNotify(Ex, &D, NULL, &Notify));
  Check(L"RegisterKeyNotify.Good", Ex->RegisterKeyNotify(Ex, &D, NoteKey, &Notify));
  Check(L"UnregisterKeyNotify.Good", Ex->UnregisterKeyNotify(Ex, Notify));
  Check(L"UnregisterKeyNotify.Again", Ex->UnregisterKeyNotify(Ex, Notify));
  SIMPLE_INPUT_INTERFACE *In = CheckTable->ConIn;
  EFI_INPUT_KEY K = {0, 0};
  while (In->ReadKeyStroke(In, &K) != EFI_SUCCESS)
    ;
  Check(L"ReadKeyStroke.z", K.UnicodeChar);
  while (In->ReadKeyStroke(In, &K) != EFI_SUCCESS)
    ;
  Say(L"a second key\r\n");
}
#endif

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  CheckTable = SystemTable;
  BS_ = SystemTable->BootServices;
  RunPart();
  Say(L"done\r\n");
  return EFI_SUCCESS;
}
