// The firmware's own file system driver: on every disk and partition that holds a FAT volume it
// serves EFI_SIMPLE_FILE_SYSTEM_PROTOCOL (UEFI 2.10 section 13.4) and, for each file opened,
// EFI_FILE_PROTOCOL (section 13.5), revision 1, with EFI_FILE_INFO, EFI_FILE_SYSTEM_INFO and
// EFI_FILE_SYSTEM_VOLUME_LABEL. The volume itself is board/media/Fat.h; this module holds the
// protocol structures in its region, one per open file, and the board-side state behind each.
// Writes reach a disk only when it was given read-write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/base/Guids.h"
#include "board/firmware/disks/Disks.h"
#include "board/firmware/dispatch/CallLog.h"
#include "board/firmware/memory/DriverMemory.h"
#include "board/firmware/memory/Pool.h"
#include "board/firmware/tables/FirmwareTables.h"
#include "board/machine/Machine.h"
#include "board/media/Fat.h"

namespace board {

namespace efi {

// UEFI 2.10 section 13.5.16 and 13.5.17: the information types GetInfo and SetInfo take.
inline constexpr GuidBytes EFI_FILE_INFO_ID = GuidOf("09576E92-6D3F-11D2-8E39-00A0C969723B");
inline constexpr GuidBytes EFI_FILE_SYSTEM_INFO_ID = GuidOf("09576E93-6D3F-11D2-8E39-00A0C969723B");
inline constexpr GuidBytes EFI_FILE_SYSTEM_VOLUME_LABEL_ID =
    GuidOf("DB47D7D3-FE81-11D3-9A35-0090273FC14D");

// Section 13.4: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL.
struct SimpleFileSystemProtocol {
  uint64_t Revision;
  uint64_t OpenVolume;
};
static_assert(sizeof(SimpleFileSystemProtocol) == 16 &&
              offsetof(SimpleFileSystemProtocol, OpenVolume) == 8);
constexpr uint64_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;

// Section 13.5.1: EFI_FILE_PROTOCOL, revision 1 (the members through Flush).
struct FileProtocol {
  uint64_t Revision;
  uint64_t Open, Close, Delete, Read, Write, GetPosition, SetPosition, GetInfo, SetInfo, Flush;
};
static_assert(sizeof(FileProtocol) == 88);
static_assert(offsetof(FileProtocol, Open) == 8 && offsetof(FileProtocol, Close) == 16 &&
              offsetof(FileProtocol, Delete) == 24 && offsetof(FileProtocol, Read) == 32 &&
              offsetof(FileProtocol, Write) == 40 && offsetof(FileProtocol, GetPosition) == 48 &&
              offsetof(FileProtocol, SetPosition) == 56 && offsetof(FileProtocol, GetInfo) == 64 &&
              offsetof(FileProtocol, SetInfo) == 72 && offsetof(FileProtocol, Flush) == 80);
constexpr uint64_t EFI_FILE_PROTOCOL_REVISION = 0x00010000;

// Section 13.5.16: EFI_FILE_INFO, its NUL-terminated FileName after the fixed part.
struct FileInfo {
  uint64_t Size, FileSize, PhysicalSize;
  Time CreateTime, LastAccessTime, ModificationTime;
  uint64_t Attribute;
};
static_assert(sizeof(FileInfo) == 80 && offsetof(FileInfo, FileSize) == 8 &&
              offsetof(FileInfo, PhysicalSize) == 16 && offsetof(FileInfo, CreateTime) == 24 &&
              offsetof(FileInfo, LastAccessTime) == 40 &&
              offsetof(FileInfo, ModificationTime) == 56 && offsetof(FileInfo, Attribute) == 72);

// Section 13.5.17: EFI_FILE_SYSTEM_INFO, its VolumeLabel at offset 36.
constexpr uint64_t FS_INFO_SIZE = 0, FS_INFO_READ_ONLY = 8, FS_INFO_VOLUME_SIZE = 16,
                   FS_INFO_FREE_SPACE = 24, FS_INFO_BLOCK_SIZE = 32, FS_INFO_LABEL = 36;

// Section 13.5.2: the open modes and the attribute bits.
constexpr uint64_t EFI_FILE_MODE_READ = 0x1;
constexpr uint64_t EFI_FILE_MODE_WRITE = 0x2;
constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;
constexpr uint64_t EFI_FILE_VALID_ATTR = 0x37;
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;
constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;

enum class FileMember : unsigned {
  OpenVolume,
  Open,
  Close,
  Delete,
  Read,
  Write,
  GetPosition,
  SetPosition,
  GetInfo,
  SetInfo,
  Flush,
  Count,
};

} // namespace efi

class FatFileSystems : public TrapHandler, public VolumeMounter {
public:
  FatFileSystems(Pool &Memory, Journal &Record) : Memory(Memory), Record(Record), Log(Record) {}

