/*
 * Writes a small fixed tree into a temporary folder, has the shell pack it with cpio and returns
 * the archive's bytes. The folder need only last for that call, since the result is held in
 * memory. A failed mkdtemp or command is recorded as a non-fatal test failure.
 */
#include "CpioArchive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

TempFolder::TempFolder() {
  std::string Pattern = ::testing::TempDir() + "cpio-fs-XXXXXX";
  if (mkdtemp(Pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << Pattern << " failed";
    return;
  }
  // Set only after mkdtemp has replaced the X's in Pattern, so an empty Folder tells the
  // destructor there is nothing to remove.
  Folder = Pattern;
}

TempFolder::~TempFolder() {
  if (!Folder.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
  }
}

std::vector<uint8_t> FileBinContents() {
  std::vector<uint8_t> Bytes(5000);
  for (size_t Index = 0; Index < Bytes.size(); Index++) {
    // 251 does not divide a block size, so bytes read from the wrong block differ: byte 512 is 10,
    // not 0.
    Bytes[Index] = static_cast<uint8_t>(Index % 251);
  }
  return Bytes;
}

namespace {

void WriteFile(const std::filesystem::path &Path, const std::vector<uint8_t> &Bytes) {
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Bytes.data()),
            static_cast<std::streamsize>(Bytes.size()));
}

} // namespace

std::vector<uint8_t> MakeArchive(const TempFolder &Folder, uint32_t BlockSize,
                                 const std::string &ExtraName) {
  const std::filesystem::path Tree = std::filesystem::path(Folder.Path()) / "tree";
  // Clears an earlier call's tree, whose ExtraName would otherwise be packed again.
  std::filesystem::remove_all(Tree);
  const std::string Hello = "Hello, volume\n";
  WriteFile(Tree / "hello.txt", std::vector<uint8_t>(Hello.begin(), Hello.end()));
  WriteFile(Tree / "docs" / "empty", {});
  WriteFile(Tree / "docs" / "readme.md", std::vector<uint8_t>(600, 'r'));
  WriteFile(Tree / "sub" / "deep" / "file.bin", FileBinContents());
  if (!ExtraName.empty()) {
    WriteFile(Tree / ExtraName, {});
  }
  const std::string Archive = Folder.Path() + "/volume.cpio";
  // Times are set after all writes, which would change them. The archive lies outside the tree, so
  // cpio never packs its own output.
  const std::string Command = "cd '" + Tree.string() +
                              "' && find . -exec touch -h -d @1700000000 {} + && "
                              "find . | LC_ALL=C sort | cpio -o -H newc --quiet --block-size=" +
                              std::to_string(BlockSize / 512) + " > '" + Archive + "'";
  if (std::system(Command.c_str()) != 0) {
    ADD_FAILURE() << "cpio failed: " << Command;
    return {};
  }
  std::ifstream In(Archive, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}
