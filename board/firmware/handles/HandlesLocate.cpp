// Finding handles and interfaces: LocateHandle, LocateProtocol, LocateDevicePath and the
// registrations of RegisterProtocolNotify (UEFI 2.10 section 7.3).
#include <algorithm>
#include <cstring>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/handles/Handles.h"

namespace board {

static_assert(MAX_NOTIFY_REGISTRATIONS < NOTIFY_KEY_RANGE / NOTIFY_KEY_STRIDE,
              "every registration key lies in the key range");

// Every registration for the protocol learns of the handle, and its event is signalled.
void Handles::Installed(uint64_t Handle, const GuidBytes &Guid) {
  for (Registration &Waiting : Registrations) {
    if (Waiting.Guid != Guid || Waiting.Ended) {
      continue;
    }
    // One entry per handle: a handle not yet located is located once however often it changed.
    if (std::find(Waiting.Pending.begin(), Waiting.Pending.end(), Handle) ==
        Waiting.Pending.end()) {
      Waiting.Pending.push_back(Handle);
    }
    Signals.push_back(Waiting.Event);
  }
}

std::vector<std::pair<GuidBytes, uint64_t>> Handles::Notifications() const {
  std::vector<std::pair<GuidBytes, uint64_t>> In;
  for (const Registration &Waiting : Registrations) {
    if (!Waiting.Ended) {
      In.emplace_back(Waiting.Guid, Waiting.Event);
    }
  }
  return In;
}

void Handles::EndRegistrations(uint64_t Event) {
  for (Registration &Waiting : Registrations) {
    if (Waiting.Event == Event) {
      Waiting.Ended = true;
      Waiting.Pending.clear();
    }
  }
}

Handles::Registration *Handles::Registered(uint64_t Key) {
  if (Key <= NOTIFY_KEY_BASE || (Key - NOTIFY_KEY_BASE) % NOTIFY_KEY_STRIDE != 0) {
    return nullptr;
  }
  const uint64_t Index = (Key - NOTIFY_KEY_BASE) / NOTIFY_KEY_STRIDE - 1;
  return Index < Registrations.size() ? &Registrations[Index] : nullptr;
}

// The next handle installed since the registration that still carries its protocol.
std::optional<uint64_t> Handles::NextNotified(Registration &Waiting, bool Take) {
  while (!Waiting.Pending.empty()) {
    const uint64_t Handle = Waiting.Pending.front();
    const Record *Found = Find(Handle);
    if (Found != nullptr && Found->Slot(Waiting.Guid) != Record::NONE) {
      if (Take) {
        Waiting.Pending.pop_front();
      }
      return Handle;
    }
    Waiting.Pending.pop_front(); // uninstalled since: nothing left to locate
  }
  return std::nullopt;
}

// UEFI 7.3, RegisterProtocolNotify: EFI_INVALID_PARAMETER for a null Protocol (the boot service
// checks Event and Registration), EFI_OUT_OF_RESOURCES past the bound.
ServiceAnswer Handles::RegisterNotify(const Machine &Cpu, uint64_t GuidPtr, uint64_t Event,
                                      uint64_t &Key) {
  GuidBytes Guid;
  if (!ReadGuid(Cpu, GuidPtr, Guid)) {
    return {EFI_INVALID_PARAMETER, "unreadable protocol GUID at " + Hex(GuidPtr)};
  }
  if (Registrations.size() >= MAX_NOTIFY_REGISTRATIONS) {
    return {EFI_OUT_OF_RESOURCES,
            {},
            "the board holds at most " + std::to_string(MAX_NOTIFY_REGISTRATIONS) +
                " notify registrations"};
  }
  Registrations.push_back({Guid, Event, {}});
  Key = NOTIFY_KEY_BASE + NOTIFY_KEY_STRIDE * Registrations.size();
  return {EFI_SUCCESS, {}};
}

// UEFI 7.3, LocateHandle: EFI_INVALID_PARAMETER for a SearchType that is none, a
// ByRegisterNotify search without a key (here: a key RegisterProtocolNotify never gave), a
// ByProtocol search without a Protocol; EFI_NOT_FOUND when nothing matches. The caller checks
// the buffer.
ServiceAnswer Handles::Locate(const Machine &Cpu, uint64_t Type, uint64_t GuidPtr,
                              uint64_t SearchKey, std::vector<uint64_t> &Found, bool Take) {
  switch (static_cast<SearchType>(Type)) {
  case SearchType::AllHandles:
    for (const auto &[Value, Handle] : Live) {
      Found.push_back(Value);
    }
    break;
  case SearchType::ByRegisterNotify: {
    Registration *Waiting = Registered(SearchKey);
    if (Waiting == nullptr) {
      return {EFI_INVALID_PARAMETER,
              "SearchKey " + Hex(SearchKey) + " is no key RegisterProtocolNotify returned"};
    }
    if (const auto Next = NextNotified(*Waiting, Take)) {
      Found.push_back(*Next);
    }
    break;
  }
  case SearchType::ByProtocol: {
    GuidBytes Guid;
    if (!ReadGuid(Cpu, GuidPtr, Guid)) {
      return {EFI_INVALID_PARAMETER, "unreadable protocol GUID at " + Hex(GuidPtr)};
    }
    if (const auto Index = ByProtocol.find(Guid); Index != ByProtocol.end()) {
      Found.assign(Index->second.begin(), Index->second.end());
    }
    break;
  }
  default:
    return {EFI_INVALID_PARAMETER, "SearchType " + std::to_string(Type) + " is none of UEFI's"};
  }
  return {Found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS, {}};
}

// UEFI 7.3, LocateProtocol: the first interface of the protocol, or with a Registration the
// next one installed since; EFI_INVALID_PARAMETER for a null Protocol, EFI_NOT_FOUND when there
// is none. The caller checks Interface.
ServiceAnswer Handles::LocateProtocol(const Machine &Cpu, uint64_t GuidPtr, uint64_t Key,
                                      uint64_t &Interface) {
  GuidBytes Guid;
  if (!ReadGuid(Cpu, GuidPtr, Guid)) {
    return {EFI_INVALID_PARAMETER, "unreadable protocol GUID at " + Hex(GuidPtr)};
  }
  std::optional<uint64_t> Handle;
  if (Key != 0) {
    Registration *Waiting = Registered(Key);
    if (Waiting == nullptr || Waiting->Guid != Guid) {
      return {EFI_INVALID_PARAMETER,
              "Registration " + Hex(Key) + " is no key RegisterProtocolNotify returned for it"};
    }
    Handle = NextNotified(*Waiting, true);
  } else if (const auto Index = ByProtocol.find(Guid);
             Index != ByProtocol.end() && !Index->second.empty()) {
    Handle = *Index->second.begin();
  }
  if (!Handle) {
    return {EFI_NOT_FOUND, {}};
  }
  const Record &Carrier = Live.at(*Handle);
  const size_t Slot = Carrier.Slot(Guid);
  if (Slot == Record::NONE) {
    return {EFI_NOT_FOUND, {}}; // the index names only handles that carry it
  }
  Interface = Carrier.Entry.Protocols[Slot].Interface;
  return {EFI_SUCCESS, {}};
}

// UEFI 7.3, LocateDevicePath: among the handles with the protocol, the one whose device path
// (without its End node) is the longest whole-node prefix of the path given. EFI_NOT_FOUND when
// none matches; the caller checks DevicePath and Device.
ServiceAnswer Handles::LocateDevicePath(const Machine &Cpu, uint64_t GuidPtr, uint64_t Path,
                                        const PoolExtentOf &Extent, uint64_t &Handle,
                                        uint64_t &Matched) {
  GuidBytes Guid;
  if (!ReadGuid(Cpu, GuidPtr, Guid)) {
    return {EFI_INVALID_PARAMETER, "unreadable protocol GUID at " + Hex(GuidPtr)};
  }
  return LocateDevicePath(Cpu, Guid, Path, Extent, Handle, Matched);
}

ServiceAnswer Handles::LocateDevicePath(const Machine &Cpu, const GuidBytes &Guid, uint64_t Path,
                                        const PoolExtentOf &Extent, uint64_t &Handle,
                                        uint64_t &Matched) const {
  const PathReading Given = ReadDevicePath(Cpu, Path, Extent);
  if (!Given.Problem.empty()) {
    return {EFI_INVALID_PARAMETER, Given.Problem};
  }
  std::vector<uint64_t> Starts; // where each node of the given path begins
  for (const PathNode &Node : Given.Parsed.Nodes) {
    Starts.push_back(Node.Offset);
  }
  const auto Index = ByProtocol.find(Guid);
  std::optional<uint64_t> Best;
  uint64_t BestSize = 0;
  for (const uint64_t Value : Index == ByProtocol.end() ? HandleSet{} : Index->second) {
    const Record &Carrier = Live.at(Value);
    const size_t Slot = Carrier.Slot(EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES);
    if (Slot == Record::NONE) {
      continue;
    }
    const PathReading Own = ReadDevicePath(Cpu, Carrier.Entry.Protocols[Slot].Interface, Extent);
    if (!Own.Problem.empty() || Own.Parsed.Instances != 1) {
      continue;
    }
    const uint64_t Size = Own.Bytes.size() - device_path::END_SIZE;
    const bool OnNode = std::find(Starts.begin(), Starts.end(), Size) != Starts.end();
    if (OnNode && Size <= Given.Bytes.size() &&
        std::equal(Own.Bytes.begin(), Own.Bytes.begin() + static_cast<std::ptrdiff_t>(Size),
                   Given.Bytes.begin()) &&
        (!Best || Size > BestSize)) {
      Best = Value;
      BestSize = Size;
    }
  }
  if (!Best) {
    return {EFI_NOT_FOUND, {}};
  }
  Handle = *Best;
  Matched = BestSize;
  return {EFI_SUCCESS, {}};
}

} // namespace board
