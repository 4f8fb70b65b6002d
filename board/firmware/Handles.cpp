/*
 * Keeps the live handles in memory and answers the driver's install, uninstall and lookup calls on
 * them. Live owns the records; ByGuid in a record and ByPath across records are indexes into it,
 * so whatever changes a protocol list must bring both along. An install runs through Collect,
 * which only reads and checks, then the limits, then Add, which alone fills the lists. Removal
 * works the other way round: it gathers the protocols that stay and rebuilds the record from them,
 * or erases it when none stay.
 */
#include "board/firmware/Handles.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"

namespace board {

namespace {

// Handle values are opaque and never mapped; they stay inside the handle range, HANDLE_STRIDE
// apart, and are never given twice, so a boot makes at most this many handles.
constexpr uint64_t HANDLE_VALUES = HANDLE_RANGE / HANDLE_STRIDE - 1;

// Why must hold a reason, since it is dereferenced unchecked; callers come here only after Refusal
// returned one. A pointer into the null page reads as "... is not writable (in the null page)".
std::string Unusable(const char *What, uint64_t Pointer, const std::optional<std::string> &Why,
                     const char *Access) {
  return std::string(What) + " " + Hex(Pointer) + " is not " + Access + " (" + *Why + ")";
}

} // namespace

bool ReadGuid(const Machine &Cpu, uint64_t Address, GuidBytes &Guid) {
  return Address != 0 && Cpu.Read(Address, Guid.data(), 16);
}

// Multiplying one half first keeps a GUID with two equal halves from cancelling to 0, as a bare
// XOR would. Collisions cost only time, because the map still compares all 16 bytes.
size_t Handles::GuidHash::operator()(const GuidBytes &Guid) const {
  uint64_t Low = 0, High = 0;
  std::memcpy(&Low, Guid.data(), 8);
  std::memcpy(&High, Guid.data() + 8, 8);
  return std::hash<uint64_t>()(Low ^ (High * 0x9E3779B97F4A7C15ULL));
}

// Made returns to 0 as well, so handle values repeat from one Reset to the next and are unique
// only in between.
void Handles::Reset() {
  Live.clear();
  ByPath.clear();
  Made = 0;
  FirmwareMade = 0;
}

// The caller picks the value, so Made does not move. A value that already holds protocols is
// extended and not counted a second time. The empty path leaves ByPath alone.
void Handles::AddFirmwareHandle(uint64_t Value, const std::vector<Protocol> &Protocols) {
  Record &Handle = Live[Value];
  if (Handle.Entry.Protocols.empty()) {
    FirmwareMade++;
  }
  Handle.Entry.Value = Value;
  Add(Handle, Protocols, {});
}

// Matches by GUID alone, whatever the interface, and passes over GUIDs the handle lacks; an
// unknown handle is left as a no-op. Uninstall is stricter on all three.
void Handles::RemoveFirmwareProtocols(uint64_t Value, const std::vector<GuidBytes> &Guids) {
  Record *Handle = Find(Value);
  if (Handle == nullptr) {
    return;
  }
  std::vector<Protocol> Kept;
  for (const Protocol &Entry : Handle->Entry.Protocols) {
    if (std::find(Guids.begin(), Guids.end(), Entry.Guid) == Guids.end()) {
      Kept.push_back(Entry);
    }
  }
  if (Kept.empty()) {
    // The index entry goes only if it still names this handle: another handle may have taken over
    // the same path bytes since.
    if (const auto Indexed = ByPath.find(Handle->Path);
        !Handle->Path.empty() && Indexed != ByPath.end() && Indexed->second == Value) {
      ByPath.erase(Indexed);
    }
    Live.erase(Value);
    FirmwareMade--;
    return;
  }
  const std::string Path = Handle->Path;
  Handle->Entry.Protocols.clear();
  Handle->ByGuid.clear();
  Add(*Handle, Kept, Path);
}

Handles::Record *Handles::Find(uint64_t Value) {
  const auto Found = Live.find(Value);
  return Found == Live.end() ? nullptr : &Found->second;
}

// The value the next new handle gets: one past the last one made, never one used before.
std::optional<uint64_t> Handles::NextValue() const {
  // The first handle gets HANDLE_BASE + HANDLE_STRIDE, so HANDLE_BASE itself is never given. The
  // last has Made at HANDLE_VALUES - 1 and gets HANDLE_BASE + HANDLE_STRIDE * HANDLE_VALUES, one
  // stride short of the range's end.
  if (Made >= HANDLE_VALUES) {
    return std::nullopt;
  }
  return HANDLE_BASE + HANDLE_STRIDE * (Made + 1);
}

// The path is installed when the handle the index names still carries exactly these bytes.
bool Handles::PathInstalled(const Machine &Cpu, const std::string &Path,
                            const PoolExtentOf &Extent) const {
  const auto Found = ByPath.find(Path);
  if (Found == ByPath.end()) {
    return false;
  }
  // at() relies on ByPath never naming an erased handle, which is why removal drops the index
  // entry before the record.
  const Record &Handle = Live.at(Found->second);
  const auto Slot = Handle.ByGuid.find(EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES);
  if (Slot == Handle.ByGuid.end()) {
    return false;
  }
  // Read afresh, because the path lies in memory that can have changed since the install; the
  // indexed bytes are only what it held then.
  const auto Now = ReadDevicePath(Cpu, Handle.Entry.Protocols[Slot->second].Interface, Extent);
  return std::string(Now.Bytes.begin(), Now.Bytes.end()) == Path;
}

// Reads and checks every pair before anything is installed: UEFI 7.3 makes the call all or
// nothing. Path receives the bytes of the device path among them, if any.
ServiceAnswer Handles::Collect(const Machine &Cpu, const Record *Existing,
                               const std::vector<uint64_t> &Pairs, const PoolExtentOf &Extent,
                               std::vector<Protocol> &Adding, std::string &Path) const {
  std::unordered_set<GuidBytes, GuidHash> Seen;
  for (size_t Index = 0; Index + 1 < Pairs.size(); Index += 2) {
    Protocol Entry{{}, Pairs[Index + 1]};
    if (!ReadGuid(Cpu, Pairs[Index], Entry.Guid)) {
      return {EFI_INVALID_PARAMETER, "unreadable protocol GUID at " + Hex(Pairs[Index])};
    }
    // Refuses a GUID listed twice in this call as well as one already on the handle. Hence at most
    // one device path gets through per call, and Path is assigned at most once.
    if (!Seen.insert(Entry.Guid).second ||
        (Existing != nullptr && Existing->ByGuid.count(Entry.Guid) != 0)) {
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
      if (PathInstalled(Cpu, Path, Extent)) {
        return {EFI_ALREADY_STARTED, {}};
      }
    }
    Adding.push_back(Entry);
  }
  return {EFI_SUCCESS, {}};
}

// Callers must have ruled out duplicate GUIDs: a second one would take over the ByGuid slot while
// both stayed in the list. An empty Path means no change to the path, not its removal.
void Handles::Add(Record &Handle, const std::vector<Protocol> &Adding, const std::string &Path) {
  for (const Protocol &Entry : Adding) {
    // The size before the push is the index the entry is about to take.
    Handle.ByGuid[Entry.Guid] = Handle.Entry.Protocols.size();
    Handle.Entry.Protocols.push_back(Entry);
  }
  if (!Path.empty()) {
    Handle.Path = Path;
    ByPath[Path] = Handle.Entry.Value;
  }
}

ServiceAnswer Handles::Install(DriverMemory &Guest, uint64_t HandlePtr,
                               const std::vector<uint64_t> &Pairs, const PoolExtentOf &Extent) {
  uint64_t HandleValue = 0;
  if (const auto Why = Guest.Refusal(HandlePtr, 8, false)) {
    return {EFI_INVALID_PARAMETER, Unusable("Handle pointer", HandlePtr, Why, "readable")};
  }
  Guest.GuestRead64(HandlePtr, HandleValue);
  Record *Existing = nullptr;
  // Zero asks for a new handle; any other value must name a live one.
  if (HandleValue != 0 && (Existing = Find(HandleValue)) == nullptr) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  // Only a new handle is written back, so a read-only pointer is accepted when it holds an
  // existing handle.
  if (const auto Why = Guest.Refusal(HandlePtr, 8, true); Existing == nullptr && Why) {
    return {EFI_INVALID_PARAMETER, Unusable("Handle pointer", HandlePtr, Why, "writable")};
  }
  std::vector<Protocol> Adding;
  std::string Path;
  if (ServiceAnswer Answer = Collect(Guest.Cpu(), Existing, Pairs, Extent, Adding, Path);
      Answer.Status != EFI_SUCCESS) {
    return Answer;
  }
  const size_t Held = Existing == nullptr ? 0 : Existing->Entry.Protocols.size();
  // With 63 held, one more fits and two are refused. Nothing has been changed by this point, so
  // the refusal leaves no trace.
  if (Held + Adding.size() > MAX_PROTOCOLS_PER_HANDLE) {
    return {EFI_OUT_OF_RESOURCES,
            {},
            "a handle holds at most " + std::to_string(MAX_PROTOCOLS_PER_HANDLE) + " protocols"};
  }
  if (Existing == nullptr) {
    const auto Value = NextValue();
    // Handles counted in FirmwareMade do not use up the driver's allowance. Running out is
    // reported as a warning, not as a problem with the call.
    if (Live.size() - FirmwareMade >= MAX_HANDLES || !Value) {
      return {EFI_OUT_OF_RESOURCES,
              {},
              Value ? "the handle database already holds its " + std::to_string(MAX_HANDLES) +
                          " handles"
                    : std::string("every handle value has been used")};
    }
    Guest.GuestWrite64(HandlePtr, *Value); // checked above: the driver could store there
    // Counted only now, so a refused install uses up no value.
    Made++;
    Existing = &Live[*Value];
    Existing->Entry.Value = *Value;
  }
  Add(*Existing, Adding, Path);
  return {EFI_SUCCESS, {}};
}

// Skips Collect, so the caller answers for distinct GUIDs and for a path no other handle carries.
std::optional<uint64_t> Handles::Create(const std::vector<Protocol> &Protocols,
                                        const std::string &Path) {
  const auto Value = NextValue();
  if (!Value || Live.size() >= MAX_HANDLES || Protocols.size() > MAX_PROTOCOLS_PER_HANDLE) {
    return std::nullopt;
  }
  Made++;
  Record &Handle = Live[*Value];
  Handle.Entry.Value = *Value;
  Add(Handle, Protocols, Path);
  return Value;
}

ServiceAnswer Handles::Uninstall(const Machine &Cpu, uint64_t HandleValue,
                                 const std::vector<uint64_t> &Pairs) {
  Record *Handle = Find(HandleValue);
  if (Handle == nullptr) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  // UEFI 7.3: either every listed interface comes off, or none does.
  std::vector<bool> Removing(Handle->Entry.Protocols.size(), false);
  for (size_t Index = 0; Index + 1 < Pairs.size(); Index += 2) {
    GuidBytes Guid;
    if (!ReadGuid(Cpu, Pairs[Index], Guid)) {
      return {EFI_INVALID_PARAMETER, {}};
    }
    const auto Slot = Handle->ByGuid.find(Guid);
    // The interface must match too: the right GUID with another pointer fails the whole call.
    // Until this loop ends only Removing is marked, so the handle is still intact.
    if (Slot == Handle->ByGuid.end() ||
        Handle->Entry.Protocols[Slot->second].Interface != Pairs[Index + 1]) {
      return {EFI_INVALID_PARAMETER, {}};
    }
    Removing[Slot->second] = true;
  }
  std::vector<Protocol> Kept;
  bool PathStays = false;
  for (size_t At = 0; At < Removing.size(); At++) {
    if (!Removing[At]) {
      Kept.push_back(Handle->Entry.Protocols[At]);
      PathStays |= Kept.back().Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES;
    }
  }
  // Once the device path comes off, its bytes must leave the index, or a later install of the same
  // path would still be looked up against this handle.
  if (!PathStays && !Handle->Path.empty()) {
    if (const auto Indexed = ByPath.find(Handle->Path);
        Indexed != ByPath.end() && Indexed->second == HandleValue) {
      ByPath.erase(Indexed);
    }
    Handle->Path.clear();
  }
  // A handle lives only as long as it has a protocol. After the erase the Handle pointer dangles,
  // so only HandleValue may be used.
  if (Kept.empty()) {
    Live.erase(HandleValue);
    FirmwareMade -= FirmwareHandle(HandleValue) ? 1 : 0;
    return {EFI_SUCCESS, {}};
  }
  // Removal shifts the slots: taking A from A, B, C moves B from 1 to 0, so ByGuid is rebuilt with
  // the list. A path that stays is still in the record and in ByPath, hence the empty argument.
  Handle->Entry.Protocols.clear();
  Handle->ByGuid.clear();
  Add(*Handle, Kept, {});
  return {EFI_SUCCESS, {}};
}

// UEFI 7.3, HandleProtocol: EFI_INVALID_PARAMETER for a null Interface (and, here, one the
// driver could not store through), EFI_UNSUPPORTED when the handle lacks the protocol.
ServiceAnswer Handles::HandleProtocol(DriverMemory &Guest, uint64_t HandleValue, uint64_t GuidPtr,
                                      uint64_t InterfacePtr) {
  // Answered ahead of Refusal, which would refuse it too but with the null page as its reason.
  if (InterfacePtr == 0) {
    return {EFI_INVALID_PARAMETER, "Interface 0x0 is not writable"};
  }
  if (const auto Why = Guest.Refusal(InterfacePtr, 8, true)) {
    return {EFI_INVALID_PARAMETER, Unusable("Interface", InterfacePtr, Why, "writable")};
  }
  const Record *Handle = Find(HandleValue);
  GuidBytes Guid;
  if (Handle == nullptr || !ReadGuid(Guest.Cpu(), GuidPtr, Guid)) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  const auto Slot = Handle->ByGuid.find(Guid);
  if (Slot == Handle->ByGuid.end()) {
    return {EFI_UNSUPPORTED, {}};
  }
  Guest.GuestWrite64(InterfacePtr, Handle->Entry.Protocols[Slot->second].Interface);
  return {EFI_SUCCESS, {}};
}

std::vector<HandleEntry> Handles::All() const {
  std::vector<HandleEntry> Out;
  Out.reserve(Live.size());
  for (const auto &[Value, Handle] : Live) {
    Out.push_back(Handle.Entry);
  }
  // Live has no order of its own. NextValue's values only grow, so sorting by value gives back the
  // order in which those handles were made.
  std::sort(Out.begin(), Out.end(),
            [](const HandleEntry &A, const HandleEntry &B) { return A.Value < B.Value; });
  return Out;
}

} // namespace board
