/*
 * Parses and builds the byte forms of UEFI boot options and the device paths inside them.
 * ParseLoadOption reads the fixed header, the description and the packed path list in that order,
 * since each part starts where the one before ends, and uses OnePath to measure each path. The
 * loops check that the bytes left can hold the next item before stepping over it, so an offset
 * never passes the end and the unsigned subtractions cannot wrap. MediaFilePath writes the node
 * form that FilePathName reads.
 */
#include "board/firmware/runtime/LoadOption.h"

#include <cstdio>

namespace board {

namespace {

// Section 10.3.1: every node is Type, SubType and a 16-bit Length that counts the header.
constexpr size_t NODE_HEADER = 4;
constexpr uint8_t END_TYPE = 0x7F;
constexpr uint8_t END_ENTIRE = 0xFF;
constexpr uint8_t END_INSTANCE = 0x01;
constexpr uint8_t MEDIA_TYPE = 0x04;
constexpr uint8_t MEDIA_FILE_PATH = 0x04;

// Little-endian, put together byte by byte, so At needs no alignment.
uint16_t Read16(const uint8_t *At) { return static_cast<uint16_t>(At[0] | (At[1] << 8)); }

// The length of the device path at the start of [At, At + Size): through its End Entire node;
// nothing, with Problem, when a node breaks section 10.3.1's rules first.
std::optional<size_t> OnePath(const uint8_t *At, size_t Size, std::string &Problem) {
  size_t Offset = 0;
  while (true) {
    if (Size - Offset < NODE_HEADER) {
      Problem = "the device path at byte " + std::to_string(Offset) +
                " of FilePathList ends without an End Entire Device Path node";
      return std::nullopt;
    }
    const uint16_t Length = Read16(At + Offset + 2);
    // The lower bound also keeps the walk moving: a Length of 0 would leave Offset where it is and
    // loop forever.
    if (Length < NODE_HEADER || Length > Size - Offset) {
      Problem = "a node at byte " + std::to_string(Offset) + " of FilePathList has Length " +
                std::to_string(Length) + ", outside the " + std::to_string(Size - Offset) +
                " bytes left (at least 4)";
      return std::nullopt;
    }
    const uint8_t Type = At[Offset], SubType = At[Offset + 1];
    Offset += Length;
    if (Type == END_TYPE && SubType == END_ENTIRE) {
      return Offset;
    }
    // An End Instance node separates instances of one path, so the walk goes on past it and the
    // returned length covers all the instances.
    if (Type == END_TYPE && SubType != END_INSTANCE) {
      Problem = "an End node of sub-type " + std::to_string(SubType) + " in FilePathList";
      return std::nullopt;
    }
  }
}

} // namespace

std::optional<LoadOption> ParseLoadOption(const std::vector<uint8_t> &Bytes, std::string &Problem) {
  if (Bytes.size() < LOAD_OPTION_HEADER) {
    Problem =
        std::to_string(Bytes.size()) + " bytes: shorter than Attributes and FilePathListLength (6)";
    return std::nullopt;
  }
  LoadOption Out;
  // The top byte is widened to unsigned before its shift, because a value of 0x80 or more moved up
  // 24 bits would reach the sign bit of an int.
  Out.Attributes = static_cast<uint32_t>(Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16)) |
                   (static_cast<uint32_t>(Bytes[3]) << 24);
  const size_t PathListLength = Read16(&Bytes[4]);
  // Description: a null-terminated CHAR16 string, at an even offset from the start.
  size_t Offset = LOAD_OPTION_HEADER;
  while (true) {
    if (Bytes.size() - Offset < 2) {
      Problem = "Description has no null CHAR16 within the option's " +
                std::to_string(Bytes.size()) + " bytes";
      return std::nullopt;
    }
    const char16_t C = Read16(&Bytes[Offset]);
    Offset += 2;
    if (C == 0) {
      break;
    }
    Out.Description.push_back(C);
  }
  if (PathListLength == 0) {
    Problem = "FilePathListLength is 0: the option names no device path";
    return std::nullopt;
  }
  // With zero refused above, passing this check means at least one byte follows Description, so
  // indexing Bytes at Offset below is valid.
  if (PathListLength > Bytes.size() - Offset) {
    Problem = "FilePathListLength " + std::to_string(PathListLength) + " runs past the " +
              std::to_string(Bytes.size() - Offset) + " bytes after Description";
    return std::nullopt;
  }
  const uint8_t *List = &Bytes[Offset];
  // Every device path of the packed list must be whole; the first is the image's.
  size_t Used = 0;
  while (Used < PathListLength) {
    const auto Length = OnePath(List + Used, PathListLength - Used, Problem);
    if (!Length) {
      return std::nullopt;
    }
    // FilePath keeps its own End node, as OnePath's length includes it. Later paths are checked
    // but stay only in FilePathList.
    if (Used == 0) {
      Out.FilePath.assign(List, List + *Length);
    }
    Used += *Length;
  }
  Out.FilePathList.assign(List, List + PathListLength);
  // Whatever follows the path list is optional data, and it may be empty.
  Out.OptionalData.assign(Bytes.begin() + static_cast<ptrdiff_t>(Offset + PathListLength),
                          Bytes.end());
  return Out;
}

