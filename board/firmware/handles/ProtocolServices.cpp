// The protocol handler services of the boot-services table (UEFI 2.10 section 7.3) beyond the
// multiple-interface installs: each reads its arguments, checks the pointers it stores through,
// asks the handle database and stores the answer where the caller asked.
#include "board/firmware/handles/ProtocolServices.h"
#include "board/base/Hex.h"
#include "board/base/Status.h"

namespace board {

namespace {

// UEFI 7.3, EFI_INTERFACE_TYPE: the only one there is.
constexpr uint64_t EFI_NATIVE_INTERFACE = 0;
// UEFI 7.3, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY: AgentHandle, ControllerHandle, Attributes,
// OpenCount.
constexpr size_t OPEN_INFORMATION_ENTRY_SIZE = 24;
static_assert(sizeof(OpenEntry::Agent) + sizeof(OpenEntry::Controller) +
                  sizeof(OpenEntry::Attributes) + sizeof(OpenEntry::OpenCount) ==
              OPEN_INFORMATION_ENTRY_SIZE);

void Put64(std::vector<uint8_t> &Bytes, uint64_t Value) {
  for (unsigned Byte = 0; Byte < 8; Byte++) {
    Bytes.push_back(static_cast<uint8_t>(Value >> (8 * Byte)));
  }
}

void Put32(std::vector<uint8_t> &Bytes, uint32_t Value) {
  for (unsigned Byte = 0; Byte < 4; Byte++) {
    Bytes.push_back(static_cast<uint8_t>(Value >> (8 * Byte)));
  }
}

} // namespace

uint64_t ProtocolServices::InstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  if (Args[2] != EFI_NATIVE_INTERFACE) {
    Call.Misuse(WithStatus(Name + "InterfaceType " + std::to_string(Args[2]) +
                               " is not EFI_NATIVE_INTERFACE",
                           EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  DriverMemory Guest(Cpu, Memory);
  // Section 7.3 asks no unique device path of this service, only of the multiple install.
  const uint64_t Pair[] = {Args[1], Args[3]};
  const uint64_t Status = Call.Answer(
      Name, Database.Install(
                Guest, Args[0], Pair, [this](uint64_t At) { return ExtentIn(Memory, At); }, false));
  SignalInstalls();
  return Status;
}

// UEFI 7.3, ReinstallProtocolInterface: the drivers that hold the old interface BY_DRIVER are
// disconnected first and connected again once the new one is in; EFI_ACCESS_DENIED when one
// does not let go (and those that did are connected again to the old one).
uint64_t ProtocolServices::ReinstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  const std::vector<uint64_t> Given = Args;
  auto Reinstall = [this, Given](Machine &Again, std::vector<uint64_t> *Drivers) {
    ServiceAnswer Reply = Database.Reinstall(
        Again, Given[0], Given[1], Given[2], Given[3],
        [this](uint64_t At) { return ExtentIn(Memory, At); }, Drivers);
    SignalInstalls();
    return Reply;
  };
  std::vector<uint64_t> Drivers;
  const ServiceAnswer First = Reinstall(Cpu, &Drivers);
  if (First.Status != EFI_ACCESS_DENIED || Drivers.empty()) {
    return Call.Answer(Name, First);
  }
  Connect.LetGo(
      Name, Args[0], Drivers, [Reinstall](Machine &Again) { return Reinstall(Again, nullptr); },
      true);
  return EFI_ACCESS_DENIED; // until the drivers let go: the retry sets the status
}

// UEFI 7.3, UninstallProtocolInterface: the drivers that hold the interface BY_DRIVER are
// disconnected first; EFI_ACCESS_DENIED when one does not let go (and those that did are
// connected again).
uint64_t ProtocolServices::UninstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  std::vector<uint64_t> Drivers;
  const ServiceAnswer First = Database.UninstallOne(Cpu, Args[0], Args[1], Args[2], &Drivers);
  if (First.Status != EFI_ACCESS_DENIED || Drivers.empty()) {
    return Call.Answer(Name, First);
  }
  const std::vector<uint64_t> Given = Args;
  Connect.LetGo(
      Name, Args[0], Drivers,
      [this, Given](Machine &Again) {
        return Database.UninstallOne(Again, Given[0], Given[1], Given[2]);
      },
      false);
  return EFI_ACCESS_DENIED; // until the drivers let go: the retry sets the status
}

// UEFI 7.3, RegisterProtocolNotify: EFI_INVALID_PARAMETER for a null Protocol, Event or
// Registration (and an Event that is no event).
uint64_t ProtocolServices::RegisterProtocolNotify(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  if (const auto Why = Call.OutRefusal(Cpu, "Registration", Args[2], 8)) {
    return Call.Answer(Name, {EFI_INVALID_PARAMETER, *Why});
  }
  if (Events.Find(Args[1]) == nullptr) {
    return Call.Answer(Name, {EFI_INVALID_PARAMETER, "Event " + Hex(Args[1]) + " is no event"});
  }
  uint64_t Key = 0;
  const uint64_t Status = Call.Answer(Name, Database.RegisterNotify(Cpu, Args[0], Args[1], Key));
  if (Status == EFI_SUCCESS) {
    DriverMemory(Cpu, Memory).GuestWrite64(Args[2], Key);
  }
  return Status;
}

uint64_t ProtocolServices::Search(Machine &Cpu, const std::vector<uint64_t> &Args,
                                  const std::string &Prefix, std::vector<uint64_t> &Found,
                                  bool Take) {
  const uint64_t Status =
      Call.Answer(Prefix, Database.Locate(Cpu, Args[0], Args[1], Args[2], Found, Take));
  if (Status != EFI_SUCCESS) {
    Found.clear();
  }
  return Status;
}

// UEFI 7.3, LocateHandle: EFI_BUFFER_TOO_SMALL with the size needed written to BufferSize;
// EFI_INVALID_PARAMETER for a null BufferSize when handles match, or a null Buffer that would
// have to hold the handles found.
uint64_t ProtocolServices::LocateHandle(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  DriverMemory Guest(Cpu, Memory);
  uint64_t Size = 0;
  // The section's "One or more matches are found and BufferSize is NULL": with no match the
  // search's own EFI_NOT_FOUND wins.
  if (Args[3] == 0) {
    std::vector<uint64_t> Found;
    if (const uint64_t Status = Search(Cpu, Args, Name, Found, false); Status != EFI_SUCCESS) {
      return Status;
    }
    return Call.Answer(Name, {EFI_INVALID_PARAMETER, "BufferSize is null and handles match"});
  }
  if (const auto Why = Call.OutRefusal(Cpu, "BufferSize", Args[3], 8);
      Why || !Guest.GuestRead64(Args[3], Size)) {
    return Call.Answer(Name, {EFI_INVALID_PARAMETER, Why.value_or("BufferSize is not readable")});
  }
  std::vector<uint64_t> Found;
  if (const uint64_t Status = Search(Cpu, Args, Name, Found, false); Status != EFI_SUCCESS) {
    return Status;
  }
  const uint64_t Needed = 8 * Found.size();
  if (Size < Needed) {
    Guest.GuestWrite64(Args[3], Needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (const auto Why = Call.OutRefusal(Cpu, "Buffer", Args[4], Needed)) {
    return Call.Answer(Name, {EFI_INVALID_PARAMETER, *Why});
  }
  std::vector<uint8_t> Bytes;
  for (const uint64_t Handle : Found) {
    Put64(Bytes, Handle);
  }
  Guest.GuestWrite(Args[4], Bytes.data(), Bytes.size());
  Guest.GuestWrite64(Args[3], Needed);
  Search(Cpu, Args, Name, Found, true); // a registration's handle is now located
  return EFI_SUCCESS;
}

// UEFI 7.3, LocateHandleBuffer: the handles in a pool buffer the caller frees;
// EFI_INVALID_PARAMETER for a null NoHandles or Buffer.
uint64_t ProtocolServices::LocateHandleBuffer(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  for (const auto &[What, Pointer] : {std::pair{"NoHandles", Args[3]}, {"Buffer", Args[4]}}) {
    if (const auto Why = Call.OutRefusal(Cpu, What, Pointer, 8)) {
      return Call.Answer(Name, {EFI_INVALID_PARAMETER, *Why});
    }
  }
  std::vector<uint64_t> Found;
  if (const uint64_t Status = Search(Cpu, Args, Name, Found, false); Status != EFI_SUCCESS) {
    return Status;
  }
  std::vector<uint8_t> Bytes;
  for (const uint64_t Handle : Found) {
    Put64(Bytes, Handle);
  }
  const auto Buffer = Call.ReturnedBuffer(Cpu, Name, Bytes);
  if (!Buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  DriverMemory Guest(Cpu, Memory);
  Guest.GuestWrite64(Args[4], *Buffer);
  Guest.GuestWrite64(Args[3], Found.size());
  Search(Cpu, Args, Name, Found, true);
  return EFI_SUCCESS;
}

// UEFI 7.3, LocateProtocol: EFI_INVALID_PARAMETER for a null Interface; EFI_NOT_FOUND leaves
// Interface null.
uint64_t ProtocolServices::LocateProtocol(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  if (const auto Why = Call.OutRefusal(Cpu, "Interface", Args[2], 8)) {
    return Call.Answer(Name, {EFI_INVALID_PARAMETER, *Why});
  }
  uint64_t Interface = 0;
  const uint64_t Status =
      Call.Answer(Name, Database.LocateProtocol(Cpu, Args[0], Args[1], Interface));
  if (Status == EFI_SUCCESS || Status == EFI_NOT_FOUND) {
    DriverMemory(Cpu, Memory).GuestWrite64(Args[2], Interface);
  }
  return Status;
}

// UEFI 7.3, LocateDevicePath: EFI_INVALID_PARAMETER for a null Protocol or DevicePath, and for
// a null Device when a handle matched; on success DevicePath is moved past the part that
// matched.
uint64_t ProtocolServices::LocateDevicePath(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  DriverMemory Guest(Cpu, Memory);
  uint64_t Path = 0;
  if (const auto Why = Call.OutRefusal(Cpu, "DevicePath", Args[1], 8);
      Why || !Guest.GuestRead64(Args[1], Path) || Path == 0) {
    return Call.Answer(Name, {EFI_INVALID_PARAMETER, Why.value_or("*DevicePath is null")});
  }
  uint64_t Handle = 0, Matched = 0;
  const uint64_t Status =
      Call.Answer(Name, Database.LocateDevicePath(
                            Cpu, Args[0], Path,
                            [this](uint64_t At) { return ExtentIn(Memory, At); }, Handle, Matched));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (const auto Why = Call.OutRefusal(Cpu, "Device", Args[2], 8)) {
    return Call.Answer(Name, {EFI_INVALID_PARAMETER, *Why});
  }
  Guest.GuestWrite64(Args[2], Handle);
  Guest.GuestWrite64(Args[1], Path + Matched);
  return EFI_SUCCESS;
}

// UEFI 7.3, OpenProtocol: an EXCLUSIVE open (BY_DRIVER|EXCLUSIVE too) of an interface drivers
// hold BY_DRIVER first disconnects them; EFI_ACCESS_DENIED when one does not let go (and those
// that did are connected again).
uint64_t ProtocolServices::OpenProtocol(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  const std::vector<uint64_t> Given = Args;
  auto Open = [this, Given](Machine &Again, std::vector<uint64_t> *Drivers) {
    DriverMemory Guest(Again, Memory);
    return Database.Open(Guest, Given[0], Given[1], Given[2], Given[3], Given[4], Given[5],
                         Drivers);
  };
  std::vector<uint64_t> Drivers;
  const ServiceAnswer First = Open(Cpu, &Drivers);
  if (First.Status != EFI_ACCESS_DENIED || Drivers.empty()) {
    return Call.Answer(Name, First);
  }
  Connect.LetGo(
      Name, Args[0], Drivers, [Open](Machine &Again) { return Open(Again, nullptr); }, false);
  return EFI_ACCESS_DENIED; // until the drivers let go: the retry sets the status
}

uint64_t ProtocolServices::CloseProtocol(Machine &Cpu, std::vector<uint64_t> &Args) {
  return Call.Answer(Call.Numbered(), Database.Close(Cpu, Args[0], Args[1], Args[2], Args[3]));
}

// UEFI 7.3, OpenProtocolInformation: an array of EFI_OPEN_PROTOCOL_INFORMATION_ENTRY in a pool
// buffer the caller frees. A null EntryBuffer or EntryCount is EFI_INVALID_PARAMETER here: the
// section lists no status for it, and nothing can be stored there.
uint64_t ProtocolServices::OpenProtocolInformation(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  for (const auto &[What, Pointer] : {std::pair{"EntryBuffer", Args[2]}, {"EntryCount", Args[3]}}) {
    if (const auto Why = Call.OutRefusal(Cpu, What, Pointer, 8)) {
      return Call.Answer(Name, {EFI_INVALID_PARAMETER, *Why});
    }
  }
  std::vector<OpenEntry> Entries;
  if (const uint64_t Status =
          Call.Answer(Name, Database.OpenInformation(Cpu, Args[0], Args[1], Entries));
      Status != EFI_SUCCESS) {
    return Status;
  }
  std::vector<uint8_t> Bytes;
  for (const OpenEntry &Entry : Entries) {
    Put64(Bytes, Entry.Agent);
    Put64(Bytes, Entry.Controller);
    Put32(Bytes, Entry.Attributes);
    Put32(Bytes, Entry.OpenCount);
  }
  const auto Buffer = Call.ReturnedBuffer(Cpu, Name, Bytes);
  if (!Buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  DriverMemory Guest(Cpu, Memory);
  Guest.GuestWrite64(Args[2], *Buffer);
  Guest.GuestWrite64(Args[3], Entries.size());
  return EFI_SUCCESS;
}

// UEFI 7.3, ProtocolsPerHandle: an array of GUID pointers in a pool buffer the caller frees.
// The GUIDs the pointers name follow the array in the same buffer, so they are the firmware's
// copies and stay as they were for as long as the caller keeps the array.
uint64_t ProtocolServices::ProtocolsPerHandle(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  for (const auto &[What, Pointer] :
       {std::pair{"ProtocolBuffer", Args[1]}, {"ProtocolBufferCount", Args[2]}}) {
    if (const auto Why = Call.OutRefusal(Cpu, What, Pointer, 8)) {
      return Call.Answer(Name, {EFI_INVALID_PARAMETER, *Why});
    }
  }
  std::vector<GuidBytes> Guids;
  if (const uint64_t Status = Call.Answer(Name, Database.ProtocolsOn(Args[0], Guids));
      Status != EFI_SUCCESS) {
    return Status;
  }
  std::vector<uint8_t> Bytes(24 * Guids.size());
  const auto Buffer = Call.ReturnedBuffer(Cpu, Name, Bytes);
  if (!Buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  Bytes.clear();
  const uint64_t First = *Buffer + 8 * Guids.size();
  for (size_t Index = 0; Index < Guids.size(); Index++) {
    Put64(Bytes, First + 16 * Index);
  }
  for (const GuidBytes &Guid : Guids) {
    Bytes.insert(Bytes.end(), Guid.begin(), Guid.end());
  }
  Cpu.Write(*Buffer, Bytes.data(), Bytes.size());
  DriverMemory Guest(Cpu, Memory);
  Guest.GuestWrite64(Args[1], *Buffer);
  Guest.GuestWrite64(Args[2], Guids.size());
  return EFI_SUCCESS;
}

// UEFI 7.3, RegisterProtocolNotify: each install of the protocol signals the event (its notify
// function runs once the service returns, as the TPL allows).
void ProtocolServices::SignalInstalls() {
  for (const uint64_t Event : Database.TakeSignals()) {
    if (Events.Find(Event) != nullptr) {
      Events.Signal(Event);
    }
  }
}

uint64_t ProtocolServices::HandleProtocol(Machine &Cpu, std::vector<uint64_t> &Args) {
  DriverMemory Guest(Cpu, Memory);
  return Call.Answer(Call.Current(), Database.HandleProtocol(Guest, Args[0], Args[1], Args[2]));
}

uint64_t ProtocolServices::InstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args) {
  const BootCall::CallName Name = Call.Current();
  const unsigned Number = Name.Call;
  const auto Status = Faults.find(Number);
  if (Status != Faults.end() && IsError(Status->second)) {
    return Status->second;
  }
  DriverMemory Guest(Cpu, Memory);
  const uint64_t Installed =
      Call.Answer(Name, Database.Install(Guest, Args[0], std::span(Args).subspan(1),
                                         [this](uint64_t At) { return ExtentIn(Memory, At); }));
  SignalInstalls();
  if (Installed != EFI_SUCCESS || Status == Faults.end()) {
    return Installed;
  }
  return Status->second; // an injected warning: installed, and the warning returned
}

uint64_t ProtocolServices::UninstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args) {
  const BootCall::CallName Name = Call.Current();
  const std::vector<uint64_t> Pairs(Args.begin() + 1, Args.end());
  std::vector<uint64_t> Drivers;
  const ServiceAnswer First = Database.Uninstall(Cpu, Args[0], Pairs, &Drivers);
  if (First.Status != EFI_ACCESS_DENIED) {
    return Call.Answer(Name, First);
  }
  // UEFI 7.3: each interface goes as UninstallProtocolInterface takes it, its drivers asked to
  // let go; one that stays fails the whole call.
  const uint64_t Handle = Args[0];
  Connect.LetGo(
      Name.Text(), Handle, Drivers,
      [this, Handle, Pairs](Machine &Again) { return Database.Uninstall(Again, Handle, Pairs); },
      false);
  return EFI_INVALID_PARAMETER; // until the drivers let go: the retry sets the status
}

} // namespace board
