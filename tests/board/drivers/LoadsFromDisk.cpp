// A driver that carries the cpio file system (CpioFs.h) and loads a child image from a file on a
// disk through it (UEFI 2.10 section 7.4, LoadImage from a device path): its entry installs the
// file system's driver binding, connects the first disk, and loads \child.efi from the disk's
// device path and a media file path node, starts it and unloads it. It also asks for a file the
// volume does not hold and for one that is no image. It returns the checks that failed as a bit
// mask (0: all held), each bit named below.
#include "tests/board/drivers/CpioFs.h"
#include "tests/board/images/ImageServices.h"

using namespace imagesvc;

namespace {

enum Check : UINT64 {
  NO_DISK = 1 << 0,         // no handle carries block I/O
  NO_PATH = 1 << 1,         // the disk has no device path, or no pool for the file's path
  NO_LOADED_IMAGE = 1 << 2, // the child has no loaded image protocol
  PARENT = 1 << 3,          // its ParentHandle is not this image's handle
  DEVICE = 1 << 4,          // its DeviceHandle is not the disk
  FILE_PATH = 1 << 5,       // its FilePath is not the file path node and End
  DEVICE_PATH = 1 << 6,     // its loaded image device path is not the whole path loaded from
};

EFI_BOOT_SERVICES *Bs;

// Section 10.3.5.4: a media file path node (type 4, sub-type 4) of Name, then End Entire.
UINTN FileNode(const char *Name, UINT8 *Out) {
  UINTN Length = 4;
  for (const char *C = Name; *C != 0; C++) {
    Out[Length++] = static_cast<UINT8>(*C);
    Out[Length++] = 0;
  }
  Out[Length++] = 0;
  Out[Length++] = 0;
  Out[0] = 4;
  Out[1] = 4;
  Out[2] = static_cast<UINT8>(Length);
  Out[3] = static_cast<UINT8>(Length >> 8);
  const UINT8 End[4] = {0x7F, 0xFF, 4, 0};
  for (UINTN At = 0; At < 4; At++) {
    Out[Length + At] = End[At];
  }
  return Length + 4;
}

// Bytes of a device path through its End Entire node.
UINTN PathSize(const UINT8 *Path) {
  UINTN At = 0;
  for (unsigned Node = 0; Node < 64; Node++) {
    const UINTN Length = Path[At + 2] | (Path[At + 3] << 8);
    if (Path[At] == 0x7F && Path[At + 1] == 0xFF) {
      return At + 4;
    }
    At += Length;
  }
  return 0;
}

bool Same(const volatile UINT8 *A, const UINT8 *B, UINTN Size) {
  for (UINTN At = 0; At < Size; At++) {
    if (A[At] != B[At]) {
      return false;
    }
  }
  return true;
}

// The disk's path without its End node, then the file node of Name: into Out (in the pool).
UINTN FilePathOn(const UINT8 *DiskPath, const char *Name, UINT8 *Out) {
  const UINTN Disk = PathSize(DiskPath) - 4;
  for (UINTN At = 0; At < Disk; At++) {
    Out[At] = DiskPath[At];
  }
  return Disk + FileNode(Name, Out + Disk);
}

UINT64 CheckChild(EFI_HANDLE Self, EFI_HANDLE Disk, EFI_HANDLE Child, const UINT8 *Path, UINTN Size,
                  UINTN DiskPart) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (Bs->HandleProtocol(Child, &LOADED_IMAGE_GUID, reinterpret_cast<VOID **>(&Image)) !=
          EFI_SUCCESS ||
      Image == nullptr) {
    return NO_LOADED_IMAGE;
  }
  UINT64 Failed = 0;
  Failed |= Image->ParentHandle != Self ? PARENT : 0;
  Failed |= Image->DeviceHandle != Disk ? DEVICE : 0;
  const auto *FilePath = reinterpret_cast<const volatile UINT8 *>(Image->FilePath);
  Failed |=
      FilePath == nullptr || !Same(FilePath, Path + DiskPart, Size - DiskPart) ? FILE_PATH : 0;
  VOID *Whole = nullptr;
  Bs->HandleProtocol(Child, &LOADED_IMAGE_DEVICE_PATH_GUID, &Whole);
  Failed |= Whole == nullptr || !Same(static_cast<const volatile UINT8 *>(Whole), Path, Size)
                ? DEVICE_PATH
                : 0;
  return Failed;
}

} // namespace

extern "C" EFI_STATUS EFIAPI LoadsFromDiskEntry(EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  cpiofs::Install(ImageHandle, SystemTable);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  Service<LOCATE_HANDLE_BUFFER>(Bs->LocateHandleBuffer)(2, &BLOCK_IO_GUID, nullptr, &Count,
                                                        &Handles);
  if (Count == 0 || Handles == nullptr) {
    return NO_DISK;
  }
  EFI_HANDLE Disk = Handles[0];
  Bs->FreePool(Handles);
  Service<CONNECT_CONTROLLER>(Bs->ConnectController)(Disk, nullptr, nullptr, 1);
  VOID *DiskPath = nullptr;
  VOID *Path = nullptr;
  if (Bs->HandleProtocol(Disk, &DEVICE_PATH_GUID, &DiskPath) != EFI_SUCCESS ||
      Bs->AllocatePool(EfiBootServicesData, 512, &Path) != EFI_SUCCESS) {
    return NO_PATH;
  }
  auto *Bytes = static_cast<UINT8 *>(Path);
  const UINTN DiskPart = PathSize(static_cast<const UINT8 *>(DiskPath)) - 4;
  auto Load = Service<LOAD_IMAGE>(Bs->LoadImage);
  // The child: loaded from the file, started, unloaded through its Unload function.
  const UINTN Size = FilePathOn(static_cast<const UINT8 *>(DiskPath), "\\child.efi", Bytes);
  EFI_HANDLE Child = nullptr;
  Load(0, ImageHandle, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), nullptr, 0, &Child);
  const UINT64 Failed = CheckChild(ImageHandle, Disk, Child, Bytes, Size, DiskPart);
  Service<START_IMAGE>(Bs->StartImage)(Child, nullptr, nullptr);
  Service<UNLOAD_IMAGE>(Bs->UnloadImage)(Child);
  // A file the volume does not hold, and one that is no image.
  FilePathOn(static_cast<const UINT8 *>(DiskPath), "\\missing.efi", Bytes);
  Load(0, ImageHandle, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), nullptr, 0, &Child);
  FilePathOn(static_cast<const UINT8 *>(DiskPath), "\\notes.txt", Bytes);
  Load(0, ImageHandle, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), nullptr, 0, &Child);
  Bs->FreePool(Path);
  return Failed;
}
