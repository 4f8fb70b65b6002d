// EFI_FILE_PROTOCOL over a cpio volume (UEFI 2.10 section 13.5), read-only: every member that
// would change the volume answers as a write-protected medium does.
#include "tests/board/drivers/CpioFs.h"

namespace cpiofs {
namespace {

constexpr UINT64 END_OF_FILE_POSITION = 0xFFFFFFFFFFFFFFFF; // SetPosition: the end of the file

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  const auto *X = reinterpret_cast<const UINT8 *>(&A);
  const auto *Y = reinterpret_cast<const UINT8 *>(&B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return false;
    }
  }
  return true;
}

UINTN Length(const CHAR8 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

CPIO_FS_FILE *FileOf(EFI_FILE_PROTOCOL *This) {
  auto *File = reinterpret_cast<CPIO_FS_FILE *>(This);
  return File != nullptr && File->Signature == FILE_SIGNATURE ? File : nullptr;
}

// The EFI_FILE_INFO of an entry: the leaf of Path as its name, read-only always.
UINTN FileInfoSize(const CHAR8 *Path) {
  return SIZE_OF_EFI_FILE_INFO + (Length(cpio::LeafName(Path)) + 1) * sizeof(CHAR16);
}

void FillFileInfo(EFI_FILE_INFO *Info, const CHAR8 *Path, bool Directory, UINT64 DataSize,
                  UINT32 ModificationTime) {
  Info->Size = FileInfoSize(Path);
  Info->FileSize = Directory ? 0 : DataSize;
  Info->PhysicalSize = Directory ? 0 : (DataSize + 3) & ~static_cast<UINT64>(3);
  cpio::TimeFromSeconds(ModificationTime, Info->ModificationTime);
  Info->CreateTime = Info->ModificationTime;
  Info->LastAccessTime = Info->ModificationTime;
  Info->Attribute = EFI_FILE_READ_ONLY | (Directory ? EFI_FILE_DIRECTORY : 0);
  const CHAR8 *Leaf = cpio::LeafName(Path);
  UINTN Index = 0;
  for (; Leaf[Index] != 0; Index++) {
    Info->FileName[Index] = static_cast<UINT8>(Leaf[Index]);
  }
  Info->FileName[Index] = 0;
}

EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                       const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);

// A new handle on Entry; the volume counts it until Close.
EFI_STATUS NewFile(CPIO_FS_VOLUME *Volume, const cpio::CPIO_ENTRY &Entry,
                   EFI_FILE_PROTOCOL **NewHandle);

