// A boot loader for the SATA disk tests, booted from the ESP on a disk behind the firmware's
// AHCI driver: it says whether its device path holds the Sata() node (UEFI 2.10 section
// 10.3.4.6), calls every member of the ATA pass-thru protocol on the controller (section 13.13)
// with good and bad arguments, writes and reads back a block through the disk's block I/O
// (section 13.9) and writes a file through the firmware's FAT driver (section 13.5). Each value
// is one "Label 0xVALUE" line (Checks.h).
#include "Checks.h"

// UEFI 2.10 section 13.13: the protocol, its mode and its command packet, from the layouts
// given there (gnu-efi does not carry them).
#define ATA_PASS_THRU_GUID                                                                         \
  {                                                                                                \
    0x1d3de7f0, 0x0807, 0x424f, { 0xaa, 0x69, 0x11, 0xa5, 0x4e, 0x19, 0xa4, 0x6f }                 \
  }
// Member order and widths here and in the types below follow the protocol's binary layout, because
// the firmware fills in or reads the same memory. Moving or resizing a member would shift the ones
// after it.
typedef struct {
  UINT32 Attributes;
  UINT32 IoAlign;
} ATA_MODE;
// Twenty bytes with no padding: 2 reserved, 12 registers, 6 reserved. The Exp members hold the
// high-order bytes of a 48-bit command's registers.
typedef struct {
  UINT8 Reserved1[2];
  UINT8 AtaCommand, AtaFeatures, AtaSectorNumber, AtaCylinderLow, AtaCylinderHigh, AtaDeviceHead,
      AtaSectorNumberExp, AtaCylinderLowExp, AtaCylinderHighExp, AtaFeaturesExp, AtaSectorCount,
      AtaSectorCountExp;
  UINT8 Reserved2[6];
} ATA_COMMAND_BLOCK;
typedef struct {
  UINT8 Reserved1[2];
  UINT8 AtaStatus, AtaError, AtaSectorNumber, AtaCylinderLow, AtaCylinderHigh, AtaDeviceHead,
      AtaSectorNumberExp, AtaCylinderLowExp, AtaCylinderHighExp, Reserved2, AtaSectorCount,
      AtaSectorCountExp;
  UINT8 Reserved3[6];
} ATA_STATUS_BLOCK;
// The transfer lengths go both ways: the caller sets them before PassThru and the checks read them
// afterwards to see what the driver reported. Their unit, bytes or sectors, depends on Length.
typedef struct {
  ATA_STATUS_BLOCK *Asb;
  ATA_COMMAND_BLOCK *Acb;
  UINT64 Timeout;
  VOID *InDataBuffer;
  VOID *OutDataBuffer;
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  UINT8 Protocol;
  UINT8 Length;
} ATA_PACKET;
// Declared ahead of its body so that the member functions can take a pointer to the protocol
// itself as their first argument.
typedef struct ATA_PASS_THRU ATA_PASS_THRU;
struct ATA_PASS_THRU {
  ATA_MODE *Mode;
  EFI_STATUS (*PassThru)(ATA_PASS_THRU *, UINT16, UINT16, ATA_PACKET *, EFI_EVENT);
  EFI_STATUS (*GetNextPort)(ATA_PASS_THRU *, UINT16 *);
  EFI_STATUS (*GetNextDevice)(ATA_PASS_THRU *, UINT16, UINT16 *);
  EFI_STATUS (*BuildDevicePath)(ATA_PASS_THRU *, UINT16, UINT16, EFI_DEVICE_PATH **);
  EFI_STATUS (*GetDevice)(ATA_PASS_THRU *, EFI_DEVICE_PATH *, UINT16 *, UINT16 *);
  EFI_STATUS (*ResetPort)(ATA_PASS_THRU *, UINT16);
  EFI_STATUS (*ResetDevice)(ATA_PASS_THRU *, UINT16, UINT16);
};
#define PROTOCOL_NON_DATA 0x02
#define PROTOCOL_PIO_DATA_IN 0x04
#define PROTOCOL_DMA 0x06
#define PROTOCOL_FPDMA 0x0C
#define LENGTH_BYTES 0x80
#define LENGTH_SECTOR_COUNT 0x20

