#include "board/media/Fat.h"

#include <algorithm>
#include <cstring>

#include "board/base/Status.h"
#include "board/media/FatFields.h"

namespace board {

using namespace fat;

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

} // namespace board
