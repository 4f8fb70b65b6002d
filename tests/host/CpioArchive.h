// Volumes for the cpio file-system tests, made by Debian's cpio (GNU cpio, `-H newc`) from a
// small tree written into a temporary folder of the test's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A folder made with mkdtemp under the test temporary directory, removed with what it holds.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  const std::string &Path() const { return Folder; }

private:
  std::string Folder;
};

// The tree every volume holds, each entry with modification time 1700000000
// (2023-11-14 22:13:20 UTC):
//   hello.txt          14 bytes, "Hello, volume\n"
//   docs/              directory
//   docs/empty         0 bytes
//   docs/readme.md     600 bytes ('r' repeated), longer than one 512-byte block
//   sub/deep/file.bin  5000 bytes, byte N = N % 251
// cpio is given the names sorted, "." first, so the archive holds
//   ., docs, docs/empty, docs/readme.md, hello.txt, sub, sub/deep, sub/deep/file.bin, trailer.
constexpr uint32_t TREE_TIME = 1700000000;
constexpr size_t TREE_ENTRIES = 8;
std::vector<uint8_t> FileBinContents();

// The newc archive of the tree, written by cpio with I/O blocks of BlockSize bytes (a multiple
// of 512), so that it ends padded to a multiple of BlockSize. ExtraName, when given, adds an
// empty file of that relative name (directories made as needed).
std::vector<uint8_t> MakeArchive(const TempFolder &Folder, uint32_t BlockSize,
                                 const std::string &ExtraName = "");
