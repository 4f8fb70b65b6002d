// The platform's protocols and tables beyond the boot services, called the way boot loaders call
// them: PART selects the family. Each call's status or value is printed with Check, in a fixed
// order, and the board test holds each to the value the UEFI 2.10 section gives; "done" ends a
// part that returns.
#include "Checks.h"

#define PART_KEYBOARD 1
#define PART_DEVICE_TREE 2
#define PART_KEYBOARD_MISUSE 3
#define PART_DEVICE_PATHS 4
#define PART_DECOMPRESS 5
#define PART_CAPSULES 6
#define PART_CAPSULE_RESET 7
#define PART_KEYBOARD_MENU 8

static EFI_BOOT_SERVICES *BS_;
static EFI_HANDLE ImageHandle_;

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

#if PART == PART_DEVICE_PATHS
// Sections 10.5 and 10.6 through the protocols LocateProtocol finds: a boot path's text in both
// forms, a node's, and the utilities putting paths together and taking instances apart.
static EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText;

// PciRoot(0x0)/Pci(0x1,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,...,0x800,0x100000)/\EFI, then the end.
static UINT8 BootPath[] = {
    0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, // PciRoot(0x0)
    0x01, 0x01, 0x06, 0x00, 0x00, 0x01,                                     // Pci(0x1,0x0)
    0x03, 0x12, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00,             // Sata
    0x04, 0x01, 0x2A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x8E, 0x8F, 0x8C,
    0x95, 0xAC, 0x70, 0x47, 0x81, 0x4A, 0x21, 0x99, 0x4F, 0x2D, 0xBC, 0x8F, 0x02, 0x02, // HD
    0x04, 0x04, 0x0C, 0x00, '\\', 0x00, 'E',  0x00, 'F',  0x00, 'I',  0x00, // \EFI, no null
    0x7F, 0xFF, 0x04, 0x00};
// PciRoot(0x0) alone.
static UINT8 RootPath[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A,
                           0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};

// "Label text" on one line, the text freed after.
static void SayText(const CHAR16 *Label, CHAR16 *Text) {
  Say(Label);
  Say(L" ");
  Say(Text != NULL ? Text : L"(null)");
  Say(L"\r\n");
  if (Text != NULL)
    BS_->FreePool(Text);
}

static void PathText(const CHAR16 *Label, EFI_DEVICE_PATH *Path) {
  SayText(Label, ToText->ConvertDevicePathToText(Path, FALSE, FALSE));
}

static void RunPart(void) {
  EFI_GUID ToTextGuid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
  EFI_GUID UtilitiesGuid = EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *U = NULL;
  Check(L"LocateProtocol.ToText", BS_->LocateProtocol(&ToTextGuid, NULL, (void **)&ToText));
  Check(L"LocateProtocol.Utilities", BS_->LocateProtocol(&UtilitiesGuid, NULL, (void **)&U));
  if (ToText == NULL || U == NULL)
    return;
  EFI_DEVICE_PATH *Boot = (EFI_DEVICE_PATH *)BootPath;
  PathText(L"Path", Boot);
  SayText(L"Display", ToText->ConvertDevicePathToText(Boot, TRUE, TRUE));
  SayText(L"Node",
          ToText->ConvertDeviceNodeToText((EFI_DEVICE_PATH *)(BootPath + 18), FALSE, FALSE));
  Check(L"ConvertDevicePathToText.Null",
        (UINTN)ToText->ConvertDevicePathToText(NULL, FALSE, FALSE));
  Check(L"GetDevicePathSize", U->GetDevicePathSize(Boot));
  Check(L"GetDevicePathSize.Null", U->GetDevicePathSize(NULL));
  EFI_DEVICE_PATH *Copy = U->DuplicateDevicePath(Boot);
  Check(L"DuplicateDevicePath.Same",
        Copy != NULL && CompareMem(Copy, BootPath, sizeof BootPath) == 0);
  if (Copy != NULL)
    Check(L"FreePool.Copy", BS_->FreePool(Copy));
  EFI_DEVICE_PATH *Usb = U->CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, 6);
  Check(L"CreateDeviceNode", Usb != NULL);
  if (Usb == NULL)
    return;
  ((UINT8 *)Usb)[4] = 2; // ParentPortNumber
  EFI_DEVICE_PATH *RootUsb = U->AppendDeviceNode((EFI_DEVICE_PATH *)RootPath, Usb);
  PathText(L"AppendDeviceNode", RootUsb);
  EFI_DEVICE_PATH *Both = U->AppendDevicePathInstance(RootUsb, (EFI_DEVICE_PATH *)RootPath);
  PathText(L"AppendDevicePathInstance", Both);
  Check(L"IsDevicePathMultiInstance", U->IsDevicePathMultiInstance(Both));
  Check(L"IsDevicePathMultiInstance.One", U->IsDevicePathMultiInstance(RootUsb));
  EFI_DEVICE_PATH *Cursor = Both;
  UINTN Size = 0;
  EFI_DEVICE_PATH *First = U->GetNextDevicePathInstance(&Cursor, &Size);
  PathText(L"Instance.1", First);
  Check(L"Instance.1.Size", Size);
  Check(L"Instance.1.NextAt", (UINTN)((UINT8 *)Cursor - (UINT8 *)Both));
  EFI_DEVICE_PATH *Second = U->GetNextDevicePathInstance(&Cursor, &Size);
  PathText(L"Instance.2", Second);
  Check(L"Instance.2.Size", Size);
  Check(L"Instance.2.Last", Cursor == NULL);
  PathText(L"AppendDevicePath", U->AppendDevicePath((EFI_DEVICE_PATH *)RootPath, Boot));
  PathText(L"AppendDevicePath.Nulls", U->AppendDevicePath(NULL, NULL));
  EFI_GUID LoadedGuid = LOADED_IMAGE_PROTOCOL;
  EFI_LOADED_IMAGE *Loaded = NULL;
  BS_->HandleProtocol(ImageHandle_, &LoadedGuid, (void **)&Loaded);
  if (Loaded != NULL)
    PathText(L"LoadedImage.FilePath", Loaded->FilePath);
  BS_->FreePool(First);
  BS_->FreePool(Second);
  BS_->FreePool(Both);
  BS_->FreePool(RootUsb);
  BS_->FreePool(Usb);
}
#endif

