// A FAT12, FAT16 or FAT32 volume as the firmware's file system driver serves it (UEFI 2.10
// sections 13.3 to 13.5), written from Microsoft's public FAT specification ("Microsoft
// Extensible Firmware Initiative FAT32 File System Specification", version 1.03): the BPB, the
// count of clusters that alone decides the FAT type, cluster chains, short (8.3) directory
// entries and the long-name entries before them. The volume is hostile input: every field is
// checked before use, every chain is bounded by the count of clusters, and damage is
// EFI_VOLUME_CORRUPTED for the caller with the rule named, never a fault. Writes happen only
// through a writer the caller gives, and go to every copy of the FAT.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace board {

// Byte access to the volume (offsets from its first byte, within Bytes); false if the disk
// cannot. Write is empty for a read-only volume.
struct VolumeIo {
  std::function<bool(uint64_t Offset, uint64_t Size, uint8_t *Into)> Read;
  std::function<bool(uint64_t Offset, uint64_t Size, const uint8_t *From)> Write;
  uint64_t Bytes = 0;
};

// The FAT specification's offsets of the BPB (section 3.1 to 3.3) and of a directory entry
// (section 6), and the attribute bits.
namespace fat {
constexpr uint64_t BS_JMP_BOOT = 0;
constexpr uint64_t BPB_BYTS_PER_SEC = 11;
constexpr uint64_t BPB_SEC_PER_CLUS = 13;
constexpr uint64_t BPB_RSVD_SEC_CNT = 14;
constexpr uint64_t BPB_NUM_FATS = 16;
constexpr uint64_t BPB_ROOT_ENT_CNT = 17;
constexpr uint64_t BPB_TOT_SEC16 = 19;
constexpr uint64_t BPB_MEDIA = 21;
constexpr uint64_t BPB_FAT_SZ16 = 22;
constexpr uint64_t BPB_TOT_SEC32 = 32;
constexpr uint64_t BS_BOOT_SIG_16 = 38; // FAT12/16: 0x29 when the next three fields are present
constexpr uint64_t BS_VOL_ID_16 = 39;
constexpr uint64_t BS_VOL_LAB_16 = 43;
constexpr uint64_t BPB_FAT_SZ32 = 36;
constexpr uint64_t BPB_EXT_FLAGS = 40;
constexpr uint64_t BPB_FS_VER = 42;
constexpr uint64_t BPB_ROOT_CLUS = 44;
constexpr uint64_t BPB_FS_INFO = 48;
constexpr uint64_t BS_BOOT_SIG_32 = 66;
constexpr uint64_t BS_VOL_ID_32 = 67;
constexpr uint64_t BS_VOL_LAB_32 = 71;
constexpr uint64_t SIGNATURE_WORD = 510; // 0x55, 0xAA

constexpr uint64_t DIR_NAME = 0;
constexpr uint64_t DIR_ATTR = 11;
constexpr uint64_t DIR_NT_RES = 12;
constexpr uint64_t DIR_CRT_TIME = 14;
constexpr uint64_t DIR_CRT_DATE = 16;
constexpr uint64_t DIR_LST_ACC_DATE = 18;
constexpr uint64_t DIR_FST_CLUS_HI = 20;
constexpr uint64_t DIR_WRT_TIME = 22;
constexpr uint64_t DIR_WRT_DATE = 24;
constexpr uint64_t DIR_FST_CLUS_LO = 26;
constexpr uint64_t DIR_FILE_SIZE = 28;
constexpr uint64_t DIR_ENTRY_SIZE = 32;
// Section 7, a long-name entry.
constexpr uint64_t LDIR_ORD = 0;
constexpr uint64_t LDIR_NAME1 = 1; // 5 UCS-2 characters
constexpr uint64_t LDIR_CHKSUM = 13;
constexpr uint64_t LDIR_NAME2 = 14; // 6
constexpr uint64_t LDIR_NAME3 = 28; // 2
constexpr uint8_t LAST_LONG_ENTRY = 0x40;
constexpr unsigned LONG_NAME_CHARS = 13; // per entry
constexpr unsigned MAX_LONG_NAME = 255;

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME_ID = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
constexpr uint8_t ATTR_LONG_NAME_MASK = 0x3F;
// DIR_NTRes: the base name and the extension of a short name are shown in lower case.
constexpr uint8_t NT_LOWER_BASE = 0x08;
constexpr uint8_t NT_LOWER_EXT = 0x10;

constexpr uint8_t ENTRY_FREE = 0xE5;
constexpr uint8_t ENTRY_END = 0x00;
constexpr uint8_t ENTRY_KANJI_E5 = 0x05; // a name whose first byte is 0xE5

// Section 3.5: the count of clusters decides the type, nothing else.
constexpr uint64_t FAT12_MAX_CLUSTERS = 4084;
constexpr uint64_t FAT16_MAX_CLUSTERS = 65524;
} // namespace fat