static EFI_GUID AtaPassThruGuid = ATA_PASS_THRU_GUID;
// Set by PassThruMembers and used by Command, so no Command call may come before the
// HandleProtocol there.
static ATA_PASS_THRU *Pt;
// Shared by all commands: Command clears it and the drive's ending lands in it, so a check of
// AtaStatus or AtaError has to come before the next Command.
static ATA_STATUS_BLOCK Asb __attribute__((aligned(8)));
static ATA_COMMAND_BLOCK Acb;
// Twice a 512-byte sector, so even the deliberately misaligned Sector + 1 has a whole sector's
// room behind it.
static UINT8 Sector[1024] __attribute__((aligned(8)));
static UINT8 Written[512] __attribute__((aligned(8)));

static void Clear(void *Where, UINTN Size) {
  for (UINTN I = 0; I < Size; I++)
    ((UINT8 *)Where)[I] = 0;
}

// A 48-bit command with one sector's worth of data or none, as ATA8-ACS lays out its inputs.
static EFI_STATUS Command(UINT8 Code, UINT64 Lba, UINT8 Protocol, void *In, void *Out,
                          ATA_PACKET *Packet) {
  // Nothing of the previous command may survive, or an old status could pass for a new one.
  // Clearing the caller's packet also leaves Timeout at 0, which in UEFI means waiting without a
  // limit.
  Clear(&Acb, sizeof Acb);
  Clear(&Asb, sizeof Asb);
  Clear(Packet, sizeof *Packet);
  Acb.AtaCommand = Code;
  Acb.AtaDeviceHead = 0x40; // LBA
  // The address is spread a byte at a time, low three bytes first, then the Exp registers. Lba
  // 0x12345678 gives 0x78, 0x56 and 0x34 here, then 0x12, 0 and 0 in the Exp registers.
  Acb.AtaSectorNumber = (UINT8)Lba;
  Acb.AtaCylinderLow = (UINT8)(Lba >> 8);
  Acb.AtaCylinderHigh = (UINT8)(Lba >> 16);
  Acb.AtaSectorNumberExp = (UINT8)(Lba >> 24);
  Acb.AtaCylinderLowExp = (UINT8)(Lba >> 32);
  Acb.AtaCylinderHighExp = (UINT8)(Lba >> 40);
  Acb.AtaSectorCount = (In || Out) ? 1 : 0;
  Packet->Asb = &Asb;
  Packet->Acb = &Acb;
  Packet->InDataBuffer = In;
  Packet->OutDataBuffer = Out;
  // Lengths in sectors (LENGTH_BYTES clear), the count in the sector count register.
  Packet->InTransferLength = In ? 1 : 0;
  Packet->OutTransferLength = Out ? 1 : 0;
  Packet->Protocol = Protocol;
  Packet->Length = LENGTH_SECTOR_COUNT;
  // Port 0 with 0xFFFF addresses a drive attached without a port multiplier. The null event makes
  // the call blocking, so Asb and Packet hold the outcome when it returns.
  return Pt->PassThru(Pt, 0, 0xFFFF, Packet, NULL);
}

// The Sata() node in a device path, or NULL.
static EFI_DEVICE_PATH *SataNodeOf(EFI_DEVICE_PATH *Path) {
  // A null path falls straight through to the NULL result, so callers may pass the pointer of a
  // HandleProtocol that found nothing.
  while (Path != NULL && !IsDevicePathEnd(Path)) {
    if (DevicePathType(Path) == MESSAGING_DEVICE_PATH && DevicePathSubType(Path) == MSG_SATA_DP)
      return Path;
    Path = NextDevicePathNode(Path);
  }
  return NULL;
}

