// The handle database (UEFI 2.10 section 7.3): handles and the protocol interfaces on them, with
// the rules of InstallMultipleProtocolInterfaces, UninstallMultipleProtocolInterfaces and
// HandleProtocol. GUIDs and device paths are read from the driver's memory by content. Every
// lookup is by index (handle value, protocol GUID, device path bytes), and the database is
// bounded as firmware's pool is: past its bounds an install gets EFI_OUT_OF_RESOURCES.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/base/Guids.h"
#include "board/firmware/DevicePath.h"
#include "board/firmware/DriverMemory.h"
#include "board/machine/Machine.h"

namespace board {

// Live handles at one time, and protocol interfaces on one handle. The driver makes four
// handles of two protocols each; firmware that runs out of pool for its own records answers
// EFI_OUT_OF_RESOURCES, and so does the board here.
constexpr size_t MAX_HANDLES = 1024;
constexpr size_t MAX_PROTOCOLS_PER_HANDLE = 64;

// UEFI 7.3, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY: one agent's open of an interface.
struct OpenEntry {
  uint64_t Agent;
  uint64_t Controller;
  uint32_t Attributes;
  uint32_t OpenCount;
  bool operator==(const OpenEntry &) const = default;
};

struct Protocol {
  GuidBytes Guid;
  uint64_t Interface;
  std::vector<OpenEntry> Opens = {}; // in the order they were first opened
};

struct HandleEntry {
  uint64_t Value;
  std::vector<Protocol> Protocols; // in the order they were installed
};

// A status, and what was broken about the call when it was not merely refused, or what is worth
// a warning when the firmware ran out (the caller names the service and the call).
struct ServiceAnswer {
  uint64_t Status;
  std::string Problem;
  std::string Warning = {};
};

// A GUID at Address; false for a null or unreadable pointer.
bool ReadGuid(const Machine &Cpu, uint64_t Address, GuidBytes &Guid);

class Handles {
public:
  void Reset();

  // Pairs: protocol GUID pointer, interface, ... as the driver passed them. Device paths are
  // read no further than the pool allocation Extent names. A new handle is stored through
  // HandlePtr only where the driver could have stored it.
  ServiceAnswer Install(DriverMemory &Guest, uint64_t HandlePtr, const std::vector<uint64_t> &Pairs,
                        const PoolExtentOf &Extent);
  // A handle the firmware itself makes (a board disk), with Protocols on it and Path the bytes
  // of the device path among them; nothing when the database is full.
  std::optional<uint64_t> Create(const std::vector<Protocol> &Protocols, const std::string &Path);
  ServiceAnswer Uninstall(const Machine &Cpu, uint64_t Handle, const std::vector<uint64_t> &Pairs);
  ServiceAnswer HandleProtocol(DriverMemory &Guest, uint64_t Handle, uint64_t GuidPtr,
                               uint64_t InterfacePtr);

  // Every live handle in the order it was made.
  std::vector<HandleEntry> All() const;

private:
  struct GuidHash {
    size_t operator()(const GuidBytes &Guid) const;
  };
  struct Record {
    HandleEntry Entry;
    std::unordered_map<GuidBytes, size_t, GuidHash> ByGuid; // index into Entry.Protocols
    std::string Path; // the device path bytes installed on it, empty when none
  };
  std::unordered_map<uint64_t, Record> Live;
  std::unordered_map<std::string, uint64_t> ByPath; // device path bytes -> handle
  uint64_t Made = 0;                                // handles ever made: values only grow

  Record *Find(uint64_t Value);
  std::optional<uint64_t> NextValue() const;
  bool PathInstalled(const Machine &Cpu, const std::string &Path, const PoolExtentOf &Extent) const;
  ServiceAnswer Collect(const Machine &Cpu, const Record *Existing,
                        const std::vector<uint64_t> &Pairs, const PoolExtentOf &Extent,
                        std::vector<Protocol> &Adding, std::string &Path) const;
  void Add(Record &Handle, const std::vector<Protocol> &Adding, const std::string &Path);
};

} // namespace board