enum class FatType : uint8_t { Fat12, Fat16, Fat32 };
const char *FatTypeName(FatType Type);

// A date and time as a FAT entry keeps it (section 6.1), in the fields of EFI_TIME.
struct FatTime {
  uint16_t Year = 1980;
  uint8_t Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};

// A file or directory of the volume: the entry that names it (none for the root).
struct FatNode {
  bool Root = false;
  bool Directory = false;
  uint8_t Attributes = 0;
  uint32_t FirstCluster = 0; // 0: no data yet (or FAT12/16's fixed root)
  uint64_t Size = 0;         // 0 for a directory
  std::u16string Name;       // the long name, else the short one as shown
  FatTime Created, Modified, Accessed;
  // Where its short entry lies (a byte offset on the volume), and its long-name entries
  // before it: what a rename, a delete or a size change rewrites.
  uint64_t EntryOffset = 0;
  std::vector<uint64_t> LongEntryOffsets;
};

class FatVolume {
public:
  // Mounts Io as a FAT volume: nothing (with Why naming the first rule the boot sector breaks)
  // if it is none.
  static std::unique_ptr<FatVolume> Mount(VolumeIo Io, std::string &Why);

  FatType Type() const { return Kind; }
  bool ReadOnly() const { return !Io.Write; }
  std::u16string Label() const { return VolumeLabel; }
  uint64_t VolumeSize() const { return Clusters * ClusterBytes; }
  uint64_t FreeSpace(); // from a count over the FAT
  uint32_t BlockSize() const { return BytesPerSector; }
  uint32_t ClusterSize() const { return ClusterBytes; }
  FatNode Root() const;

  // Each returns an EFI_STATUS: EFI_SUCCESS, EFI_NOT_FOUND, EFI_VOLUME_CORRUPTED (the rule in
  // LastError), EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED, EFI_VOLUME_FULL, EFI_ACCESS_DENIED or
  // EFI_INVALID_PARAMETER, as sections 13.5.2 to 13.5.17 give them.
  // The entry Name of directory Dir, by a case-insensitive comparison with its long and its
  // short name ("." and ".." too).
  uint64_t Lookup(const FatNode &Dir, const std::u16string &Name, FatNode &Found);
  // The next entry of Dir from Position (a byte position in the directory's data, advanced past
  // it); Found is empty at the end. "." and ".." are listed as the directory holds them.
  uint64_t ReadDirectory(const FatNode &Dir, uint64_t &Position, std::optional<FatNode> &Found);
  // Up to Size bytes of File from Offset; Got is what was read (short at the end of the file).
  uint64_t Read(const FatNode &File, uint64_t Offset, uint64_t Size, uint8_t *Into, uint64_t &Got);
  // Writes Size bytes at Offset, growing the file (a gap past its end is zero-filled).
  uint64_t Write(FatNode &File, uint64_t Offset, uint64_t Size, const uint8_t *From);
  // A new file or directory Name in Dir (EFI_ACCESS_DENIED if the name is taken or invalid).
  uint64_t Create(const FatNode &Dir, const std::u16string &Name, bool Directory, FatNode &Made);
  // Frees the node's clusters and its entries; a directory must be empty.
  uint64_t Delete(const FatNode &Node);
  // EFI_FILE_INFO's changeable fields (section 13.5.16): size, attributes, times, and the name
  // within the same directory.
  uint64_t SetSize(FatNode &File, uint64_t Size);
  uint64_t SetAttributes(FatNode &Node, uint8_t Attributes);
  uint64_t SetTimes(FatNode &Node, const FatTime &Created, const FatTime &Accessed,
                    const FatTime &Modified);
  uint64_t Rename(FatNode &Node, const FatNode &Dir, const std::u16string &Name);