static void PassThruMembers(EFI_BOOT_SERVICES *Bs) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  Check(L"PassThruLocate",
        Bs->LocateHandleBuffer(ByProtocol, &AtaPassThruGuid, NULL, &Count, &Handles));
  Check(L"PassThruHandles", Count);
  if (Count == 0)
    return;
  Check(L"PassThruOpen", Bs->HandleProtocol(Handles[0], &AtaPassThruGuid, (void **)&Pt));
  Check(L"Attributes", Pt->Mode->Attributes);
  Check(L"IoAlign", Pt->Mode->IoAlign);

  // 0xFFFF asks for the first port. The port returned stays in the variable and becomes the
  // starting point of the next call, which is how LastPort asks for what follows it.
  UINT16 Port = 0xFFFF;
  Check(L"FirstPort", Pt->GetNextPort(Pt, &Port));
  Check(L"Port", Port);
  Check(L"LastPort", Pt->GetNextPort(Pt, &Port));
  Port = 7;
  Check(L"UnknownPort", Pt->GetNextPort(Pt, &Port));
  Check(L"NullPort", Pt->GetNextPort(Pt, NULL));

  UINT16 Device = 0xFFFF;
  Check(L"FirstDevice", Pt->GetNextDevice(Pt, 0, &Device));
  Check(L"Device", Device);
  Check(L"LastDevice", Pt->GetNextDevice(Pt, 0, &Device));
  Device = 3;
  Check(L"UnknownDevice", Pt->GetNextDevice(Pt, 0, &Device));
  // Back to the starting value, so that port 1 is the only thing wrong with the next call.
  Device = 0xFFFF;
  Check(L"DeviceOnNoPort", Pt->GetNextDevice(Pt, 1, &Device));
  Check(L"NullDevice", Pt->GetNextDevice(Pt, 0, NULL));

  EFI_DEVICE_PATH *Node = NULL;
  Check(L"BuildPath", Pt->BuildDevicePath(Pt, 0, 0xFFFF, &Node));
  if (Node != NULL) {
    // Read bytewise because the node's 16-bit fields are little-endian and the node may sit at any
    // alignment. Length bytes 0x0A, 0x00 give 10: a 4-byte header and three 2-byte fields.
    UINT8 *Bytes = (UINT8 *)Node;
    Check(L"NodeType", Bytes[0]);
    Check(L"NodeSubType", Bytes[1]);
    Check(L"NodeLength", Bytes[2] | Bytes[3] << 8);
    Check(L"NodePort", Bytes[4] | Bytes[5] << 8);
    Check(L"NodeMultiplier", Bytes[6] | Bytes[7] << 8);
    Check(L"NodeLun", Bytes[8] | Bytes[9] << 8);
    // Preset to 5 so that the printed values show whether GetDevice really wrote them.
    UINT16 Found = 5, FoundDevice = 5;
    Check(L"GetDevice", Pt->GetDevice(Pt, Node, &Found, &FoundDevice));
    Check(L"GotPort", Found);
    Check(L"GotDevice", FoundDevice);
    Bytes[4] = 2; // port 2: a port this controller does not have
    Check(L"GetDeviceNoPort", Pt->GetDevice(Pt, Node, &Found, &FoundDevice));
    Check(L"GetDeviceOtherNode", Pt->GetDevice(Pt, NextDevicePathNode(Node), &Found, &FoundDevice));
    Check(L"GetDeviceNull", Pt->GetDevice(Pt, NULL, &Found, &FoundDevice));
    // BuildDevicePath allocates the node and the caller owns it. It is freed only after the
    // GetDevice calls that use it.
    Check(L"FreePath", Bs->FreePool(Node));
  }
  Check(L"BuildPathNoPort", Pt->BuildDevicePath(Pt, 1, 0xFFFF, &Node));
  Check(L"BuildPathNull", Pt->BuildDevicePath(Pt, 0, 0xFFFF, NULL));

  // IDENTIFY DEVICE, PIO data-in, 512 bytes (ATA8-ACS 7.16).
  ATA_PACKET Packet;
  Clear(Sector, sizeof Sector);
  Check(L"Identify", Command(0xEC, 0, PROTOCOL_PIO_DATA_IN, Sector, NULL, &Packet));
  Check(L"IdentifyLength", Packet.InTransferLength);
  Check(L"IdentifyStatus", Asb.AtaStatus);
  // Word 27 starts at byte 27 * 2 = 54. ATA strings keep the first character of each pair in the
  // high byte, so a model beginning "AB" prints as 0x4142.
  Check(L"ModelWord27", Sector[54] | Sector[55] << 8);
  // Words 100 to 103, bytes 200 to 207, hold the 48-bit sector count, low byte first, so the loop
  // starts at the highest byte. If only byte 202 is 1, the result is 1 << 16, or 65536 sectors.
  UINT64 Sectors = 0;
  for (int I = 7; I >= 0; I--)
    Sectors = Sectors << 8 | Sector[200 + I];
  Check(L"Sectors", Sectors);

  // READ DMA EXT of sector 0: the protective MBR's signature at 510.
  Clear(Sector, sizeof Sector);
  Check(L"ReadSector0", Command(0x25, 0, PROTOCOL_DMA, Sector, NULL, &Packet));
  Check(L"ReadLength", Packet.InTransferLength);
  // The bytes 0x55, 0xAA on disk combine to 0xAA55.
  Check(L"Signature", Sector[510] | Sector[511] << 8);
  // Past the last sector: the drive's IDNF, EFI_DEVICE_ERROR with the ending in the status block.
  Check(L"ReadPastEnd", Command(0x25, Sectors, PROTOCOL_DMA, Sector, NULL, &Packet));
  // Sectors is a count, so the last valid address is Sectors - 1 and the read just made was one
  // past it. IDNF is bit 4 (0x10) of the error register.
  Check(L"PastEndStatus", Asb.AtaStatus);
  Check(L"PastEndError", Asb.AtaError);
  Check(L"PastEndLength", Packet.InTransferLength);
  // Sector 0's signature may still be in the buffer from the first read; clearing it makes the
  // next check depend on newly transferred data.
  Clear(Sector, sizeof Sector);
  Check(L"ReadAfterError", Command(0x25, 0, PROTOCOL_DMA, Sector, NULL, &Packet));
  Check(L"SignatureAfterError", Sector[510] | Sector[511] << 8);
  // NOP (ATA8-ACS 7.21): the drive aborts it.
  Check(L"Nop", Command(0x00, 0, PROTOCOL_NON_DATA, NULL, NULL, &Packet));
  // An abort shows as bit 2 (0x04) of the error register.
  Check(L"NopError", Asb.AtaError);

  // WRITE DMA EXT of the next-to-last sector, then read back.
  for (UINTN I = 0; I < sizeof Written; I++)
    Written[I] = (UINT8)(I * 7 + 1);
  // The pattern wraps at 256: entry 36 is 253 and entry 37 is 260 - 256 = 4. The sector's former
  // contents are not restored.
  Check(L"WriteSector", Command(0x35, Sectors - 2, PROTOCOL_DMA, NULL, Written, &Packet));
  Check(L"WriteError", Asb.AtaError);
  Check(L"WriteLength", Packet.OutTransferLength);
  Clear(Sector, sizeof Sector);
  Check(L"ReadBack", Command(0x25, Sectors - 2, PROTOCOL_DMA, Sector, NULL, &Packet));
  // Each comparison yields 0 or 1, so a single differing byte turns Same to 0 and it stays there.
  UINTN Same = 1;
  for (UINTN I = 0; I < sizeof Written; I++)
    Same &= Sector[I] == Written[I];
  Check(L"ReadBackSame", Same);

  // Arguments 13.13.2 refuses.
  Check(L"NullPacket", Pt->PassThru(Pt, 0, 0xFFFF, NULL, NULL));
  // Issued for the packet it fills in, not for its result. The calls below each spoil one argument
  // and put it back before the next, so every refusal has a single cause.
  Command(0x25, 0, PROTOCOL_DMA, Sector, NULL, &Packet);
  Check(L"BadPort", Pt->PassThru(Pt, 1, 0xFFFF, &Packet, NULL));
  Check(L"BadMultiplier", Pt->PassThru(Pt, 0, 0, &Packet, NULL));
  Packet.InDataBuffer = Sector + 1;
  Check(L"Unaligned", Pt->PassThru(Pt, 0, 0xFFFF, &Packet, NULL));
  Packet.InDataBuffer = Sector;
  Packet.Acb = NULL;
  Check(L"NullAcb", Pt->PassThru(Pt, 0, 0xFFFF, &Packet, NULL));
  Packet.Acb = &Acb;
  Packet.Protocol = PROTOCOL_FPDMA;
  Check(L"Queued", Pt->PassThru(Pt, 0, 0xFFFF, &Packet, NULL));
  Packet.Protocol = PROTOCOL_DMA;
  // With LENGTH_BYTES set the length counts bytes: 0x20000 is 131072 bytes, or 256 sectors of 512.
  // The value printed after the call shows what the driver left in InTransferLength.
  Packet.Length = LENGTH_BYTES | LENGTH_SECTOR_COUNT;
  Packet.InTransferLength = 0x20000;
  Check(L"TooLong", Pt->PassThru(Pt, 0, 0xFFFF, &Packet, NULL));
  Check(L"TooLongLength", Packet.InTransferLength);

  Check(L"ResetPort", Pt->ResetPort(Pt, 0));
  Check(L"ResetNoPort", Pt->ResetPort(Pt, 1));
  Check(L"ResetDevice", Pt->ResetDevice(Pt, 0, 0xFFFF));
  Check(L"ResetNoDevice", Pt->ResetDevice(Pt, 0, 0));
  Clear(Sector, sizeof Sector);
  // A read after the resets shows whether the drive still takes commands.
  Check(L"ReadAfterReset", Command(0x25, 0, PROTOCOL_DMA, Sector, NULL, &Packet));
  Check(L"SignatureAfterReset", Sector[510] | Sector[511] << 8);
  Bs->FreePool(Handles);
}

