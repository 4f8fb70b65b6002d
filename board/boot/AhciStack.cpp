#include "board/boot/AhciStack.h"

#include "board/boot/AhciPort.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/consumer/Consumer.h"
#include "board/firmware/drivermodel/DriverModel.h"
#include "board/firmware/handles/DevicePath.h"
#include "board/firmware/memory/DriverMemory.h"
#include "board/soc/Ahci.h"

namespace board {

namespace {

using namespace portmemory;

constexpr uint32_t BOOT_SERVICES_DATA = 4;

// UEFI 11.1: the binding the firmware's AHCI driver installs. Below the drivers an image
// brings, so that theirs are tried first on a controller both bind.
constexpr uint32_t BINDING_VERSION = 1;

constexpr uint64_t SlotTrap(unsigned Slot) {
  return TrapAddress(FIRMWARE_DRIVER_TRAPS.First + Slot);
}

template <typename T> T Field(const uint8_t *Bytes, uint64_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes + Offset, sizeof Value);
  return Value;
}

} // namespace

std::vector<uint8_t> SataNode(uint16_t Port) {
  // Messaging (3), SATA (18), length 10: HBA port, port multiplier port (0xFFFF: the device
  // is connected directly), logical unit 0.
  return {3,    18,   10, 0, static_cast<uint8_t>(Port), static_cast<uint8_t>(Port >> 8),
          0xFF, 0xFF, 0,  0};
}

bool AhciPort::Put(uint64_t Offset, uint32_t Value) {
  // The rules the controller's manual sets hold for the firmware as for any driver.
  if (const auto Why = Hba.Breach(Offset, Value)) {
    Record.Problem(NoteKind::DeviceRule, std::nullopt,
                   "the firmware's AHCI driver wrote " + Hex(Value) + " at " + Hex(Base + Offset) +
                       ": " + *Why);
    return false;
  }
  Hba.Write(Offset, 4, Value);
  std::string Notice;
  while (Hba.TakeNotice(Notice)) {
    Record.Warning(NoteKind::DeviceRule, std::nullopt,
                   "the firmware's AHCI driver's write of " + Hex(Value) + " at " +
                       Hex(Base + Offset) + ": " + Notice);
  }
  return true;
}

std::string AhciPort::Bring() {
  using namespace hba;
  if (!Put(GHC, GHC_HR) || !WaitFor(GHC, GHC_HR, 0)) {
    return "GHC.HR never cleared";
  }
  if (!Put(GHC, GHC_AE)) {
    return "GHC.AE could not be set";
  }
  if (!WaitFor(PxSSTS, PxSSTS_DET, DET_PRESENT)) {
    return "no link: PxSSTS.DET is " + std::to_string(Get(PxSSTS) & PxSSTS_DET) + ", not 3";
  }
  const uint64_t List = Memory + LIST, Fis = Memory + RECEIVED;
  if (!Put(PxCLB, static_cast<uint32_t>(List)) || !Put(PxCLBU, static_cast<uint32_t>(List >> 32)) ||
      !Put(PxFB, static_cast<uint32_t>(Fis)) || !Put(PxFBU, static_cast<uint32_t>(Fis >> 32)) ||
      !Put(PxSERR, 0xFFFFFFFF) || !Put(PxIS, 0xFFFFFFFF) || !Put(PxCMD, Get(PxCMD) | PxCMD_FRE)) {
    return "the port's lists could not be set";
  }
  if (!WaitFor(PxCMD, PxCMD_FR, PxCMD_FR) || !WaitFor(PxTFD, TFD_BSY | TFD_DRQ, 0)) {
    return "FIS receive never ran or the device stayed busy";
  }
  if (!Put(PxCMD, Get(PxCMD) | PxCMD_ST)) {
    return "PxCMD.ST could not be set";
  }
  Live = true;
  return {};
}

