// The FAT volume's writing half: cluster allocation, file data and sizes, directory entries with
// their long names, create, delete, rename (Microsoft's FAT specification, sections 3 to 7).
#include <algorithm>
#include <cstring>

#include "board/base/Status.h"
#include "board/media/Fat.h"
#include "board/media/FatFields.h"

namespace board {

using namespace fat;

// Count free clusters from the search hint on, linked in order and ended; After (when not 0)
// is linked to the first. Nothing is changed when there are not enough.
uint64_t FatVolume::Allocate(uint32_t Count, uint32_t After, uint32_t &First) {
  if (Count == 0 || Clusters == 0)
    return EFI_VOLUME_FULL; // no caller asks for none; a mounted volume has clusters
  // The free clusters are gathered before the FAT is touched, so a shortage or a failed read in
  // this scan leaves the volume as it was.
  std::vector<uint32_t> Found;
  for (uint64_t Step = 0; Step < Clusters && Found.size() < Count; Step++) {
    // The scan starts at the hint and wraps, visiting each cluster once at most. With 100 clusters
    // (numbers 2 to 101) and NextFree 101, step 0 looks at 101 and step 1 at 2.
    const uint32_t Cluster = static_cast<uint32_t>(2 + (NextFree - 2 + Step) % Clusters);
    uint32_t Value = 1;
    if (const uint64_t Status = Next(Cluster, Value); Status != EFI_SUCCESS)
      return Status;
    if (Value == 0)
      Found.push_back(Cluster);
  }
  if (Found.size() < Count)
    return EFI_VOLUME_FULL;
  // The end mark fills the entry's width: 12 or 16 bits, and 28 for FAT32, whose top four bits are
  // reserved.
  const uint32_t End = Kind == FatType::Fat12   ? 0xFFF
                       : Kind == FatType::Fat16 ? 0xFFFF
                                                : 0x0FFFFFFF;
  // The new clusters are linked and ended first, and After is pointed at them only then, so the
  // existing chain does not lead into entries that still read as free.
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
  // The hint moves to the cluster after the last one taken and wraps at the end: of 100 clusters,
  // taking 50 gives 51, and taking 101 gives 2 + 100 % 100 = 2.
  NextFree = static_cast<uint32_t>(2 + (Found.back() - 1) % Clusters);
  if (FsInfoOffset != 0) {
    // FSInfo's free count is a hint (section 5): the board marks it unknown rather than keep it.
    uint8_t Unknown[8];
    Put32(Unknown, FSI_UNKNOWN);
    // The next-free field follows the free count directly (492 after 488), so one write of 8 bytes
    // sets both.
    Put32(Unknown + 4, NextFree);
    if (!Io.Write(FsInfoOffset + FSI_FREE_COUNT, 8, Unknown))
      return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Sets every entry of the chain from First to 0. The hint NextFree is left alone, so clusters
// freed behind it are found again once Allocate's scan wraps.
uint64_t FatVolume::FreeChain(uint32_t First) {
  std::vector<uint32_t> Clusters;
  // The whole chain is read before any entry is cleared: clearing an entry destroys the link to
  // the next one, and a chain that fails to read is left unchanged.
  if (const uint64_t Status = Chain(First, Clusters); Status != EFI_SUCCESS)
    return Status;
  for (const uint32_t Cluster : Clusters) {
    if (const uint64_t Status = SetNext(Cluster, 0); Status != EFI_SUCCESS)
      return Status;
  }
  return EFI_SUCCESS;
}

// Cluster must be 2 or more, because ClusterOffset subtracts 2 without a sign. With 4096-byte
// clusters, cluster 5 starts 12288 bytes after DataOffset.
uint64_t FatVolume::ZeroCluster(uint32_t Cluster) {
  const std::vector<uint8_t> Zeros(ClusterBytes, 0);
  return Io.Write(ClusterOffset(Cluster), ClusterBytes, Zeros.data()) ? EFI_SUCCESS
                                                                      : EFI_DEVICE_ERROR;
}

// Brings a node's short entry on disk in line with the FatNode in memory. The methods that change
// size, attributes, times or first cluster end here, so Node.EntryOffset must already point at the
// entry.
uint64_t FatVolume::UpdateEntry(const FatNode &Node) {
  if (Node.Root)
    return EFI_SUCCESS; // the root has no entry
  uint8_t Entry[32];
  // The entry is read first because only some fields are replaced: the name, DIR_NTRes and the
  // other bytes stay as they are on disk.
  if (!Io.Read(Node.EntryOffset, 32, Entry))
    return EFI_DEVICE_ERROR;
  Entry[fat::DIR_ATTR] = Node.Attributes;
  Put16(Entry + fat::DIR_FST_CLUS_LO, Node.FirstCluster & 0xFFFF);
  // The high half of the cluster number has a meaning on FAT32 alone; on FAT12 and FAT16 it is
  // written as 0.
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
  // This changes only the node in memory. The first cluster reaches the disk when the caller runs
  // UpdateEntry.
  if (Clusters.empty())
    File.FirstCluster = First;
  // The list is read again from the FAT, so that the caller can index the new clusters by their
  // position in the file.
  return Chain(File.FirstCluster, Clusters);
}

// Fills any gap through SetSize, extends the chain to cover the new end, writes the data cluster
// by cluster and records the size last. File is updated along with its entry, so the caller must
// keep using the same node.
uint64_t FatVolume::Write(FatNode &File, uint64_t Offset, uint64_t Size, const uint8_t *From) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  if (File.Directory)
    return EFI_UNSUPPORTED;
  // This comes before the gap is filled, so a write of no bytes past the end does not grow the
  // file.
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
  // A write inside the file keeps its size; only one that passes the end moves it.
  const uint64_t NewEnd = std::max(File.Size, Offset + Size);
  // This local list hides the member Clusters, which is the volume's count of clusters.
  std::vector<uint32_t> Clusters;
  if (const uint64_t Status = Chain(File.FirstCluster, Clusters); Status != EFI_SUCCESS)
    return Status;
  // Rounds up to whole clusters: with 4096-byte clusters, an end at 5000 needs (5000 + 4095) /
  // 4096 = 2.
  const uint64_t Needed = (NewEnd + ClusterBytes - 1) / ClusterBytes;
  if (const uint64_t Status = Extend(File, Clusters, Needed); Status != EFI_SUCCESS)
    return Status;
  for (uint64_t Done = 0; Done < Size;) {
    const uint64_t At = Offset + Done;
    const uint64_t Within = At % ClusterBytes;
    // A piece stops at its cluster's end, since the next cluster of the chain may lie anywhere.
    // With 4096-byte clusters, 200 bytes at offset 4000 go out as 96 bytes in the first cluster
    // and 104 at the start of the second.
    const uint64_t Piece = std::min<uint64_t>(Size - Done, ClusterBytes - Within);
    if (!Io.Write(ClusterOffset(Clusters[At / ClusterBytes]) + Within, Piece, From + Done))
      return EFI_DEVICE_ERROR;
    Done += Piece;
  }
  File.Size = NewEnd;
  File.Attributes |= fat::ATTR_ARCHIVE;
  return UpdateEntry(File);
}

// Cuts or grows the chain to the clusters Size needs, zeroes the bytes gained and rewrites the
// entry. Write also calls it to fill a gap before its own data.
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
    // A file of size 0 owns no cluster, so its whole chain goes and FirstCluster becomes 0, the
    // mark for no data.
    if (Needed == 0) {
      if (const uint64_t Status = FreeChain(File.FirstCluster); Status != EFI_SUCCESS)
        return Status;
      File.FirstCluster = 0;
    } else {
      // Clusters[Needed] is the first one no longer wanted, and the one before it becomes the new
      // end. Shrinking three 4096-byte clusters to 4097 bytes needs two: index 2 is freed and
      // index 1 is ended.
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
    // The loop stops at Size, and the rest of the last cluster is left as it was. A later growth
    // starts from the size of that time and so zeroes those bytes before they become part of the
    // file.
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

// Finds Count consecutive free entries in directory order and returns the offset of each. The run
// may cross from one cluster to the next, so the offsets need not be adjacent on disk and callers
// must use each one as given.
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
        // A used entry breaks the run, because long-name entries must stand directly before their
        // short entry. The list is not cleared between extents, which lets a run continue into the
        // next cluster.
        Offsets.clear();
      }
    }
  }
  // A directory in clusters grows by one zeroed cluster; FAT12/16's root cannot grow.
  if (Dir.FirstCluster == 0 && Kind != FatType::Fat32)
    return EFI_VOLUME_FULL;
  // Growth adds a single cluster, so a run that would not fit in one is refused: 512-byte clusters
  // hold 16 entries.
  if (Count * 32ULL > ClusterBytes)
    return EFI_VOLUME_FULL;
  std::vector<uint32_t> Clusters;
  // A FAT32 root may be given with first cluster 0; its chain then starts at RootCluster.
  const uint32_t DirFirst = Dir.FirstCluster == 0 ? RootCluster : Dir.FirstCluster;
  if (const uint64_t Status = Chain(DirFirst, Clusters); Status != EFI_SUCCESS)
    return Status;
  uint32_t Added = 0;
  if (const uint64_t Status = Allocate(1, Clusters.back(), Added); Status != EFI_SUCCESS)
    return Status;
  // Entries after the new run must read as 0, the end of the directory; old data left in the
  // cluster would be taken for entries.
  if (const uint64_t Status = ZeroCluster(Added); Status != EFI_SUCCESS)
    return Status;
  // The run may start in the old last cluster's free tail.
  const uint64_t Start = ClusterOffset(Added);
  // Offsets still holds the free entries that end the old last cluster. For a run of 3 with 2 of
  // those, only one entry is taken from the new cluster.
  const size_t Tail = Offsets.size();
  for (uint64_t Index = 0; Index + Tail < Count; Index++)
    Offsets.push_back(Start + Index * 32);
  return EFI_SUCCESS;
}

