// Disks from files: each `--disk` is a handle with a device path, EFI_BLOCK_IO_PROTOCOL and
// EFI_DISK_IO_PROTOCOL (UEFI 2.10 sections 13.9 and 13.7), whose members are traps of the disk
// range of the trap page. A disk is read-only unless it was asked to be writable: its file is
// then opened read-only, so no boot can change it. Data moves between the file and the driver's
// memory through the checked reader and writer (DriverMemory).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/firmware/disks/DiskLayouts.h"
#include "board/firmware/dispatch/BootServices.h"
#include "board/firmware/dispatch/FaultPlan.h"
#include "board/firmware/handles/Handles.h"
#include "board/firmware/memory/Pool.h"
#include "board/machine/Machine.h"
#include "board/media/Fat.h"

namespace board {

// The firmware's own file system driver (board/firmware/disks/FatFiles.h): offered each disk and
// partition, it answers the interface of the simple file system it serves there, if any.
class VolumeMounter {
public:
  virtual ~VolumeMounter() = default;
  virtual std::optional<uint64_t> Mount(unsigned Disk, VolumeIo Io, std::string &Named) = 0;
};

// One disk as the command line gives it.
struct DiskConfig {
  std::string Path;
  uint32_t BlockSize = 512;
  bool Writable = false;
  uint32_t IoAlign = 1; // UEFI 13.9: 0 and 1 place no requirement on a buffer
};

// The block sizes a disk may have: powers of two, as every block device's are.
constexpr uint32_t DISK_MIN_BLOCK = 512;
constexpr uint32_t DISK_MAX_BLOCK = 65536;
// The media identifier every board disk reports. Not 0, so a driver that passes 0 instead of
// reading Media->MediaId is answered EFI_MEDIA_CHANGED.
constexpr uint32_t DISK_MEDIA_ID = 1;

// The geometry a call is checked against.
struct DiskGeometry {
  uint32_t MediaId = DISK_MEDIA_ID;
  uint32_t BlockSize = 512;
  uint32_t IoAlign = 1;
  uint64_t LastBlock = 0;
  bool ReadOnly = true;
  uint64_t Bytes() const { return (LastBlock + 1) * BlockSize; }
};

// UEFI 13.9, ReadBlocks and WriteBlocks: the status a call gets before any data moves
// (EFI_SUCCESS when the transfer may go ahead, or when BufferSize is 0 and nothing moves).
uint64_t CheckBlockTransfer(const DiskGeometry &Disk, uint32_t MediaId, uint64_t Lba,
                            uint64_t BufferSize, uint64_t Buffer, bool Write);
// UEFI 13.7, ReadDisk and WriteDisk: the same at a byte offset, with no alignment rule.
uint64_t CheckDiskTransfer(const DiskGeometry &Disk, uint32_t MediaId, uint64_t Offset,
                           uint64_t BufferSize, uint64_t Buffer, bool Write);

// Where a disk's bytes are: its file, or a device the firmware drives (a SATA disk behind an
// AHCI controller). Offsets and sizes are in bytes.
class DiskStore {
public:
  virtual ~DiskStore() = default;
  virtual bool Read(uint64_t Offset, void *Into, uint64_t Size) const = 0;
  virtual bool Write(uint64_t Offset, const void *From, uint64_t Size) = 0;
  virtual bool Flush() = 0;
};

// A disk's file: opened read-only unless the disk is writable, checked to hold whole blocks.
class DiskFile : public DiskStore {
public:
  DiskFile() = default;
  ~DiskFile() override;
  DiskFile(const DiskFile &) = delete;
  DiskFile &operator=(const DiskFile &) = delete;

