/*
 * Serves Block I/O and Disk I/O to a driver from files or other stores. Install opens the
 * configured files, appends their partitions to the same list, and has MakeHandle write a guest
 * page and create a handle for each entry; AddDisk does this later for one more store. A driver's
 * call through such a page lands in OnTrap, goes on to Serve, which finds the disk by its This
 * pointer and checks the request, and then to Transfer, which moves the bytes. An entry's index is
 * its number and picks its page, so RemoveDisk marks entries Gone instead of erasing them.
 */
#include "board/firmware/disks/Disks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/disks/FileProtocol.h"
#include "board/firmware/dispatch/CallLog.h"
#include "board/firmware/handles/DevicePath.h"
#include "board/firmware/memory/DriverMemory.h"
#include "board/loader/PeImage.h"
#include "board/media/Partitions.h"

namespace board {

namespace {

// Each member has the slot of its efi::DiskMember value in the disk range of the trap page.
constexpr unsigned MEMBER_COUNT = static_cast<unsigned>(efi::DiskMember::Count);
// A slot past the range would give MemberTrap an address outside the traps set aside for disks.
static_assert(MEMBER_COUNT <= DISK_TRAPS.Count);

// Data moves between the file and the driver's memory in pieces of at most this many bytes.
constexpr uint64_t TRANSFER_CHUNK = 1 << 20;

// Indexed by slot, so the order must be that of efi::DiskMember. Fault plans and the call log go
// by these names too.
constexpr const char *MEMBER_NAMES[MEMBER_COUNT] = {"BlockIo.Reset",       "BlockIo.ReadBlocks",
                                                    "BlockIo.WriteBlocks", "BlockIo.FlushBlocks",
                                                    "DiskIo.ReadDisk",     "DiskIo.WriteDisk"};

// The address a driver calls for Member. It is the same for all disks, which is why Serve has to
// tell the disk from This.
constexpr uint64_t MemberTrap(efi::DiskMember Member) {
  return TrapAddress(DISK_TRAPS.First + static_cast<unsigned>(Member));
}

// A power of two has a single bit set, which N - 1 clears: 512 & 511 is 0, while 768 & 767 is 512.
// Zero would pass the mask test, so it is ruled out first.
bool PowerOfTwo(uint64_t N) { return N != 0 && (N & (N - 1)) == 0; }

// What a disk's page holds, each at its offset (efi::DISK_BLOCK_IO_OFFSET and so on).
struct DiskPage {
  efi::BlockIoProtocol BlockIo;
  efi::BlockIoMedia Media;
  efi::DiskIoProtocol DiskIo;
  efi::DiskDevicePath Path;
};

// Builds the page image in host memory; Page is the guest address it will have, and goes into the
// Media pointer alone. Fields not set here stay 0 from the initialiser, LogicalPartition among
// them, which MakeHandle fills in.
DiskPage PageOf(const DiskGeometry &G, unsigned Number, uint64_t Page) {
  DiskPage P{};
  P.BlockIo = {efi::EFI_BLOCK_IO_PROTOCOL_REVISION3,     Page + efi::DISK_MEDIA_OFFSET,
               MemberTrap(efi::DiskMember::Reset),       MemberTrap(efi::DiskMember::ReadBlocks),
               MemberTrap(efi::DiskMember::WriteBlocks), MemberTrap(efi::DiskMember::FlushBlocks)};
  P.Media.MediaId = G.MediaId;
  P.Media.MediaPresent = 1;
  P.Media.ReadOnly = G.ReadOnly ? 1 : 0;
  P.Media.BlockSize = G.BlockSize;
  P.Media.IoAlign = G.IoAlign;
  P.Media.LastBlock = G.LastBlock;
  P.Media.LogicalBlocksPerPhysicalBlock = 1;
  P.DiskIo = {efi::EFI_DISK_IO_PROTOCOL_REVISION, MemberTrap(efi::DiskMember::ReadDisk),
              MemberTrap(efi::DiskMember::WriteDisk)};
  P.Path.Type = device_path::HARDWARE;
  P.Path.SubType = device_path::HW_VENDOR;
  // The length covers the 4-byte header, the 16-byte GUID and the 4-byte number, 24 in all; it
  // fits the low byte, so Length[1] stays 0.
  P.Path.Length[0] = efi::DISK_PATH_NODE_LENGTH;
  std::memcpy(P.Path.Guid, efi::BOARD_DISK_VENDOR_GUID_BYTES.data(), 16);
  // Lowest byte first whatever the host's byte order: number 0x0102 is stored as 02 01 00 00.
  for (unsigned Byte = 0; Byte < 4; Byte++) {
    P.Path.DiskNumber[Byte] = static_cast<uint8_t>(Number >> (8 * Byte));
  }
  P.Path.EndType = device_path::END;
  P.Path.EndSubType = device_path::END_ENTIRE;
  P.Path.EndLength[0] = device_path::END_SIZE;
  return P;
}

} // namespace

// The order of the tests decides which status a call with several faults gets: media, write
// protection, buffer, size, range, alignment. A null Buffer is refused even for zero bytes, while
// a zero size succeeds whatever the Lba. The range test subtracts instead of adding so that a huge
// Lba cannot wrap. With LastBlock 99 and 512-byte blocks, 1024 bytes at Lba 98 pass (1 > 1 is
// false) and 1536 bytes are refused (2 > 1).
uint64_t CheckBlockTransfer(const DiskGeometry &Disk, uint32_t MediaId, uint64_t Lba,
                            uint64_t BufferSize, uint64_t Buffer, bool Write) {
  if (MediaId != Disk.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Write && Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  if (Buffer == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferSize == 0) {
    return EFI_SUCCESS;
  }
  if (BufferSize % Disk.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // Every block from Lba on must exist: Lba itself and BufferSize / BlockSize - 1 after it.
  if (Lba > Disk.LastBlock || BufferSize / Disk.BlockSize - 1 > Disk.LastBlock - Lba) {
    return EFI_INVALID_PARAMETER;
  }
  // An IoAlign of 0 or 1 asks for no alignment, and testing it first also keeps 0 out of the
  // modulo.
  if (Disk.IoAlign > 1 && Buffer % Disk.IoAlign != 0) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The byte-wise counterpart of CheckBlockTransfer: neither the size nor Buffer has to be aligned,
// and a null Buffer is accepted when no bytes are to move.
uint64_t CheckDiskTransfer(const DiskGeometry &Disk, uint32_t MediaId, uint64_t Offset,
                           uint64_t BufferSize, uint64_t Buffer, bool Write) {
  if (MediaId != Disk.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Write && Disk.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  // The first test keeps the subtraction from wrapping. With 1024 bytes on the disk, 24 bytes at
  // offset 1000 pass and 25 are refused; offset 1024 passes with size 0 alone.
  if (Offset > Disk.Bytes() || BufferSize > Disk.Bytes() - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferSize != 0 && Buffer == 0) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Open's failure paths rely on this: they return without closing, and a failed open(2) leaves Fd
// at -1, which is skipped here.
DiskFile::~DiskFile() {
  if (Fd >= 0) {
    close(Fd);
  }
}

// Meant for one call per object, since Fd is overwritten. Config.BlockSize must already be nonzero
// because the size is divided by it; CheckDisk makes sure of that.
bool DiskFile::Open(const DiskConfig &Config, std::string &Error) {
  const std::string Shown = Printable(Config.Path);
  // O_NONBLOCK: a FIFO is refused below instead of waiting for a writer.
  Fd = open(Config.Path.c_str(), (Config.Writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0) {
    Error = "cannot open disk " + Shown + ": " + std::strerror(errno);
    return false;
  }
  struct stat Info {};
  if (fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    Error = "disk " + Shown + " is not a regular file";
    return false;
  }
  Bytes = static_cast<uint64_t>(Info.st_size);
  // Needs its own test: 0 is a multiple of every block size, and Install's Bytes / BlockSize - 1
  // would wrap to a huge LastBlock.
  if (Bytes == 0) {
    Error = "disk " + Shown + " is empty: a disk holds at least one block";
    return false;
  }
  if (Bytes % Config.BlockSize != 0) {
    Error = "disk " + Shown + ": block size " + std::to_string(Config.BlockSize) +
            " does not divide its size " + std::to_string(Bytes);
    return false;
  }
  return true;
}

// Reads all of Size or fails. A short pread continues from where it stopped, an interrupted one is
// repeated, and the end of the file (0 bytes) counts as failure, when Into may be partly filled.
// pread takes its offset as an argument, so partitions sharing one DiskFile have no file position
// to upset.
bool DiskFile::Read(uint64_t Offset, void *Into, uint64_t Size) const {
  auto *At = static_cast<uint8_t *>(Into);
  while (Size > 0) {
    const ssize_t Got = pread(Fd, At, Size, static_cast<off_t>(Offset));
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    if (Got <= 0) {
      return false;
    }
    At += Got;
    Offset += static_cast<uint64_t>(Got);
    Size -= static_cast<uint64_t>(Got);
  }
  return true;
}

// Mirrors Read; on false, the bytes put by earlier rounds are already in the file.
bool DiskFile::Write(uint64_t Offset, const void *From, uint64_t Size) {
  const auto *At = static_cast<const uint8_t *>(From);
  while (Size > 0) {
    const ssize_t Put = pwrite(Fd, At, Size, static_cast<off_t>(Offset));
    if (Put < 0 && errno == EINTR) {
      continue;
    }
    if (Put <= 0) {
      return false;
    }
    At += Put;
    Offset += static_cast<uint64_t>(Put);
    Size -= static_cast<uint64_t>(Put);
  }
  return true;
}

bool DiskFile::Flush() { return fdatasync(Fd) == 0; }

// Tests the block size before Open divides by it. The file is opened just to be checked, and
// closes again when File goes out of scope.
bool CheckDisk(const DiskConfig &Config, std::string &Error) {
  if (!PowerOfTwo(Config.BlockSize) || Config.BlockSize < DISK_MIN_BLOCK ||
      Config.BlockSize > DISK_MAX_BLOCK) {
    Error = "disk " + Printable(Config.Path) + ": block size " + std::to_string(Config.BlockSize) +
            " is not a power of two from " + std::to_string(DISK_MIN_BLOCK) + " to " +
            std::to_string(DISK_MAX_BLOCK);
    return false;
  }
  DiskFile File;
  return File.Open(Config, Error);
}

bool DiskServices::Install(Machine &Cpu, Handles &Database, std::string &Error) {
  if (Configs.size() > MAX_DISKS) {
    Error = "at most " + std::to_string(MAX_DISKS) + " disks";
    return false;
  }
  // With Driven set the regions are mapped even when no disk is configured, because AddDisk may
  // need the pages later.
  if (Configs.empty() && !Driven) {
    return true;
  }
  // The file walk hands the drivers of these disks its buffers there.
  if (!MapRegion(Cpu, DISK_PROTOCOL_REGION, Error) || !MapRegion(Cpu, FILE_WALK_REGION, Error)) {
    return false;
  }
  for (unsigned Number = 0; Number < Configs.size(); Number++) {
    const DiskConfig &Config = Configs[Number];
    Disk &Made = Disks.emplace_back();
    auto File = std::make_shared<DiskFile>();
    if (!CheckDisk(Config, Error) || !File->Open(Config, Error)) {
      return false;
    }
    // Read before File is moved into the entry, which leaves the local pointer null.
    const uint64_t Bytes = File->Size();
    Made.File = std::move(File);
    DiskGeometry &G = Made.Info.Geometry;
    G.BlockSize = Config.BlockSize;
    G.IoAlign = Config.IoAlign;
    // The last block's index, not the count: 1 MiB in 512-byte blocks is 2048 blocks, so LastBlock
    // is 2047.
    G.LastBlock = Bytes / Config.BlockSize - 1;
    G.ReadOnly = !Config.Writable;
    Made.Info.Number = Number;
    Made.Info.Path = Config.Path;
  }
  // The partition driver's children of each disk come after every disk the command line gave,
  // so that a disk keeps its number whatever the disks before it hold.
  const size_t Whole = Disks.size();
  // Whole was taken before the loop, so the partitions appended by it are not searched for
  // partition tables of their own.
  for (unsigned Number = 0; Number < Whole; Number++) {
    AddPartitions(Number);
  }
  // Handles are made in list order, whole disks first: PartitionPath reads the parent's PathBytes,
  // which MakeHandle sets.
  for (Disk &Made : Disks) {
    std::string PathBytes;
    if (!Made.Info.PartitionOf) {
      // Just the path is used here and it holds no guest address, so a page of 0 will do.
      const DiskPage Page = PageOf(Made.Info.Geometry, Made.Info.Number, 0);
      PathBytes.assign(reinterpret_cast<const char *>(&Page.Path), sizeof Page.Path);
    } else {
      PathBytes = PartitionPath(Made);
    }
    if (!MakeHandle(Cpu, Database, Made, PathBytes, Error)) {
      return false;
    }
  }
  return true;
}

// UEFI 2.10 section 10.3.5.1: the disk's path, its end node replaced by HD() and a new end.
std::string DiskServices::PartitionPath(const Disk &Made) const {
  // The parent must have been through MakeHandle. For a configured disk, 24 of the path's 28 bytes
  // are kept and the 4-byte end node is dropped.
  const std::vector<uint8_t> &Parent = Disks[*Made.Info.PartitionOf].Info.PathBytes;
  std::string PathBytes(Parent.begin(), Parent.end() - device_path::END_SIZE);
  Partition Part{};
  Part.Number = Made.Info.PartitionNumber;
  Part.StartLba = Made.Info.StartLba;
  // Undoes the - 1 of AddPartitions, since the HD() node takes a block count.
  Part.BlockCount = Made.Info.Geometry.LastBlock + 1;
  Part.Signature = Made.Signature;
  Part.MbrType = Made.MbrType;
  Part.SignatureType = Made.SignatureType;
  const std::vector<uint8_t> Node = HardDriveNode(Part);
  PathBytes.append(Node.begin(), Node.end());
  // Built from a list of characters because the last byte, the high half of the node's length, is
  // 0 and has to be part of the string.
  PathBytes +=
      std::string{static_cast<char>(device_path::END), static_cast<char>(device_path::END_ENTIRE),
                  static_cast<char>(device_path::END_SIZE), 0};
  return PathBytes;
}

std::optional<uint64_t> DiskServices::AddDisk(Machine &Cpu, Handles &Database,
                                              std::shared_ptr<DiskStore> Store,
                                              const DiskGeometry &Geometry, const std::string &Name,
                                              const std::string &PathBytes, std::string &Error) {
  // Removed disks count towards the limit as well, since their entries and pages are not reused.
  if (!Driven || Disks.size() >= MAX_DISK_PAGES) {
    Error = "the board holds " + std::to_string(MAX_DISK_PAGES) + " disks and partitions";
    return std::nullopt;
  }
  const auto Number = static_cast<unsigned>(Disks.size());
  {
    Disk &Made = Disks.emplace_back();
    Made.File = std::move(Store);
    Made.Info.Number = Number;
    Made.Info.Path = Name;
    Made.Info.Geometry = Geometry;
  }
  // The disk gets its handle before its partitions are looked for, so its path is ready for
  // PartitionPath. On failure it is still the last entry, and pop_back takes off exactly that one.
  if (!MakeHandle(Cpu, Database, Disks[Number], PathBytes, Error)) {
    Disks.pop_back();
    return std::nullopt;
  }
  AddPartitions(Number);
  // The entries after Number are the partitions AddPartitions has just appended.
  for (size_t Index = Number + 1; Index < Disks.size(); Index++) {
    if (!MakeHandle(Cpu, Database, Disks[Index], PartitionPath(Disks[Index]), Error)) {
      return std::nullopt;
    }
  }
  return Disks[Number].Info.Handle;
}

// Takes the handle of a whole disk; a partition's handle, an unknown one or one removed before
// gives false. The entries stay in Disks, so Records still reports them and the numbers of later
// disks do not shift, while ByInterface no longer finds them.
bool DiskServices::RemoveDisk(Handles &Database, uint64_t Handle) {
  auto Whole = std::find_if(Disks.begin(), Disks.end(), [Handle](const Disk &Each) {
    return Each.Info.Handle == Handle && !Each.Gone && !Each.Info.PartitionOf;
  });
  if (Whole == Disks.end()) {
    return false;
  }
  const unsigned Number = Whole->Info.Number;
  const std::vector<GuidBytes> Guids = {
      efi::EFI_BLOCK_IO_PROTOCOL_GUID_BYTES, efi::EFI_DISK_IO_PROTOCOL_GUID_BYTES,
      EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID_BYTES};
  for (Disk &Each : Disks) {
    // Matches the disk and its partitions: removing disk 2 also takes each entry whose PartitionOf
    // is 2. An empty PartitionOf equals no number.
    if (Each.Info.Number == Number || Each.Info.PartitionOf == Number) {
      Database.RemoveFirmwareProtocols(Each.Info.Handle, Guids);
      Each.Gone = true;
    }
  }
  return true;
}

// The partition table of disk Parent, each partition a disk of its own over the same file.
void DiskServices::AddPartitions(unsigned Parent) {
  const DiskGeometry G = Disks[Parent].Info.Geometry;
  const std::shared_ptr<DiskStore> File = Disks[Parent].File;
  // Keeps the table reader on the disk. With LastBlock 99, two blocks at Lba 98 pass (2 <= 99 - 98
  // + 1) and three fail; testing Lba first keeps the subtraction from wrapping. Both callers pass
  // a whole disk as Parent, so the Lba counts from the start of its store.
  const auto Reader = [&](uint64_t Lba, uint64_t Count, uint8_t *Into) {
    return Lba <= G.LastBlock && Count <= G.LastBlock - Lba + 1 &&
           File->Read(Lba * G.BlockSize, Into, Count * G.BlockSize);
  };
  const PartitionTable Table = ReadPartitionTable(Reader, G.BlockSize, G.LastBlock);
  const std::string Shown =
      "disk " + std::to_string(Parent) + " " + Printable(Disks[Parent].Info.Path);
  for (const std::string &Warning : Table.Warnings) {
    Record.Warning(NoteKind::Media, std::nullopt, Shown + ": " + Warning);
  }
  for (const Partition &Part : Table.Partitions) {
    if (Disks.size() >= MAX_DISK_PAGES) {
      Record.Warning(NoteKind::BoardLimit, std::nullopt,
                     Shown + ": partition " + std::to_string(Part.Number) +
                         " is not published: the board holds " + std::to_string(MAX_DISK_PAGES) +
                         " disks and partitions");
      // Goes on instead of stopping, so that every partition left out gets its own warning.
      continue;
    }
    Disk &Made = Disks.emplace_back();
    Made.File = File;
    // Where the partition starts in the shared store, in bytes: StartLba 2048 with 512-byte blocks
    // adds 1048576.
    Made.FileOffset = Disks[Parent].FileOffset + Part.StartLba * G.BlockSize;
    Made.Info.Number = static_cast<unsigned>(Disks.size() - 1);
    Made.Info.Path = Disks[Parent].Info.Path;
    // Block size, alignment and write protection come from the parent. LastBlock is then replaced,
    // since a partition's blocks count from its own start: 4096 blocks end at 4095.
    Made.Info.Geometry = G;
    Made.Info.Geometry.LastBlock = Part.BlockCount - 1;
    Made.Info.PartitionOf = Parent;
    Made.Info.PartitionNumber = Part.Number;
    Made.Info.StartLba = Part.StartLba;
    Made.Signature = Part.Signature;
    Made.MbrType = Part.MbrType;
    Made.SignatureType = Part.SignatureType;
  }
}

// Publishes one entry: writes its page, mounts a file system if one is found, and creates the
// handle. The entry's number, geometry, store and FileOffset must be set before, and Install must
// have mapped the region.
bool DiskServices::MakeHandle(Machine &Cpu, Handles &Database, Disk &Made,
                              const std::string &PathBytes, std::string &Error) {
  Made.Page = DISK_PROTOCOL_BASE + PAGE_SIZE * Made.Info.Number;
  const DiskPage Page = PageOf(Made.Info.Geometry, Made.Info.Number, Made.Page);
  efi::BlockIoMedia Media = Page.Media;
  // UEFI 2.10 section 13.9: LogicalPartition is TRUE for a partition's Block I/O.
  Media.LogicalPartition = Made.Info.PartitionOf ? 1 : 0;
  Cpu.Write(Made.Page + efi::DISK_BLOCK_IO_OFFSET, &Page.BlockIo, sizeof Page.BlockIo);
  Cpu.Write(Made.Page + efi::DISK_MEDIA_OFFSET, &Media, sizeof Media);
  Cpu.Write(Made.Page + efi::DISK_DISK_IO_OFFSET, &Page.DiskIo, sizeof Page.DiskIo);
  // The path comes last in the page, so a partition's path, longer than the DiskDevicePath in the
  // image, does not run into another structure.
  Cpu.Write(Made.Page + efi::DISK_PATH_OFFSET, PathBytes.data(), PathBytes.size());
  std::vector<Protocol> Protocols = {
      {efi::EFI_BLOCK_IO_PROTOCOL_GUID_BYTES, Made.Page + efi::DISK_BLOCK_IO_OFFSET},
      {efi::EFI_DISK_IO_PROTOCOL_GUID_BYTES, Made.Page + efi::DISK_DISK_IO_OFFSET},
      {EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES, Made.Page + efi::DISK_PATH_OFFSET}};
  if (Mounter != nullptr) {
    // The functions below hold a bare pointer and copies of the numbers, not Made. The store has
    // to outlive the volume; the entry's shared pointer keeps it, and RemoveDisk leaves that in
    // place.
    const DiskStore *File = Made.File.get();
    const uint64_t Base = Made.FileOffset;
    const uint64_t Bytes = Made.Info.Geometry.Bytes();
    VolumeIo Io;
    Io.Bytes = Bytes;
    // At is relative to this disk or partition. It is checked against Bytes before Base is added,
    // so a volume cannot reach a neighbouring partition in the same file.
    Io.Read = [File, Base, Bytes](uint64_t At, uint64_t Size, uint8_t *Into) {
      return At <= Bytes && Size <= Bytes - At && File->Read(Base + At, Into, Size);
    };
    // Io.Write is set for a writable disk alone, so the volume of a read-only one is given no way
    // to write.
    if (!Made.Info.Geometry.ReadOnly) {
      DiskStore *Writable = Made.File.get();
      Io.Write = [Writable, Base, Bytes](uint64_t At, uint64_t Size, const uint8_t *From) {
        return At <= Bytes && Size <= Bytes - At && Writable->Write(Base + At, From, Size);
      };
    }
    // Without a file system the handle still gets Block I/O, Disk I/O and the device path.
    if (const auto FileSystem =
            Mounter->Mount(Made.Info.Number, std::move(Io), Made.Info.FileSystem)) {
      Protocols.push_back({EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID_BYTES, *FileSystem});
    }
  }
  const auto Handle = Database.Create(Protocols, PathBytes);
  if (!Handle) {
    Error = "no handle for disk " + std::to_string(Made.Info.Number);
    return false;
  }
  Made.Info.Handle = *Handle;
  // Kept for PartitionPath, which extends it for this disk's partitions.
  Made.Info.PathBytes.assign(PathBytes.begin(), PathBytes.end());
  return true;
}

std::vector<std::string> DiskServices::MemberNames() {
  return {std::begin(MEMBER_NAMES), std::end(MEMBER_NAMES)};
}

// The disk whose protocol at Offset in its page This points at.
DiskServices::Disk *DiskServices::ByInterface(uint64_t This, uint64_t Offset) {
  for (Disk &Each : Disks) {
    // An exact match on the address, so a Block I/O pointer passed to ReadDisk finds nothing: the
    // one ends in 0x00 of its page, the other in 0x80.
    if (This == Each.Page + Offset && !Each.Gone) {
      return &Each;
    }
  }
  return nullptr;
}

// Serves one call of a driver: the slot names the member, registers X0 to X4 carry the arguments,
// and the status goes back in X0. Caller is set first because the notes and the call record made
// further down refer to it. A slot without a member ends the run.
Verdict DiskServices::OnTrap(unsigned Slot, Machine &Cpu) {
  Caller = Cpu.CallSite();
  if (Slot >= MEMBER_COUNT) {
    return Verdict::Halt(NoteKind::ServiceMisuse,
                         "driver called disk-protocol slot " + std::to_string(Slot) +
                             ", which no protocol member has (from pc " + Hex(Caller) + ")");
  }
  std::vector<uint64_t> Args;
  const auto Fault = Planned != nullptr ? Planned->Take(MEMBER_NAMES[Slot]) : std::nullopt;
  if (Fault) {
    // An injected fault: the call as passed, nothing moved to or from the disk.
    Args = {Cpu.X(0), Cpu.X(1), Cpu.X(2), Cpu.X(3), Cpu.X(4)};
  }
  // Serve fills Args with as many registers as the member takes; a faulted call skips Serve and so
  // keeps the five read above.
  const uint64_t Status = Fault ? *Fault : Serve(static_cast<efi::DiskMember>(Slot), Cpu, Args);
  Keep(Slot, std::move(Args), Status);
  Cpu.SetX(0, Status);
  return Verdict::Continue();
}

uint64_t DiskServices::Serve(efi::DiskMember Member, Machine &Cpu, std::vector<uint64_t> &Args) {
  using efi::DiskMember;
  const char *Name = MEMBER_NAMES[static_cast<unsigned>(Member)];
  const bool OnDiskIo = Member == DiskMember::ReadDisk || Member == DiskMember::WriteDisk;
  // Reset takes two arguments and FlushBlocks only This. The other four share one order: This,
  // MediaId, Lba or byte offset, size, Buffer, which the indexes below rely on.
  const unsigned Count = Member == DiskMember::Reset         ? 2
                         : Member == DiskMember::FlushBlocks ? 1
                                                             : 5;
  for (unsigned Index = 0; Index < Count; Index++) {
    Args.push_back(Cpu.X(Index));
  }
  Disk *Target =
      ByInterface(Args[0], OnDiskIo ? efi::DISK_DISK_IO_OFFSET : efi::DISK_BLOCK_IO_OFFSET);
  if (Target == nullptr) {
    Record.Problem(NoteKind::ServiceMisuse, Caller,
                   WithStatus(std::string(Name) + ": This " + Hex(Args[0]) +
                                  " is no board disk's " + (OnDiskIo ? "Disk I/O" : "Block I/O") +
                                  " protocol",
                              EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  const DiskGeometry &G = Target->Info.Geometry;
  const bool Write = Member == DiskMember::WriteBlocks || Member == DiskMember::WriteDisk;
  // UEFI 2.10 passes MediaId as a UINT32: only the low half of its register is the argument.
  const auto MediaId = static_cast<uint32_t>(Count == 5 ? Args[1] : 0);
  uint64_t Status = EFI_SUCCESS, Offset = 0;
  switch (Member) {
  case DiskMember::Reset:
    return EFI_SUCCESS;
  case DiskMember::FlushBlocks:
    // Nothing can have been written through a read-only disk, so it succeeds without a flush.
    return G.ReadOnly || Target->File->Flush() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  case DiskMember::ReadBlocks:
  case DiskMember::WriteBlocks:
    Status = CheckBlockTransfer(G, MediaId, Args[2], Args[3], Args[4], Write);
    Offset = Args[2] * G.BlockSize; // the check keeps the blocks on the disk: no overflow
    break;
  default:
    Status = CheckDiskTransfer(G, MediaId, Args[2], Args[3], Args[4], Write);
    Offset = Args[2];
    break;
  }
  // A request for zero bytes that passed the check ends here as a success and is counted neither
  // as refused nor as a read or write.
  if (Status != EFI_SUCCESS || Args[3] == 0) {
    Target->Info.Refused += IsError(Status) ? 1 : 0;
    return Status;
  }
  // Adding FileOffset turns the disk's own offset into one in the store: Lba 1 of a partition
  // starting at block 2048 is byte 1048576 + 512 = 1049088.
  return Transfer(Cpu, *Target, Name, Target->FileOffset + Offset, Args[3], Args[4], Write);
}

// Moves Size bytes between the disk at Offset and the driver's Buffer, which the driver itself
// must be able to store into (a read) or load from (a write) over its whole length.
uint64_t DiskServices::Transfer(Machine &Cpu, Disk &Target, const char *Name, uint64_t Offset,
                                uint64_t Size, uint64_t Buffer, bool Write) {
  DriverMemory Guest(Cpu, Memory);
  // The whole buffer is tested before the first byte moves, so a bad one leaves disk and memory as
  // they were. A disk read stores into the buffer, hence !Write.
  if (const auto Why = Guest.Refusal(Buffer, Size, !Write)) {
    Target.Info.Refused++;
    Record.Problem(NoteKind::ServiceMisuse, Caller,
                   WithStatus(std::string(Name) + ": Buffer " + Hex(Buffer) + " (" + Hex(Size) +
                                  " bytes) is not " + (Write ? "readable" : "writable") + " (" +
                                  *Why + ")",
                              EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  // Host memory stays at one chunk however large the request is: 2.5 MiB moves as 1, 1 and 0.5
  // MiB. Done then steps past Size, which ends the loop.
  std::vector<uint8_t> Chunk(std::min(Size, TRANSFER_CHUNK));
  for (uint64_t Done = 0; Done < Size; Done += Chunk.size()) {
    const uint64_t Piece = std::min<uint64_t>(Chunk.size(), Size - Done);
    // The source is read first, and && keeps a failed read from passing a stale chunk on to the
    // destination.
    const bool Moved = Write ? Guest.GuestRead(Buffer + Done, Chunk.data(), Piece) &&
                                   Target.File->Write(Offset + Done, Chunk.data(), Piece)
                             : Target.File->Read(Offset + Done, Chunk.data(), Piece) &&
                                   Guest.GuestWrite(Buffer + Done, Chunk.data(), Piece);
    if (!Moved) {
      // Pieces moved before the failure stay moved, but the call counts as refused and adds
      // nothing to the read or write totals.
      Target.Info.Refused++;
      Record.Warning(NoteKind::ServiceLimit, Caller,
                     WithStatus(std::string(Name) + ": disk " + Printable(Target.Info.Path) +
                                    " could not be " + (Write ? "written" : "read") + " at " +
                                    Hex(Offset + Done),
                                EFI_DEVICE_ERROR));
      return EFI_DEVICE_ERROR;
    }
  }
  (Write ? Target.Info.Writes : Target.Info.Reads)++;
  (Write ? Target.Info.BytesWritten : Target.Info.BytesRead) += Size;
  return EFI_SUCCESS;
}

void DiskServices::Keep(unsigned Slot, std::vector<uint64_t> Args, uint64_t Status) {
  // Keyed apart from the boot services' slots: a disk member's slot in the whole trap page.
  KeepCall(Log, Kept, Record, DISK_TRAPS.First + Slot, MEMBER_NAMES[Slot], Caller, std::move(Args),
           Status);
}

// Copies in number order, partitions and removed disks included.
std::vector<DiskRecord> DiskServices::Records() const {
  std::vector<DiskRecord> Out;
  for (const Disk &Each : Disks) {
    Out.push_back(Each.Info);
  }
  return Out;
}

} // namespace board
