// The firmware's AHCI driver's EFI_ATA_PASS_THRU_PROTOCOL (UEFI 2.10 section 13.13) on each
// controller it binds: ATA commands from the caller's command block issued through the port's
// command list as every other command of the driver, the device's ending returned in the
// status block. Each member checks its arguments as 13.13 gives them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/boot/AhciPort.h"
#include "board/boot/AhciStack.h"
#include "board/firmware/memory/DriverMemory.h"

namespace board {

namespace {

// UEFI 2.10 section 13.13.1: the protocol's members in their order after Mode.
enum class Member : unsigned {
  PassThru,
  GetNextPort,
  GetNextDevice,
  BuildDevicePath,
  GetDevice,
  ResetPort,
  ResetDevice,
  Count
};
constexpr const char *MEMBER_NAMES[] = {"PassThru",        "GetNextPort", "GetNextDevice",
                                        "BuildDevicePath", "GetDevice",   "ResetPort",
                                        "ResetDevice"};
static_assert(sizeof MEMBER_NAMES / sizeof MEMBER_NAMES[0] == static_cast<unsigned>(Member::Count));
// The arguments after This each member takes (section 13.13), as the calls list shows them.
constexpr unsigned MEMBER_ARGUMENTS[] = {4, 1, 2, 3, 3, 1, 2};
static_assert(sizeof MEMBER_ARGUMENTS / sizeof MEMBER_ARGUMENTS[0] ==
              static_cast<unsigned>(Member::Count));
static_assert(PASS_THRU_FIRST_SLOT + static_cast<unsigned>(Member::Count) ==
              FIRMWARE_DRIVER_TRAPS.Count);

// Section 13.13.1: EFI_ATA_PASS_THRU_PROTOCOL and EFI_ATA_PASS_THRU_MODE.
struct PassThruProtocol {
  uint64_t Mode;
  uint64_t Members[static_cast<unsigned>(Member::Count)];
};
static_assert(sizeof(PassThruProtocol) == 64 && offsetof(PassThruProtocol, Members) == 8);
struct PassThruMode {
  uint32_t Attributes;
  uint32_t IoAlign;
};
static_assert(sizeof(PassThruMode) == 8 && offsetof(PassThruMode, IoAlign) == 4);
// Physical and logical: the one device of each port is reached both ways. No non-blocking I/O,
// so PassThru's Event is ignored and every command completes before PassThru returns.
constexpr uint32_t ATTRIBUTES_PHYSICAL = 0x1, ATTRIBUTES_LOGICAL = 0x2;
// Section 4.2.3: a PRD's data base address is word aligned (DBA bit 0 reserved): the buffers
// and the status block are held to what the HBA's DMA needs.
constexpr uint32_t IO_ALIGN = 2;

// Section 13.13.2: EFI_ATA_PASS_THRU_COMMAND_PACKET, EFI_ATA_COMMAND_BLOCK, EFI_ATA_STATUS_BLOCK.
struct CommandPacket {
  uint64_t Asb, Acb, Timeout, InDataBuffer, OutDataBuffer;
  uint32_t InTransferLength, OutTransferLength;
  uint8_t Protocol, Length;
};
static_assert(sizeof(CommandPacket) == 56 && offsetof(CommandPacket, Timeout) == 16 &&
              offsetof(CommandPacket, InDataBuffer) == 24 &&
              offsetof(CommandPacket, OutDataBuffer) == 32 &&
              offsetof(CommandPacket, InTransferLength) == 40 &&
              offsetof(CommandPacket, OutTransferLength) == 44 &&
              offsetof(CommandPacket, Protocol) == 48 && offsetof(CommandPacket, Length) == 49);
struct CommandBlock {
  uint8_t Reserved1[2];
  uint8_t AtaCommand, AtaFeatures, AtaSectorNumber, AtaCylinderLow, AtaCylinderHigh, AtaDeviceHead,
      AtaSectorNumberExp, AtaCylinderLowExp, AtaCylinderHighExp, AtaFeaturesExp, AtaSectorCount,
      AtaSectorCountExp;
  uint8_t Reserved2[6];
};
static_assert(sizeof(CommandBlock) == 20 && offsetof(CommandBlock, AtaCommand) == 2 &&
              offsetof(CommandBlock, AtaDeviceHead) == 7 &&
              offsetof(CommandBlock, AtaFeaturesExp) == 11 &&
              offsetof(CommandBlock, AtaSectorCountExp) == 13);
struct StatusBlock {
  uint8_t Reserved1[2];
  uint8_t AtaStatus, AtaError, AtaSectorNumber, AtaCylinderLow, AtaCylinderHigh, AtaDeviceHead,
      AtaSectorNumberExp, AtaCylinderLowExp, AtaCylinderHighExp, Reserved2, AtaSectorCount,
      AtaSectorCountExp;
  uint8_t Reserved3[6];
};
static_assert(sizeof(StatusBlock) == 20 && offsetof(StatusBlock, AtaStatus) == 2 &&
              offsetof(StatusBlock, AtaDeviceHead) == 7 && offsetof(StatusBlock, Reserved2) == 11 &&
              offsetof(StatusBlock, AtaSectorCountExp) == 13);

// Section 13.13.2: the Protocol values this HBA carries out. Through AHCI a PIO and a DMA
// command are issued alike (the HBA runs the FIS exchange, AHCI 1.3.1 section 5.3); resets,
// queued commands, diagnostics and RETURN_RESPONSE are not served.
constexpr uint8_t PROTOCOL_NON_DATA = 0x02, PROTOCOL_PIO_DATA_IN = 0x04,
                  PROTOCOL_PIO_DATA_OUT = 0x05, PROTOCOL_DMA = 0x06, PROTOCOL_UDMA_DATA_IN = 0x0A,
                  PROTOCOL_UDMA_DATA_OUT = 0x0B;
// EFI_ATA_PASS_THRU_LENGTH_BYTES: the transfer lengths count bytes; clear, 512-byte sectors.
constexpr uint8_t LENGTH_BYTES = 0x80;

// The one port every controller has, and the one device directly on it (section 13.13: a port
// multiplier port of 0xFFFF is a device attached directly).
constexpr uint16_t THE_PORT = 0, DIRECT = 0xFFFF, NO_PORT = 0xFFFF;
constexpr uint32_t BOOT_SERVICES_DATA = 4;

uint16_t Arg16(uint64_t Register) { return static_cast<uint16_t>(Register); } // AAPCS64: low 16

} // namespace

bool AhciStack::InstallPassThru(Machine &Cpu, const Bound &Held) {
  const uint64_t At = ATA_PASS_THRU + Held.Order * ATA_PASS_THRU_STRIDE;
  PassThruProtocol Protocol{};
  Protocol.Mode = At + ATA_PASS_THRU_MODE;
  for (unsigned Index = 0; Index < static_cast<unsigned>(Member::Count); Index++) {
    Protocol.Members[Index] =
        TrapAddress(FIRMWARE_DRIVER_TRAPS.First + PASS_THRU_FIRST_SLOT + Index);
  }
  const PassThruMode Mode{ATTRIBUTES_PHYSICAL | ATTRIBUTES_LOGICAL, IO_ALIGN};
  Cpu.Write(At, &Protocol, sizeof Protocol);
  Cpu.Write(At + ATA_PASS_THRU_MODE, &Mode, sizeof Mode);
  return Database.AddDriverProtocol(Held.Controller, {EFI_ATA_PASS_THRU_PROTOCOL_GUID_BYTES, At});
}

void AhciStack::Keep(Machine &Cpu, unsigned Index, uint64_t Status) {
  const uint64_t Caller = Cpu.CallSite();
  const bool Known = Index < static_cast<unsigned>(Member::Count);
  std::vector<uint64_t> Args = {Cpu.X(0)};
  for (unsigned Arg = 1; Known && Arg <= MEMBER_ARGUMENTS[Index]; Arg++) {
    Args.push_back(Cpu.X(Arg));
  }
  const std::string Name = std::string("AtaPassThru.") + (Known ? MEMBER_NAMES[Index] : "?");
  if (!Log.empty()) {
    ServiceCall &Last = Log.back();
    if (Last.Seq + 1 == Record.Next() && Last.Run == Record.Run && Last.Pc == Caller &&
        Last.Name == Name && Last.Args == Args && Last.LastArgs == Args && Last.Status == Status &&
        Last.LastStatus == Status) {
      Last.Count++;
      return;
    }
  }
  // Keyed by the member's slot in the whole trap page, apart from every other service's.
  if (const auto Into =
          Kept.Fold(Record.Run, Caller, FIRMWARE_DRIVER_TRAPS.First + PASS_THRU_FIRST_SLOT + Index,
                    Log.size())) {
    ServiceCall &Entry = Log[*Into];
    Entry.Count++;
    Entry.LastArgs = std::move(Args);
    Entry.LastStatus = Status;
    return;
  }
  Log.push_back({Record.Take(), Record.Run, Name, std::move(Args), Status, Caller});
}

uint64_t AhciStack::Unusable(Machine &Cpu, const char *Called, const char *Argument,
                             uint64_t Address, const std::string &Why) {
  Record.Problem(NoteKind::ServiceMisuse, Cpu.CallSite(),
                 WithStatus(std::string("AtaPassThru.") + Called + ": " + Argument + " " +
                                Hex(Address) + " (" + Why + ")",
                            EFI_INVALID_PARAMETER));
  return EFI_INVALID_PARAMETER;
}

uint64_t AhciStack::PassThruMember(unsigned Index, Machine &Cpu, Bound &Held) {
  DriverMemory Guest(Cpu, Memory);
  const auto Name = MEMBER_NAMES[Index];
  switch (static_cast<Member>(Index)) {
  case Member::PassThru:
    return PassThru(Cpu, Held, Cpu.X(1), Cpu.X(2), Cpu.X(3));
  case Member::GetNextPort: {
    // Section 13.13.3: 0xFFFF asks for the first port; a port returned before, for the next;
    // any other value is EFI_INVALID_PARAMETER.
    const uint64_t PortPtr = Cpu.X(1);
    uint16_t Port = 0;
    if (PortPtr == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Guest.GuestRead(PortPtr, &Port, sizeof Port)) {
      return Unusable(Cpu, Name, "Port", PortPtr, "not readable");
    }
    if (Port == THE_PORT) {
      return EFI_NOT_FOUND; // the last port
    }
    if (Port != NO_PORT) {
      return EFI_INVALID_PARAMETER;
    }
    Held.DeviceWalked = false; // a walk of the ports begins the walk of their devices afresh
    Port = THE_PORT;
    return Guest.GuestWrite(PortPtr, &Port, sizeof Port)
               ? EFI_SUCCESS
               : Unusable(Cpu, Name, "Port", PortPtr, "not writable");
  }
  case Member::GetNextDevice: {
    // Section 13.13.4: 0xFFFF asks for the first device on the port, a value returned before for
    // the next. The one device is attached directly, its number 0xFFFF as well: the call after
    // the one that returned it ends the walk with EFI_NOT_FOUND, as the last device's does.
    const uint16_t Port = Arg16(Cpu.X(1));
    const uint64_t Ptr = Cpu.X(2);
    uint16_t Multiplier = 0;
    if (Ptr == 0 || Port != THE_PORT) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Guest.GuestRead(Ptr, &Multiplier, sizeof Multiplier)) {
      return Unusable(Cpu, Name, "PortMultiplierPort", Ptr, "not readable");
    }
    if (Multiplier != DIRECT) {
      return EFI_INVALID_PARAMETER;
    }
    if (Held.DeviceWalked) {
      Held.DeviceWalked = false;
      return EFI_NOT_FOUND;
    }
    Held.DeviceWalked = true;
    return EFI_SUCCESS; // *PortMultiplierPort stays 0xFFFF: the device on the port itself
  }
  case Member::BuildDevicePath:
    return BuildDevicePath(Cpu, Cpu.X(1), Cpu.X(2), Cpu.X(3));
  case Member::GetDevice:
    return GetDevice(Cpu, Cpu.X(1), Cpu.X(2), Cpu.X(3));
  case Member::ResetPort:
  case Member::ResetDevice: {
    // Sections 13.13.7 and 13.13.8: a port or a device that does not exist is no valid
    // argument. The device is reset as its port is: by a COMRESET (AHCI 1.3.1 section 10.4.2).
    const bool Device = static_cast<Member>(Index) == Member::ResetDevice;
    if (Arg16(Cpu.X(1)) != THE_PORT || (Device && Arg16(Cpu.X(2)) != DIRECT)) {
      return EFI_INVALID_PARAMETER;
    }
    switch (Held.Port->PortReset()) {
    case Ending::Completed:
      return EFI_SUCCESS;
    case Ending::Timeout:
      return EFI_TIMEOUT;
    default:
      return EFI_DEVICE_ERROR;
    }
  }
  case Member::Count:
    break;
  }
  return EFI_UNSUPPORTED;
}