  // Maps the region of the protocol structures; false with Error when it cannot.
  bool Attach(Machine &Cpu, std::string &Error);
  // Mounts Io as a FAT volume for disk Disk: the simple file system's interface, and in Named
  // what it is ("FAT32 volume BOOTDISK"); nothing for a disk that holds no FAT volume.
  std::optional<uint64_t> Mount(unsigned Disk, VolumeIo Io, std::string &Named) override;
  // Slot: the member's index in the file range of the trap page (efi::FileMember).
  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;

  std::vector<ServiceCall> TakeCalls() { return Log.TakeCalls(); }
  static const char *MemberName(efi::FileMember Member);

private:
  struct Volume {
    unsigned Disk;
    std::unique_ptr<FatVolume> Fat;
    uint64_t Interface;
  };
  // An open file: its node, the directories above it (for ".."), where it reads next (a byte
  // of a file, or a directory's entry position) and how it was opened.
  struct OpenFile {
    bool Used = false;
    size_t Volume = 0;
    FatNode Node;
    std::vector<FatNode> Above;
    uint64_t Position = 0;
    uint64_t Mode = 0;
  };
  Pool &Memory;
  Journal &Record;
  CallLog Log;
  Machine *Cpu = nullptr;
  std::vector<Volume> Volumes;
  std::vector<OpenFile> Files;
  uint64_t Caller = 0;

  uint64_t Serve(efi::FileMember Member, Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t OpenVolume(Machine &Cpu, uint64_t This, uint64_t Root);
  uint64_t Open(Machine &Cpu, OpenFile &From, uint64_t NewHandle, uint64_t Name, uint64_t Mode,
                uint64_t Attributes);
  uint64_t Read(Machine &Cpu, OpenFile &File, uint64_t SizePtr, uint64_t Buffer);
  uint64_t Write(Machine &Cpu, OpenFile &File, uint64_t SizePtr, uint64_t Buffer);
  uint64_t GetInfo(Machine &Cpu, OpenFile &File, uint64_t Type, uint64_t SizePtr, uint64_t Buffer);
  uint64_t SetInfo(Machine &Cpu, OpenFile &File, uint64_t Type, uint64_t Size, uint64_t Buffer);
  // A new open file for Node, its protocol written and its address stored through NewHandle.
  uint64_t Hand(Machine &Cpu, OpenFile File, uint64_t NewHandle);
  OpenFile *FileOf(uint64_t This);
  // Out is where a size-checked reply goes: BUFFER_TOO_SMALL with the size needed, or the bytes.
  uint64_t Reply(Machine &Cpu, uint64_t SizePtr, uint64_t Buffer, const std::vector<uint8_t> &Out);
  std::vector<uint8_t> InfoOf(const FatNode &Node) const;
  uint64_t Refused(const char *Member, const std::string &Why, uint64_t Status);
  std::optional<uint64_t> BufferSizeAt(const DriverMemory &Guest, const char *Member,
                                       uint64_t SizePtr, uint64_t &Size);
  std::optional<uint64_t> BufferRefusal(const DriverMemory &Guest, const char *Member,
                                        uint64_t Buffer, uint64_t Size, bool Write);
  std::optional<uint64_t> InformationType(const DriverMemory &Guest, const char *Member,
                                          uint64_t Type, GuidBytes &Guid);
};

} // namespace board
