// A driver that calls the board's disk protocols the way a block-device client does: a table of
// Block I/O (UEFI 2.10 section 13.9) and Disk I/O (section 13.7) calls, good ones and bad ones,
// each with its arguments worked out from the disk's own media. The board records each call and
// its status; the tests hold those statuses to the sections. DISK_CALLS selects the image:
// 1 makes the table of calls and returns EFI_SUCCESS only when the data read back is the
// fixture's (the last block starts "LASTBLK!", and Disk I/O reads what Block I/O reads);
// 2 passes a buffer in its own read-only code for ReadDisk to fill.
#include "tests/UefiProtocols.h"

namespace {

// UEFI 13.9, EFI_BLOCK_IO_MEDIA and EFI_BLOCK_IO_PROTOCOL; UEFI 13.7, EFI_DISK_IO_PROTOCOL.
struct BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia, MediaPresent, LogicalPartition, ReadOnly, WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  UINT64 LastBlock;
};
static_assert(offsetof(BLOCK_IO_MEDIA, BlockSize) == 12 &&
              offsetof(BLOCK_IO_MEDIA, LastBlock) == 24);

struct BLOCK_IO;
struct BLOCK_IO {
  UINT64 Revision;
  BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(BLOCK_IO *This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *ReadBlocks)
  (BLOCK_IO *This, UINT32 MediaId, UINT64 Lba, UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)
  (BLOCK_IO *This, UINT32 MediaId, UINT64 Lba, UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(BLOCK_IO *This);
};
static_assert(offsetof(BLOCK_IO, FlushBlocks) == 40);

struct DISK_IO;
struct DISK_IO {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ReadDisk)
  (DISK_IO *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)
  (DISK_IO *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID *Buffer);
};

const EFI_GUID BlockIoGuid = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
const EFI_GUID DiskIoGuid = {
    0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// The board makes its disks' handles before any image runs: the first handle it gives out
// after its image handles. The handles are tried in order until one has Block I/O.
constexpr UINT64 FIRST_HANDLE = 0x400000010, HANDLE_STRIDE = 0x10, HANDLES_TRIED = 16;

EFI_BOOT_SERVICES *Bs;

EFI_STATUS FindDisk(BLOCK_IO **Block, DISK_IO **Disk) {
  for (UINT64 Index = 0; Index < HANDLES_TRIED; Index++) {
    auto *Handle = reinterpret_cast<EFI_HANDLE>(FIRST_HANDLE + HANDLE_STRIDE * Index);
    if (Bs->HandleProtocol(Handle, &BlockIoGuid, reinterpret_cast<VOID **>(Block)) == EFI_SUCCESS) {
      return Bs->HandleProtocol(Handle, &DiskIoGuid, reinterpret_cast<VOID **>(Disk));
    }
  }
  return EFI_NOT_FOUND;
}

#if DISK_CALLS == 1
bool Same(const UINT8 *A, const UINT8 *B, UINTN Size) {
  for (UINTN Byte = 0; Byte < Size; Byte++) {
    if (A[Byte] != B[Byte]) {
      return false;
    }
  }
  return true;
}

// The table of calls, in the order the tests list their statuses.
EFI_STATUS Calls(BLOCK_IO *Block, DISK_IO *Disk, UINT8 *Buffer, UINT8 *Other) {
  const UINT32 Id = Block->Media->MediaId, Size = Block->Media->BlockSize;
  const UINT64 Last = Block->Media->LastBlock, Bytes = (Last + 1) * Size;
  static UINT8 Word[4] = {'D', 'I', 'S', 'K'};
  bool Good = true;
  Block->ReadBlocks(Block, Id, 0, Size, Buffer);     // 1 the first block
  Block->ReadBlocks(Block, Id + 1, 0, Size, Buffer); // 2 another media id
  Block->ReadBlocks(Block, Id, Last, Size, Other);   // 3 the last block
  Good &= Same(Other, reinterpret_cast<const UINT8 *>("LASTBLK!"), 8);
  Block->ReadBlocks(Block, Id, Last + 1, Size, Buffer); // 4 past the end
  Block->ReadBlocks(Block, Id, Last, 2 * Size, Buffer); // 5 runs past the end
  Block->ReadBlocks(Block, Id, 0, Size / 2, Buffer);    // 6 half a block
  Block->ReadBlocks(Block, Id, 0, Size, Buffer + 1);    // 7 a buffer off its alignment
  Block->ReadBlocks(Block, Id, 0, Size, nullptr);       // 8 no buffer
  Block->ReadBlocks(Block, Id, 0, 0, Buffer);           // 9 nothing to read
  Block->WriteBlocks(Block, Id, 1, Size, Buffer);       // 10 block 1 := block 0
  Block->FlushBlocks(Block);                            // 11
  Block->Reset(Block, 0);                               // 12
  Disk->ReadDisk(Disk, Id, 1, 3, Other);                // 13 bytes 1 to 3
  Good &= Same(Other, Buffer + 1, 3);
  Disk->ReadDisk(Disk, Id, Bytes - 1, 1, Other); // 14 the last byte
  Disk->ReadDisk(Disk, Id, Bytes, 1, Other);     // 15 past the end
  Disk->ReadDisk(Disk, Id, Bytes, 0, Other);     // 16 nothing, at the end
  Disk->ReadDisk(Disk, Id + 1, 0, 1, Other);     // 17 another media id
  Disk->WriteDisk(Disk, Id, Size + 5, 4, Word);  // 18 "DISK" into block 1
  Disk->ReadDisk(Disk, Id, 0, 1, nullptr);       // 19 no buffer
  Disk->ReadDisk(Disk, Id, Size - 2, 4, Other);  // 20 across a block boundary
  return Good ? EFI_SUCCESS : EFIERR(7);         // EFI_DEVICE_ERROR
}
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  BLOCK_IO *Block = nullptr;
  DISK_IO *Disk = nullptr;
  if (EFI_STATUS Status = FindDisk(&Block, &Disk); Status != EFI_SUCCESS) {
    return Status;
  }
#if DISK_CALLS == 1
  VOID *Buffer = nullptr, *Other = nullptr;
  const UINTN Size = Block->Media->BlockSize;
  if (Bs->AllocatePool(EfiBootServicesData, 2 * Size + 16, &Buffer) != EFI_SUCCESS ||
      Bs->AllocatePool(EfiBootServicesData, Size, &Other) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS Status =
      Calls(Block, Disk, static_cast<UINT8 *>(Buffer), static_cast<UINT8 *>(Other));
  Bs->FreePool(Other);
  Bs->FreePool(Buffer);
  return Status;
#else
  // Its own code as the buffer: the board must refuse to store there.
  return Disk->ReadDisk(Disk, Block->Media->MediaId, 0, 16, reinterpret_cast<VOID *>(&DriverEntry));
#endif
}
