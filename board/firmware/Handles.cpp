#include "board/firmware/Handles.h"

#include <algorithm>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"

namespace board {

bool ReadGuid(const Machine &Cpu, uint64_t Address, std::array<uint8_t, 16> &Guid) {
  return Address != 0 && Cpu.Read(Address, Guid.data(), 16);
}

HandleEntry *Handles::Find(uint64_t Value) {
  for (auto &Handle : Entries) {
    if (Handle.Value == Value) {
      return &Handle;
    }
  }
  return nullptr;
}

bool Handles::PathInstalled(const Machine &Cpu, const std::vector<uint8_t> &Path,
                            const PoolExtentOf &Extent) const {
  for (const auto &Handle : Entries) {
    for (const auto &Other : Handle.Protocols) {
      if (Other.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES &&
          ReadDevicePath(Cpu, Other.Interface, Extent).Bytes == Path) {
        return true;
      }
    }
  }
  return false;
}

// Reads and checks every pair before anything is installed: UEFI 7.3 makes the call all or
// nothing.
ServiceAnswer Handles::Collect(const Machine &Cpu, const HandleEntry *Existing,
                               const std::vector<uint64_t> &Pairs, const PoolExtentOf &Extent,
                               std::vector<Protocol> &Adding) const {
  for (size_t Index = 0; Index + 1 < Pairs.size(); Index += 2) {
    Protocol Entry{{}, Pairs[Index + 1]};
    if (!ReadGuid(Cpu, Pairs[Index], Entry.Guid)) {
      return {EFI_INVALID_PARAMETER, "unreadable protocol GUID at " + Hex(Pairs[Index])};
    }
    const auto Same = [&Entry](const Protocol &Other) { return Other.Guid == Entry.Guid; };
    if (std::any_of(Adding.begin(), Adding.end(), Same) ||
        (Existing != nullptr &&
         std::any_of(Existing->Protocols.begin(), Existing->Protocols.end(), Same))) {
      return {EFI_INVALID_PARAMETER, {}};
    }
    if (Entry.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES) {
      const PathReading Path = ReadDevicePath(Cpu, Entry.Interface, Extent);
      if (!Path.Problem.empty()) {
        return {EFI_INVALID_PARAMETER, Path.Problem};
      }
      // A device path that another handle already carries means the device is already
      // published: the firmware answers EFI_ALREADY_STARTED.
      if (PathInstalled(Cpu, Path.Bytes, Extent)) {
        return {EFI_ALREADY_STARTED, {}};
      }
    }
    Adding.push_back(Entry);
  }
  return {EFI_SUCCESS, {}};
}

ServiceAnswer Handles::Install(Machine &Cpu, uint64_t HandlePtr, const std::vector<uint64_t> &Pairs,
                               const PoolExtentOf &Extent) {
  uint64_t HandleValue = 0;
  if (!Cpu.Read64(HandlePtr, HandleValue)) {
    return {EFI_INVALID_PARAMETER, "Handle pointer " + Hex(HandlePtr) + " is not readable"};
  }
  HandleEntry *Existing = nullptr;
  if (HandleValue != 0 && (Existing = Find(HandleValue)) == nullptr) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  std::vector<Protocol> Adding;
  if (ServiceAnswer Answer = Collect(Cpu, Existing, Pairs, Extent, Adding);
      Answer.Status != EFI_SUCCESS) {
    return Answer;
  }
  if (Existing == nullptr) {
    const uint64_t Value = HANDLE_BASE + HANDLE_STRIDE * (Entries.size() + 1);
    if (!Cpu.Write64(HandlePtr, Value)) {
      return {EFI_INVALID_PARAMETER, "Handle pointer " + Hex(HandlePtr) + " is not writable"};
    }
    Entries.push_back({Value, {}});
    Existing = &Entries.back();
  }
  Existing->Protocols.insert(Existing->Protocols.end(), Adding.begin(), Adding.end());
  return {EFI_SUCCESS, {}};
}

ServiceAnswer Handles::Uninstall(const Machine &Cpu, uint64_t HandleValue,
                                 const std::vector<uint64_t> &Pairs) {
  HandleEntry *Handle = Find(HandleValue);
  if (Handle == nullptr) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  // UEFI 7.3: either every listed interface comes off, or none does.
  std::vector<size_t> Removing;
  for (size_t Index = 0; Index + 1 < Pairs.size(); Index += 2) {
    std::array<uint8_t, 16> Guid;
    if (!ReadGuid(Cpu, Pairs[Index], Guid)) {
      return {EFI_INVALID_PARAMETER, {}};
    }
    const size_t Before = Removing.size();
    for (size_t At = 0; At < Handle->Protocols.size(); At++) {
      if (Handle->Protocols[At].Guid == Guid &&
          Handle->Protocols[At].Interface == Pairs[Index + 1]) {
        Removing.push_back(At);
      }
    }
    if (Removing.size() == Before) {
      return {EFI_INVALID_PARAMETER, {}};
    }
  }
  std::vector<Protocol> Kept;
  for (size_t At = 0; At < Handle->Protocols.size(); At++) {
    if (std::find(Removing.begin(), Removing.end(), At) == Removing.end()) {
      Kept.push_back(Handle->Protocols[At]);
    }
  }
  Handle->Protocols = Kept;
  if (Kept.empty()) {
    Entries.erase(Entries.begin() + (Handle - Entries.data()));
  }
  return {EFI_SUCCESS, {}};
}

ServiceAnswer Handles::HandleProtocol(Machine &Cpu, uint64_t HandleValue, uint64_t GuidPtr,
                                      uint64_t InterfacePtr) {
  HandleEntry *Handle = Find(HandleValue);
  std::array<uint8_t, 16> Guid;
  if (InterfacePtr == 0) {
    return {EFI_INVALID_PARAMETER, "Interface 0x0 is not writable"};
  }
  if (Handle == nullptr || !ReadGuid(Cpu, GuidPtr, Guid)) {
    return {EFI_INVALID_PARAMETER, {}};
  }
  for (const auto &Entry : Handle->Protocols) {
    if (Entry.Guid == Guid) {
      if (!Cpu.Write64(InterfacePtr, Entry.Interface)) {
        return {EFI_INVALID_PARAMETER, "Interface " + Hex(InterfacePtr) + " is not writable"};
      }
      return {EFI_SUCCESS, {}};
    }
  }
  return {EFI_UNSUPPORTED, {}};
}

} // namespace board