void AhciPort::Halt() {
  using namespace hba;
  Live = false;
  if ((Get(PxCMD) & PxCMD_ST) != 0 && Put(PxCMD, Get(PxCMD) & ~PxCMD_ST)) {
    WaitFor(PxCMD, PxCMD_CR, 0);
  }
  if ((Get(PxCMD) & PxCMD_FRE) != 0 && Put(PxCMD, Get(PxCMD) & ~PxCMD_FRE)) {
    WaitFor(PxCMD, PxCMD_FR, 0);
  }
}

// Section 6.2.2.1: after an error the list is restarted: ST cleared (and CR seen clear), the
// errors in PxSERR and PxIS cleared, ST set again once the device is no longer busy. True when
// the port runs again.
bool AhciPort::Recover() {
  using namespace hba;
  return Put(PxCMD, Get(PxCMD) & ~PxCMD_ST) && WaitFor(PxCMD, PxCMD_CR, 0) &&
         Put(PxSERR, 0xFFFFFFFF) && Put(PxIS, 0xFFFFFFFF) && WaitFor(PxTFD, TFD_BSY | TFD_DRQ, 0) &&
         Put(PxCMD, Get(PxCMD) | PxCMD_ST);
}

Ending::Result AhciPort::PortReset() {
  using namespace hba;
  // Section 10.4.2: DET is written only while ST is clear; DET 1 sends COMRESET, DET 0 ends it.
  if (!Put(PxCMD, Get(PxCMD) & ~PxCMD_ST) || !WaitFor(PxCMD, PxCMD_CR, 0)) {
    return Ending::Timeout;
  }
  if (!Put(PxSCTL, (Get(PxSCTL) & ~PxSCTL_DET) | DET_COMRESET) ||
      !Put(PxSCTL, Get(PxSCTL) & ~PxSCTL_DET)) {
    return Ending::Refused;
  }
  if (!WaitFor(PxSSTS, PxSSTS_DET, DET_PRESENT) || !WaitFor(PxTFD, TFD_BSY | TFD_DRQ, 0)) {
    return Ending::Timeout;
  }
  // The link's arrival sets PxSERR's diagnostics (section 3.3.12): cleared before the restart.
  if (!Put(PxSERR, 0xFFFFFFFF) || !Put(PxIS, 0xFFFFFFFF) || !Put(PxCMD, Get(PxCMD) | PxCMD_ST)) {
    return Ending::Refused;
  }
  return Ending::Completed;
}