// The whole disk's block I/O: the handle whose path ends in the Sata() node.
static void WholeDisk(EFI_BOOT_SERVICES *Bs) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  Bs->LocateHandleBuffer(ByProtocol, &BlockIoProtocol, NULL, &Count, &Handles);
  EFI_BLOCK_IO *Io = NULL;
  // Stops at the first match. If locating fails, Count stays 0, the loop does not run and
  // WholeDisk prints 0.
  for (UINTN I = 0; I < Count && Io == NULL; I++) {
    EFI_DEVICE_PATH *Path = NULL;
    EFI_BLOCK_IO *Each = NULL;
    Bs->HandleProtocol(Handles[I], &DevicePathProtocol, (void **)&Path);
    Bs->HandleProtocol(Handles[I], &BlockIoProtocol, (void **)&Each);
    EFI_DEVICE_PATH *Node = SataNodeOf(Path);
    // A partition's handle also has a Sata() node, but an HD() node follows it. Only when the end
    // node comes next does the handle stand for the whole disk.
    if (Each != NULL && Node != NULL && IsDevicePathEnd(NextDevicePathNode(Node)))
      Io = Each;
  }
  Check(L"WholeDisk", Io != NULL);
  if (Io == NULL)
    return;
  // LastBlock is an address, not a count, so it is used as it is. With 512-byte blocks this is the
  // sector after the one PassThruMembers wrote.
  const EFI_LBA Lba = Io->Media->LastBlock;
  for (UINTN I = 0; I < sizeof Written; I++)
    Written[I] = (UINT8)(0xA5 ^ I);
  // The 512 must be a multiple of the media's block size, and MediaId must match the current
  // media, or block I/O refuses the request.
  Check(L"WriteBlocks", Io->WriteBlocks(Io, Io->Media->MediaId, Lba, 512, Written));
  Clear(Sector, sizeof Sector);
  Check(L"ReadBlocks", Io->ReadBlocks(Io, Io->Media->MediaId, Lba, 512, Sector));
  UINTN Same = 1;
  for (UINTN I = 0; I < sizeof Written; I++)
    Same &= Sector[I] == Written[I];
  Check(L"BlocksSame", Same);
  Check(L"FlushBlocks", Io->FlushBlocks(Io));
  Bs->FreePool(Handles);
}

EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CheckTable = SystemTable;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_LOADED_IMAGE *Loaded = NULL;
  Check(L"LoadedImage", Bs->HandleProtocol(ImageHandle, &LoadedImageProtocol, (void **)&Loaded));
  // Both the device path and the file system below are looked up through Loaded->DeviceHandle, so
  // nothing can go on without it.
  if (Loaded == NULL)
    return EFI_LOAD_ERROR;
  EFI_DEVICE_PATH *Path = NULL;
  Bs->HandleProtocol(Loaded->DeviceHandle, &DevicePathProtocol, (void **)&Path);
  // Without a Sata() node the run still continues; only the port and multiplier lines are left
  // out.
  EFI_DEVICE_PATH *Node = SataNodeOf(Path);
  Check(L"FromSata", Node != NULL);
  if (Node != NULL) {
    UINT8 *Bytes = (UINT8 *)Node;
    Check(L"FromPort", Bytes[4] | Bytes[5] << 8);
    Check(L"FromMultiplier", Bytes[6] | Bytes[7] << 8);
  }

  PassThruMembers(Bs);
  WholeDisk(Bs);

  // A file through the firmware's FAT driver on the volume this image came from.
  EFI_FILE_IO_INTERFACE *Fs = NULL;
  EFI_FILE_HANDLE Root = NULL, File = NULL;
  Check(L"FileSystem", Bs->HandleProtocol(Loaded->DeviceHandle, &FileSystemProtocol, (void **)&Fs));
  if (Fs == NULL)
    return EFI_NOT_FOUND;
  Check(L"OpenVolume", Fs->OpenVolume(Fs, &Root));
  const UINT64 Create = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
  // UEFI accepts CREATE only together with READ and WRITE. A file that already exists is opened,
  // not emptied, and is then overwritten from its start.
  Check(L"Create", Root->Open(Root, &File, L"\\SATA.TXT", Create, 0));
  if (File != NULL) {
    CHAR8 *Text = (CHAR8 *)"written over SATA\n";
    // The text's 18 characters, newline included and terminating null left out. It has to change
    // along with the text.
    UINTN Size = 18;
    Check(L"WriteFile", File->Write(File, &Size, Text));
    Check(L"CloseFile", File->Close(File));
  }
  Root->Close(Root);
  return EFI_SUCCESS;
}