std::optional<std::vector<uint16_t>> ParseBootOrder(const std::vector<uint8_t> &Bytes) {
  // An odd size cannot be a list of 16-bit numbers. Empty input is accepted and gives an empty
  // order, which differs from no result.
  if (Bytes.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint16_t> Out;
  for (size_t At = 0; At < Bytes.size(); At += 2) {
    Out.push_back(Read16(&Bytes[At]));
  }
  return Out;
}

std::u16string BootOptionName(uint16_t Number) {
  // Eight characters and the terminator: four hex digits hold any 16-bit number, so 0x1A becomes
  // Boot001A.
  char Text[9];
  std::snprintf(Text, sizeof Text, "Boot%04X", Number);
  return std::u16string(Text, Text + 8);
}

std::vector<uint8_t> MediaFilePath(const std::string &Path) {
  // Header, two bytes per character and a two-byte null: for "A" that is 4 + 2 * 2 = 8, and the
  // End node added below makes 12 bytes in all.
  const size_t Length = NODE_HEADER + 2 * (Path.size() + 1);
  std::vector<uint8_t> Out = {MEDIA_TYPE, MEDIA_FILE_PATH, static_cast<uint8_t>(Length & 0xFF),
                              static_cast<uint8_t>(Length >> 8)};
  for (char C : Path) {
    Out.push_back(static_cast<uint8_t>(C));
    Out.push_back(0);
  }
  // The first two zeros end the string; the other four bytes are the End Entire node, whose Length
  // is 4.
  Out.insert(Out.end(), {0, 0, END_TYPE, END_ENTIRE, NODE_HEADER, 0});
  return Out;
}

std::optional<std::string> FilePathName(const std::vector<uint8_t> &Nodes) {
  std::string Out;
  size_t Offset = 0;
  // Fewer than four bytes left also ends the walk, so a node list without an End node still gives
  // the name gathered so far.
  while (Nodes.size() - Offset >= NODE_HEADER) {
    const uint8_t Type = Nodes[Offset], SubType = Nodes[Offset + 1];
    const uint16_t Length = Read16(&Nodes[Offset + 2]);
    if (Length < NODE_HEADER || Length > Nodes.size() - Offset) {
      return std::nullopt;
    }
    if (Type == END_TYPE && SubType == END_ENTIRE) {
      break;
    }
    if (Type != MEDIA_TYPE || SubType != MEDIA_FILE_PATH || Length % 2 != 0) {
      return std::nullopt;
    }
    std::string Name;
    for (size_t At = Offset + NODE_HEADER; At + 1 < Offset + Length; At += 2) {
      const uint16_t C = Read16(&Nodes[At]);
      if (C == 0) {
        break;
      }
      // Only printable ASCII is taken, which makes the narrowing to char below lossless.
      if (C < 0x20 || C > 0x7E) {
        return std::nullopt;
      }
      Name.push_back(static_cast<char>(C));
    }
    // A path may be split over several nodes. A backslash is added only where neither side has
    // one: "\EFI" and "a.efi" join as "\EFI\a.efi".
    if (!Out.empty() && Out.back() != '\\' && !Name.empty() && Name.front() != '\\') {
      Out.push_back('\\');
    }
    Out += Name;
    Offset += Length;
  }
  if (Out.empty()) {
    return std::nullopt;
  }
  return Out;
}

// Cuts the path before its first End node of any sub-type, so that more nodes can follow. A path
// with a bad Length or no End node comes back whole.
std::vector<uint8_t> WithoutEnd(const std::vector<uint8_t> &Path) {
  size_t Offset = 0;
  while (Path.size() - Offset >= NODE_HEADER) {
    const uint16_t Length = Read16(&Path[Offset + 2]);
    if (Length < NODE_HEADER || Length > Path.size() - Offset) {
      break;
    }
    if (Path[Offset] == END_TYPE) {
      return {Path.begin(), Path.begin() + static_cast<ptrdiff_t>(Offset)};
    }
    Offset += Length;
  }
  return Path;
}

} // namespace board
