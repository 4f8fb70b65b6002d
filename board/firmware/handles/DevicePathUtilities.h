// The operations of EFI_DEVICE_PATH_UTILITIES_PROTOCOL (UEFI 2.10 section 10.5) on device paths
// as bytes: every path given is well-formed through its End Entire node (the caller read it with
// ReadDevicePath), every path made ends with one.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace board {

using PathBytes = std::vector<uint8_t>;

// The 4-byte End Entire node (10.3.1) and the End Instance node.
const PathBytes &EndOfPath();
const PathBytes &EndOfInstance();

// AppendDevicePath: First without its end, then Second; a missing one counts as the end alone.
PathBytes AppendPaths(const std::optional<PathBytes> &First,
                      const std::optional<PathBytes> &Second);
// AppendDeviceNode: Path without its end, Node (Node's own length), then the end; a missing
// path is the end alone, a missing node a copy of the path.
PathBytes AppendNode(const std::optional<PathBytes> &Path, const std::optional<PathBytes> &Node);
// AppendDevicePathInstance: Path, its End Entire turned End Instance, then Instance.
PathBytes AppendInstance(const std::optional<PathBytes> &Path, const PathBytes &Instance);
// GetNextDevicePathInstance: the first instance of Path ending in End Entire, and the offset in
// Path of the next instance (none after the last).
struct InstanceSplit {
  PathBytes Instance;
  std::optional<size_t> Next;
};
InstanceSplit FirstInstance(const PathBytes &Path);
// IsDevicePathMultiInstance: whether an End Instance node comes before the end.
bool MultiInstance(const PathBytes &Path);
// CreateDeviceNode: a node of Length bytes (at least 4), zero after its header.
PathBytes NewNode(uint8_t Type, uint8_t SubType, uint16_t Length);

} // namespace board
