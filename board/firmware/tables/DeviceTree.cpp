/*
 * Loads a flattened device tree from disk and decides whether the board accepts it. ReadDeviceTree
 * caps the read, passes the bytes to DeviceTreeRefusal and trims what is accepted. The refusal
 * checks run from the header inwards, each establishing what the next relies on, so their order
 * matters.
 */
#include "board/firmware/tables/DeviceTree.h"

#include <fstream>
#include <iterator>

#include <libfdt.h>

#include "board/loader/PeImage.h"

namespace board {

namespace {

// A libfdt error as its name and what it means for the file.
std::string FdtError(int Code) {
  std::string Why;
  // libfdt returns errors as negative numbers while the FDT_ERR_ constants are positive, hence the
  // sign change; fdt_strerror below takes the code unchanged.
  switch (-Code) {
  case FDT_ERR_BADMAGIC:
    Why = "no flattened device tree magic 0xD00DFEED";
    break;
  case FDT_ERR_BADVERSION:
    Why = "a device tree version libfdt does not read";
    break;
  case FDT_ERR_TRUNCATED:
    Why = "the tree or a block ends past the data";
    break;
  case FDT_ERR_BADSTRUCTURE:
  case FDT_ERR_BADOFFSET:
    Why = "the structure block is malformed";
    break;
  case FDT_ERR_BADLAYOUT:
    Why = "the blocks are laid out out of order";
    break;
  default:
    Why = "the tree is malformed";
    break;
  }
  return Why + " (" + fdt_strerror(Code) + ")";
}

} // namespace

std::string DeviceTreeRefusal(const std::vector<uint8_t> &Blob) {
  // The header is 40 bytes (devicetree specification 5.2); fdt_check_header reads that much.
  if (Blob.size() < sizeof(struct fdt_header)) {
    return "it is " + std::to_string(Blob.size()) + " bytes, shorter than the " +
           std::to_string(sizeof(struct fdt_header)) + "-byte header";
  }
  const void *Tree = Blob.data();
  if (const int Code = fdt_check_header(Tree); Code != 0) {
    return "bad header: " + FdtError(Code);
  }
  const uint64_t Total = fdt_totalsize(Tree);
  // Bytes after the tree are accepted: 100 bytes with a totalsize of 80 pass, 70 bytes do not.
  if (Total > Blob.size()) {
    return "totalsize " + std::to_string(Total) + " is past the end of the " +
           std::to_string(Blob.size()) + " bytes";
  }
  if (Total > MAX_DEVICE_TREE_SIZE) {
    return "totalsize " + std::to_string(Total) + " is more than the board's " +
           std::to_string(MAX_DEVICE_TREE_SIZE) + " bytes";
  }
  // Total is given as the buffer size, so it must already be known to lie within Blob.
  if (const int Code = fdt_check_full(Tree, Total); Code != 0) {
    return "bad structure: " + FdtError(Code);
  }
  return "";
}

bool ReadDeviceTree(const std::string &Path, std::vector<uint8_t> &Blob, std::string &Error) {
  const std::string Shown = "device tree '" + Printable(Path) + "'";
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Error = "cannot read " + Shown;
    return false;
  }
  // One byte past the limit tells a file that is too large from one that is not.
  Blob.assign(MAX_DEVICE_TREE_SIZE + 1, 0);
  In.read(reinterpret_cast<char *>(Blob.data()), static_cast<std::streamsize>(Blob.size()));
  // A file shorter than the buffer sets eofbit and failbit but not badbit, so only bad() means a
  // read error; gcount() then gives the real length.
  if (In.bad()) {
    Error = "cannot read " + Shown;
    return false;
  }
  Blob.resize(static_cast<size_t>(In.gcount()));
  if (Blob.size() > MAX_DEVICE_TREE_SIZE) {
    Error = Shown + " is more than the board's " + std::to_string(MAX_DEVICE_TREE_SIZE) + " bytes";
    return false;
  }
  if (const std::string Why = DeviceTreeRefusal(Blob); !Why.empty()) {
    Error = Shown + ": " + Why;
    return false;
  }
  // This can only shrink Blob, since the check has shown totalsize to be within it.
  Blob.resize(fdt_totalsize(Blob.data()));
  return true;
}

} // namespace board