// Read of a directory: one EFI_FILE_INFO per call, 0 bytes at the end (UEFI 13.5.5).
EFI_STATUS ReadDirectory(CPIO_FS_FILE *File, UINTN *BufferSize, VOID *Buffer) {
  cpio::CPIO_ENTRY &Entry = File->Volume->Scratch;
  EFI_STATUS Status = cpio::NextChild(File->Volume->Media, File->Path, File->Position, Entry);
  if (Status == EFI_NOT_FOUND) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Needed = FileInfoSize(Entry.Path);
  if (*BufferSize < Needed) {
    *BufferSize = Needed; // the position stays, so the next call returns the same entry
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FillFileInfo(static_cast<EFI_FILE_INFO *>(Buffer), Entry.Path, cpio::IsDirectory(Entry),
               Entry.DataSize, Entry.ModificationTime);
  *BufferSize = Needed;
  File->Position = Entry.NextOffset;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  CPIO_FS_FILE *File = FileOf(This);
  if (File == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (File->Directory) {
    return ReadDirectory(File, BufferSize, Buffer);
  }
  // UEFI 13.5.5: a position past the end is a device error; at the end, 0 bytes.
  if (File->Position > File->DataSize) {
    return EFI_DEVICE_ERROR;
  }
  UINT64 Left = File->DataSize - File->Position;
  UINTN Count = *BufferSize < Left ? *BufferSize : static_cast<UINTN>(Left);
  if (Count != 0) {
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const cpio::CPIO_MEDIA &Media = File->Volume->Media;
    EFI_STATUS Status = Media.Read(Media.Context, File->DataOffset + File->Position, Count, Buffer);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  File->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                          UINTN *BufferSize, VOID *Buffer) {
  CPIO_FS_FILE *File = FileOf(This);
  if (File == nullptr || InformationType == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool FileInfo = SameGuid(*InformationType, EFI_FILE_INFO_ID);
  if (!FileInfo && !SameGuid(*InformationType, EFI_FILE_SYSTEM_INFO_ID)) {
    return EFI_UNSUPPORTED;
  }
  UINTN Needed = FileInfo ? FileInfoSize(File->Path) : SIZE_OF_EFI_FILE_SYSTEM_INFO + 2;
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *BufferSize = Needed;
  if (FileInfo) {
    FillFileInfo(static_cast<EFI_FILE_INFO *>(Buffer), File->Path, File->Directory, File->DataSize,
                 File->ModificationTime);
    return EFI_SUCCESS;
  }
  // UEFI 13.5.17: the whole medium, nothing free, and an empty volume label.
  auto *Info = static_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
  ZeroBytes(Info, Needed);
  Info->Size = Needed;
  Info->ReadOnly = 1;
  Info->VolumeSize = File->Volume->Media.Size;
  Info->FreeSpace = 0;
  Info->BlockSize = File->Volume->BlockSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  CPIO_FS_FILE *File = FileOf(This);
  if (File == nullptr || Position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (File->Directory) {
    return EFI_UNSUPPORTED; // UEFI 13.5.9: not defined for directories
  }
  *Position = File->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  CPIO_FS_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (File->Directory) {
    // UEFI 13.5.8: a directory may only be rewound to its first entry.
    if (Position != 0) {
      return EFI_UNSUPPORTED;
    }
    File->Position = 0;
    return EFI_SUCCESS;
  }
  File->Position = Position == END_OF_FILE_POSITION ? File->DataSize : Position;
  return EFI_SUCCESS;
}

// The members that would change the volume. Every handle is opened read-only (Open refuses
// EFI_FILE_MODE_WRITE), so Write and Flush answer as for a read-only handle (UEFI 13.5.6,
// 13.5.11), SetInfo as for a write-protected medium (13.5.15), and Delete closes the handle and
// warns that nothing was deleted (13.5.4).
EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *) {
  CPIO_FS_FILE *File = FileOf(This);
  if (File == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return File->Directory ? EFI_UNSUPPORTED : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) {
  return FileOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN, VOID *) {
  return FileOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
  if (FileOf(This) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Close(This);
  return EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
  CPIO_FS_FILE *File = FileOf(This);
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  File->Signature = 0;
  File->Volume->OpenFiles--;
  BootServices->FreePool(File);
  return EFI_SUCCESS;
}

EFI_STATUS NewFile(CPIO_FS_VOLUME *Volume, const cpio::CPIO_ENTRY &Entry,
                   EFI_FILE_PROTOCOL **NewHandle) {
  VOID *Memory = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, sizeof(CPIO_FS_FILE), &Memory)) ||
      Memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *File = static_cast<CPIO_FS_FILE *>(Memory);
  ZeroBytes(File, sizeof(*File));
  File->File.Revision = EFI_FILE_PROTOCOL_REVISION;
  File->File.Open = Open;
  File->File.Close = Close;
  File->File.Delete = Delete;
  File->File.Read = Read;
  File->File.Write = Write;
  File->File.GetPosition = GetPosition;
  File->File.SetPosition = SetPosition;
  File->File.GetInfo = GetInfo;
  File->File.SetInfo = SetInfo;
  File->File.Flush = Flush;
  File->Signature = FILE_SIGNATURE;
  File->Volume = Volume;
  File->Directory = cpio::IsDirectory(Entry);
  File->DataOffset = Entry.DataOffset;
  File->DataSize = File->Directory ? 0 : Entry.DataSize;
  File->ModificationTime = Entry.ModificationTime;
  for (UINTN Index = 0; Index <= Entry.PathLength; Index++) {
    File->Path[Index] = Entry.Path[Index];
  }
  Volume->OpenFiles++;
  *NewHandle = &File->File;
  return EFI_SUCCESS;
}

// UEFI 13.5.2: a name relative to the handle (a file's own directory for a file handle), read
// mode only; a mode that asks to write or create is refused as on write-protected media.
EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                       const CHAR16 *FileName, UINT64 OpenMode, UINT64) {
  CPIO_FS_FILE *File = FileOf(This);
  if (File == nullptr || NewHandle == nullptr || FileName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  constexpr UINT64 READ_WRITE = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != READ_WRITE &&
      OpenMode != (READ_WRITE | EFI_FILE_MODE_CREATE)) {
    return EFI_INVALID_PARAMETER;
  }
  if (OpenMode != EFI_FILE_MODE_READ) {
    return EFI_WRITE_PROTECTED;
  }
  CHAR8 Base[cpio::CPIO_NAME_MAX];
  for (UINTN Index = 0; Index < cpio::CPIO_NAME_MAX; Index++) {
    Base[Index] = File->Path[Index];
  }
  if (!File->Directory) {
    CHAR8 *Leaf = const_cast<CHAR8 *>(cpio::LeafName(Base));
    Leaf[Leaf == Base ? 0 : -1] = 0;
  }
  CPIO_FS_VOLUME *Volume = File->Volume;
  cpio::CPIO_ENTRY &Entry = Volume->Scratch;
  EFI_STATUS Status = cpio::ResolvePath(Base, FileName, Entry.Path, cpio::CPIO_NAME_MAX);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR8 Path[cpio::CPIO_NAME_MAX];
  for (UINTN Index = 0; Index < cpio::CPIO_NAME_MAX; Index++) {
    Path[Index] = Entry.Path[Index];
  }
  Status = cpio::FindEntry(Volume->Media, Path, Entry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!cpio::IsDirectory(Entry) && !cpio::IsRegular(Entry)) {
    return EFI_NOT_FOUND; // links and devices are not followed
  }
  return NewFile(Volume, Entry, NewHandle);
}

} // namespace

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  auto *Volume = reinterpret_cast<CPIO_FS_VOLUME *>(This);
  if (Volume == nullptr || Root == nullptr || Volume->Signature != VOLUME_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }
  cpio::CPIO_ENTRY &Entry = Volume->Scratch;
  EFI_STATUS Status = cpio::FindEntry(Volume->Media, "", Entry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return NewFile(Volume, Entry, Root);
}

void ZeroBytes(VOID *Buffer, UINTN Size) {
  auto *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Size; Index++) {
    Bytes[Index] = 0;
  }
}

} // namespace cpiofs
