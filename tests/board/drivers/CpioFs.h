// A read-only file-system driver over cpio "newc" volumes: a UEFI driver-binding driver (UEFI
// 2.10 chapter 11) that binds a controller carrying Disk I/O and Block I/O whose medium holds a
// newc archive, and installs EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on it (sections 13.4 and 13.5).
//
// Every byte of the volume is read through the controller's Disk I/O; nothing is cached. A
// volume is checked from its first entry to its trailer in Start, and each later read checks
// again what it reads (CpioVolume.h). Each open file is one pool allocation, freed by Close.
#pragma once

#include "tests/UefiProtocols.h"
#include "tests/board/drivers/CpioVolume.h"

namespace cpiofs {

// Signatures in the private records, so that a This that is not one of ours is refused.
constexpr UINT64 VOLUME_SIGNATURE = 0x4D4C4F564F495043; // "CPIOVOLM"
constexpr UINT64 FILE_SIGNATURE = 0x454C49464F495043;   // "CPIOFILE"

struct CPIO_FS_VOLUME {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem; // first: OpenVolume's This is the volume
  UINT64 Signature;
  EFI_HANDLE Controller;
  EFI_HANDLE DriverBindingHandle;
  EFI_DISK_IO_PROTOCOL *DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  UINT32 MediaId;
  UINT32 BlockSize;
  cpio::CPIO_MEDIA Media;
  UINTN OpenFiles; // file handles not yet closed; Stop refuses while any is open
  cpio::CPIO_ENTRY Scratch;
};

struct CPIO_FS_FILE {
  EFI_FILE_PROTOCOL File; // first: the protocol's This is the file
  UINT64 Signature;
  CPIO_FS_VOLUME *Volume;
  bool Directory;
  UINT64 DataOffset;
  UINT64 DataSize;
  // Files: the byte position. Directories: the archive offset where the next entry to list is
  // looked for; 0 is the first entry.
  UINT64 Position;
  UINT32 ModificationTime;
  CHAR8 Path[cpio::CPIO_NAME_MAX]; // canonical, "" for the root
};

// The boot services of the firmware that started the image; written by Install.
extern EFI_BOOT_SERVICES *BootServices;

// Installs the driver binding and component name 2 protocols on ImageHandle (UEFI 11.1): what
// the image's entry does.
EFI_STATUS Install(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The driver binding protocol Install put on the image handle.
EFI_DRIVER_BINDING_PROTOCOL *Binding();

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL.OpenVolume: a new handle on the root directory.
EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

// Zeroes Size bytes, a byte at a time (no library here).
void ZeroBytes(VOID *Buffer, UINTN Size);

} // namespace cpiofs