#if PART == PART_DECOMPRESS
// Section 19.5, EFI_DECOMPRESS_PROTOCOL, on a stream written from chapter 19's format: "A", "B",
// then a match of 6 bytes at distance 2 (the fields are listed in DecompressTest.cpp's
// Alternating()): 11 bytes of stream after the header.
struct Decompress;
typedef EFI_STATUS(EFIAPI *GET_INFO)(struct Decompress *, VOID *, UINT32, UINT32 *, UINT32 *);
typedef EFI_STATUS(EFIAPI *DECOMPRESS)(struct Decompress *, VOID *, UINT32, VOID *, UINT32, VOID *,
                                       UINT32);
struct Decompress {
  GET_INFO GetInfo;
  DECOMPRESS Decompress;
};
static UINT8 Stream[] = {0x0B, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x03,
                         0x28, 0x04, 0x4A, 0x08, 0x16, 0xD9, 0x59, 0x80, 0xAC};
static UINT8 Out[16];
static UINT8 Scratch[0x4000];

static void RunPart(void) {
  EFI_GUID Guid = {0xD8117CFE, 0x94A6, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
  struct Decompress *D = NULL;
  Check(L"LocateProtocol.Decompress", BS_->LocateProtocol(&Guid, NULL, (void **)&D));
  if (D == NULL)
    return;
  UINT32 DestinationSize = 0, ScratchSize = 0;
  Check(L"GetInfo", D->GetInfo(D, Stream, sizeof Stream, &DestinationSize, &ScratchSize));
  Check(L"GetInfo.DestinationSize", DestinationSize);
  Check(L"GetInfo.ScratchSize", ScratchSize);
  Check(L"Decompress",
        D->Decompress(D, Stream, sizeof Stream, Out, sizeof Out, Scratch, sizeof Scratch));
  Check(L"Decompress.Bytes", CompareMem(Out, "ABABABAB", 8) == 0);
  // With an original size of 7 the 6-byte match runs past it: the data is corrupted.
  Stream[4] = 7;
  SetMem(Out, sizeof Out, 0);
  Check(L"Decompress.Corrupted",
        D->Decompress(D, Stream, sizeof Stream, Out, sizeof Out, Scratch, sizeof Scratch));
  Check(L"Decompress.Corrupted.Untouched", Out[0]);
  Check(L"GetInfo.Short", D->GetInfo(D, Stream, 4, &DestinationSize, &ScratchSize));
}
#endif

#if PART == PART_CAPSULES || PART == PART_CAPSULE_RESET
// Section 8.5.3: capsules of 64 bytes, their 28-byte header first, under the GUID
// 6DCBD5ED-E82D-4C44-BDA1-7194199AD92A.
struct Capsule {
  EFI_CAPSULE_HEADER Header;
  UINT8 Payload[36];
};
#define CAPSULE_GUID                                                                               \
  {                                                                                                \
    0x6DCBD5ED, 0xE82D, 0x4C44, { 0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A }                 \
  }
static EFI_CAPSULE_BLOCK_DESCRIPTOR List[3];
#endif

#if PART == PART_CAPSULES
static struct Capsule Persisting = {{CAPSULE_GUID, 28, CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 64},
                                    {0}};
// Flags of the GUID's own only (bit 0): processed at once. INITIATE_RESET alone breaks 8.5.3's
// rule that it comes with PERSIST_ACROSS_RESET.
static struct Capsule AtOnce = {{CAPSULE_GUID, 28, 0x1, 64}, {0}};
static struct Capsule BadFlags = {{CAPSULE_GUID, 28, CAPSULE_FLAGS_INITIATE_RESET, 64}, {0}};
static struct Capsule BadSize = {{CAPSULE_GUID, 64, 0, 32}, {0}};

static void RunPart(void) {
  EFI_RUNTIME_SERVICES *RT = CheckTable->RuntimeServices;
  EFI_CAPSULE_HEADER *One[1] = {&Persisting.Header};
  UINT64 Max = 0;
  EFI_RESET_TYPE Reset = 7;
  Check(L"Query", RT->QueryCapsuleCapabilities(One, 1, &Max, &Reset));
  Check(L"Query.MaximumCapsuleSize", Max);
  Check(L"Query.ResetType", Reset);
  Check(L"Query.NullMaximum", RT->QueryCapsuleCapabilities(One, 1, NULL, &Reset));
  EFI_CAPSULE_HEADER *Bad[1] = {&BadFlags.Header};
  Check(L"Query.BadFlags", RT->QueryCapsuleCapabilities(Bad, 1, &Max, &Reset));
  Check(L"Update.NoCapsules", RT->UpdateCapsule(One, 0, 0));
  Check(L"Update.BadFlags", RT->UpdateCapsule(Bad, 1, 0));
  EFI_CAPSULE_HEADER *Small[1] = {&BadSize.Header};
  Check(L"Update.HeaderPastCapsule", RT->UpdateCapsule(Small, 1, 0));
  Check(L"Update.PersistNoList", RT->UpdateCapsule(One, 1, 0));
  // A list of 16 bytes for a 64-byte capsule.
  List[0].Length = 16;
  List[0].Union.DataBlock = (EFI_PHYSICAL_ADDRESS)(UINTN)&Persisting;
  List[1].Length = 0;
  List[1].Union.ContinuationPointer = 0;
  Check(L"Update.ListTooShort", RT->UpdateCapsule(One, 1, (EFI_PHYSICAL_ADDRESS)(UINTN)List));
  EFI_CAPSULE_HEADER *Now[1] = {&AtOnce.Header};
  Check(L"Update.AtOnce", RT->UpdateCapsule(Now, 1, 0));
  // A continuation pointer to the one data block, then the end.
  List[0].Length = 0;
  List[0].Union.ContinuationPointer = (EFI_PHYSICAL_ADDRESS)(UINTN)&List[1];
  List[1].Length = 64;
  List[1].Union.DataBlock = (EFI_PHYSICAL_ADDRESS)(UINTN)&Persisting;
  List[2].Length = 0;
  List[2].Union.ContinuationPointer = 0;
  Check(L"Update.Persisting", RT->UpdateCapsule(One, 1, (EFI_PHYSICAL_ADDRESS)(UINTN)List));
}
#endif

#if PART == PART_CAPSULE_RESET
static struct Capsule Resetting = {
    {CAPSULE_GUID, 28, CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_INITIATE_RESET, 64}, {0}};
// As a firmware updater does: query, then hand the capsule over with INITIATE_RESET; the
// platform resets and the call never returns.
static void RunPart(void) {
  EFI_RUNTIME_SERVICES *RT = CheckTable->RuntimeServices;
  EFI_CAPSULE_HEADER *One[1] = {&Resetting.Header};
  UINT64 Max = 0;
  EFI_RESET_TYPE Reset = 7;
  Check(L"Query", RT->QueryCapsuleCapabilities(One, 1, &Max, &Reset));
  List[0].Length = 64;
  List[0].Union.DataBlock = (EFI_PHYSICAL_ADDRESS)(UINTN)&Resetting;
  List[1].Length = 0;
  List[1].Union.ContinuationPointer = 0;
  RT->UpdateCapsule(One, 1, (EFI_PHYSICAL_ADDRESS)(UINTN)List);
  Say(L"returned\r\n");
}
#endif

#if PART == PART_KEYBOARD_MENU
// A boot menu with no timeout, as boot loaders write one: it waits on WaitForKey and a timer it
// re-arms every 150 s to keep the watchdog at bay (section 7.5), and reads each key it is
// given; it says "key" and the character for each, "tick" for each expiry, and never returns.
static void RunPart(void) {
  SIMPLE_INPUT_INTERFACE *In = CheckTable->ConIn;
  EFI_EVENT Timer = NULL;
  if (BS_->CreateEvent(EVT_TIMER, 0, NULL, NULL, &Timer) != EFI_SUCCESS)
    return;
  for (;;) {
    BS_->SetTimer(Timer, TimerRelative, 150ULL * 10000000); // 100 ns units
    BS_->SetWatchdogTimer(300, 0x10000, 0, NULL);
    EFI_EVENT Events[2] = {In->WaitForKey, Timer};
    UINTN Index = 2;
    if (BS_->WaitForEvent(2, Events, &Index) != EFI_SUCCESS)
      return;
    if (Index == 1) {
      Say(L"tick\r\n");
      continue;
    }
    EFI_INPUT_KEY K = {0, 0};
    if (In->ReadKeyStroke(In, &K) == EFI_SUCCESS)
      Check(L"key", K.UnicodeChar);
  }
}
#endif

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ImageHandle_ = ImageHandle;
  CheckTable = SystemTable;
  BS_ = SystemTable->BootServices;
  RunPart();
  Say(L"done\r\n");
  return EFI_SUCCESS;
}
