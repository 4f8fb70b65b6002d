// Handles and the interfaces on them: the install, reinstall and uninstall services and
// HandleProtocol (UEFI 2.10 section 7.3), with the indexes every lookup goes through.
#include "board/firmware/handles/Handles.h"

#include <algorithm>
#include <cstring>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"

namespace board {

namespace {

constexpr uint32_t BY_HANDLE = open_attribute::BY_HANDLE_PROTOCOL;

// Handle values are opaque and never mapped; they stay inside the handle range, HANDLE_STRIDE
// apart, and are never given twice, so a boot makes at most this many handles.
constexpr uint64_t HANDLE_VALUES = HANDLE_RANGE / HANDLE_STRIDE - 1;

std::string Unusable(const char *What, uint64_t Pointer, const std::optional<std::string> &Why,
                     const char *Access) {
  return std::string(What) + " " + Hex(Pointer) + " is not " + Access + " (" + *Why + ")";
}

} // namespace

bool ReadGuid(const Machine &Cpu, uint64_t Address, GuidBytes &Guid) {
  return Address != 0 && Cpu.Read(Address, Guid.data(), 16);
}

bool HeldOpen(const Protocol &Interface, std::vector<uint64_t> *Drivers) {
  using namespace open_attribute;
  bool Held = false;
  for (const OpenEntry &Open : Interface.Opens) {
    if (Open.Attributes == BY_HANDLE_PROTOCOL || Open.Attributes == GET_PROTOCOL ||
        Open.Attributes == TEST_PROTOCOL) {
      continue; // closed with the interface
    }
    Held = true;
    if (Drivers != nullptr && (Open.Attributes & BY_DRIVER) != 0 &&
        std::find(Drivers->begin(), Drivers->end(), Open.Agent) == Drivers->end()) {
      Drivers->push_back(Open.Agent);
    }
  }
  return Held;
}

void HandleSet::insert(uint64_t Value) {
  const auto At = std::lower_bound(Values.begin(), Values.end(), Value);
  if (At == Values.end() || *At != Value) {
    Values.insert(At, Value);
  }
}

void HandleSet::erase(uint64_t Value) {
  const auto At = std::lower_bound(Values.begin(), Values.end(), Value);
  if (At != Values.end() && *At == Value) {
    Values.erase(At);
  }
}

size_t Handles::GuidHash::operator()(const GuidBytes &Guid) const {
  uint64_t Low = 0, High = 0;
  std::memcpy(&Low, Guid.data(), 8);
  std::memcpy(&High, Guid.data() + 8, 8);
  return std::hash<uint64_t>()(Low ^ (High * 0x9E3779B97F4A7C15ULL));
}

void Handles::Reset() {
  Live.clear();
  ByPath.clear();
  ByProtocol.clear();
  Registrations.clear();
  Signals.clear();
  Made = 0;
  FirmwareHandles = 0;
  Owned.clear();
}

// The consoles' protocols and each image's loaded image protocol and device path are the
// firmware's own records (UEFI 2.10 sections 4.3 and 9.1): no image takes them off or puts
// another interface in their place.
std::optional<ServiceAnswer> Handles::FirmwareOwn(uint64_t Handle, const GuidBytes &Guid,
                                                  const char *Doing) const {
  if (Owned.count({Handle, Guid}) == 0) {
    return std::nullopt;
  }
  return ServiceAnswer{EFI_ACCESS_DENIED, ProtocolName(Guid) + " on handle " + Hex(Handle) +
                                              " is the firmware's own, not an image's to " + Doing};
}

size_t Handles::Record::Slot(const GuidBytes &Guid) const {
  for (size_t Index = 0; Index < Entry.Protocols.size(); Index++) {
    if (Entry.Protocols[Index].Guid == Guid) {
      return Index;
    }
  }
  return NONE;
}

Handles::Record *Handles::Find(uint64_t Value) {
  const auto Found = Live.find(Value);
  return Found == Live.end() ? nullptr : &Found->second;
}

const Handles::Record *Handles::Find(uint64_t Value) const {
  const auto Found = Live.find(Value);
  return Found == Live.end() ? nullptr : &Found->second;
}

// The value the next new handle gets: one past the last one made, never one used before.
std::optional<uint64_t> Handles::NextValue() const {
  if (Made >= HANDLE_VALUES) {
    return std::nullopt;
  }
  return HANDLE_BASE + HANDLE_STRIDE * (Made + 1);
}

// The path is installed when a handle the index names still carries exactly these bytes: the
// driver may have changed the bytes since it installed them.
bool Handles::PathInstalled(const Machine &Cpu, const std::string &Path,
                            const PoolExtentOf &Extent) const {
  const auto Found = ByPath.find(Path);
  if (Found == ByPath.end()) {
    return false;
  }
  for (const uint64_t Value : Found->second) {
    const Record &Handle = Live.at(Value);
    const size_t Slot = Handle.Slot(EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES);
    if (Slot == Record::NONE) {
      continue;
    }
    const auto Now = ReadDevicePath(Cpu, Handle.Entry.Protocols[Slot].Interface, Extent);
    if (std::string(Now.Bytes.begin(), Now.Bytes.end()) == Path) {
      return true;
    }
  }
  return false;
}

// Reads and checks every pair before anything is installed: UEFI 7.3 makes the call all or
// nothing. Path receives the bytes of the device path among them, if any.
ServiceAnswer Handles::Collect(const Machine &Cpu, const Record *Existing,
                               std::span<const uint64_t> Pairs, const PoolExtentOf &Extent,
                               bool UniquePath, std::vector<Protocol> &Adding,
                               std::string &Path) const {
  // The list is short (the variadic list is bounded), so a GUID given twice is found by going
  // over the ones already taken rather than through a set built for each call.
  Adding.reserve(Pairs.size() / 2);
  for (size_t Index = 0; Index + 1 < Pairs.size(); Index += 2) {
    Protocol Entry{{}, Pairs[Index + 1]};
    if (!ReadGuid(Cpu, Pairs[Index], Entry.Guid)) {
      return {EFI_INVALID_PARAMETER, "unreadable protocol GUID at " + Hex(Pairs[Index])};
    }
    const bool Twice = std::any_of(Adding.begin(), Adding.end(), [&Entry](const Protocol &Taken) {
      return Taken.Guid == Entry.Guid;
    });
    if (Twice || (Existing != nullptr && Existing->Slot(Entry.Guid) != Record::NONE)) {
      return {EFI_INVALID_PARAMETER, {}};
    }
    if (Entry.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES) {
      const PathReading Reading = ReadDevicePath(Cpu, Entry.Interface, Extent);
      if (!Reading.Problem.empty()) {
        return {EFI_INVALID_PARAMETER, Reading.Problem};
      }
      Path.assign(Reading.Bytes.begin(), Reading.Bytes.end());
      // A device path that another handle already carries means the device is already
      // published: the firmware answers EFI_ALREADY_STARTED.
      if (UniquePath && PathInstalled(Cpu, Path, Extent)) {
        return {EFI_ALREADY_STARTED, {}};
      }
    }
    Adding.push_back(Entry);
  }
  return {EFI_SUCCESS, {}};
}

// A record for a new handle, its value stored through HandlePtr (checked writable before).
ServiceAnswer Handles::NewHandle(DriverMemory &Guest, uint64_t HandlePtr, Record *&Handle) {
  const auto Value = NextValue();
  if (Live.size() - FirmwareHandles >= MAX_HANDLES || !Value) {
    return {EFI_OUT_OF_RESOURCES,
            {},
            Value ? "the handle database already holds its " + std::to_string(MAX_HANDLES) +
                        " handles"
                  : std::string("every handle value has been used")};
  }
  Guest.StoreChecked64(HandlePtr, *Value);
  Made++;
  Handle = &Live[*Value];
  Handle->Entry.Value = *Value;
  return {EFI_SUCCESS, {}};
}

void Handles::Add(Record &Handle, const std::vector<Protocol> &Adding, std::string Path) {
  Handle.Entry.Protocols.reserve(Handle.Entry.Protocols.size() + Adding.size());
  for (const Protocol &Entry : Adding) {
    Handle.Entry.Protocols.push_back(Entry);
    ByProtocol[Entry.Guid].insert(Handle.Entry.Value);
  }
  if (!Path.empty()) {
    ByPath[Path].insert(Handle.Entry.Value);
    Handle.Path = std::move(Path);
  }
}

// Takes the marked interfaces off the handle, and the handle out of the database when none is
// left (UEFI 7.3: the handle is freed with its last interface).
void Handles::Remove(Record &Handle, const std::vector<bool> &Removing) {
  const uint64_t Value = Handle.Entry.Value;
  std::vector<Protocol> Kept;
  bool PathStays = false;
  for (size_t At = 0; At < Removing.size(); At++) {
    Protocol &Entry = Handle.Entry.Protocols[At];
    if (Removing[At]) {
      if (const auto Index = ByProtocol.find(Entry.Guid); Index != ByProtocol.end()) {
        Index->second.erase(Value);
      }
      continue;
    }
    Kept.push_back(std::move(Entry));
    PathStays |= Kept.back().Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES;
  }
  if (!PathStays && !Handle.Path.empty()) {
    if (const auto Indexed = ByPath.find(Handle.Path); Indexed != ByPath.end()) {
      Indexed->second.erase(Value);
    }
    Handle.Path.clear();
  }
  if (Kept.empty()) {
    FirmwareHandles -= Handle.Firmware ? 1 : 0;
    Live.erase(Value);
    return;
  }
  Handle.Entry.Protocols = std::move(Kept);
}

ServiceAnswer Handles::Install(DriverMemory &Guest, uint64_t HandlePtr,
                               std::span<const uint64_t> Pairs, const PoolExtentOf &Extent,
                               bool UniquePath) {
  uint64_t HandleValue = 0;
  if (const auto Why = Guest.Refusal(HandlePtr, 8, false)) {
    return {EFI_INVALID_PARAMETER, Unusable("Handle pointer", HandlePtr, Why, "readable")};
  }
  Guest.LoadChecked64(HandlePtr, HandleValue);
  Record *Existing = nullptr;
  if (HandleValue != 0 && (Existing = Find(HandleValue)) == nullptr) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  if (const auto Why = Guest.Refusal(HandlePtr, 8, true); Existing == nullptr && Why) {
    return {EFI_INVALID_PARAMETER, Unusable("Handle pointer", HandlePtr, Why, "writable")};
  }
  std::vector<Protocol> Adding;
  std::string Path;
  if (ServiceAnswer Answer =
          Collect(Guest.Cpu(), Existing, Pairs, Extent, UniquePath, Adding, Path);
      Answer.Status != EFI_SUCCESS) {
    return Answer;
  }
  const size_t Held = Existing == nullptr ? 0 : Existing->Entry.Protocols.size();
  if (Held + Adding.size() > MAX_PROTOCOLS_PER_HANDLE) {
    return {EFI_OUT_OF_RESOURCES,
            {},
            "a handle holds at most " + std::to_string(MAX_PROTOCOLS_PER_HANDLE) + " protocols"};
  }
  if (Existing == nullptr) {
    if (ServiceAnswer Answer = NewHandle(Guest, HandlePtr, Existing);
        Answer.Status != EFI_SUCCESS) {
      return Answer;
    }
  }
  Add(*Existing, Adding, std::move(Path));
  for (const Protocol &Entry : Adding) {
    Installed(Existing->Entry.Value, Entry.Guid);
  }
  return {EFI_SUCCESS, {}};
}

std::optional<uint64_t> Handles::Create(const std::vector<Protocol> &Protocols,
                                        const std::string &Path) {
  const auto Value = NextValue();
  if (!Value || Live.size() - FirmwareHandles >= MAX_HANDLES ||
      Protocols.size() > MAX_PROTOCOLS_PER_HANDLE) {
    return std::nullopt;
  }
  Made++;
  Record &Handle = Live[*Value];
  Handle.Entry.Value = *Value;
  Add(Handle, Protocols, Path);
  return Value;
}

ServiceAnswer Handles::Uninstall(const Machine &Cpu, uint64_t HandleValue,
                                 const std::vector<uint64_t> &Pairs,
                                 std::vector<uint64_t> *Drivers) {
  Record *Handle = Find(HandleValue);
  if (Handle == nullptr) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  bool Held = false;
  // UEFI 7.3: either every listed interface comes off, or none does.
  std::vector<bool> Removing(Handle->Entry.Protocols.size(), false);
  for (size_t Index = 0; Index + 1 < Pairs.size(); Index += 2) {
    GuidBytes Guid;
    if (!ReadGuid(Cpu, Pairs[Index], Guid)) {
      return {EFI_INVALID_PARAMETER, {}};
    }
    const size_t Slot = Handle->Slot(Guid);
    if (Slot == Record::NONE || Handle->Entry.Protocols[Slot].Interface != Pairs[Index + 1]) {
      return {EFI_INVALID_PARAMETER, {}};
    }
    if (auto Own = FirmwareOwn(HandleValue, Guid, "uninstall")) {
      Own->Status = EFI_INVALID_PARAMETER; // the one failure this service returns
      return *Own;
    }
    // One interface an agent will not let go of fails the whole call, as its
    // UninstallProtocolInterface would.
    Held |= HeldOpen(Handle->Entry.Protocols[Slot], Drivers);
    Removing[Slot] = true;
  }
  if (Held) {
    return {Drivers != nullptr && !Drivers->empty() ? EFI_ACCESS_DENIED : EFI_INVALID_PARAMETER,
            {}};
  }
  Remove(*Handle, Removing);
  return {EFI_SUCCESS, {}};
}

ServiceAnswer Handles::ProtocolOn(const Machine &Cpu, const Record &Handle, uint64_t GuidPtr,
                                  size_t &Index) {
  GuidBytes Guid;
  if (!ReadGuid(Cpu, GuidPtr, Guid)) {
    return {EFI_INVALID_PARAMETER, "unreadable protocol GUID at " + Hex(GuidPtr)};
  }
  Index = Handle.Slot(Guid);
  if (Index == Record::NONE) {
    return {EFI_NOT_FOUND, {}};
  }
  return {EFI_SUCCESS, {}};
}

// UEFI 7.3, UninstallProtocolInterface: EFI_INVALID_PARAMETER for a handle that is none or a
// null Protocol, EFI_NOT_FOUND when the handle lacks that interface, EFI_ACCESS_DENIED while an
// agent holds it open. Agents that merely opened it (BY_HANDLE_PROTOCOL, GET_PROTOCOL,
// TEST_PROTOCOL) lose their opens with it.
ServiceAnswer Handles::UninstallOne(const Machine &Cpu, uint64_t HandleValue, uint64_t GuidPtr,
                                    uint64_t Interface, std::vector<uint64_t> *Drivers) {
  Record *Handle = Find(HandleValue);
  if (Handle == nullptr) {
    return {EFI_INVALID_PARAMETER, "Handle " + Hex(HandleValue) + " is no handle"};
  }
  size_t Index = 0;
  if (ServiceAnswer Lookup = ProtocolOn(Cpu, *Handle, GuidPtr, Index);
      Lookup.Status != EFI_SUCCESS) {
    return Lookup;
  }
  if (Handle->Entry.Protocols[Index].Interface != Interface) {
    return {EFI_NOT_FOUND, {}};
  }
  if (auto Own = FirmwareOwn(HandleValue, Handle->Entry.Protocols[Index].Guid, "uninstall")) {
    return *Own;
  }
  if (HeldOpen(Handle->Entry.Protocols[Index], Drivers)) {
    return {EFI_ACCESS_DENIED, {}};
  }
  std::vector<bool> Removing(Handle->Entry.Protocols.size(), false);
  Removing[Index] = true;
  Remove(*Handle, Removing);
  return {EFI_SUCCESS, {}};
}

// UEFI 7.3, ReinstallProtocolInterface: the statuses of UninstallProtocolInterface; the new
// interface takes the old one's place, the opens that held nothing closed with the old one, and
// the protocol's notify events are signalled as for an install.
ServiceAnswer Handles::Reinstall(const Machine &Cpu, uint64_t HandleValue, uint64_t GuidPtr,
                                 uint64_t Old, uint64_t New, const PoolExtentOf &Extent,
                                 std::vector<uint64_t> *Drivers) {
  Record *Handle = Find(HandleValue);
  if (Handle == nullptr) {
    return {EFI_INVALID_PARAMETER, "Handle " + Hex(HandleValue) + " is no handle"};
  }
  size_t Index = 0;
  if (ServiceAnswer Lookup = ProtocolOn(Cpu, *Handle, GuidPtr, Index);
      Lookup.Status != EFI_SUCCESS) {
    return Lookup;
  }
  Protocol &Entry = Handle->Entry.Protocols[Index];
  if (Entry.Interface != Old) {
    return {EFI_NOT_FOUND, {}};
  }
  if (auto Own = FirmwareOwn(HandleValue, Entry.Guid, "replace")) {
    return *Own;
  }
  if (HeldOpen(Entry, Drivers)) {
    return {EFI_ACCESS_DENIED, {}};
  }
  if (Entry.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES) {
    const PathReading Reading = ReadDevicePath(Cpu, New, Extent);
    if (!Reading.Problem.empty()) {
      return {EFI_INVALID_PARAMETER, Reading.Problem};
    }
    if (const auto Indexed = ByPath.find(Handle->Path); Indexed != ByPath.end()) {
      Indexed->second.erase(HandleValue);
    }
    Handle->Path.assign(Reading.Bytes.begin(), Reading.Bytes.end());
    ByPath[Handle->Path].insert(HandleValue);
  }
  Entry.Interface = New;
  Entry.Opens.clear();
  Installed(HandleValue, Entry.Guid);
  return {EFI_SUCCESS, {}};
}

// UEFI 7.3, HandleProtocol: EFI_INVALID_PARAMETER for a null Interface (and, here, one the
// driver could not store through), EFI_UNSUPPORTED when the handle lacks the protocol. The
// section gives it as OpenProtocol with the firmware's image handle as AgentHandle, no
// ControllerHandle and BY_HANDLE_PROTOCOL, so each call counts in that one open entry.
ServiceAnswer Handles::HandleProtocol(DriverMemory &Guest, uint64_t HandleValue, uint64_t GuidPtr,
                                      uint64_t InterfacePtr) {
  if (InterfacePtr == 0) {
    return {EFI_INVALID_PARAMETER, "Interface 0x0 is not writable"};
  }
  if (const auto Why = Guest.Refusal(InterfacePtr, 8, true)) {
    return {EFI_INVALID_PARAMETER, Unusable("Interface", InterfacePtr, Why, "writable")};
  }
  Record *Handle = Find(HandleValue);
  GuidBytes Guid;
  if (Handle == nullptr || !ReadGuid(Guest.Cpu(), GuidPtr, Guid)) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  const size_t Slot = Handle->Slot(Guid);
  if (Slot == Record::NONE) {
    return {EFI_UNSUPPORTED, {}};
  }
  Protocol &Entry = Handle->Entry.Protocols[Slot];
  if (ServiceAnswer Counted = CountOpen(Entry, {FIRMWARE_IMAGE_HANDLE, 0, BY_HANDLE, 1});
      Counted.Status != EFI_SUCCESS) {
    return Counted;
  }
  Guest.StoreChecked64(InterfacePtr, Entry.Interface);
  return {EFI_SUCCESS, {}};
}

void Handles::AddFirmwareHandle(uint64_t Value, const std::vector<Protocol> &Protocols) {
  Record &Handle = Live[Value];
  Handle.Entry.Value = Value;
  if (!Handle.Firmware) {
    Handle.Firmware = true;
    FirmwareHandles++;
  }
  Add(Handle, Protocols, {});
  for (const Protocol &Entry : Protocols) {
    Owned.insert({Value, Entry.Guid});
  }
}

void Handles::RemoveFirmwareProtocols(uint64_t Value, const std::vector<GuidBytes> &Guids) {
  Record *Handle = Find(Value);
  if (Handle == nullptr) {
    return;
  }
  std::vector<bool> Removing;
  for (const Protocol &Entry : Handle->Entry.Protocols) {
    Removing.push_back(std::find(Guids.begin(), Guids.end(), Entry.Guid) != Guids.end());
  }
  for (const GuidBytes &Guid : Guids) {
    Owned.erase({Value, Guid});
  }
  Remove(*Handle, Removing);
}

bool Handles::AddDriverProtocol(uint64_t Value, const Protocol &Interface) {
  Record *Handle = Find(Value);
  if (Handle == nullptr || Handle->Slot(Interface.Guid) != Record::NONE ||
      Handle->Entry.Protocols.size() >= MAX_PROTOCOLS_PER_HANDLE) {
    return false;
  }
  Add(*Handle, {Interface}, {});
  Owned.insert({Value, Interface.Guid});
  Installed(Value, Interface.Guid); // UEFI 7.3: an install signals the protocol's notifications
  return true;
}

void Handles::RemoveDriverProtocol(uint64_t Value, const GuidBytes &Guid) {
  RemoveFirmwareProtocols(Value, {Guid});
}

std::vector<HandleEntry> Handles::Firmware() const {
  std::vector<HandleEntry> Out;
  Out.reserve(FirmwareHandles);
  for (const auto &[Value, Handle] : Live) {
    if (Handle.Firmware) {
      Out.push_back(Handle.Entry);
    }
  }
  return Out;
}

std::vector<HandleEntry> Handles::All() const {
  std::vector<HandleEntry> Out;
  Out.reserve(Live.size());
  for (const auto &[Value, Handle] : Live) {
    if (!Handle.Firmware) {
      Out.push_back(Handle.Entry);
    }
  }
  return Out;
}

bool Handles::Carried(const GuidBytes &Guid) const {
  const auto Index = ByProtocol.find(Guid);
  return Index != ByProtocol.end() && !Index->second.empty();
}

std::vector<uint64_t> Handles::MadeValues() const {
  std::vector<uint64_t> Out;
  Out.reserve(Live.size() - FirmwareHandles);
  for (const auto &[Value, Handle] : Live) {
    if (!Handle.Firmware) {
      Out.push_back(Value);
    }
  }
  return Out;
}

const HandleEntry *Handles::MadeHandle(uint64_t Value) const {
  const Record *Handle = Find(Value);
  return Handle == nullptr || Handle->Firmware ? nullptr : &Handle->Entry;
}

} // namespace board
