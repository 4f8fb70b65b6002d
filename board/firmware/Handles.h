// The handle database (UEFI 2.10 section 7.3): handles and the protocol interfaces on them, with
// the rules of InstallMultipleProtocolInterfaces, UninstallMultipleProtocolInterfaces and
// HandleProtocol. GUIDs and device paths are read from the driver's memory by content.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/firmware/DevicePath.h"
#include "board/machine/Machine.h"

namespace board {

struct Protocol {
  std::array<uint8_t, 16> Guid;
  uint64_t Interface;
};

struct HandleEntry {
  uint64_t Value;
  std::vector<Protocol> Protocols;
};

// A status, and what was broken about the call when it was not merely refused (the caller
// names the service and the call).
struct ServiceAnswer {
  uint64_t Status;
  std::string Problem;
};

// A GUID at Address; false for a null or unreadable pointer.
bool ReadGuid(const Machine &Cpu, uint64_t Address, std::array<uint8_t, 16> &Guid);

class Handles {
public:
  void Reset() { Entries.clear(); }

  // Pairs: protocol GUID pointer, interface, ... as the driver passed them. Device paths are
  // read no further than the pool allocation Extent names.
  ServiceAnswer Install(Machine &Cpu, uint64_t HandlePtr, const std::vector<uint64_t> &Pairs,
                        const PoolExtentOf &Extent);
  ServiceAnswer Uninstall(const Machine &Cpu, uint64_t Handle, const std::vector<uint64_t> &Pairs);
  ServiceAnswer HandleProtocol(Machine &Cpu, uint64_t Handle, uint64_t GuidPtr,
                               uint64_t InterfacePtr);

  const std::vector<HandleEntry> &All() const { return Entries; }

private:
  std::vector<HandleEntry> Entries;

  HandleEntry *Find(uint64_t Value);
  bool PathInstalled(const Machine &Cpu, const std::vector<uint8_t> &Path,
                     const PoolExtentOf &Extent) const;
  ServiceAnswer Collect(const Machine &Cpu, const HandleEntry *Existing,
                        const std::vector<uint64_t> &Pairs, const PoolExtentOf &Extent,
                        std::vector<Protocol> &Adding) const;
};

} // namespace board
