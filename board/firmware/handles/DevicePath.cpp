#include "board/firmware/handles/DevicePath.h"

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"

namespace board {

namespace dp = device_path;

namespace {

// Room made at once for the nodes: a device's path is a node or two and its end.
constexpr size_t NODES_RESERVED = 4;

std::string At(uint64_t Offset) { return "node at byte " + std::to_string(Offset); }

// UEFI 2.10 section 10.3.1 defines the node types 0x01 to 0x05 and 0x7F; anything else is not a
// device path node a firmware can interpret.
bool DefinedType(uint8_t Type) {
  return (Type >= dp::HARDWARE && Type <= dp::BIOS_BOOT_SPECIFICATION) || Type == dp::END;
}

// The rule a single node breaks, empty when it keeps them all.
std::string NodeProblem(const PathNode &Node) {
  if (Node.Length < dp::HEADER_SIZE) {
    return At(Node.Offset) + " has length " + std::to_string(Node.Length) +
           ", less than its 4-byte header";
  }
  if (!DefinedType(Node.Type)) {
    return At(Node.Offset) + " has type " + Hex(Node.Type, 2) + ", which UEFI 2.10 does not define";
  }
  if (Node.Type == dp::END) {
    if (Node.SubType != dp::END_INSTANCE && Node.SubType != dp::END_ENTIRE) {
      return At(Node.Offset) + " is an end node of sub-type " + Hex(Node.SubType, 2) +
             ", neither End Instance (0x01) nor End Entire (0xFF)";
    }
    if (Node.Length != dp::END_SIZE) {
      return At(Node.Offset) + " is an end node of " + ByteCount(Node.Length) + ", not 4";
    }
  }
  if (Node.Type == dp::HARDWARE && Node.SubType == dp::HW_VENDOR &&
      Node.Length < dp::VENDOR_MIN_SIZE) {
    return At(Node.Offset) + " is a hardware vendor node of " + ByteCount(Node.Length) +
           ", too short for its header and GUID (20)";
  }
  return {};
}

} // namespace

ParsedPath ParseDevicePath(const uint8_t *Bytes, uint64_t Available) {
  ParsedPath Path;
  Path.Instances = 1;
  Path.Nodes.reserve(NODES_RESERVED);
  uint64_t Offset = 0;
  // Every node is at least 4 bytes long, so Available bounds the walk.
  while (true) {
    if (Available - Offset < dp::HEADER_SIZE) {
      Path.Overrun = Offset + dp::HEADER_SIZE - Available;
      Path.Problem = At(Offset) + " has no room for its 4-byte header";
      return Path;
    }
    const PathNode Node{Offset, Bytes[Offset], Bytes[Offset + 1],
                        static_cast<uint16_t>(Bytes[Offset + 2] | (Bytes[Offset + 3] << 8))};
    if (Path.Problem = NodeProblem(Node); !Path.Problem.empty()) {
      return Path;
    }
    if (Node.Length > Available - Offset) {
      Path.Overrun = Offset + Node.Length - Available;
      Path.Problem = At(Offset) + " is " + ByteCount(Node.Length) + " long";
      return Path;
    }
    Path.Nodes.push_back(Node);
    Offset += Node.Length;
    if (Node.Type == dp::END && Node.SubType == dp::END_ENTIRE) {
      Path.Size = Offset;
      return Path;
    }
    if (Node.Type == dp::END) {
      Path.Instances++;
    }
  }
}

PoolExtent ExtentIn(const Pool &Memory, uint64_t Address) {
  PoolExtent Extent;
  // Region names every address of the pool's span and nothing outside it.
  Extent.InPool = Address >= POOL_BASE && Address - POOL_BASE < POOL_SIZE;
  if (const PoolAllocation *Holder = Memory.At(Address, 1, false); Holder != nullptr) {
    Extent.Live = true;
    Extent.Available = Holder->Address + Holder->Size - Address;
    Extent.AllocationSize = Holder->Size;
  }
  return Extent;
}

namespace {

// Outside the pool: as many bytes as are mapped, up to MAX_PATH_BYTES.
std::vector<uint8_t> ReadMapped(const Machine &Cpu, uint64_t Address) {
  std::vector<uint8_t> Bytes(dp::MAX_PATH_BYTES);
  if (Cpu.Read(Address, Bytes.data(), Bytes.size())) {
    return Bytes;
  }
  uint64_t Got = 0;
  while (Got < Bytes.size() && Cpu.Read(Address + Got, &Bytes[Got], 1)) {
    Got++;
  }
  Bytes.resize(Got);
  return Bytes;
}

} // namespace

PathReading ReadDevicePath(const Machine &Cpu, uint64_t Address, const PoolExtentOf &Extent) {
  PathReading Reading;
  // Put in words only for a problem: a well-formed path is the common case.
  const auto Name = [Address] { return "device path at " + Hex(Address); };
  const PoolExtent Holder = Extent(Address);
  if (Holder.InPool && !Holder.Live) {
    Reading.Problem = Name() + " lies in no live pool allocation";
    return Reading;
  }
  std::vector<uint8_t> Bytes;
  if (Holder.Live) {
    Bytes.resize(Holder.Available);
    if (!Cpu.Read(Address, Bytes.data(), Bytes.size())) {
      Reading.Problem = Name() + " cannot be read";
      return Reading;
    }
  } else {
    Bytes = ReadMapped(Cpu, Address);
  }
  Reading.Parsed = ParseDevicePath(Bytes.data(), Bytes.size());
  if (Reading.Parsed.Overrun != 0 && Holder.Live) {
    Reading.Problem = Name() + " runs " + ByteCount(Reading.Parsed.Overrun) + " past its " +
                      std::to_string(Holder.AllocationSize) + "-byte pool allocation (" +
                      Reading.Parsed.Problem + ")";
  } else if (Reading.Parsed.Overrun != 0) {
    Reading.Problem = Name() + " runs " + ByteCount(Reading.Parsed.Overrun) +
                      " past readable memory (" + Reading.Parsed.Problem + ")";
  } else if (!Reading.Parsed.Problem.empty()) {
    Reading.Problem = Name() + ": " + Reading.Parsed.Problem;
  } else {
    Bytes.resize(Reading.Parsed.Size);
    Reading.Bytes = std::move(Bytes);
  }
  return Reading;
}

} // namespace board
