// The disk protocols as the board lays them out for a driver: EFI_BLOCK_IO_PROTOCOL with its
// EFI_BLOCK_IO_MEDIA (UEFI 2.10 section 13.9), EFI_DISK_IO_PROTOCOL (section 13.7), and the
// device path of a board disk (section 10.3.2.4, a vendor-defined hardware node). The board's
// own copy of the layouts, for 64-bit UEFI: pointers and UINTN are 8 bytes, BOOLEAN is 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/base/Guids.h"

namespace board::efi {

// The protocols' GUIDs are with every other UEFI protocol's (board/base/Guids.h).
using board::EFI_BLOCK_IO_PROTOCOL_GUID_BYTES;
using board::EFI_DISK_IO_PROTOCOL_GUID_BYTES;
// {F00364DA-60A1-4630-9E31-593661B8AA2E}: the board's own, in the vendor node of a disk's path.
inline constexpr GuidBytes BOARD_DISK_VENDOR_GUID_BYTES = {
    0xDA, 0x64, 0x03, 0xF0, 0xA1, 0x60, 0x30, 0x46, 0x9E, 0x31, 0x59, 0x36, 0x61, 0xB8, 0xAA, 0x2E};

// UEFI 13.9, EFI_BLOCK_IO_MEDIA, through the revision 3 fields.
struct BlockIoMedia {
  uint32_t MediaId;
  uint8_t RemovableMedia;
  uint8_t MediaPresent;
  uint8_t LogicalPartition;
  uint8_t ReadOnly;
  uint8_t WriteCaching;
  uint8_t Padding1[3];
  uint32_t BlockSize;
  uint32_t IoAlign;
  uint32_t Padding2; // EFI_LBA is 8-byte aligned
  uint64_t LastBlock;
  uint64_t LowestAlignedLba;                 // revision 2
  uint32_t LogicalBlocksPerPhysicalBlock;    // revision 2
  uint32_t OptimalTransferLengthGranularity; // revision 3
};
static_assert(sizeof(BlockIoMedia) == 48);
static_assert(offsetof(BlockIoMedia, MediaId) == 0 && offsetof(BlockIoMedia, RemovableMedia) == 4 &&
              offsetof(BlockIoMedia, MediaPresent) == 5 &&
              offsetof(BlockIoMedia, LogicalPartition) == 6 &&
              offsetof(BlockIoMedia, ReadOnly) == 7 && offsetof(BlockIoMedia, WriteCaching) == 8 &&
              offsetof(BlockIoMedia, BlockSize) == 12 && offsetof(BlockIoMedia, IoAlign) == 16 &&
              offsetof(BlockIoMedia, LastBlock) == 24 &&
              offsetof(BlockIoMedia, LowestAlignedLba) == 32 &&
              offsetof(BlockIoMedia, LogicalBlocksPerPhysicalBlock) == 40 &&
              offsetof(BlockIoMedia, OptimalTransferLengthGranularity) == 44);

// UEFI 13.9, EFI_BLOCK_IO_PROTOCOL: every member a guest address.
struct BlockIoProtocol {
  uint64_t Revision;
  uint64_t Media; // EFI_BLOCK_IO_MEDIA *
  uint64_t Reset;
  uint64_t ReadBlocks;
  uint64_t WriteBlocks;
  uint64_t FlushBlocks;
};
static_assert(sizeof(BlockIoProtocol) == 48);
static_assert(offsetof(BlockIoProtocol, Revision) == 0 && offsetof(BlockIoProtocol, Media) == 8 &&
              offsetof(BlockIoProtocol, Reset) == 16 &&
              offsetof(BlockIoProtocol, ReadBlocks) == 24 &&
              offsetof(BlockIoProtocol, WriteBlocks) == 32 &&
              offsetof(BlockIoProtocol, FlushBlocks) == 40);
// UEFI 13.9: revision 3 has the fields through OptimalTransferLengthGranularity.
constexpr uint64_t EFI_BLOCK_IO_PROTOCOL_REVISION3 = (2ULL << 16) | 31ULL;

// UEFI 13.7, EFI_DISK_IO_PROTOCOL.
struct DiskIoProtocol {
  uint64_t Revision;
  uint64_t ReadDisk;
  uint64_t WriteDisk;
};
static_assert(sizeof(DiskIoProtocol) == 24);
static_assert(offsetof(DiskIoProtocol, Revision) == 0 && offsetof(DiskIoProtocol, ReadDisk) == 8 &&
              offsetof(DiskIoProtocol, WriteDisk) == 16);
constexpr uint64_t EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

// A board disk's device path: one vendor-defined hardware node (UEFI 10.3.2.4: type 1,
// sub-type 4, the vendor GUID, then vendor data, here the disk's number) and End Entire.
struct DiskDevicePath {
  uint8_t Type, SubType;
  uint8_t Length[2]; // little-endian, the whole node
  uint8_t Guid[16];
  uint8_t DiskNumber[4]; // little-endian, 0 for the first --disk
  uint8_t EndType, EndSubType;
  uint8_t EndLength[2];
};
static_assert(sizeof(DiskDevicePath) == 28);
static_assert(offsetof(DiskDevicePath, Guid) == 4 && offsetof(DiskDevicePath, DiskNumber) == 20 &&
              offsetof(DiskDevicePath, EndType) == 24 && offsetof(DiskDevicePath, EndLength) == 26);
constexpr uint8_t DISK_PATH_NODE_LENGTH = 24;

// Where each structure sits in a disk's page of the disk-protocol region.
constexpr uint64_t DISK_BLOCK_IO_OFFSET = 0x00;
constexpr uint64_t DISK_MEDIA_OFFSET = 0x40;
constexpr uint64_t DISK_DISK_IO_OFFSET = 0x80;
constexpr uint64_t DISK_PATH_OFFSET = 0xC0;
static_assert(DISK_BLOCK_IO_OFFSET + sizeof(BlockIoProtocol) <= DISK_MEDIA_OFFSET &&
              DISK_MEDIA_OFFSET + sizeof(BlockIoMedia) <= DISK_DISK_IO_OFFSET &&
              DISK_DISK_IO_OFFSET + sizeof(DiskIoProtocol) <= DISK_PATH_OFFSET &&
              DISK_PATH_OFFSET + sizeof(DiskDevicePath) <= 0x100);

// The protocol members, by their slot in the disk range of the trap page.
enum class DiskMember : unsigned {
  Reset,
  ReadBlocks,
  WriteBlocks,
  FlushBlocks,
  ReadDisk,
  WriteDisk,
  Count,
};

} // namespace board::efi
