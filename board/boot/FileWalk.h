// The files a driver serves: once a driver has put EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on a disk,
// the firmware opens the volume (UEFI 2.10 section 13.4), lists the root directory and each
// directory in it one level down (section 13.5, EFI_FILE_PROTOCOL.Read of a directory gives one
// EFI_FILE_INFO per call), and reads one file whole. Each protocol member is one guest call
// made through Call, which names the call in any problem it raises; every pointer, size and
// name handed to the driver lies in the file-walk region.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Guids.h"
#include "board/firmware/disks/FileProtocol.h"
#include "board/machine/Machine.h"

namespace board {

// UEFI 13.5, EFI_FILE_INFO.Attribute.
namespace file_attribute {
constexpr uint64_t READ_ONLY = 0x01;
constexpr uint64_t HIDDEN = 0x02;
constexpr uint64_t SYSTEM = 0x04;
constexpr uint64_t DIRECTORY = 0x10;
constexpr uint64_t ARCHIVE = 0x20;
} // namespace file_attribute

// "read-only, hidden, directory" and so on; "none" for 0.
std::string AttributeText(uint64_t Attribute);

struct FileEntry {
  std::string Path; // "\\SUB\\B.BIN", every character outside printable ASCII escaped
  uint64_t Size = 0;
  uint64_t Attribute = 0;
};

struct VolumeFiles {
  unsigned Disk = 0;
  uint64_t Handle = 0;
  uint64_t FileSystem = 0;      // the protocol's interface
  std::vector<FileEntry> Files; // the root's entries, each directory's one level down after it
  std::string Problem;          // what stopped the listing early, empty when it finished
};

struct FileRead {
  std::string Path;
  unsigned Disk = 0;
  bool Found = false; // Open succeeded
  uint64_t Status = 0;
  uint64_t Size = 0;
  std::string Sha256;
  std::string Problem;
};

// Function(Args...) in the guest: its status, or nothing when it did not return (a fault, the
// budget), which ends the walk and the boot.
using GuestFunction = std::function<std::optional<uint64_t>(
    uint64_t Function, const std::vector<uint64_t> &Args, const std::string &What)>;

class FileWalk {
public:
  FileWalk(Machine &Cpu, GuestFunction Call) : Cpu(Cpu), Call(std::move(Call)) {}

  // Lists the volume FileSystem on Out.Handle into Out; false when a call did not return.
  bool List(VolumeFiles &Out);
  // Reads Out.Path whole from the volume FileSystem (its bytes into Bytes when given); false
  // when a call did not return.
  bool Read(uint64_t FileSystem, FileRead &Out, std::vector<uint8_t> *Bytes = nullptr);

private:
  Machine &Cpu;
  GuestFunction Call;

  std::optional<uint64_t> Member(uint64_t File, uint64_t Offset, const std::vector<uint64_t> &Args,
                                 const std::string &What, std::string &Problem);
  bool OpenVolume(uint64_t FileSystem, uint64_t &Root, std::string &Problem);
  bool Open(uint64_t Dir, const std::string &Path, uint64_t &File, uint64_t &Status,
            std::string &Problem);
  bool ListDirectory(uint64_t Dir, const std::string &Prefix, bool Descend, VolumeFiles &Out);
  void Close(uint64_t File, const std::string &Path, std::string &Problem);
  bool Closed = true; // the last Close returned
};

} // namespace board
