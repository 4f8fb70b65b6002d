// Device paths as a firmware reads them (UEFI 2.10 section 10.3): one parser of the node rules,
// and one reader that takes a path out of the driver's memory without reading past the pool
// allocation that holds it. The install service's duplicate check and the consumer both use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/firmware/memory/Pool.h"
#include "board/machine/Machine.h"

namespace board {

// UEFI 2.10 section 10.3.1, the generic device path node: type, sub-type, 16-bit length that
// counts the whole node.
namespace device_path {
constexpr uint8_t HARDWARE = 0x01;
constexpr uint8_t ACPI = 0x02;
constexpr uint8_t MESSAGING = 0x03;
constexpr uint8_t MEDIA = 0x04;
constexpr uint8_t BIOS_BOOT_SPECIFICATION = 0x05;
constexpr uint8_t END = 0x7F;
constexpr uint8_t HW_VENDOR = 0x04;    // section 10.3.2.4, Vendor-Defined Hardware Device Path
constexpr uint8_t END_INSTANCE = 0x01; // End This Instance of a Device Path
constexpr uint8_t END_ENTIRE = 0xFF;   // End Entire Device Path
constexpr uint64_t HEADER_SIZE = 4;
constexpr uint64_t END_SIZE = 4;
constexpr uint64_t VENDOR_MIN_SIZE = 20; // header and vendor GUID
// A path outside the pool is read through mapped memory at most this far.
constexpr uint64_t MAX_PATH_BYTES = 1024;
static_assert(HEADER_SIZE + 16 == VENDOR_MIN_SIZE);
} // namespace device_path

struct PathNode {
  uint64_t Offset;
  uint8_t Type, SubType;
  uint16_t Length;
};

struct ParsedPath {
  std::vector<PathNode> Nodes; // through the End Entire node
  uint64_t Size = 0;           // bytes through the End Entire node
  unsigned Instances = 0;      // End Instance nodes plus one
  std::string Problem;         // the first rule broken, empty for a well-formed path
  uint64_t Overrun = 0;        // bytes a node needs past Available, when that is the problem
};

// Parses the path in Bytes[0, Available): Available is all the memory the path may occupy.
ParsedPath ParseDevicePath(const uint8_t *Bytes, uint64_t Available);

// The live pool allocation around an address: the bytes from the address to its end, and its
// size. InPool alone says the address is pool memory that no live allocation holds.
struct PoolExtent {
  bool InPool = false;
  bool Live = false;
  uint64_t Available = 0;
  uint64_t AllocationSize = 0;
};
using PoolExtentOf = std::function<PoolExtent(uint64_t Address)>;
// The extent as Memory knows it.
PoolExtent ExtentIn(const Pool &Memory, uint64_t Address);

struct PathReading {
  std::vector<uint8_t> Bytes; // through the End Entire node, empty on a problem
  ParsedPath Parsed;
  std::string Problem; // "device path at 0x...: ...", empty for a well-formed path
};

// Reads the path at Address, bounded by its pool allocation (or, outside the pool, by mapped
// memory and MAX_PATH_BYTES).
PathReading ReadDevicePath(const Machine &Cpu, uint64_t Address, const PoolExtentOf &Extent);

} // namespace board