Ending AhciPort::Run(const TaskFile &Command, uint64_t Bytes, bool Write) {
  using namespace hba;
  Ending Out;
  if (!Live || Bytes > DATA_BYTES) {
    return Out;
  }
  const uint64_t Table = Memory + TABLE;
  const std::array<uint8_t, PRDT + 16> Zero{};
  Cpu.Write(Table, Zero.data(), Zero.size());
  const uint32_t Entries = Bytes != 0 ? 1 : 0;
  Put32(Memory + LIST, CFL_H2D | (Write ? HEADER_WRITE : 0) | Entries << PRDTL_SHIFT);
  Put32(Memory + LIST + 4, 0); // PRDBC, set by the HBA
  Put32(Memory + LIST + 8, static_cast<uint32_t>(Table));
  Put32(Memory + LIST + 12, static_cast<uint32_t>(Table >> 32));
  // Serial ATA 3.x 10.5.6: type, C, command, features (7:0); LBA (23:0), device; LBA (47:24),
  // features (15:8); count.
  Put32(Table, FIS_H2D | FIS_COMMAND << 8 | uint32_t{Command.Command} << 16 |
                   uint32_t{static_cast<uint8_t>(Command.Features)} << 24);
  Put32(Table + 4, static_cast<uint32_t>(Command.Lba & 0xFFFFFF) | uint32_t{Command.Device} << 24);
  Put32(Table + 8, static_cast<uint32_t>(Command.Lba >> 24 & 0xFFFFFF) |
                       uint32_t{static_cast<uint8_t>(Command.Features >> 8)} << 24);
  Put32(Table + 12, Command.Count);
  if (Entries != 0) {
    const uint64_t Data = Memory + DATA;
    Put32(Table + PRDT, static_cast<uint32_t>(Data));
    Put32(Table + PRDT + 4, static_cast<uint32_t>(Data >> 32));
    Put32(Table + PRDT + 12, static_cast<uint32_t>(Bytes - 1)); // DBC: bytes less one
  }
  // The FIS-received bits of the last command are cleared, so that the ending read is this one's.
  if (!Put(PxIS, PxIS_DHRS | PxIS_PSS) || !Put(PxCI, 1)) {
    return Out;
  }
  // PxTFD keeps the last command's status until this one completes: its ERR is read only once
  // PxCI shows the slot done; an error bit of PxIS says at once that the command failed and the
  // list halted (sections 5.3 and 6.1.2).
  Out.How = Ending::Timeout;
  for (unsigned Poll = 0; Poll < POLL_LIMIT; Poll++) {
    const uint32_t Interrupts = Get(PxIS);
    const bool Halted = (Interrupts & PxIS_HALTING) != 0;
    if (!Halted && (Get(PxCI) & 1) != 0) {
      continue;
    }
    const uint32_t Tfd = Get(PxTFD);
    Out.Status = static_cast<uint8_t>(Tfd);
    Out.Error = static_cast<uint8_t>(Tfd >> TFD_ERROR_SHIFT);
    std::array<uint8_t, RFIS_FIS_BYTES> Fis{};
    if ((Interrupts & (PxIS_DHRS | PxIS_PSS)) != 0) {
      Cpu.Read(Memory + RECEIVED + ((Interrupts & PxIS_DHRS) != 0 ? RFIS_D2H : RFIS_PIO_SETUP),
               Fis.data(), Fis.size());
    }
    // Both FISes hold LBA (23:0) and the device at 4, LBA (47:24) at 8, the count at 12.
    Out.Lba = uint64_t{Fis[4]} | uint64_t{Fis[5]} << 8 | uint64_t{Fis[6]} << 16 |
              uint64_t{Fis[8]} << 24 | uint64_t{Fis[9]} << 32 | uint64_t{Fis[10]} << 40;
    Out.Device = Fis[7];
    Out.Count = static_cast<uint16_t>(Fis[12] | Fis[13] << 8);
    uint32_t Moved = 0;
    Cpu.Read(Memory + LIST + 4, &Moved, sizeof Moved);
    Out.Moved = Moved;
    if (Halted) {
      Recover();
      Out.How = Ending::DeviceError;
    } else {
      Out.How = (Tfd & TFD_ERR) == 0 ? Ending::Completed : Ending::DeviceError;
    }
    break;
  }
  if (Out.How == Ending::Timeout) {
    Recover(); // clearing ST takes the slot back (section 3.3.14)
  }
  return Out;
}

bool AhciPort::Issue(uint8_t Command, uint64_t Lba, uint32_t Count, bool Write) {
  TaskFile Registers;
  Registers.Command = Command;
  Registers.Lba = Lba;
  Registers.Count = static_cast<uint16_t>(Count);
  const uint64_t Bytes =
      Command == atacmd::IDENTIFY_DEVICE ? atacmd::SECTOR : Count * atacmd::SECTOR;
  return Run(Registers, Bytes, Write).How == Ending::Completed;
}

