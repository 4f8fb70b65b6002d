/*
 * Joins, splits and creates device paths held as byte vectors, without touching the driver's
 * memory. The appending operations drop a path's End Entire node through Body, add bytes and
 * finish with an end, either a new one or the one the added path brings. FirstInstance makes the
 * same walk but also stops at an End Instance node, and MultiInstance only asks it whether another
 * instance follows.
 */
#include "board/firmware/handles/DevicePathUtilities.h"

namespace board {

namespace {

constexpr uint8_t END = 0x7F, END_INSTANCE = 0x01, END_ENTIRE = 0xFF;

size_t LengthAt(const PathBytes &Path, size_t At) { return Path[At + 2] | Path[At + 3] << 8; }

bool EndAt(const PathBytes &Path, size_t At, uint8_t SubType) {
  return Path[At] == END && Path[At + 1] == SubType;
}

// The path without its End Entire node.
PathBytes Body(const PathBytes &Path) {
  // End Instance nodes are stepped over and kept. A length below 4 stops the walk, as a length of
  // 0 would never advance it. A 20-byte node and its end give At 0, then 20, so 20 bytes are
  // returned.
  for (size_t At = 0; At + 4 <= Path.size(); At += LengthAt(Path, At)) {
    if (EndAt(Path, At, END_ENTIRE) || LengthAt(Path, At) < 4) {
      return PathBytes(Path.begin(), Path.begin() + static_cast<std::ptrdiff_t>(At));
    }
  }
  return Path;
}

void Append(PathBytes &To, const PathBytes &From) { To.insert(To.end(), From.begin(), From.end()); }

} // namespace

const PathBytes &EndOfPath() {
  static const PathBytes End = {END, END_ENTIRE, 4, 0};
  return End;
}

const PathBytes &EndOfInstance() {
  static const PathBytes End = {END, END_INSTANCE, 4, 0};
  return End;
}

PathBytes AppendPaths(const std::optional<PathBytes> &First,
                      const std::optional<PathBytes> &Second) {
  PathBytes Out = First ? Body(*First) : PathBytes{};
  Append(Out, Second ? *Second : EndOfPath());
  return Out;
}

PathBytes AppendNode(const std::optional<PathBytes> &Path, const std::optional<PathBytes> &Node) {
  PathBytes Out = Path ? Body(*Path) : PathBytes{};
  if (Node) {
    Append(Out, *Node);
  }
  Append(Out, EndOfPath());
  return Out;
}

PathBytes AppendInstance(const std::optional<PathBytes> &Path, const PathBytes &Instance) {
  if (!Path) {
    return Instance;
  }
  PathBytes Out = Body(*Path);
  Append(Out, EndOfInstance());
  Append(Out, Instance);
  return Out;
}

InstanceSplit FirstInstance(const PathBytes &Path) {
  InstanceSplit Split;
  for (size_t At = 0; At + 4 <= Path.size(); At += LengthAt(Path, At)) {
    const bool Instance = EndAt(Path, At, END_INSTANCE);
    if (Instance || EndAt(Path, At, END_ENTIRE) || LengthAt(Path, At) < 4) {
      Split.Instance.assign(Path.begin(), Path.begin() + static_cast<std::ptrdiff_t>(At));
      Append(Split.Instance, EndOfPath());
      if (Instance) {
        // The next instance starts past the 4-byte End Instance node: one found at offset 20 gives
        // Next 24.
        Split.Next = At + 4;
      }
      return Split;
    }
  }
  Split.Instance = Path;
  return Split;
}

bool MultiInstance(const PathBytes &Path) { return FirstInstance(Path).Next.has_value(); }

PathBytes NewNode(uint8_t Type, uint8_t SubType, uint16_t Length) {
  // The length field below comes from the vector's size, so a Length of 2 gives a 4-byte node that
  // says 4.
  PathBytes Node(Length < 4 ? 4 : Length, 0);
  Node[0] = Type;
  Node[1] = SubType;
  Node[2] = static_cast<uint8_t>(Node.size());
  Node[3] = static_cast<uint8_t>(Node.size() >> 8);
  return Node;
}

} // namespace board
