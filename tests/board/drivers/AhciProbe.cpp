// A binding driver that drives a published AHCI controller itself (Serial ATA AHCI 1.3.1): it
// binds each handle with an MMIO device record of the AHCI type BY_DRIVER, resets the HBA,
// starts port 0 with a command list and received FIS area in pages it allocates, and issues
// IDENTIFY DEVICE and READ DMA EXT of sector 0 (ATA8-ACS 7.16 and 7.25). One ConOut line per
// controller says what the disk answered: its model, its capacity and sector 0's first bytes, or
// the step that failed.
#include "platform/Registers.h"
#include "tests/board/drivers/MmioConsumer.h"

namespace {

EFI_BOOT_SERVICES *BootServices;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;

typedef EFI_STATUS(EFIAPI *ALLOCATE_PAGES)(UINTN Type, UINT32 MemoryType, UINTN Pages,
                                           UINT64 *Memory);
typedef EFI_STATUS(EFIAPI *FREE_PAGES)(UINT64 Memory, UINTN Pages);
constexpr UINTN ALLOCATE_ANY_PAGES = 0;
constexpr UINT32 BOOT_SERVICES_DATA = 4;

// AHCI 1.3.1 3.1 and 3.3: the registers this driver uses, by offset.
constexpr UINT64 GHC = 0x04, P0 = 0x100;
constexpr UINT64 PxCLB = P0 + 0x00, PxCLBU = P0 + 0x04, PxFB = P0 + 0x08, PxFBU = P0 + 0x0C,
                 PxIS = P0 + 0x10, PxCMD = P0 + 0x18, PxTFD = P0 + 0x20, PxSSTS = P0 + 0x28,
                 PxSERR = P0 + 0x30, PxCI = P0 + 0x38;
constexpr UINT32 GHC_HR = 1, GHC_AE = 1U << 31;
constexpr UINT32 PxCMD_ST = 1, PxCMD_FRE = 1U << 4, PxCMD_FR = 1U << 14, PxCMD_CR = 1U << 15;
constexpr UINT32 PxIS_TFES = 1U << 30;
constexpr UINT32 TFD_BSY = 0x80, TFD_DRQ = 0x08, TFD_ERR = 0x01;
// Every poll gives up after this many reads: the step then fails with EFI_TIMEOUT.
constexpr UINTN POLL_LIMIT = 100000;

// The pages: command list at 0 (1 KiB aligned), received FIS at 0x400 (256-byte aligned),
// command table at 0x800 (128-byte aligned), data from 0x1000.
constexpr UINT64 LIST = 0x000, RECEIVED = 0x400, TABLE = 0x800, DATA = 0x1000;
constexpr UINTN PAGES = 2;

struct Line {
  static constexpr UINTN CAPACITY = 200;
  CHAR16 Text[CAPACITY];
  UINTN Used = 0;
  Line &operator<<(const CHAR16 *Piece) {
    while (*Piece != 0 && Used + 1 < CAPACITY) {
      Text[Used++] = *Piece++;
    }
    Text[Used] = 0;
    return *this;
  }
  Line &Char(CHAR16 C) {
    const CHAR16 One[2] = {C, 0};
    return *this << One;
  }
  Line &Hex(UINT64 Value, UINTN Digits = 0) {
    CHAR16 Out[19] = u"0x";
    UINTN Count = 0;
    for (UINT64 Rest = Value; Count == 0 || Rest != 0; Rest >>= 4) {
      Count++;
    }
    Count = Count < Digits ? Digits : Count;
    for (UINTN Index = 0; Index < Count; Index++) {
      Out[2 + Index] = u"0123456789ABCDEF"[(Value >> (4 * (Count - 1 - Index))) & 0xF];
    }
    Out[2 + Count] = 0;
    return *this << Out;
  }
  void Say() {
    *this << u"\r\n";
    if (ConOut != nullptr) {
      ConOut->OutputString(ConOut, Text);
    }
  }
};

bool WaitClear(UINT64 Address, UINT32 Mask) {
  for (UINTN Poll = 0; Poll < POLL_LIMIT; Poll++) {
    if ((ReadReg32(Address) & Mask) == 0) {
      return true;
    }
  }
  return false;
}

bool WaitSet(UINT64 Address, UINT32 Mask, UINT32 Value) {
  for (UINTN Poll = 0; Poll < POLL_LIMIT; Poll++) {
    if ((ReadReg32(Address) & Mask) == Value) {
      return true;
    }
  }
  return false;
}

void Put32(UINT64 Address, UINT32 Value) { *reinterpret_cast<volatile UINT32 *>(Address) = Value; }
UINT8 Byte(UINT64 Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }

// Slot 0 with a 5-DWORD H2D register FIS (Serial ATA 10.3.4) and one PRDT entry of Bytes at
// DATA, issued and waited for. False when the command failed or never completed.
bool Issue(UINT64 Base, UINT64 Memory, UINT8 Command, UINT64 Lba, UINT16 Count, UINT32 Bytes,
           const CHAR16 *&Failed) {
  for (UINT64 Offset = 0; Offset < 0x90; Offset += 4) {
    Put32(Memory + TABLE + Offset, 0);
  }
  Put32(Memory + LIST, 5 | 1U << 16); // CFL 5, PRDTL 1, a read from the device
  Put32(Memory + LIST + 4, 0);
  Put32(Memory + LIST + 8, static_cast<UINT32>(Memory + TABLE));
  Put32(Memory + LIST + 12, static_cast<UINT32>((Memory + TABLE) >> 32));
  Put32(Memory + TABLE, 0x27 | 0x80 << 8 | UINT32{Command} << 16);
  Put32(Memory + TABLE + 4, static_cast<UINT32>(Lba & 0xFFFFFF) | 0x40U << 24); // LBA mode
  Put32(Memory + TABLE + 8, static_cast<UINT32>(Lba >> 24 & 0xFFFFFF));
  Put32(Memory + TABLE + 12, Count);
  Put32(Memory + TABLE + 0x80, static_cast<UINT32>(Memory + DATA));
  Put32(Memory + TABLE + 0x84, static_cast<UINT32>((Memory + DATA) >> 32));
  Put32(Memory + TABLE + 0x8C, Bytes - 1);
  WriteReg32(Base + PxCI, 1);
  for (UINTN Poll = 0; Poll < POLL_LIMIT; Poll++) {
    if ((ReadReg32(Base + PxIS) & PxIS_TFES) != 0 || (ReadReg32(Base + PxTFD) & TFD_ERR) != 0) {
      Failed = u"the command ended with an error";
      return false;
    }
    if ((ReadReg32(Base + PxCI) & 1) == 0) {
      return true;
    }
  }
  Failed = u"the command never completed";
  return false;
}

// AHCI 1.3.1 10.4.3 and 10.3: reset the HBA, then start port 0 with its lists in Memory.
bool Bring(UINT64 Base, UINT64 Memory, const CHAR16 *&Failed) {
  WriteReg32(Base + GHC, GHC_HR);
  if (!WaitClear(Base + GHC, GHC_HR)) {
    Failed = u"GHC.HR never cleared";
    return false;
  }
  WriteReg32(Base + GHC, GHC_AE);
  if (!WaitSet(Base + PxSSTS, 0xF, 0x3)) {
    Failed = u"no link: PxSSTS.DET is not 3";
    return false;
  }
  WriteReg32(Base + PxCLB, static_cast<UINT32>(Memory + LIST));
  WriteReg32(Base + PxCLBU, static_cast<UINT32>((Memory + LIST) >> 32));
  WriteReg32(Base + PxFB, static_cast<UINT32>(Memory + RECEIVED));
  WriteReg32(Base + PxFBU, static_cast<UINT32>((Memory + RECEIVED) >> 32));
  WriteReg32(Base + PxSERR, 0xFFFFFFFF);
  WriteReg32(Base + PxIS, 0xFFFFFFFF);
  WriteReg32(Base + PxCMD, ReadReg32(Base + PxCMD) | PxCMD_FRE);
  if (!WaitSet(Base + PxCMD, PxCMD_FR, PxCMD_FR) || !WaitClear(Base + PxTFD, TFD_BSY | TFD_DRQ)) {
    Failed = u"FIS receive never ran or the device stayed busy";
    return false;
  }
  WriteReg32(Base + PxCMD, ReadReg32(Base + PxCMD) | PxCMD_ST);
  return true;
}

// AHCI 1.3.1 10.3.2: stop the command list, then FIS receive.
void Halt(UINT64 Base) {
  WriteReg32(Base + PxCMD, ReadReg32(Base + PxCMD) & ~PxCMD_ST);
  WaitClear(Base + PxCMD, PxCMD_CR);
  WriteReg32(Base + PxCMD, ReadReg32(Base + PxCMD) & ~PxCMD_FRE);
  WaitClear(Base + PxCMD, PxCMD_FR);
}

// IDENTIFY DEVICE then READ DMA EXT of sector 0, said on one line.
void Probe(UINT64 Base, UINT64 Memory) {
  Line Said;
  (Said << u"AHCI probe: ").Hex(Base) << u" ";
  const CHAR16 *Failed = nullptr;
  if (!Bring(Base, Memory, Failed) || !Issue(Base, Memory, 0xEC, 0, 0, 512, Failed)) {
    (Said << u"failed: " << Failed);
    Said.Say();
    Halt(Base);
    return;
  }
  // Words 27-46, the model: two characters a word, the first in the high byte; trailing
  // spaces dropped.
  CHAR16 Model[41];
  UINTN Length = 0;
  for (UINTN Index = 0; Index < 40; Index++) {
    Model[Index] = Byte(Memory + DATA + 54 + (Index ^ 1));
    Length = Model[Index] != u' ' ? Index + 1 : Length;
  }
  Model[Length] = 0;
  UINT64 Sectors = 0;
  for (UINTN Index = 0; Index < 8; Index++) {
    Sectors |= UINT64{Byte(Memory + DATA + 200 + Index)} << (8 * Index);
  }
  Said << u"model " << Model << u", ";
  Said.Hex(Sectors) << u" sectors, sector 0:";
  if (!Issue(Base, Memory, 0x25, 0, 1, 512, Failed)) {
    (Said << u" failed: " << Failed);
    Said.Say();
    Halt(Base);
    return;
  }
  for (UINTN Index = 0; Index < 8; Index++) {
    Said.Char(u' ').Hex(Byte(Memory + DATA + Index), 2);
  }
  Said.Say();
  Halt(Base);
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Record = nullptr;
  EFI_STATUS Status = BootServices->OpenProtocol(
      Controller, &mmioconsumer::MMIO_DEVICE_PROTOCOL_GUID, &Record, This->DriverBindingHandle,
      Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const auto *Type = *static_cast<const UINT8 *const *>(Record);
  const auto *Ahci = reinterpret_cast<const UINT8 *>(&mmioconsumer::AHCI_DEVICE_TYPE_GUID);
  bool IsAhci = Type != nullptr;
  for (UINTN Index = 0; IsAhci && Index < sizeof(EFI_GUID); Index++) {
    IsAhci = Type[Index] == Ahci[Index];
  }
  BootServices->CloseProtocol(Controller, &mmioconsumer::MMIO_DEVICE_PROTOCOL_GUID,
                              This->DriverBindingHandle, Controller);
  return IsAhci ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The record is held BY_DRIVER from Start to Stop; the pages only while the port runs.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_HANDLE Agent = This->DriverBindingHandle;
  VOID *Record = nullptr, *Path = nullptr;
  EFI_STATUS Status =
      BootServices->OpenProtocol(Controller, &mmioconsumer::MMIO_DEVICE_PROTOCOL_GUID, &Record,
                                 Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = BootServices->OpenProtocol(Controller, &mmioconsumer::EFI_DEVICE_PATH_PROTOCOL_GUID,
                                      &Path, Agent, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  mmioconsumer::MMIO_CONSUMER_BINDING Read;
  const CHAR16 *Problem = nullptr;
  if (!EFI_ERROR(Status)) {
    BootServices->CloseProtocol(Controller, &mmioconsumer::EFI_DEVICE_PATH_PROTOCOL_GUID, Agent,
                                Controller);
    Status = mmioconsumer::ReadDevice(Record, Path, Read, Problem);
  }
  UINT64 Memory = 0;
  if (!EFI_ERROR(Status)) {
    Status = reinterpret_cast<ALLOCATE_PAGES>(BootServices->AllocatePages)(
        ALLOCATE_ANY_PAGES, BOOT_SERVICES_DATA, PAGES, &Memory);
  }
  if (EFI_ERROR(Status)) {
    BootServices->CloseProtocol(Controller, &mmioconsumer::MMIO_DEVICE_PROTOCOL_GUID, Agent,
                                Controller);
    return Status;
  }
  Probe(Read.BaseAddress, Memory);
  reinterpret_cast<FREE_PAGES>(BootServices->FreePages)(Memory, PAGES);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                       EFI_HANDLE *) {
  return BootServices->CloseProtocol(Controller, &mmioconsumer::MMIO_DEVICE_PROTOCOL_GUID,
                                     This->DriverBindingHandle, Controller);
}

EFI_DRIVER_BINDING_PROTOCOL DriverBinding = {Supported, Start, Stop, 0x10, nullptr, nullptr};

} // namespace

extern "C" EFI_STATUS EFIAPI AhciProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootServices = SystemTable->BootServices;
  ConOut = SystemTable->ConOut;
  DriverBinding.ImageHandle = ImageHandle;
  DriverBinding.DriverBindingHandle = ImageHandle;
  return BootServices->InstallMultipleProtocolInterfaces(&DriverBinding.DriverBindingHandle,
                                                         &EFI_DRIVER_BINDING_PROTOCOL_GUID,
                                                         &DriverBinding, nullptr);
}