std::string AhciPort::Identify() {
  if (!Issue(atacmd::IDENTIFY_DEVICE, 0, 0, false)) {
    return "IDENTIFY DEVICE failed";
  }
  std::array<uint8_t, atacmd::SECTOR> Data{};
  Cpu.Read(Memory + DATA, Data.data(), Data.size());
  // Two characters a word, the first in the high byte; trailing spaces dropped.
  for (uint64_t Index = 0; Index < atacmd::MODEL_BYTES; Index++) {
    Model += static_cast<char>(Data[atacmd::MODEL + (Index ^ 1)]);
  }
  Model.erase(Model.find_last_not_of(' ') + 1);
  const bool Lba48 = (Field<uint16_t>(Data.data(), atacmd::WORD_83) & atacmd::LBA48_SUPPORTED) != 0;
  Sectors = Lba48 ? Field<uint64_t>(Data.data(), atacmd::SECTORS_48)
                  : Field<uint32_t>(Data.data(), atacmd::SECTORS_28);
  if (!Lba48) {
    return "the disk does not support the 48-bit address feature set";
  }
  return Sectors == 0 ? "the disk reports no sectors" : "";
}

// Byte ranges move through the data buffer a command's worth of whole sectors at a time; a
// write that covers part of a sector reads the sector first.
bool AhciPort::Transfer(uint64_t Offset, uint8_t *Into, const uint8_t *From, uint64_t Size) {
  if (!Live || Offset > Sectors * atacmd::SECTOR || Size > Sectors * atacmd::SECTOR - Offset) {
    return false;
  }
  while (Size > 0) {
    const uint64_t Lba = Offset / atacmd::SECTOR, Skip = Offset % atacmd::SECTOR;
    const uint64_t Piece = std::min(Size, DATA_BYTES - Skip);
    const auto Count = static_cast<uint32_t>((Skip + Piece + atacmd::SECTOR - 1) / atacmd::SECTOR);
    if (From == nullptr || Skip != 0 || Piece % atacmd::SECTOR != 0) {
      if (!Issue(atacmd::READ_DMA_EXT, Lba, Count, false)) {
        return false;
      }
    }
    if (From == nullptr) {
      Cpu.Read(Memory + DATA + Skip, Into, Piece);
      Into += Piece;
    } else {
      Cpu.Write(Memory + DATA + Skip, From, Piece);
      if (!Issue(atacmd::WRITE_DMA_EXT, Lba, Count, true)) {
        return false;
      }
      From += Piece;
    }
    Offset += Piece;
    Size -= Piece;
  }
  return true;
}

bool AhciPort::Read(uint64_t Offset, uint8_t *Into, uint64_t Size) {
  return Transfer(Offset, Into, nullptr, Size);
}

bool AhciPort::Write(uint64_t Offset, const uint8_t *From, uint64_t Size) {
  return Transfer(Offset, nullptr, From, Size);
}

namespace {

// The disk on a started port as the firmware's disk services reach it.
class PortStore : public DiskStore {
public:
  explicit PortStore(std::shared_ptr<AhciPort> Port) : Port(std::move(Port)) {}
  bool Read(uint64_t Offset, void *Into, uint64_t Size) const override {
    return Port->Read(Offset, static_cast<uint8_t *>(Into), Size);
  }
  bool Write(uint64_t Offset, const void *From, uint64_t Size) override {
    return Port->Write(Offset, static_cast<const uint8_t *>(From), Size);
  }
  bool Flush() override { return Port->Flush(); }

private:
  std::shared_ptr<AhciPort> Port;
};

} // namespace

AhciStack::AhciStack(Soc &Devices, Pool &Memory, Handles &Database, DiskServices &Disks,
                     Journal &Record)
    : Devices(Devices), Memory(Memory), Database(Database), Disks(Disks), Record(Record) {}

AhciStack::~AhciStack() = default;