  // False with Error (one line naming the file and the rule) for a missing, unreadable or
  // non-regular file, an empty one, or one whose size the block size does not divide.
  bool Open(const DiskConfig &Config, std::string &Error);
  uint64_t Size() const { return Bytes; }
  bool Read(uint64_t Offset, void *Into, uint64_t Size) const override;
  bool Write(uint64_t Offset, const void *From, uint64_t Size) override;
  bool Flush() override;

private:
  int Fd = -1;
  uint64_t Bytes = 0;
};

// Checks a disk as the command line gives it (the block size and the file); false with Error.
bool CheckDisk(const DiskConfig &Config, std::string &Error);

// What a boot did with one disk.
struct DiskRecord {
  unsigned Number;
  std::string Path;
  uint64_t Handle = 0;
  std::vector<uint8_t> PathBytes; // its device path as installed
  DiskGeometry Geometry;
  uint64_t Reads = 0, BytesRead = 0;
  uint64_t Writes = 0, BytesWritten = 0;
  uint64_t Refused = 0; // calls answered with an error status
  // A partition the firmware's partition driver found (UEFI 2.10 sections 5.2 and 5.3): the
  // disk it lies on, its HD() node's number and its first block on that disk.
  std::optional<unsigned> PartitionOf;
  uint32_t PartitionNumber = 0;
  uint64_t StartLba = 0;
  std::string FileSystem; // "FAT32 volume BOOTDISK": the file system the firmware serves on it
};

class DiskServices : public TrapHandler {
public:
  DiskServices(std::vector<DiskConfig> Configs, Pool &Memory, Journal &Record)
      : Configs(std::move(Configs)), Memory(Memory), Record(Record) {}

  // Opens every file, maps the disk-protocol region, writes each disk's protocols into its
  // page and makes its handle; false with Error when any of that fails.
  bool Install(Machine &Cpu, Handles &Database, std::string &Error);
  // Slot: the member's index in the disk range of the trap page (efi::DiskMember).
  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  // Faults injected by name (--fail): a call the plan picks returns its status unserved.
  void UseFaults(FaultPlan &Plan) { Planned = &Plan; }
  // Every member as the calls list names it: "BlockIo.ReadBlocks", "DiskIo.ReadDisk", ...
  static std::vector<std::string> MemberNames();

  const std::vector<ServiceCall> &Calls() const { return Log; }
  std::vector<ServiceCall> TakeCalls() { return std::move(Log); }
  std::vector<DiskRecord> Records() const;
  // The firmware's file system driver, offered every disk and partition at Install.
  void UseFileSystems(VolumeMounter &Files) { Mounter = &Files; }
  // Disks a firmware driver adds once it finds them (AddDisk): their region is mapped at
  // Install even when the command line gives no disk.
  void ExpectDrivenDisks() { Driven = true; }
  // A disk a firmware bus driver found, at PathBytes (a whole device path, End node included),
  // with its partitions and file systems as Install gives every disk; the disk's handle, or
  // nothing with Error when the board holds no more.
  std::optional<uint64_t> AddDisk(Machine &Cpu, Handles &Database, std::shared_ptr<DiskStore> Store,
                                  const DiskGeometry &Geometry, const std::string &Name,
                                  const std::string &PathBytes, std::string &Error);
  // The disk on Handle and its partitions leave the database (their driver stopped); their
  // members then answer as for no disk. False when Handle is no disk AddDisk made.
  bool RemoveDisk(Handles &Database, uint64_t Handle);

private:
  struct Disk {
    DiskRecord Info;
    std::shared_ptr<DiskStore> File; // a partition shares its disk's
    uint64_t FileOffset = 0;         // where a partition begins in the file
    uint64_t Page = 0;               // guest address of its page of protocols
    // A partition's HD() node: its signature, PartitionFormat and SignatureType.
    GuidBytes Signature{};
    uint8_t MbrType = 0, SignatureType = 0;
    bool Gone = false; // removed with its driver's Stop
  };
  std::vector<DiskConfig> Configs;
  Pool &Memory;
  Journal &Record;
  std::vector<Disk> Disks;
  std::vector<ServiceCall> Log;
  Repeats Kept;
  uint64_t Caller = 0;
  VolumeMounter *Mounter = nullptr;
  bool Driven = false;

  bool MakeHandle(Machine &Cpu, Handles &Database, Disk &Made, const std::string &PathBytes,
                  std::string &Error);
  void AddPartitions(unsigned Parent);
  std::string PartitionPath(const Disk &Made) const;
  FaultPlan *Planned = nullptr;

  Disk *ByInterface(uint64_t This, uint64_t Offset);
  void Keep(unsigned Slot, std::vector<uint64_t> Args, uint64_t Status);
  uint64_t Transfer(Machine &Cpu, Disk &Target, const char *Name, uint64_t Offset, uint64_t Size,
                    uint64_t Buffer, bool Write);
  uint64_t Serve(efi::DiskMember Member, Machine &Cpu, std::vector<uint64_t> &Args);
};

} // namespace board