// Chooses the 11 bytes of the short entry. A name that fits 8.3 is stored directly, with its case
// in NtRes; any other gets a generated name ending in ~N and sets NeedsLong, so that
// WriteNamedEntries keeps the real name in long entries.
uint64_t FatVolume::MakeShortName(const FatNode &Dir, const std::u16string &Name, uint8_t Short[11],
                                  uint8_t &NtRes, bool &NeedsLong) {
  std::memset(Short, ' ', 11);
  NtRes = 0;
  // A name that is already 8.3 in one case needs no long entries (section 7.4).
  const size_t Dot = Name.rfind(u'.');
  const std::u16string Base = Dot == std::u16string::npos ? Name : Name.substr(0, Dot);
  const std::u16string Ext = Dot == std::u16string::npos ? u"" : Name.substr(Dot + 1);
  // The parameter Upper hides the function of that name here, so ASCII letters are raised by hand.
  // A space or a further period fails ShortChar and sends the name to the long form.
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
  // Each part must be in one case, since NtRes has one bit per part. "readme.TXT" becomes README
  // and TXT with NT_LOWER_BASE; "Readme.txt" needs long entries, as does a name that starts or
  // ends with its only period.
  if (!Base.empty() && Fits(Base, 8, BaseLower, BaseUpper) && Fits(Ext, 3, ExtLower, ExtUpper) &&
      !(BaseLower && BaseUpper) && !(ExtLower && ExtUpper) &&
      (Dot == std::u16string::npos || !Ext.empty())) {
    // No search for a clash is needed here: FreeName has already looked Name up against the long
    // and short names of Dir.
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
    // Upper also raises Latin-1 letters, but ShortChar accepts ASCII only, so those become '_' and
    // the narrowing to bytes below loses nothing.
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
  // This happens when nothing usable stands before the last period: ".profile" gives "_" and the
  // suffix PRO, hence "_~1.PRO".
  if (Basis.empty())
    Basis = u"_";
  // The limit keeps the number to six digits: "~999999" takes 7 of the 8 places and leaves one for
  // the basis.
  for (unsigned Tail = 1; Tail < 1000000; Tail++) {
    const std::u16string Number = u"~" + [&] {
      std::u16string Digits;
      for (const char C : std::to_string(Tail))
        Digits.push_back(static_cast<char16_t>(C));
      return Digits;
    }();
    // The basis gives way as the number grows. "my file.v2.txt" has the basis MYFILEV2 and becomes
    // MYFILE~1.TXT; at 10 it would be MYFIL~10.TXT.
    const std::u16string Head = Basis.substr(0, 8 - Number.size()) + Number;
    std::memset(Short, ' ', 11);
    for (size_t Index = 0; Index < Head.size(); Index++)
      Short[Index] = static_cast<uint8_t>(Head[Index]);
    for (size_t Index = 0; Index < Suffix.size(); Index++)
      Short[8 + Index] = static_cast<uint8_t>(Suffix[Index]);
    FatNode Taken;
    const std::u16string Text = Suffix.empty() ? Head : Head + u"." + Suffix;
    // The candidate is compared with long names as well as short ones. During a rename the node's
    // old entries are still there, so its own short name counts as taken and the next number is
    // tried.
    const uint64_t Status = Lookup(Dir, Text, Taken);
    if (Status == EFI_NOT_FOUND)
      return EFI_SUCCESS;
    if (Status != EFI_SUCCESS)
      return Status;
  }
  return EFI_ACCESS_DENIED;
}

// Writes the long entries and then the short one into a free run, and points Node at them. The
// short entry starts with only its name and case bits; UpdateEntry fills in the rest from Node, so
// attributes, first cluster, size and times must be set beforehand.
uint64_t FatVolume::WriteNamedEntries(const FatNode &Dir, const std::u16string &Name,
                                      uint8_t Short[11], uint8_t NtRes, bool NeedsLong,
                                      FatNode &Node) {
  // Rounds up to 13 characters per entry: 13 need one, 14 need two. One more entry is then
  // requested for the short name.
  const unsigned LongCount =
      NeedsLong
          ? static_cast<unsigned>((Name.size() + fat::LONG_NAME_CHARS - 1) / fat::LONG_NAME_CHARS)
          : 0;
  std::vector<uint64_t> Offsets;
  if (const uint64_t Status = FindFreeEntries(Dir, LongCount + 1, Offsets); Status != EFI_SUCCESS)
    return Status;
  // Each long entry carries this checksum of the short name, which ties the two together. It is
  // taken from Short before a first byte of 0xE5 is replaced below.
  const uint8_t Sum = ShortNameChecksum(Short);
  Node.LongEntryOffsets.clear();
  for (unsigned Piece = 0; Piece < LongCount; Piece++) {
    // The first entry on disk holds the last piece of the name (section 7).
    const unsigned Number = LongCount - Piece;
    uint8_t Entry[32] = {};
    // A 14-character name gives the numbers 0x42 and then 0x01: the order counts down to the short
    // entry, and the flag marks the first one on disk.
    Entry[fat::LDIR_ORD] = static_cast<uint8_t>(Number | (Piece == 0 ? fat::LAST_LONG_ENTRY : 0));
    Entry[fat::DIR_ATTR] = fat::ATTR_LONG_NAME;
    Entry[fat::LDIR_CHKSUM] = Sum;
    unsigned Char = 0;
    for (const auto &[At, Count] : {std::pair<uint64_t, unsigned>{fat::LDIR_NAME1, 5},
                                    {fat::LDIR_NAME2, 6},
                                    {fat::LDIR_NAME3, 2}}) {
      for (unsigned Index = 0; Index < Count; Index++, Char++) {
        const size_t From = (Number - 1) * fat::LONG_NAME_CHARS + Char;
        // One 0 ends the name and 0xFFFF pads the rest. For 14 characters, entry 2 holds character
        // 13, a 0 and eleven 0xFFFF; a name of exactly 13 fills its entry and has no 0.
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
  // A first byte of 0xE5 would mark the entry as free, so 0x05 stands for it on disk; ShortText
  // turns it back.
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
  // The entry's offset on the volume identifies the node. A rename that only changes case finds
  // the node itself and may go on, while a match at another offset is refused.
  FatNode Existing;
  const uint64_t Found = Lookup(Dir, Name, Existing);
  if (Found == EFI_SUCCESS && (Self == nullptr || Existing.EntryOffset != Self->EntryOffset))
    return EFI_ACCESS_DENIED;
  if (Found != EFI_SUCCESS && Found != EFI_NOT_FOUND)
    return Found;
  return MakeShortName(Dir, Name, Short, NtRes, NeedsLong);
}

// Checks the name, prepares the first cluster when a directory is wanted, and writes the entries
// last, so a directory is not visible before its "." and ".." are in place. Made is set on success
// only.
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
  // The times stay at FatTime's default, 1 January 1980 (date word 0x0021), until the caller uses
  // SetTimes.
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
    // A ".." that leads to the root holds 0, even on FAT32, where the root has a cluster number of
    // its own.
    const uint32_t Parent = Dir.Root ? 0 : Dir.FirstCluster;
    for (const auto &[Text, Target] :
         {std::pair<const char *, uint32_t>{".          ", Cluster}, {"..         ", Parent}}) {
      uint8_t Entry[32] = {};
      std::memcpy(Entry, Text, 11);
      Entry[fat::DIR_ATTR] = fat::ATTR_DIRECTORY;
      Put16(Entry + fat::DIR_FST_CLUS_LO, Target & 0xFFFF);
      Put16(Entry + fat::DIR_FST_CLUS_HI, Kind == FatType::Fat32 ? Target >> 16 : 0);
      // "." goes to the first entry and ".." to the second. The comparison can tell them apart
      // because the new cluster was free a moment ago and so cannot be the parent's.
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
      // ReadDirectory advances Position itself and leaves Child empty at the end, which is what
      // ends the loop.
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
    // Only the first byte changes. It must be 0xE5 and not 0, since a 0 would end the directory
    // there and hide the entries after it.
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
  // The volume-label bit is dropped: together with read-only, hidden and system it makes 0x0F, the
  // mark of a long-name entry. A request of 0x2F is stored as 0x27.
  Node.Attributes =
      static_cast<uint8_t>(Attributes & (fat::ATTR_READ_ONLY | fat::ATTR_HIDDEN | fat::ATTR_SYSTEM |
                                         fat::ATTR_DIRECTORY | fat::ATTR_ARCHIVE));
  return UpdateEntry(Node);
}

// The node keeps the times as given, but the entry holds less: seconds go in steps of two (31
// reads back as 30), and the access time keeps its date only.
uint64_t FatVolume::SetTimes(FatNode &Node, const FatTime &Created, const FatTime &Accessed,
                             const FatTime &Modified) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  Node.Created = Created;
  Node.Accessed = Accessed;
  Node.Modified = Modified;
  return UpdateEntry(Node);
}

// Replaces the node's directory entries and leaves its data where it is: the new short entry takes
// first cluster, size, attributes and times from Node. Dir must be the directory that already
// holds the node.
uint64_t FatVolume::Rename(FatNode &Node, const FatNode &Dir, const std::u16string &Name) {
  if (!Writable())
    return EFI_WRITE_PROTECTED;
  if (Node.Root)
    return EFI_ACCESS_DENIED;
  if (!ValidName(Name))
    return EFI_INVALID_PARAMETER;
  // Only an identical name ends here; one that differs in case goes on and gets new entries.
  if (SameName(Node.Name, Name) && Node.Name == Name)
    return EFI_SUCCESS;
  uint8_t Short[11];
  uint8_t NtRes = 0;
  bool NeedsLong = false;
  // This runs before the old entries are freed, so a name that is already taken leaves the node
  // untouched.
  if (const uint64_t Status = FreeName(Dir, Name, &Node, Short, NtRes, NeedsLong);
      Status != EFI_SUCCESS)
    return Status;
  // The offsets are copied together with the short entry's, so that long and short entries are
  // freed in one pass; WriteNamedEntries then fills the node's list anew.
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