void AhciStack::Install(Machine &Cpu) {
  // UEFI 11.1: Supported, Start, Stop, Version, ImageHandle, DriverBindingHandle.
  const uint64_t Binding[6] = {SlotTrap(0),     SlotTrap(1),        SlotTrap(2),
                               BINDING_VERSION, AHCI_DRIVER_HANDLE, AHCI_DRIVER_HANDLE};
  static_assert(sizeof Binding == DRIVER_BINDING_SIZE);
  Cpu.Write(AHCI_DRIVER_BINDING, Binding, sizeof Binding);
  Cpu.Write(AHCI_DRIVER_GUIDS, MMIO_DEVICE_PROTOCOL_GUID_BYTES.data(), 16);
  Database.AddFirmwareHandle(AHCI_DRIVER_HANDLE,
                             {{EFI_DRIVER_BINDING_PROTOCOL_GUID_BYTES, AHCI_DRIVER_BINDING}});
}

Verdict AhciStack::OnTrap(unsigned Slot, Machine &Cpu) {
  const uint64_t This = Cpu.X(0), Controller = Cpu.X(1);
  uint64_t Status = EFI_INVALID_PARAMETER;
  if (Slot >= PASS_THRU_FIRST_SLOT) {
    // UEFI 13.13: This is the protocol instance of one bound controller.
    const auto Held = std::find_if(Started.begin(), Started.end(), [This](const Bound &B) {
      return This == ATA_PASS_THRU + B.Order * ATA_PASS_THRU_STRIDE;
    });
    if (Held == Started.end()) {
      Record.Problem(NoteKind::ServiceMisuse, Cpu.CallSite(),
                     WithStatus("the firmware's ATA pass-thru protocol called with This " +
                                    Hex(This) + ", no instance it installed",
                                EFI_INVALID_PARAMETER));
    } else {
      Status = PassThruMember(Slot - PASS_THRU_FIRST_SLOT, Cpu, *Held);
    }
    Keep(Cpu, Slot - PASS_THRU_FIRST_SLOT, Status);
  } else if (This != AHCI_DRIVER_BINDING) {
    Record.Problem(NoteKind::ServiceMisuse, Cpu.CallSite(),
                   WithStatus("the firmware's AHCI driver binding called with This " + Hex(This),
                              EFI_INVALID_PARAMETER));
  } else if (Slot == 0) {
    Status = Supported(Cpu, Controller);
  } else if (Slot == 1) {
    Status = Start(Cpu, Controller);
  } else if (Slot == 2) {
    Status = Stop(Cpu, Controller, Cpu.X(2), Cpu.X(3));
  }
  Cpu.SetX(0, Status);
  return Verdict::Continue();
}

void AhciStack::Name(uint64_t Controller, const std::string &Text) {
  if (std::find(Named.begin(), Named.end(), Controller) != Named.end()) {
    return;
  }
  Named.push_back(Controller);
  Record.Problem(NoteKind::Consumer, std::nullopt,
                 "the firmware's AHCI driver does not bind handle " + Hex(Controller) + ": " +
                     Text);
}

uint64_t AhciStack::Check(Machine &Cpu, uint64_t Controller, uint64_t &Base,
                          std::vector<uint8_t> &Path) {
  const std::vector<HandleEntry> Now = Database.All();
  const auto Entry = std::find_if(
      Now.begin(), Now.end(), [Controller](const HandleEntry &H) { return H.Value == Controller; });
  if (Entry == Now.end()) {
    return EFI_UNSUPPORTED;
  }
  const RegionOf Where = [this](uint64_t A) {
    std::string In = Memory.Region(A);
    return In.empty() ? std::string("memory outside the pool") : In;
  };
  const PoolExtentOf Extent = [this](uint64_t A) { return ExtentIn(Memory, A); };
  std::vector<PublishedDevice> Read;
  ReadBackDevice(Cpu, *Entry, Where, Extent, Read);
  if (Read.empty()) {
    return EFI_UNSUPPORTED; // no MMIO device: not this driver's
  }
  const PublishedDevice &Device = Read.front();
  if (Device.DeviceTypePointer != 0 && Device.DeviceType != "AHCI" && Device.Problems.size() == 1) {
    return EFI_UNSUPPORTED; // another kind of device, well formed otherwise
  }
  std::string Wrong;
  if (!Device.Problems.empty()) {
    Wrong = Device.Problems.front();
  } else if (Device.Windows.size() != 1) {
    Wrong = std::to_string(Device.Windows.size()) + " memory descriptors, not one";
  } else if (Device.Windows[0].ResourceType != 0 || Device.Windows[0].Length != SATA_WINDOW ||
             Devices.SataController(Device.Windows[0].Minimum) == nullptr) {
    Wrong = "its descriptor is no memory range of 64 KiB at an AHCI controller's base (" +
            Hex(Device.Windows[0].Minimum) + ", " + Hex(Device.Windows[0].Length) + " bytes)";
  } else if (Device.DmaMode != 0) {
    Wrong = "DMA type " + std::to_string(Device.DmaMode) + " is not the coherent DMA (0) it uses";
  }
  if (!Wrong.empty()) {
    Name(Controller, Wrong + "; no disk is looked for behind it");
    return EFI_UNSUPPORTED;
  }
  Base = Device.Windows[0].Minimum;
  Path = Device.PathBytes;
  return EFI_SUCCESS;
}

