#include "board/media/Fat.h"

#include <algorithm>
#include <cstring>

#include "board/base/Status.h"

namespace board {

namespace {

// The board keeps one FAT in memory: up to 16 Mi FAT32 entries, a 64 GiB volume of 4 KiB
// clusters. A FAT past it is the board's limit, named at mount.
constexpr uint64_t MAX_FAT_BYTES = 64ULL << 20;
// FAT32's FSInfo sector (section 5).
constexpr uint32_t FSI_LEAD_SIG = 0x41615252;
constexpr uint32_t FSI_STRUC_SIG = 0x61417272;
constexpr uint64_t FSI_FREE_COUNT = 488;
constexpr uint64_t FSI_NXT_FREE = 492;
constexpr uint32_t FSI_UNKNOWN = 0xFFFFFFFF;

uint16_t Le16(const uint8_t *At) { return static_cast<uint16_t>(At[0] | At[1] << 8); }
uint32_t Le32(const uint8_t *At) {
  return static_cast<uint32_t>(At[0]) | static_cast<uint32_t>(At[1]) << 8 |
         static_cast<uint32_t>(At[2]) << 16 | static_cast<uint32_t>(At[3]) << 24;
}
void Put16(uint8_t *At, uint32_t Value) {
  At[0] = static_cast<uint8_t>(Value);
  At[1] = static_cast<uint8_t>(Value >> 8);
}
void Put32(uint8_t *At, uint32_t Value) {
  Put16(At, Value);
  Put16(At + 2, Value >> 16);
}

bool PowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// The upper case of a UCS-2 character for name comparisons: ASCII and Latin-1, as the
// firmware's collation of file names compares them.
char16_t Upper(char16_t C) {
  if ((C >= u'a' && C <= u'z') || (C >= 0xE0 && C <= 0xFE && C != 0xF7))
    return static_cast<char16_t>(C - 0x20);
  return C;
}
bool SameName(const std::u16string &A, const std::u16string &B) {
  if (A.size() != B.size())
    return false;
  for (size_t Index = 0; Index < A.size(); Index++) {
    if (Upper(A[Index]) != Upper(B[Index]))
      return false;
  }
  return true;
}

FatTime TimeOf(uint16_t Date, uint16_t Time) {
  FatTime Out;
  Out.Year = static_cast<uint16_t>(1980 + (Date >> 9));
  Out.Month = static_cast<uint8_t>((Date >> 5) & 0x0F);
  Out.Day = static_cast<uint8_t>(Date & 0x1F);
  Out.Hour = static_cast<uint8_t>(Time >> 11);
  Out.Minute = static_cast<uint8_t>((Time >> 5) & 0x3F);
  Out.Second = static_cast<uint8_t>(2 * (Time & 0x1F));
  return Out;
}
// Section 6.1: years 1980 to 2107; a time outside that is clamped into it.
uint16_t DateWord(const FatTime &T) {
  const unsigned Year = std::clamp<unsigned>(T.Year, 1980, 2107) - 1980;
  return static_cast<uint16_t>(Year << 9 | (T.Month & 0x0F) << 5 | (T.Day & 0x1F));
}
uint16_t TimeWord(const FatTime &T) {
  return static_cast<uint16_t>((T.Hour & 0x1F) << 11 | (T.Minute & 0x3F) << 5 |
                               ((T.Second / 2) & 0x1F));
}

// The short name of an entry as shown: "BASE.EXT", lower-cased as DIR_NTRes asks.
std::u16string ShortText(const uint8_t *Entry) {
  const uint8_t NtRes = Entry[fat::DIR_NT_RES];
  std::u16string Base, Ext;
  for (unsigned Index = 0; Index < 11; Index++) {
    uint8_t Byte = Entry[Index];
    if (Index == 0 && Byte == fat::ENTRY_KANJI_E5)
      Byte = fat::ENTRY_FREE;
    char16_t C = Byte; // the OEM code page read as Latin-1
    const bool InBase = Index < 8;
    if ((InBase && (NtRes & fat::NT_LOWER_BASE)) || (!InBase && (NtRes & fat::NT_LOWER_EXT))) {
      if (C >= u'A' && C <= u'Z')
        C = static_cast<char16_t>(C + 0x20);
    }
    (InBase ? Base : Ext).push_back(C);
  }
  while (!Base.empty() && Base.back() == u' ')
    Base.pop_back();
  while (!Ext.empty() && Ext.back() == u' ')
    Ext.pop_back();
  return Ext.empty() ? Base : Base + u"." + Ext;
}

// Section 6.1: the characters a short name may hold besides letters and digits.
bool ShortChar(char16_t C) {
  if ((C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9'))
    return true;
  return std::u16string_view(u"$%'-_@~`!(){}^#&").find(C) != std::u16string_view::npos;
}

} // namespace

const char *FatTypeName(FatType Type) {
  switch (Type) {
  case FatType::Fat12:
    return "FAT12";
  case FatType::Fat16:
    return "FAT16";
  case FatType::Fat32:
    return "FAT32";
  }
  return "?";
}

uint8_t FatVolume::ShortNameChecksum(const uint8_t Name[11]) {
  uint8_t Sum = 0;
  for (unsigned Index = 0; Index < 11; Index++)
    Sum = static_cast<uint8_t>(((Sum & 1) ? 0x80 : 0) + (Sum >> 1) + Name[Index]);
  return Sum;
}

bool FatVolume::ValidName(const std::u16string &Name) {
  if (Name.empty() || Name.size() > fat::MAX_LONG_NAME || Name == u"." || Name == u"..")
    return false;
  for (const char16_t C : Name) {
    if (C < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(C) != std::u16string_view::npos)
      return false;
  }
  return true;
}

uint64_t FatVolume::Corrupted(std::string Why) {
  Error = std::move(Why);
  return EFI_VOLUME_CORRUPTED;
}

std::unique_ptr<FatVolume> FatVolume::Mount(VolumeIo Io, std::string &Why) {
  uint8_t Boot[512];
  if (Io.Bytes < sizeof Boot || !Io.Read(0, sizeof Boot, Boot)) {
    Why = "the volume is too small to hold a boot sector, or cannot be read";
    return nullptr;
  }
  // Section 3.1: BS_jmpBoot is EB ?? 90 or E9 ?? ??, and the sector ends in 55 AA.
  if (!((Boot[0] == 0xEB && Boot[2] == 0x90) || Boot[0] == 0xE9)) {
    Why = "BS_jmpBoot is no jump instruction";
    return nullptr;
  }
  if (Boot[fat::SIGNATURE_WORD] != 0x55 || Boot[fat::SIGNATURE_WORD + 1] != 0xAA) {
    Why = "the boot sector does not end in 0x55 0xAA";
    return nullptr;
  }
  std::unique_ptr<FatVolume> V(new FatVolume(std::move(Io)));
  const uint32_t BytsPerSec = Le16(Boot + fat::BPB_BYTS_PER_SEC);
  const uint32_t SecPerClus = Boot[fat::BPB_SEC_PER_CLUS];
  const uint32_t RsvdSecCnt = Le16(Boot + fat::BPB_RSVD_SEC_CNT);
  const uint32_t NumFats = Boot[fat::BPB_NUM_FATS];
  const uint32_t RootEntCnt = Le16(Boot + fat::BPB_ROOT_ENT_CNT);
  const uint64_t TotSec = Le16(Boot + fat::BPB_TOT_SEC16) != 0 ? Le16(Boot + fat::BPB_TOT_SEC16)
                                                               : Le32(Boot + fat::BPB_TOT_SEC32);
  const uint64_t FatSz = Le16(Boot + fat::BPB_FAT_SZ16) != 0 ? Le16(Boot + fat::BPB_FAT_SZ16)
                                                             : Le32(Boot + fat::BPB_FAT_SZ32);
  // Section 3.1's ranges for each field.
  if (BytsPerSec < 512 || BytsPerSec > 4096 || !PowerOfTwo(BytsPerSec)) {
    Why = "BPB_BytsPerSec " + std::to_string(BytsPerSec) + " is not 512, 1024, 2048 or 4096";
    return nullptr;
  }
  if (SecPerClus == 0 || !PowerOfTwo(SecPerClus) || BytsPerSec * SecPerClus > 65536) {
    Why = "BPB_SecPerClus " + std::to_string(SecPerClus) +
          " is no power of two giving clusters of at most 64 KiB";
    return nullptr;
  }
  if (RsvdSecCnt == 0 || NumFats == 0 || FatSz == 0 || TotSec == 0) {
    Why = "BPB_RsvdSecCnt, BPB_NumFATs, the FAT size and the sector count must not be 0";
    return nullptr;
  }
  if (TotSec * BytsPerSec > V->Io.Bytes) {
    Why = "the BPB's " + std::to_string(TotSec) + " sectors of " + std::to_string(BytsPerSec) +
          " bytes are more than the volume's " + std::to_string(V->Io.Bytes) + " bytes";
    return nullptr;
  }
  // Section 3.5: the data region, and from its count of clusters alone the FAT type.
  const uint64_t RootDirSectors = (RootEntCnt * 32ULL + BytsPerSec - 1) / BytsPerSec;
  const uint64_t Meta = RsvdSecCnt + NumFats * FatSz + RootDirSectors;
  if (Meta >= TotSec) {
    Why = "the reserved sectors, the FATs and the root directory fill the whole volume";
    return nullptr;
  }
  V->BytesPerSector = BytsPerSec;
  V->ClusterBytes = BytsPerSec * SecPerClus;
  V->FatCount = NumFats;
  V->Clusters = (TotSec - Meta) / SecPerClus;
  if (V->Clusters == 0) {
    Why = "the data region of " + std::to_string(TotSec - Meta) + " sectors holds no cluster of " +
          std::to_string(SecPerClus);
    return nullptr;
  }
  V->Kind = V->Clusters <= fat::FAT12_MAX_CLUSTERS   ? FatType::Fat12
            : V->Clusters <= fat::FAT16_MAX_CLUSTERS ? FatType::Fat16
                                                     : FatType::Fat32;
  V->FatOffset = static_cast<uint64_t>(RsvdSecCnt) * BytsPerSec;
  V->FatBytes = FatSz * BytsPerSec;
  V->RootOffset = V->FatOffset + NumFats * V->FatBytes;
  V->RootBytes = RootDirSectors * BytsPerSec;
  V->DataOffset = Meta * BytsPerSec;
  const uint64_t Needed = V->Kind == FatType::Fat12   ? ((V->Clusters + 2) * 3 + 1) / 2
                          : V->Kind == FatType::Fat16 ? (V->Clusters + 2) * 2
                                                      : (V->Clusters + 2) * 4;
  if (Needed > V->FatBytes) {
    Why = "a FAT of " + std::to_string(V->FatBytes) + " bytes cannot hold " +
          std::to_string(V->Clusters) + " clusters";
    return nullptr;
  }
  if (Needed > MAX_FAT_BYTES) {
    Why = "a FAT of " + std::to_string(Needed) + " bytes is past the board's limit of " +
          std::to_string(MAX_FAT_BYTES);
    return nullptr;
  }
  uint64_t LabelAt = fat::BS_VOL_LAB_16;
  uint64_t SigAt = fat::BS_BOOT_SIG_16;
  if (V->Kind == FatType::Fat32) {
    // Section 3.3: FAT32 keeps its root in clusters, and has no fixed root directory.
    V->RootCluster = Le32(Boot + fat::BPB_ROOT_CLUS);
    if (RootEntCnt != 0 || !V->ValidCluster(V->RootCluster)) {
      Why = "a FAT32 volume needs BPB_RootEntCnt 0 and a valid BPB_RootClus, not " +
            std::to_string(RootEntCnt) + " and " + std::to_string(V->RootCluster);
      return nullptr;
    }
    const uint32_t FsInfo = Le16(Boot + fat::BPB_FS_INFO);
    uint8_t Info[512];
    if (FsInfo != 0 && FsInfo < RsvdSecCnt &&
        V->Io.Read(static_cast<uint64_t>(FsInfo) * BytsPerSec, sizeof Info, Info) &&
        Le32(Info) == FSI_LEAD_SIG && Le32(Info + 484) == FSI_STRUC_SIG) {
      V->FsInfoOffset = static_cast<uint64_t>(FsInfo) * BytsPerSec;
      const uint32_t Hint = Le32(Info + FSI_NXT_FREE);
      if (V->ValidCluster(Hint))
        V->NextFree = Hint;
    }
    LabelAt = fat::BS_VOL_LAB_32;
    SigAt = fat::BS_BOOT_SIG_32;
  } else if (RootEntCnt == 0) {
    Why = "a FAT12 or FAT16 volume needs root directory entries (BPB_RootEntCnt is 0)";
    return nullptr;
  }
  if (Boot[SigAt] == 0x29 && std::memcmp(Boot + LabelAt, "NO NAME    ", 11) != 0) {
    for (unsigned Index = 0; Index < 11; Index++)
      V->VolumeLabel.push_back(Boot[LabelAt + Index]);
    while (!V->VolumeLabel.empty() && V->VolumeLabel.back() == u' ')
      V->VolumeLabel.pop_back();
  }
  // The root's volume-label entry (section 6) names the volume when it has one.
  std::vector<std::pair<uint64_t, uint64_t>> Extents;
  if (V->DirectoryExtents(V->Root(), Extents) == EFI_SUCCESS) {
    uint8_t Entry[32];
    bool End = false;
    for (const auto &[Offset, Size] : Extents) {
      for (uint64_t At = 0; At + 32 <= Size && !End; At += 32) {
        if (!V->Io.Read(Offset + At, 32, Entry) || Entry[0] == fat::ENTRY_END) {
          End = true;
        } else if (Entry[0] != fat::ENTRY_FREE &&
                   (Entry[fat::DIR_ATTR] & fat::ATTR_LONG_NAME_MASK) == fat::ATTR_VOLUME_ID) {
          V->VolumeLabel.clear();
          for (unsigned Index = 0; Index < 11; Index++)
            V->VolumeLabel.push_back(Entry[Index]);
          while (!V->VolumeLabel.empty() && V->VolumeLabel.back() == u' ')
            V->VolumeLabel.pop_back();
          End = true;
        }
      }
      if (End)
        break;
    }
  }
  return V;
}

FatNode FatVolume::Root() const {
  FatNode Node;
  Node.Root = true;
  Node.Directory = true;
  Node.Attributes = fat::ATTR_DIRECTORY;
  Node.FirstCluster = Kind == FatType::Fat32 ? RootCluster : 0;
  return Node;
}

bool FatVolume::IsEnd(uint32_t Value) const {
  switch (Kind) {
  case FatType::Fat12:
    return Value >= 0xFF8;
  case FatType::Fat16:
    return Value >= 0xFFF8;
  case FatType::Fat32:
    return Value >= 0x0FFFFFF8;
  }
  return true;
}

// Size bytes at At in the first FAT: from the window on a read-only volume, loaded afresh (at
// FAT_WINDOW alignment, or at At for an entry that straddles a window's end) when it misses.
bool FatVolume::ReadFat(uint64_t At, uint64_t Size, uint8_t *Into) {
  if (Writable() || At + Size > FatBytes)
    return Io.Read(FatOffset + At, Size, Into);
  if (At < FatWindowStart || At + Size > FatWindowStart + FatWindow.size()) {
    uint64_t Start = At - At % FAT_WINDOW;
    if (At + Size > Start + FAT_WINDOW)
      Start = At;
    FatWindow.resize(std::min(FAT_WINDOW, FatBytes - Start));
    if (!Io.Read(FatOffset + Start, FatWindow.size(), FatWindow.data())) {
      FatWindow.clear();
      return Io.Read(FatOffset + At, Size, Into);
    }
    FatWindowStart = Start;
  }
  std::copy_n(FatWindow.begin() + static_cast<std::ptrdiff_t>(At - FatWindowStart), Size, Into);
  return true;
}

// Section 4: the FAT entry of Cluster, from the first FAT (or the active one, when FAT32's
// BPB_ExtFlags turns mirroring off: the board does not, and reads the first).
uint64_t FatVolume::Next(uint32_t Cluster, uint32_t &Value) {
  uint8_t Bytes[4] = {};
  switch (Kind) {
  case FatType::Fat12: {
    const uint64_t At = Cluster + Cluster / 2;
    if (!ReadFat(At, 2, Bytes))
      return EFI_DEVICE_ERROR;
    const uint16_t Word = Le16(Bytes);
    Value = (Cluster & 1) != 0 ? Word >> 4 : Word & 0x0FFF;
    return EFI_SUCCESS;
  }
  case FatType::Fat16:
    if (!ReadFat(2ULL * Cluster, 2, Bytes))
      return EFI_DEVICE_ERROR;
    Value = Le16(Bytes);
    return EFI_SUCCESS;
  case FatType::Fat32:
    if (!ReadFat(4ULL * Cluster, 4, Bytes))
      return EFI_DEVICE_ERROR;
    Value = Le32(Bytes) & 0x0FFFFFFF;
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

// Writes Cluster's entry in every FAT (FAT32 keeps the entry's upper four bits).
uint64_t FatVolume::SetNext(uint32_t Cluster, uint32_t Value) {
  for (uint32_t Copy = 0; Copy < FatCount; Copy++) {
    const uint64_t Base = FatOffset + Copy * FatBytes;
    uint8_t Bytes[4] = {};
    uint64_t At = 0, Size = 0;
    switch (Kind) {
    case FatType::Fat12: {
      At = Base + Cluster + Cluster / 2;
      Size = 2;
      if (!Io.Read(At, 2, Bytes))
        return EFI_DEVICE_ERROR;
      uint16_t Word = Le16(Bytes);
      Word = (Cluster & 1) != 0 ? static_cast<uint16_t>((Word & 0x000F) | (Value & 0xFFF) << 4)
                                : static_cast<uint16_t>((Word & 0xF000) | (Value & 0xFFF));
      Put16(Bytes, Word);
      break;
    }
    case FatType::Fat16:
      At = Base + 2ULL * Cluster;
      Size = 2;
      Put16(Bytes, Value);
      break;
    case FatType::Fat32:
      At = Base + 4ULL * Cluster;
      Size = 4;
      if (!Io.Read(At, 4, Bytes))
        return EFI_DEVICE_ERROR;
      Put32(Bytes, (Le32(Bytes) & 0xF0000000) | (Value & 0x0FFFFFFF));
      break;
    }
    if (!Io.Write(At, Size, Bytes))
      return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// The clusters of the chain from First, in order; a chain longer than the volume's clusters
// loops, and one that runs into a free, bad or out-of-range entry is broken.
uint64_t FatVolume::Chain(uint32_t First, std::vector<uint32_t> &Out) {
  Out.clear();
  if (First == 0)
    return EFI_SUCCESS;
  uint32_t Cluster = First;
  while (true) {
    if (!ValidCluster(Cluster))
      return Corrupted("cluster chain from " + std::to_string(First) + " reaches cluster " +
                       std::to_string(Cluster) + ", which is no data cluster (2 to " +
                       std::to_string(Clusters + 1) + ")");
    if (Out.size() > Clusters)
      return Corrupted("cluster chain from " + std::to_string(First) + " loops");
    Out.push_back(Cluster);
    uint32_t Value = 0;
    if (const uint64_t Status = Next(Cluster, Value); Status != EFI_SUCCESS)
      return Status;
    if (IsEnd(Value))
      return EFI_SUCCESS;
    Cluster = Value;
  }
}

uint64_t FatVolume::DirectoryExtents(const FatNode &Dir,
                                     std::vector<std::pair<uint64_t, uint64_t>> &Out) {
  Out.clear();
  if (Dir.FirstCluster == 0 && Kind != FatType::Fat32) {
    Out.emplace_back(RootOffset, RootBytes);
    return EFI_SUCCESS;
  }
  std::vector<uint32_t> Clusters;
  if (const uint64_t Status =
          Chain(Dir.FirstCluster == 0 ? RootCluster : Dir.FirstCluster, Clusters);
      Status != EFI_SUCCESS)
    return Status;
  for (const uint32_t Cluster : Clusters)
    Out.emplace_back(ClusterOffset(Cluster), ClusterBytes);
  return EFI_SUCCESS;
}

uint64_t FatVolume::ReadDirectory(const FatNode &Dir, uint64_t &Position,
                                  std::optional<FatNode> &Found) {
  Found.reset();
  std::vector<std::pair<uint64_t, uint64_t>> Extents;
  if (const uint64_t Status = DirectoryExtents(Dir, Extents); Status != EFI_SUCCESS)
    return Status;
  // The long-name entries gathered for the next short entry (section 7): their characters in
  // order, the checksum they carry and the ordinal expected next.
  std::u16string Long;
  std::vector<uint64_t> LongOffsets;
  uint8_t LongSum = 0;
  unsigned Expected = 0;
  uint64_t Logical = 0;
  for (const auto &[Offset, Size] : Extents) {
    for (uint64_t At = 0; At + 32 <= Size; At += 32, Logical += 32) {
      if (Logical < Position)
        continue;
      uint8_t Entry[32];
      if (!Io.Read(Offset + At, 32, Entry))
        return EFI_DEVICE_ERROR;
      if (Entry[0] == fat::ENTRY_END) {
        Position = Logical; // stays at the end
        return EFI_SUCCESS;
      }
      if (Entry[0] == fat::ENTRY_FREE) {
        Expected = 0;
        continue;
      }
      const uint8_t Attr = Entry[fat::DIR_ATTR];
      if ((Attr & fat::ATTR_LONG_NAME_MASK) == fat::ATTR_LONG_NAME) {
        const uint8_t Ord = Entry[fat::LDIR_ORD];
        const unsigned Number = Ord & 0x1F;
        if ((Ord & fat::LAST_LONG_ENTRY) != 0 && Number >= 1 && Number <= 20) {
          Long.assign(static_cast<size_t>(Number) * fat::LONG_NAME_CHARS, u'\0');
          LongOffsets.clear();
          LongSum = Entry[fat::LDIR_CHKSUM];
        } else if (Expected == 0 || Number != Expected || Entry[fat::LDIR_CHKSUM] != LongSum) {
          Expected = 0; // an orphan piece: ignored, as section 7 says
          continue;
        }
        const unsigned Base = (Number - 1) * fat::LONG_NAME_CHARS;
        unsigned Char = 0;
        for (const auto &[From, Count] : {std::pair<uint64_t, unsigned>{fat::LDIR_NAME1, 5},
                                          {fat::LDIR_NAME2, 6},
                                          {fat::LDIR_NAME3, 2}}) {
          for (unsigned Index = 0; Index < Count; Index++, Char++)
            Long[Base + Char] = Le16(Entry + From + 2ULL * Index);
        }
        LongOffsets.push_back(Offset + At);
        Expected = Number - 1; // 0 once the first piece has been read: the short entry is next
        if (Expected == 0)
          Expected = 0x100; // a marker: the pieces are complete
        continue;
      }
      const bool LongDone = Expected == 0x100 && ShortNameChecksum(Entry) == LongSum;
      Expected = 0;
      if ((Attr & fat::ATTR_VOLUME_ID) != 0)
        continue; // the volume label, no file
      FatNode Node;
      Node.Directory = (Attr & fat::ATTR_DIRECTORY) != 0;
      Node.Attributes = Attr;
      Node.FirstCluster = Le16(Entry + fat::DIR_FST_CLUS_LO) |
                          (Kind == FatType::Fat32 ? Le16(Entry + fat::DIR_FST_CLUS_HI) << 16 : 0);
      Node.Size = Node.Directory ? 0 : Le32(Entry + fat::DIR_FILE_SIZE);
      Node.Root = Node.Directory && Node.FirstCluster == 0; // ".." of a first-level directory
      if (Node.Root && Kind == FatType::Fat32)
        Node.FirstCluster = RootCluster;
      if (LongDone) {
        const size_t End = Long.find(u'\0');
        Node.Name = Long.substr(0, End);
        Node.LongEntryOffsets = LongOffsets;
      }
      if (Node.Name.empty())
        Node.Name = ShortText(Entry);
      Node.Created = TimeOf(Le16(Entry + fat::DIR_CRT_DATE), Le16(Entry + fat::DIR_CRT_TIME));
      Node.Modified = TimeOf(Le16(Entry + fat::DIR_WRT_DATE), Le16(Entry + fat::DIR_WRT_TIME));
      Node.Accessed = TimeOf(Le16(Entry + fat::DIR_LST_ACC_DATE), 0);
      Node.EntryOffset = Offset + At;
      Position = Logical + 32;
      Found = std::move(Node);
      return EFI_SUCCESS;
    }
  }
  Position = Logical;
  return EFI_SUCCESS;
}

uint64_t FatVolume::Lookup(const FatNode &Dir, const std::u16string &Name, FatNode &Found) {
  uint64_t Position = 0;
  while (true) {
    std::optional<FatNode> Next;
    if (const uint64_t Status = ReadDirectory(Dir, Position, Next); Status != EFI_SUCCESS)
      return Status;
    if (!Next)
      return EFI_NOT_FOUND;
    uint8_t Entry[32];
    if (!Io.Read(Next->EntryOffset, 32, Entry))
      return EFI_DEVICE_ERROR;
    if (SameName(Next->Name, Name) || SameName(ShortText(Entry), Name)) {
      Found = std::move(*Next);
      return EFI_SUCCESS;
    }
  }
}

uint64_t FatVolume::Read(const FatNode &File, uint64_t Offset, uint64_t Size, uint8_t *Into,
                         uint64_t &Got) {
  Got = 0;
  if (Offset >= File.Size || Size == 0)
    return EFI_SUCCESS;
  Size = std::min(Size, File.Size - Offset);
  std::vector<uint32_t> Clusters;
  if (const uint64_t Status = Chain(File.FirstCluster, Clusters); Status != EFI_SUCCESS)
    return Status;
  if (Clusters.size() < (File.Size + ClusterBytes - 1) / ClusterBytes)
    return Corrupted("a file of " + std::to_string(File.Size) + " bytes has a chain of only " +
                     std::to_string(Clusters.size()) + " clusters of " +
                     std::to_string(ClusterBytes) + " bytes");
  while (Got < Size) {
    const uint64_t At = Offset + Got;
    const uint64_t Within = At % ClusterBytes;
    // Clusters that follow each other on the volume are read in one piece.
    size_t Index = At / ClusterBytes;
    uint64_t Run = ClusterBytes - Within;
    while (Run < Size - Got && Index + 1 < Clusters.size() &&
           Clusters[Index + 1] == Clusters[Index] + 1) {
      Index++;
      Run += ClusterBytes;
    }
    const uint64_t Piece = std::min<uint64_t>(Size - Got, Run);
    if (!Io.Read(ClusterOffset(Clusters[At / ClusterBytes]) + Within, Piece, Into + Got))
      return EFI_DEVICE_ERROR;
    Got += Piece;
  }
  return EFI_SUCCESS;
}

uint64_t FatVolume::FreeSpace() {
  uint64_t Free = 0;
  for (uint64_t Cluster = 2; Cluster <= Clusters + 1; Cluster++) {
    uint32_t Value = 1;
    if (Next(static_cast<uint32_t>(Cluster), Value) != EFI_SUCCESS)
      break;
    Free += Value == 0 ? 1 : 0;
  }
  return Free * ClusterBytes;
}

// Count free clusters from the search hint on, linked in order and ended; After (when not 0)
// is linked to the first. Nothing is changed when there are not enough.
uint64_t FatVolume::Allocate(uint32_t Count, uint32_t After, uint32_t &First) {
  if (Count == 0 || Clusters == 0)
    return EFI_VOLUME_FULL; // no caller asks for none; a mounted volume has clusters
  std::vector<uint32_t> Found;
  for (uint64_t Step = 0; Step < Clusters && Found.size() < Count; Step++) {
    const uint32_t Cluster = static_cast<uint32_t>(2 + (NextFree - 2 + Step) % Clusters);
    uint32_t Value = 1;
    if (const uint64_t Status = Next(Cluster, Value); Status != EFI_SUCCESS)
      return Status;
    if (Value == 0)
      Found.push_back(Cluster);
  }
  if (Found.size() < Count)
    return EFI_VOLUME_FULL;
  const uint32_t End = Kind == FatType::Fat12   ? 0xFFF
                       : Kind == FatType::Fat16 ? 0xFFFF
                                                : 0x0FFFFFFF;
  for (size_t Index = 0; Index < Found.size(); Index++) {
    if (const uint64_t Status =
            SetNext(Found[Index], Index + 1 < Found.size() ? Found[Index + 1] : End);
        Status != EFI_SUCCESS)
      return Status;
  }
  if (After != 0) {
    if (const uint64_t Status = SetNext(After, Found.front()); Status != EFI_SUCCESS)
      return Status;
  }
  First = Found.front();
  NextFree = static_cast<uint32_t>(2 + (Found.back() - 1) % Clusters);
  if (FsInfoOffset != 0) {
    // FSInfo's free count is a hint (section 5): the board marks it unknown rather than keep it.
    uint8_t Unknown[8];
    Put32(Unknown, FSI_UNKNOWN);
    Put32(Unknown + 4, NextFree);
    if (!Io.Write(FsInfoOffset + FSI_FREE_COUNT, 8, Unknown))
      return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

uint64_t FatVolume::FreeChain(uint32_t First) {
  std::vector<uint32_t> Clusters;
  if (const uint64_t Status = Chain(First, Clusters); Status != EFI_SUCCESS)
    return Status;
  for (const uint32_t Cluster : Clusters) {
    if (const uint64_t Status = SetNext(Cluster, 0); Status != EFI_SUCCESS)
      return Status;
  }
  return EFI_SUCCESS;
}

uint64_t FatVolume::ZeroCluster(uint32_t Cluster) {
  const std::vector<uint8_t> Zeros(ClusterBytes, 0);
  return Io.Write(ClusterOffset(Cluster), ClusterBytes, Zeros.data()) ? EFI_SUCCESS
                                                                      : EFI_DEVICE_ERROR;
}

uint64_t FatVolume::UpdateEntry(const FatNode &Node) {
  if (Node.Root)
    return EFI_SUCCESS; // the root has no entry
  uint8_t Entry[32];
  if (!Io.Read(Node.EntryOffset, 32, Entry))
    return EFI_DEVICE_ERROR;
  Entry[fat::DIR_ATTR] = Node.Attributes;
  Put16(Entry + fat::DIR_FST_CLUS_LO, Node.FirstCluster & 0xFFFF);
  Put16(Entry + fat::DIR_FST_CLUS_HI, Kind == FatType::Fat32 ? Node.FirstCluster >> 16 : 0);
  Put32(Entry + fat::DIR_FILE_SIZE, Node.Directory ? 0 : static_cast<uint32_t>(Node.Size));
  Put16(Entry + fat::DIR_CRT_DATE, DateWord(Node.Created));
  Put16(Entry + fat::DIR_CRT_TIME, TimeWord(Node.Created));
  Put16(Entry + fat::DIR_WRT_DATE, DateWord(Node.Modified));
  Put16(Entry + fat::DIR_WRT_TIME, TimeWord(Node.Modified));
  Put16(Entry + fat::DIR_LST_ACC_DATE, DateWord(Node.Accessed));
  return WriteEntry(Node.EntryOffset, Entry);
}

uint64_t FatVolume::WriteEntry(uint64_t Offset, const uint8_t Entry[32]) {
  return Io.Write(Offset, 32, Entry) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Grows File's chain Clusters to Needed clusters, its first one set when it had none.
uint64_t FatVolume::Extend(FatNode &File, std::vector<uint32_t> &Clusters, uint64_t Needed) {
  if (Needed <= Clusters.size())
    return EFI_SUCCESS;
  uint32_t First = 0;
  if (const uint64_t Status = Allocate(static_cast<uint32_t>(Needed - Clusters.size()),
                                       Clusters.empty() ? 0 : Clusters.back(), First);
      Status != EFI_SUCCESS)
    return Status;
  if (Clusters.empty())
    File.FirstCluster = First;
  return Chain(File.FirstCluster, Clusters);
}

uint64_t FatVolume::Write(FatNode &File, uint64_t Offset, uint64_t Size, const uint8_t *From) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  if (File.Directory)
    return EFI_UNSUPPORTED;
  if (Size == 0)
    return EFI_SUCCESS;
  // A FAT file holds at most 4 GiB - 1 bytes (DIR_FileSize is 32 bits).
  if (Offset > 0xFFFFFFFFULL || Size > 0xFFFFFFFFULL - Offset)
    return EFI_VOLUME_FULL;
  const uint64_t OldSize = File.Size;
  if (Offset > OldSize) {
    if (const uint64_t Status = SetSize(File, Offset); Status != EFI_SUCCESS)
      return Status;
  }
  const uint64_t NewEnd = std::max(File.Size, Offset + Size);
  std::vector<uint32_t> Clusters;
  if (const uint64_t Status = Chain(File.FirstCluster, Clusters); Status != EFI_SUCCESS)
    return Status;
  const uint64_t Needed = (NewEnd + ClusterBytes - 1) / ClusterBytes;
  if (const uint64_t Status = Extend(File, Clusters, Needed); Status != EFI_SUCCESS)
    return Status;
  for (uint64_t Done = 0; Done < Size;) {
    const uint64_t At = Offset + Done;
    const uint64_t Within = At % ClusterBytes;
    const uint64_t Piece = std::min<uint64_t>(Size - Done, ClusterBytes - Within);
    if (!Io.Write(ClusterOffset(Clusters[At / ClusterBytes]) + Within, Piece, From + Done))
      return EFI_DEVICE_ERROR;
    Done += Piece;
  }
  File.Size = NewEnd;
  File.Attributes |= fat::ATTR_ARCHIVE;
  return UpdateEntry(File);
}

uint64_t FatVolume::SetSize(FatNode &File, uint64_t Size) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  if (File.Directory)
    return EFI_UNSUPPORTED;
  if (Size > 0xFFFFFFFFULL)
    return EFI_VOLUME_FULL;
  std::vector<uint32_t> Clusters;
  if (const uint64_t Status = Chain(File.FirstCluster, Clusters); Status != EFI_SUCCESS)
    return Status;
  const uint64_t Needed = (Size + ClusterBytes - 1) / ClusterBytes;
  if (Needed < Clusters.size()) {
    const uint32_t End = Kind == FatType::Fat12   ? 0xFFF
                         : Kind == FatType::Fat16 ? 0xFFFF
                                                  : 0x0FFFFFFF;
    if (Needed == 0) {
      if (const uint64_t Status = FreeChain(File.FirstCluster); Status != EFI_SUCCESS)
        return Status;
      File.FirstCluster = 0;
    } else {
      if (const uint64_t Status = FreeChain(Clusters[Needed]); Status != EFI_SUCCESS)
        return Status;
      if (const uint64_t Status = SetNext(Clusters[Needed - 1], End); Status != EFI_SUCCESS)
        return Status;
    }
  } else if (const uint64_t Status = Extend(File, Clusters, Needed); Status != EFI_SUCCESS) {
    return Status;
  }
  // The bytes a growing file gains read as zeros: from the old end to the end of its last
  // cluster, and every new cluster.
  if (Size > File.Size) {
    const std::vector<uint8_t> Zeros(ClusterBytes, 0);
    for (uint64_t At = File.Size; At < Size;) {
      const uint64_t Within = At % ClusterBytes;
      const uint64_t Piece = std::min<uint64_t>(Size - At, ClusterBytes - Within);
      if (!Io.Write(ClusterOffset(Clusters[At / ClusterBytes]) + Within, Piece, Zeros.data()))
        return EFI_DEVICE_ERROR;
      At += Piece;
    }
  }
  File.Size = Size;
  File.Attributes |= fat::ATTR_ARCHIVE;
  return UpdateEntry(File);
}

uint64_t FatVolume::FindFreeEntries(const FatNode &Dir, unsigned Count,
                                    std::vector<uint64_t> &Offsets) {
  std::vector<std::pair<uint64_t, uint64_t>> Extents;
  if (const uint64_t Status = DirectoryExtents(Dir, Extents); Status != EFI_SUCCESS)
    return Status;
  Offsets.clear();
  for (const auto &[Offset, Size] : Extents) {
    for (uint64_t At = 0; At + 32 <= Size; At += 32) {
      uint8_t First = 0;
      if (!Io.Read(Offset + At, 1, &First))
        return EFI_DEVICE_ERROR;
      if (First == fat::ENTRY_FREE || First == fat::ENTRY_END) {
        Offsets.push_back(Offset + At);
        if (Offsets.size() == Count)
          return EFI_SUCCESS;
      } else {
        Offsets.clear();
      }
    }
  }
  // A directory in clusters grows by one zeroed cluster; FAT12/16's root cannot grow.
  if (Dir.FirstCluster == 0 && Kind != FatType::Fat32)
    return EFI_VOLUME_FULL;
  if (Count * 32ULL > ClusterBytes)
    return EFI_VOLUME_FULL;
  std::vector<uint32_t> Clusters;
  const uint32_t DirFirst = Dir.FirstCluster == 0 ? RootCluster : Dir.FirstCluster;
  if (const uint64_t Status = Chain(DirFirst, Clusters); Status != EFI_SUCCESS)
    return Status;
  uint32_t Added = 0;
  if (const uint64_t Status = Allocate(1, Clusters.back(), Added); Status != EFI_SUCCESS)
    return Status;
  if (const uint64_t Status = ZeroCluster(Added); Status != EFI_SUCCESS)
    return Status;
  // The run may start in the old last cluster's free tail.
  const uint64_t Start = ClusterOffset(Added);
  const size_t Tail = Offsets.size();
  for (uint64_t Index = 0; Index + Tail < Count; Index++)
    Offsets.push_back(Start + Index * 32);
  return EFI_SUCCESS;
}

uint64_t FatVolume::MakeShortName(const FatNode &Dir, const std::u16string &Name, uint8_t Short[11],
                                  uint8_t &NtRes, bool &NeedsLong) {
  std::memset(Short, ' ', 11);
  NtRes = 0;
  // A name that is already 8.3 in one case needs no long entries (section 7.4).
  const size_t Dot = Name.rfind(u'.');
  const std::u16string Base = Dot == std::u16string::npos ? Name : Name.substr(0, Dot);
  const std::u16string Ext = Dot == std::u16string::npos ? u"" : Name.substr(Dot + 1);
  const auto Fits = [](const std::u16string &Part, size_t Max, bool &Lower, bool &Upper) {
    if (Part.size() > Max)
      return false;
    for (const char16_t C : Part) {
      Lower = Lower || (C >= u'a' && C <= u'z');
      Upper = Upper || (C >= u'A' && C <= u'Z');
      if (!ShortChar(C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - 0x20) : C))
        return false;
    }
    return true;
  };
  bool BaseLower = false, BaseUpper = false, ExtLower = false, ExtUpper = false;
  if (!Base.empty() && Fits(Base, 8, BaseLower, BaseUpper) && Fits(Ext, 3, ExtLower, ExtUpper) &&
      !(BaseLower && BaseUpper) && !(ExtLower && ExtUpper) &&
      (Dot == std::u16string::npos || !Ext.empty())) {
    for (size_t Index = 0; Index < Base.size(); Index++)
      Short[Index] = static_cast<uint8_t>(Upper(Base[Index]));
    for (size_t Index = 0; Index < Ext.size(); Index++)
      Short[8 + Index] = static_cast<uint8_t>(Upper(Ext[Index]));
    NtRes = static_cast<uint8_t>((BaseLower ? fat::NT_LOWER_BASE : 0) |
                                 (ExtLower ? fat::NT_LOWER_EXT : 0));
    NeedsLong = false;
    return EFI_SUCCESS;
  }
  // Section 7.4's basis name: upper case, characters a short name cannot hold as '_', no spaces
  // or leading periods, up to 6 characters and a numeric tail ~N that no entry of Dir has.
  NeedsLong = true;
  std::u16string Basis, Suffix;
  for (size_t Index = 0; Index < (Dot == std::u16string::npos ? Name.size() : Dot); Index++) {
    const char16_t C = Upper(Name[Index]);
    if (C == u' ' || (C == u'.' && Basis.empty()) || C == u'.')
      continue;
    Basis.push_back(ShortChar(C) ? C : u'_');
  }
  if (Dot != std::u16string::npos) {
    for (size_t Index = Dot + 1; Index < Name.size() && Suffix.size() < 3; Index++) {
      const char16_t C = Upper(Name[Index]);
      if (C != u' ')
        Suffix.push_back(ShortChar(C) ? C : u'_');
    }
  }
  if (Basis.empty())
    Basis = u"_";
  for (unsigned Tail = 1; Tail < 1000000; Tail++) {
    const std::u16string Number = u"~" + [&] {
      std::u16string Digits;
      for (const char C : std::to_string(Tail))
        Digits.push_back(static_cast<char16_t>(C));
      return Digits;
    }();
    const std::u16string Head = Basis.substr(0, 8 - Number.size()) + Number;
    std::memset(Short, ' ', 11);
    for (size_t Index = 0; Index < Head.size(); Index++)
      Short[Index] = static_cast<uint8_t>(Head[Index]);
    for (size_t Index = 0; Index < Suffix.size(); Index++)
      Short[8 + Index] = static_cast<uint8_t>(Suffix[Index]);
    FatNode Taken;
    const std::u16string Text = Suffix.empty() ? Head : Head + u"." + Suffix;
    const uint64_t Status = Lookup(Dir, Text, Taken);
    if (Status == EFI_NOT_FOUND)
      return EFI_SUCCESS;
    if (Status != EFI_SUCCESS)
      return Status;
  }
  return EFI_ACCESS_DENIED;
}

uint64_t FatVolume::WriteNamedEntries(const FatNode &Dir, const std::u16string &Name,
                                      uint8_t Short[11], uint8_t NtRes, bool NeedsLong,
                                      FatNode &Node) {
  const unsigned LongCount =
      NeedsLong
          ? static_cast<unsigned>((Name.size() + fat::LONG_NAME_CHARS - 1) / fat::LONG_NAME_CHARS)
          : 0;
  std::vector<uint64_t> Offsets;
  if (const uint64_t Status = FindFreeEntries(Dir, LongCount + 1, Offsets); Status != EFI_SUCCESS)
    return Status;
  const uint8_t Sum = ShortNameChecksum(Short);
  Node.LongEntryOffsets.clear();
  for (unsigned Piece = 0; Piece < LongCount; Piece++) {
    // The first entry on disk holds the last piece of the name (section 7).
    const unsigned Number = LongCount - Piece;
    uint8_t Entry[32] = {};
    Entry[fat::LDIR_ORD] = static_cast<uint8_t>(Number | (Piece == 0 ? fat::LAST_LONG_ENTRY : 0));
    Entry[fat::DIR_ATTR] = fat::ATTR_LONG_NAME;
    Entry[fat::LDIR_CHKSUM] = Sum;
    unsigned Char = 0;
    for (const auto &[At, Count] : {std::pair<uint64_t, unsigned>{fat::LDIR_NAME1, 5},
                                    {fat::LDIR_NAME2, 6},
                                    {fat::LDIR_NAME3, 2}}) {
      for (unsigned Index = 0; Index < Count; Index++, Char++) {
        const size_t From = (Number - 1) * fat::LONG_NAME_CHARS + Char;
        const uint16_t Unit = From < Name.size() ? Name[From] : From == Name.size() ? 0 : 0xFFFF;
        Put16(Entry + At + 2ULL * Index, Unit);
      }
    }
    if (const uint64_t Status = WriteEntry(Offsets[Piece], Entry); Status != EFI_SUCCESS)
      return Status;
    Node.LongEntryOffsets.push_back(Offsets[Piece]);
  }
  uint8_t Entry[32] = {};
  std::memcpy(Entry, Short, 11);
  if (Entry[0] == fat::ENTRY_FREE)
    Entry[0] = fat::ENTRY_KANJI_E5;
  Entry[fat::DIR_NT_RES] = NtRes;
  if (const uint64_t Status = WriteEntry(Offsets.back(), Entry); Status != EFI_SUCCESS)
    return Status;
  Node.EntryOffset = Offsets.back();
  Node.Name = Name;
  return UpdateEntry(Node);
}

// Whether Name is free in Dir (or names Self, which a rename keeps), and the short name an entry
// for it takes: EFI_ACCESS_DENIED when another entry has the name.
uint64_t FatVolume::FreeName(const FatNode &Dir, const std::u16string &Name, const FatNode *Self,
                             uint8_t Short[11], uint8_t &NtRes, bool &NeedsLong) {
  FatNode Existing;
  const uint64_t Found = Lookup(Dir, Name, Existing);
  if (Found == EFI_SUCCESS && (Self == nullptr || Existing.EntryOffset != Self->EntryOffset))
    return EFI_ACCESS_DENIED;
  if (Found != EFI_SUCCESS && Found != EFI_NOT_FOUND)
    return Found;
  return MakeShortName(Dir, Name, Short, NtRes, NeedsLong);
}

uint64_t FatVolume::Create(const FatNode &Dir, const std::u16string &Name, bool Directory,
                           FatNode &Made) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  if (!Dir.Directory || !ValidName(Name))
    return EFI_INVALID_PARAMETER;
  uint8_t Short[11];
  uint8_t NtRes = 0;
  bool NeedsLong = false;
  if (const uint64_t Status = FreeName(Dir, Name, nullptr, Short, NtRes, NeedsLong);
      Status != EFI_SUCCESS)
    return Status;
  FatNode Node;
  Node.Directory = Directory;
  Node.Attributes = Directory ? fat::ATTR_DIRECTORY : fat::ATTR_ARCHIVE;
  if (Directory) {
    // Section 6.3: a new directory's first cluster holds "." and "..".
    uint32_t Cluster = 0;
    if (const uint64_t Status = Allocate(1, 0, Cluster); Status != EFI_SUCCESS)
      return Status;
    if (const uint64_t Status = ZeroCluster(Cluster); Status != EFI_SUCCESS)
      return Status;
    const uint32_t Parent = Dir.Root ? 0 : Dir.FirstCluster;
    for (const auto &[Text, Target] :
         {std::pair<const char *, uint32_t>{".          ", Cluster}, {"..         ", Parent}}) {
      uint8_t Entry[32] = {};
      std::memcpy(Entry, Text, 11);
      Entry[fat::DIR_ATTR] = fat::ATTR_DIRECTORY;
      Put16(Entry + fat::DIR_FST_CLUS_LO, Target & 0xFFFF);
      Put16(Entry + fat::DIR_FST_CLUS_HI, Kind == FatType::Fat32 ? Target >> 16 : 0);
      const uint64_t At = ClusterOffset(Cluster) + (Target == Cluster ? 0 : 32);
      if (const uint64_t Status = WriteEntry(At, Entry); Status != EFI_SUCCESS)
        return Status;
    }
    Node.FirstCluster = Cluster;
  }
  if (const uint64_t Status = WriteNamedEntries(Dir, Name, Short, NtRes, NeedsLong, Node);
      Status != EFI_SUCCESS)
    return Status;
  Made = std::move(Node);
  return EFI_SUCCESS;
}

uint64_t FatVolume::Delete(const FatNode &Node) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  if (Node.Root)
    return EFI_ACCESS_DENIED;
  if (Node.Directory) {
    uint64_t Position = 0;
    while (true) {
      std::optional<FatNode> Child;
      if (const uint64_t Status = ReadDirectory(Node, Position, Child); Status != EFI_SUCCESS)
        return Status;
      if (!Child)
        break;
      if (Child->Name != u"." && Child->Name != u"..")
        return EFI_ACCESS_DENIED; // not empty
    }
  }
  if (const uint64_t Status = FreeChain(Node.FirstCluster); Status != EFI_SUCCESS)
    return Status;
  std::vector<uint64_t> Entries = Node.LongEntryOffsets;
  Entries.push_back(Node.EntryOffset);
  for (const uint64_t At : Entries) {
    const uint8_t Free = fat::ENTRY_FREE;
    if (!Io.Write(At, 1, &Free))
      return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

uint64_t FatVolume::SetAttributes(FatNode &Node, uint8_t Attributes) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  // The directory bit cannot change (UEFI 2.10 section 13.5.16: EFI_ACCESS_DENIED).
  if (((Attributes & fat::ATTR_DIRECTORY) != 0) != Node.Directory)
    return EFI_ACCESS_DENIED;
  Node.Attributes =
      static_cast<uint8_t>(Attributes & (fat::ATTR_READ_ONLY | fat::ATTR_HIDDEN | fat::ATTR_SYSTEM |
                                         fat::ATTR_DIRECTORY | fat::ATTR_ARCHIVE));
  return UpdateEntry(Node);
}

uint64_t FatVolume::SetTimes(FatNode &Node, const FatTime &Created, const FatTime &Accessed,
                             const FatTime &Modified) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  Node.Created = Created;
  Node.Accessed = Accessed;
  Node.Modified = Modified;
  return UpdateEntry(Node);
}

uint64_t FatVolume::Rename(FatNode &Node, const FatNode &Dir, const std::u16string &Name) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  if (Node.Root)
    return EFI_ACCESS_DENIED;
  if (!ValidName(Name))
    return EFI_INVALID_PARAMETER;
  if (SameName(Node.Name, Name) && Node.Name == Name)
    return EFI_SUCCESS;
  uint8_t Short[11];
  uint8_t NtRes = 0;
  bool NeedsLong = false;
  if (const uint64_t Status = FreeName(Dir, Name, &Node, Short, NtRes, NeedsLong);
      Status != EFI_SUCCESS)
    return Status;
  std::vector<uint64_t> Old = Node.LongEntryOffsets;
  Old.push_back(Node.EntryOffset);
  // The old entries are freed first, so that a name no longer than the old one takes their place.
  for (const uint64_t At : Old) {
    const uint8_t Free = fat::ENTRY_FREE;
    if (!Io.Write(At, 1, &Free))
      return EFI_DEVICE_ERROR;
  }
  return WriteNamedEntries(Dir, Name, Short, NtRes, NeedsLong, Node);
}

} // namespace board
