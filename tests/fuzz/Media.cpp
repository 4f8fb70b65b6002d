/*
 * Serves one in-memory byte vector as a disk and aborts when a mounted volume reaches outside its
 * range, so that the fuzzer sees a crash. RunMediaInput builds the vector, reads the partition
 * table through a block callback, then passes the whole disk and each partition to Exercise. That
 * mounts through Over and lists with Walk, first on the shared bytes, then on a fresh copy, so
 * changes made in one range never reach the next.
 */
#include "Media.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "board/media/Fat.h"
#include "board/media/Partitions.h"

namespace fuzz {

namespace {

constexpr uint64_t BLOCK = 512;
constexpr unsigned MAX_DEPTH = 4;
constexpr unsigned MAX_ENTRIES = 64;
constexpr uint64_t MAX_READ = 64 << 10;

// The callbacks keep a reference to Disk, so it must outlive the volume; they check only against
// Bytes, so the caller must pass a range inside Disk.
board::VolumeIo Over(std::vector<uint8_t> &Disk, uint64_t Offset, uint64_t Bytes, bool Write) {
  board::VolumeIo Io;
  Io.Bytes = Bytes;
  Io.Read = [&Disk, Offset, Bytes](uint64_t At, uint64_t Size, uint8_t *Into) {
    // Testing At first keeps the subtraction from wrapping: with Bytes 1024 and At 1000, a Size of
    // 25 exceeds the 24 left.
    if (At > Bytes || Size > Bytes - At)
      std::abort(); // the volume asked for bytes it does not have
    std::memcpy(Into, Disk.data() + Offset + At, Size);
    return true;
  };
  if (Write) {
    Io.Write = [&Disk, Offset, Bytes](uint64_t At, uint64_t Size, const uint8_t *From) {
      if (At > Bytes || Size > Bytes - At)
        std::abort();
      std::memcpy(Disk.data() + Offset + At, From, Size);
      return true;
    };
  }
  return Io;
}

void Walk(board::FatVolume &Volume, const board::FatNode &Dir, unsigned Depth) {
  uint64_t Position = 0;
  for (unsigned Count = 0; Count < MAX_ENTRIES; Count++) {
    std::optional<board::FatNode> Next;
    const uint64_t Before = Position;
    if (Volume.ReadDirectory(Dir, Position, Next) != 0 || !Next)
      return;
    if (Position <= Before)
      std::abort(); // a listing that does not move on would never end
    if (Next->Name == u"." || Next->Name == u"..")
      continue;
    board::FatNode Found;
    Volume.Lookup(Dir, Next->Name, Found);
    if (Next->Directory) {
      // Damaged directories can point back at an ancestor; the depth limit ends such a cycle.
      if (Depth < MAX_DEPTH)
        Walk(Volume, *Next, Depth + 1);
    } else {
      // The size comes from the input, so the cap stops a tiny disk from demanding a huge buffer.
      std::vector<uint8_t> Into(std::min<uint64_t>(Next->Size, MAX_READ));
      uint64_t Got = 0;
      Volume.Read(*Next, 0, Into.size(), Into.data(), Got);
      if (Got > Into.size())
        std::abort();
    }
  }
}

void Exercise(std::vector<uint8_t> &Disk, uint64_t Offset, uint64_t Bytes) {
  std::string Why;
  if (auto Volume = board::FatVolume::Mount(Over(Disk, Offset, Bytes, false), Why)) {
    Walk(*Volume, Volume->Root(), 0);
  }
  std::vector<uint8_t> Copy = Disk;
  if (auto Volume = board::FatVolume::Mount(Over(Copy, Offset, Bytes, true), Why)) {
    board::FatNode Made;
    const board::FatNode Root = Volume->Root();
    if (Volume->Create(Root, u"Fuzzed file name.bin", false, Made) != 0)
      return;
    const std::vector<uint8_t> Data(3000, 0x5A);
    // Starts past the new file's end, leaving a 100-byte gap, and ends at 3100.
    Volume->Write(Made, 100, Data.size(), Data.data());
    Volume->SetSize(Made, 20000);
    Volume->Rename(Made, Root, u"second name");
    Volume->Delete(Made);
    Walk(*Volume, Root, 0);
  }
}

} // namespace

void RunMediaInput(const uint8_t *Data, size_t Size) {
  // Rounds up: 1025 bytes make 3 blocks, while 1024 make 2 and are refused.
  const uint64_t Blocks = (Size + BLOCK - 1) / BLOCK;
  if (Blocks < 3 || Blocks > (64ULL << 20) / BLOCK)
    return;
  std::vector<uint8_t> Disk(Blocks * BLOCK, 0);
  std::memcpy(Disk.data(), Data, Size);
  const auto Reader = [&Disk](uint64_t Lba, uint64_t Count, uint8_t *Into) {
    // A table may name blocks beyond the disk, so this fails the read instead of aborting.
    if (Lba >= Disk.size() / BLOCK || Count > Disk.size() / BLOCK - Lba)
      return false;
    std::memcpy(Into, Disk.data() + Lba * BLOCK, Count * BLOCK);
    return true;
  };
  const board::PartitionTable Table = board::ReadPartitionTable(Reader, BLOCK, Blocks - 1);
  for (const auto &Part : Table.Partitions) {
    if (Part.StartLba + Part.BlockCount > Blocks)
      std::abort(); // a published partition must lie on the disk
  }
  Exercise(Disk, 0, Disk.size());
  for (const auto &Part : Table.Partitions)
    Exercise(Disk, Part.StartLba * BLOCK, Part.BlockCount * BLOCK);
}

} // namespace fuzz