uint64_t AhciStack::Supported(Machine &Cpu, uint64_t Controller) {
  uint64_t Base = 0;
  std::vector<uint8_t> Path;
  if (const uint64_t Status = Check(Cpu, Controller, Base, Path); Status != EFI_SUCCESS) {
    return Status;
  }
  // UEFI 11.1.1: what an open BY_DRIVER would answer, without opening.
  for (const HandleEntry &Entry : Database.All()) {
    if (Entry.Value != Controller) {
      continue;
    }
    for (const Protocol &Each : Entry.Protocols) {
      if (Each.Guid != MMIO_DEVICE_PROTOCOL_GUID_BYTES) {
        continue;
      }
      for (const OpenEntry &Open : Each.Opens) {
        if ((Open.Attributes & open_attribute::BY_DRIVER) != 0) {
          return Open.Agent == AHCI_DRIVER_HANDLE ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
        }
      }
    }
  }
  return EFI_SUCCESS;
}

uint64_t AhciStack::Start(Machine &Cpu, uint64_t Controller) {
  uint64_t Base = 0;
  std::vector<uint8_t> Published;
  if (const uint64_t Status = Check(Cpu, Controller, Base, Published); Status != EFI_SUCCESS) {
    return Status;
  }
  const auto Buffer = Memory.Allocate(Cpu, BOOT_SERVICES_DATA, AREA + PAGE_SIZE, ++Starts,
                                      "the firmware's AHCI driver");
  if (!Buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  const uint64_t Area = (*Buffer + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  auto Port = std::make_shared<AhciPort>(Cpu, *Devices.SataController(Base), Record, Base, Area);
  DriverMemory Guest(Cpu, Memory);
  const ServiceAnswer Opened =
      Database.Open(Guest, Controller, AHCI_DRIVER_GUIDS, Port->InterfaceSlot(), AHCI_DRIVER_HANDLE,
                    Controller, open_attribute::BY_DRIVER);
  if (Opened.Status != EFI_SUCCESS) {
    Memory.Free(Cpu, *Buffer);
    return Opened.Status;
  }
  // A port without a link has no disk to find; the controller names a disk whose link the
  // vendor registers keep down. Any other failure is a warning of its own.
  const auto GiveUp = [&](const std::string &Why) {
    if (!Why.empty()) {
      Record.Warning(NoteKind::DeviceRule, std::nullopt,
                     "the firmware's AHCI driver on controller " + Hex(Base) + ": port 0: " + Why +
                         "; no disk");
    }
    Port->Halt();
    Database.Close(Cpu, Controller, AHCI_DRIVER_GUIDS, AHCI_DRIVER_HANDLE, Controller);
    Memory.Free(Cpu, *Buffer);
    return EFI_DEVICE_ERROR;
  };
  if (std::string Failed = Port->Bring(); !Failed.empty()) {
    return GiveUp(Failed.starts_with("no link") ? std::string() : Failed);
  }
  if (std::string Failed = Port->Identify(); !Failed.empty()) {
    return GiveUp(Failed);
  }
  // UEFI 2.10 section 10.3.4.6: the controller's path, its end replaced by Sata() and an end.
  std::string Path(Published.begin(), Published.end() - device_path::END_SIZE);
  const std::vector<uint8_t> Node = SataNode(0);
  Path.append(Node.begin(), Node.end());
  Path +=
      std::string{static_cast<char>(device_path::END), static_cast<char>(device_path::END_ENTIRE),
                  static_cast<char>(device_path::END_SIZE), 0};
  DiskGeometry Geometry;
  Geometry.BlockSize = atacmd::SECTOR;
  Geometry.LastBlock = Port->Sectors - 1;
  Geometry.ReadOnly = false; // ATA8-ACS gives no write protection: a refused write is an error
  std::string Error;
  const auto Child =
      Disks.AddDisk(Cpu, Database, std::make_shared<PortStore>(Port), Geometry,
                    "SATA " + Hex(Base) + " port 0 (" + Port->Model + ")", Path, Error);
  if (!Child) {
    return GiveUp(Error);
  }
  Database.Open(Guest, Controller, AHCI_DRIVER_GUIDS, Port->InterfaceSlot(), AHCI_DRIVER_HANDLE,
                *Child, open_attribute::BY_CHILD_CONTROLLER);
  const auto Order = static_cast<unsigned>(
      std::find(std::begin(SATA_BASES), std::end(SATA_BASES), Base) - std::begin(SATA_BASES));
  Started.push_back({Controller, std::move(Port), *Child, *Buffer, Order});
  if (!InstallPassThru(Cpu, Started.back())) {
    Record.Warning(NoteKind::DeviceRule, std::nullopt,
                   "the firmware's AHCI driver on controller " + Hex(Base) + ": handle " +
                       Hex(Controller) +
                       " cannot take the ATA pass-thru protocol; the disk is served without it");
  }
  return EFI_SUCCESS;
}

uint64_t AhciStack::Stop(Machine &Cpu, uint64_t Controller, uint64_t Children, uint64_t Buffer) {
  const auto Held = std::find_if(Started.begin(), Started.end(), [Controller](const Bound &B) {
    return B.Controller == Controller;
  });
  if (Held == Started.end()) {
    return EFI_DEVICE_ERROR; // UEFI 11.1.3: the controller could not be stopped (never started)
  }
  std::vector<uint64_t> Stopping;
  for (uint64_t Index = 0; Index < Children && Index < CHILD_HANDLE_BUFFER_HANDLES; Index++) {
    uint64_t Child = 0;
    Cpu.Read(Buffer + 8 * Index, &Child, sizeof Child);
    Stopping.push_back(Child);
  }
  if (Children == 0 && Held->Child != 0) {
    Stopping.push_back(Held->Child); // stopping the bus stops its child first
  }
  for (const uint64_t Child : Stopping) {
    if (Child == Held->Child && Held->Child != 0) {
      Database.Close(Cpu, Controller, AHCI_DRIVER_GUIDS, AHCI_DRIVER_HANDLE, Child);
      Disks.RemoveDisk(Database, Child);
      Held->Child = 0;
    }
  }
  if (Children != 0) {
    return EFI_SUCCESS;
  }
  Database.RemoveDriverProtocol(Controller, EFI_ATA_PASS_THRU_PROTOCOL_GUID_BYTES);
  Held->Port->Halt();
  Database.Close(Cpu, Controller, AHCI_DRIVER_GUIDS, AHCI_DRIVER_HANDLE, Controller);
  Memory.Free(Cpu, Held->Allocation);
  Started.erase(Held);
  return EFI_SUCCESS;
}

} // namespace board