  const std::string &LastError() const { return Error; }

  // Whether Name may name a file (the long-name rules of section 7: 1 to 255 characters, none
  // of \ / : * ? " < > | nor a control character, not "." or "..").
  static bool ValidName(const std::u16string &Name);
  // The short-name checksum of section 7.2.
  static uint8_t ShortNameChecksum(const uint8_t Name[11]);

private:
  explicit FatVolume(VolumeIo Io) : Io(std::move(Io)) {}

  VolumeIo Io;
  FatType Kind = FatType::Fat12;
  uint32_t BytesPerSector = 512;
  uint32_t ClusterBytes = 512;
  uint32_t FatCount = 1;
  uint64_t FatOffset = 0;  // the first FAT's first byte
  uint64_t FatBytes = 0;   // one FAT's size
  uint64_t RootOffset = 0; // FAT12/16: the fixed root directory
  uint64_t RootBytes = 0;
  uint32_t RootCluster = 0; // FAT32
  uint64_t DataOffset = 0;  // cluster 2's first byte
  uint64_t Clusters = 0;    // the count of clusters; valid numbers are 2 to Clusters + 1
  uint64_t FsInfoOffset = 0;
  uint32_t NextFree = 2;
  std::u16string VolumeLabel;
  std::string Error;

  // A read-only volume keeps a window of its first FAT (FAT_WINDOW bytes from FatWindowStart):
  // following a chain then costs no disk read per cluster. A writable volume reads every entry
  // from the disk, which a driver's block writes may change under it.
  static constexpr uint64_t FAT_WINDOW = uint64_t{64} << 10;
  std::vector<uint8_t> FatWindow;
  uint64_t FatWindowStart = 0;
  bool ReadFat(uint64_t At, uint64_t Size, uint8_t *Into);

  uint64_t Corrupted(std::string Why);
  bool ValidCluster(uint64_t Cluster) const { return Cluster >= 2 && Cluster <= Clusters + 1; }
  uint64_t ClusterOffset(uint32_t Cluster) const {
    return DataOffset + static_cast<uint64_t>(Cluster - 2) * ClusterBytes;
  }
  bool IsEnd(uint32_t Value) const;
  uint64_t Next(uint32_t Cluster, uint32_t &Value);
  uint64_t SetNext(uint32_t Cluster, uint32_t Value);
  uint64_t Chain(uint32_t First, std::vector<uint32_t> &Out);
  uint64_t Allocate(uint32_t Count, uint32_t After, uint32_t &First);
  uint64_t FreeChain(uint32_t First);
  uint64_t Extend(FatNode &File, std::vector<uint32_t> &Clusters, uint64_t Needed);
  // The byte extents that hold a directory's entries: the fixed root, or its clusters.
  uint64_t DirectoryExtents(const FatNode &Dir, std::vector<std::pair<uint64_t, uint64_t>> &Out);
  uint64_t EntryAt(const FatNode &Dir, uint64_t Position, uint64_t &Offset, bool &Past);
  uint64_t FindFreeEntries(const FatNode &Dir, unsigned Count, std::vector<uint64_t> &Offsets);
  uint64_t WriteEntry(uint64_t Offset, const uint8_t Entry[32]);
  uint64_t UpdateEntry(const FatNode &Node);
  uint64_t FreeName(const FatNode &Dir, const std::u16string &Name, const FatNode *Self,
                    uint8_t Short[11], uint8_t &NtRes, bool &NeedsLong);
  uint64_t MakeShortName(const FatNode &Dir, const std::u16string &Name, uint8_t Short[11],
                         uint8_t &NtRes, bool &NeedsLong);
  uint64_t WriteNamedEntries(const FatNode &Dir, const std::u16string &Name, uint8_t Short[11],
                             uint8_t NtRes, bool NeedsLong, FatNode &Node);
  uint64_t ZeroCluster(uint32_t Cluster);
  bool Writable() const { return static_cast<bool>(Io.Write); }
};

} // namespace board