uint64_t AhciStack::PassThru(Machine &Cpu, Bound &Held, uint64_t PortArg, uint64_t MultiplierArg,
                             uint64_t PacketPtr) {
  DriverMemory Guest(Cpu, Memory);
  const char *Name = "PassThru";
  // Section 13.13.2: a packet, its command block and its status block are needed; Port and
  // PortMultiplierPort name the device.
  CommandPacket Packet{};
  if (PacketPtr == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Guest.GuestRead(PacketPtr, &Packet, sizeof Packet)) {
    return Unusable(Cpu, Name, "Packet", PacketPtr, "not readable");
  }
  if (Packet.Acb == 0 || Packet.Asb == 0 || Arg16(PortArg) != THE_PORT ||
      Arg16(MultiplierArg) != DIRECT) {
    return EFI_INVALID_PARAMETER;
  }
  // The buffers and the status block are aligned as Mode->IoAlign says.
  if (Packet.Asb % IO_ALIGN != 0 || Packet.InDataBuffer % IO_ALIGN != 0 ||
      Packet.OutDataBuffer % IO_ALIGN != 0) {
    return EFI_INVALID_PARAMETER;
  }
  CommandBlock Acb{};
  if (!Guest.GuestRead(Packet.Acb, &Acb, sizeof Acb)) {
    return Unusable(Cpu, Name, "Acb", Packet.Acb, "not readable");
  }
  if (const auto Why = Guest.Refusal(Packet.Asb, sizeof(StatusBlock), true)) {
    return Unusable(Cpu, Name, "Asb", Packet.Asb, "not writable: " + *Why);
  }
  const uint64_t Unit = (Packet.Length & LENGTH_BYTES) != 0 ? 1 : atacmd::SECTOR;
  bool In = false, Out = false;
  switch (Packet.Protocol) {
  case PROTOCOL_NON_DATA:
    break;
  case PROTOCOL_PIO_DATA_IN:
  case PROTOCOL_UDMA_DATA_IN:
    In = true;
    break;
  case PROTOCOL_PIO_DATA_OUT:
  case PROTOCOL_UDMA_DATA_OUT:
    Out = true;
    break;
  case PROTOCOL_DMA:
    In = Packet.InTransferLength != 0;
    Out = Packet.OutTransferLength != 0;
    break;
  default:
    return EFI_UNSUPPORTED;
  }
  if (In && Out) {
    return EFI_UNSUPPORTED; // AHCI moves a command's data one way (section 4.2.2, W)
  }
  const uint64_t Bytes = In    ? uint64_t{Packet.InTransferLength} * Unit
                         : Out ? uint64_t{Packet.OutTransferLength} * Unit
                               : 0;
  const uint64_t Buffer = In ? Packet.InDataBuffer : Packet.OutDataBuffer;
  if (Bytes != 0 && Buffer == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // EFI_BAD_BUFFER_SIZE: the command is not sent; the length the driver can move is returned.
  if (Bytes > portmemory::DATA_BYTES) {
    const auto Most = static_cast<uint32_t>(portmemory::DATA_BYTES / Unit);
    const uint64_t Field = PacketPtr + (In ? offsetof(CommandPacket, InTransferLength)
                                           : offsetof(CommandPacket, OutTransferLength));
    if (!Guest.GuestWrite(Field, &Most, sizeof Most)) {
      return Unusable(Cpu, Name, "Packet", PacketPtr, "not writable");
    }
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Bytes != 0) {
    if (const auto Why = Guest.Refusal(Buffer, Bytes, In)) {
      return Unusable(Cpu, Name, In ? "InDataBuffer" : "OutDataBuffer", Buffer,
                      std::string(In ? "not writable: " : "not readable: ") + *Why);
    }
  }
  if (Out && Bytes != 0) {
    std::vector<uint8_t> Data(Bytes);
    Guest.GuestRead(Buffer, Data.data(), Bytes);
    Cpu.Write(Held.Port->DataBuffer(), Data.data(), Bytes);
  }
  TaskFile Command;
  Command.Command = Acb.AtaCommand;
  Command.Features = static_cast<uint16_t>(Acb.AtaFeatures | Acb.AtaFeaturesExp << 8);
  Command.Lba = uint64_t{Acb.AtaSectorNumber} | uint64_t{Acb.AtaCylinderLow} << 8 |
                uint64_t{Acb.AtaCylinderHigh} << 16 | uint64_t{Acb.AtaSectorNumberExp} << 24 |
                uint64_t{Acb.AtaCylinderLowExp} << 32 | uint64_t{Acb.AtaCylinderHighExp} << 40;
  Command.Device = Acb.AtaDeviceHead;
  Command.Count = static_cast<uint16_t>(Acb.AtaSectorCount | Acb.AtaSectorCountExp << 8);
  const Ending Done = Held.Port->Run(Command, Bytes, Out);
  if (Done.How == Ending::Refused) {
    return EFI_DEVICE_ERROR;
  }
  // The device's ending, in the status block, also when the command failed.
  StatusBlock Asb{};
  Asb.AtaStatus = Done.Status;
  Asb.AtaError = Done.Error;
  Asb.AtaSectorNumber = static_cast<uint8_t>(Done.Lba);
  Asb.AtaCylinderLow = static_cast<uint8_t>(Done.Lba >> 8);
  Asb.AtaCylinderHigh = static_cast<uint8_t>(Done.Lba >> 16);
  Asb.AtaDeviceHead = Done.Device;
  Asb.AtaSectorNumberExp = static_cast<uint8_t>(Done.Lba >> 24);
  Asb.AtaCylinderLowExp = static_cast<uint8_t>(Done.Lba >> 32);
  Asb.AtaCylinderHighExp = static_cast<uint8_t>(Done.Lba >> 40);
  Asb.AtaSectorCount = static_cast<uint8_t>(Done.Count);
  Asb.AtaSectorCountExp = static_cast<uint8_t>(Done.Count >> 8);
  Guest.GuestWrite(Packet.Asb, &Asb, sizeof Asb);
  // The lengths say what moved, in the packet's unit.
  const uint64_t Moved = std::min(Done.Moved, Bytes);
  if (In && Moved != 0) {
    std::vector<uint8_t> Data(Moved);
    Cpu.Read(Held.Port->DataBuffer(), Data.data(), Moved);
    Guest.GuestWrite(Buffer, Data.data(), Moved);
  }
  if (In || Out) {
    const auto Length = static_cast<uint32_t>(Moved / Unit);
    Guest.GuestWrite(PacketPtr + (In ? offsetof(CommandPacket, InTransferLength)
                                     : offsetof(CommandPacket, OutTransferLength)),
                     &Length, sizeof Length);
  }
  switch (Done.How) {
  case Ending::Completed:
    return EFI_SUCCESS;
  case Ending::Timeout:
    return EFI_TIMEOUT;
  default:
    return EFI_DEVICE_ERROR;
  }
}

uint64_t AhciStack::BuildDevicePath(Machine &Cpu, uint64_t PortArg, uint64_t MultiplierArg,
                                    uint64_t Into) {
  // Section 13.13.5: a SATA node (UEFI 10.3.4.6) in pool memory the caller frees, End after it.
  if (Into == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Arg16(PortArg) != THE_PORT || Arg16(MultiplierArg) != DIRECT) {
    return EFI_NOT_FOUND;
  }
  std::vector<uint8_t> Path = SataNode(THE_PORT);
  Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00}); // End Entire Device Path
  DriverMemory Guest(Cpu, Memory);
  if (const auto Why = Guest.Refusal(Into, 8, true)) {
    return Unusable(Cpu, "BuildDevicePath", "DevicePath", Into, "not writable: " + *Why);
  }
  const auto Buffer = Memory.Allocate(Cpu, BOOT_SERVICES_DATA, Path.size(), ++Builds,
                                      "AtaPassThru.BuildDevicePath");
  if (!Buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  Cpu.Write(*Buffer, Path.data(), Path.size());
  Guest.StoreChecked64(Into, *Buffer);
  return EFI_SUCCESS;
}

