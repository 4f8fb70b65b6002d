// The media fuzz target: arbitrary bytes as a disk, read as the firmware's partition and FAT
// drivers read one, and written on a copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Data (padded to whole 512-byte blocks) as a disk: its partition table, then the whole disk
// and each partition mounted as a FAT volume, every directory walked (4 levels, 64 entries
// each) and every file read (64 KiB at most), then a file created, written, grown, renamed
// and deleted on a copy. Nothing may crash, loop or read outside the disk; aborts if a read or
// write goes past the volume.
void RunMediaInput(const uint8_t *Data, size_t Size);

} // namespace fuzz
