// What the media tests share: a folder of each test's own, a disk file in it, Debian's disk
// tools run by argv, and readers over the file for the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/media/Fat.h"
#include "board/media/Partitions.h"

namespace mediatest {

class Scratch {
public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  std::string File(const std::string &Name) const { return Dir + "/" + Name; }

private:
  std::string Dir;
};

// Runs Argv (the program found on PATH, /usr/sbin and /sbin too) with Input on its standard
// input; its exit status, and what it printed on both outputs in Output.
int Run(const std::vector<std::string> &Argv, std::string &Output, const std::string &Input = "");
// Run, failing the test with the output when the exit status is not 0.
std::string MustRun(const std::vector<std::string> &Argv, const std::string &Input = "");

// A file of Bytes zeros.
void MakeFile(const std::string &Path, uint64_t Bytes);
std::vector<uint8_t> ReadFile(const std::string &Path);
void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes);
// The bytes of the file Volume written into the file Disk at Offset (a partition's volume
// made apart, put in place in the disk that holds its partition table).
void CopyInto(const std::string &Disk, uint64_t Offset, const std::string &Volume);

board::BlockReader BlocksOf(const std::string &Path, uint32_t BlockSize);
// The volume's bytes from Offset in Path; writable when Write is set.
board::VolumeIo VolumeOf(const std::string &Path, uint64_t Offset, uint64_t Bytes, bool Write);

std::string Utf8(const std::u16string &Text);
std::u16string Utf16(const std::string &Ascii);

} // namespace mediatest