uint64_t AhciStack::GetDevice(Machine &Cpu, uint64_t Path, uint64_t PortOut,
                              uint64_t MultiplierOut) {
  // Section 13.13.6: EFI_UNSUPPORTED for a node that is no SATA node, EFI_NOT_FOUND for one
  // that names no device of this controller.
  if (Path == 0 || PortOut == 0 || MultiplierOut == 0) {
    return EFI_INVALID_PARAMETER;
  }
  DriverMemory Guest(Cpu, Memory);
  std::array<uint8_t, 10> Node{};
  if (!Guest.GuestRead(Path, Node.data(), 4)) {
    return Unusable(Cpu, "GetDevice", "DevicePath", Path, "not readable");
  }
  const std::vector<uint8_t> Expected = SataNode(THE_PORT);
  if (Node[0] != Expected[0] || Node[1] != Expected[1]) {
    return EFI_UNSUPPORTED;
  }
  if (static_cast<size_t>(Node[2] | Node[3] << 8) != Expected.size()) {
    return EFI_NOT_FOUND; // a SATA node is 10 bytes long: this one names no device
  }
  if (!Guest.GuestRead(Path, Node.data(), Node.size())) {
    return Unusable(Cpu, "GetDevice", "DevicePath", Path, "not readable");
  }
  if (!std::equal(Node.begin(), Node.end(), Expected.begin())) {
    return EFI_NOT_FOUND;
  }
  const uint16_t Port = THE_PORT, Multiplier = DIRECT;
  if (!Guest.GuestWrite(PortOut, &Port, sizeof Port)) {
    return Unusable(Cpu, "GetDevice", "Port", PortOut, "not writable");
  }
  if (!Guest.GuestWrite(MultiplierOut, &Multiplier, sizeof Multiplier)) {
    return Unusable(Cpu, "GetDevice", "PortMultiplierPort", MultiplierOut, "not writable");
  }
  return EFI_SUCCESS;
}

} // namespace board
