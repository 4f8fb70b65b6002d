// A file-system driver over a fixed tree held in the image, for the board's walk of the files a
// driver serves (UEFI 2.10 sections 13.4 and 13.5). Its driver binding supports a controller
// with Block I/O that has no simple file system yet; Start installs one on it. The tree:
//   \HELLO.TXT        "hello", archive
//   \SUB              directory
//   \SUB\DATA.BIN     70000 bytes, byte i = (7 * i + 3) mod 256, archive
//   \SUB\NOTE.TXT     "read me\n", read-only and archive
//   \EMPTY            directory, nothing in it
// VOLUME selects the image: 1 serves the tree; 2 faults (a store through a null pointer) in the
// Read of a file's bytes.
#include "tests/UefiProtocols.h"
#include "tests/board/images/DriverBinding.h"

extern "C" void *memset(void *Destination, int Value, size_t Size) {
  auto *To = static_cast<volatile unsigned char *>(Destination);
  for (size_t Index = 0; Index < Size; Index++) {
    To[Index] = static_cast<unsigned char>(Value);
  }
  return Destination;
}

extern "C" void *memcpy(void *Destination, const void *Source, size_t Size) {
  auto *To = static_cast<volatile unsigned char *>(Destination);
  const auto *From = static_cast<const volatile unsigned char *>(Source);
  for (size_t Index = 0; Index < Size; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

namespace {

constexpr UINT64 READ_ONLY = 0x01, DIRECTORY = 0x10, ARCHIVE = 0x20;
constexpr UINT64 FILE_MODE_READ = 0x1;

struct NODE {
  const char *Name;
  UINT64 Attribute;
  UINT64 Size;
  const char *Text; // the bytes of a small file; null: the generated pattern
  const NODE *Children;
  unsigned Count;
};

const NODE SubEntries[] = {{"DATA.BIN", ARCHIVE, 70000, nullptr, nullptr, 0},
                           {"NOTE.TXT", READ_ONLY | ARCHIVE, 8, "read me\n", nullptr, 0}};
const NODE RootEntries[] = {{"HELLO.TXT", ARCHIVE, 5, "hello", nullptr, 0},
                            {"SUB", DIRECTORY, 0, nullptr, SubEntries, 2},
                            {"EMPTY", DIRECTORY, 0, nullptr, nullptr, 0}};
const NODE Root = {"", DIRECTORY, 0, nullptr, RootEntries, 3};

struct FILE {
  EFI_FILE_PROTOCOL Protocol; // first: the protocol's This is the file
  const NODE *Node;
  UINT64 Position; // bytes of a file; entries of a directory
  bool Used;
};
FILE Files[16];

EFI_BOOT_SERVICES *Bs;
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem;
EFI_DRIVER_BINDING_PROTOCOL Binding;

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                           const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

EFI_FILE_PROTOCOL *NewFile(const NODE *Node) {
  for (FILE &File : Files) {
    if (!File.Used) {
      File.Used = true;
      File.Node = Node;
      File.Position = 0;
      File.Protocol.Revision = 0x00010000;
      File.Protocol.Open = FileOpen;
      File.Protocol.Close = FileClose;
      File.Protocol.Read = FileRead;
      File.Protocol.Delete = reinterpret_cast<EFI_FILE_DELETE>(Unsupported);
      return &File.Protocol;
    }
  }
  return nullptr;
}

bool NameIs(const CHAR16 *Name, UINTN Length, const char *Wanted) {
  UINTN At = 0;
  for (; At < Length; At++) {
    if (Wanted[At] == 0 || Name[At] != static_cast<CHAR16>(Wanted[At])) {
      return false;
    }
  }
  return Wanted[At] == 0;
}

// Each name between '\' from Node (from the root after a leading '\').
const NODE *Find(const NODE *Node, const CHAR16 *Path) {
  if (*Path == u'\\') {
    Node = &Root;
    Path++;
  }
  while (*Path != 0 && Node != nullptr) {
    UINTN Length = 0;
    while (Path[Length] != 0 && Path[Length] != u'\\') {
      Length++;
    }
    const NODE *Next = nullptr;
    for (unsigned Index = 0; Index < Node->Count; Index++) {
      if (NameIs(Path, Length, Node->Children[Index].Name)) {
        Next = &Node->Children[Index];
      }
    }
    Node = Next;
    Path += Length + (Path[Length] == u'\\' ? 1 : 0);
  }
  return Node;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                           const CHAR16 *FileName, UINT64 OpenMode, UINT64) {
  if (NewHandle == nullptr || FileName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (OpenMode != FILE_MODE_READ) {
    return EFIERR(8); // EFI_WRITE_PROTECTED
  }
  const NODE *Node = Find(reinterpret_cast<FILE *>(This)->Node, FileName);
  if (Node == nullptr) {
    return EFI_NOT_FOUND;
  }
  *NewHandle = NewFile(Node);
  return *NewHandle == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  reinterpret_cast<FILE *>(This)->Used = false;
  return EFI_SUCCESS;
}

// UEFI 13.5.7: a directory gives one EFI_FILE_INFO per Read, then a BufferSize of 0.
EFI_STATUS ReadEntry(FILE *Dir, UINTN *BufferSize, VOID *Buffer) {
  if (Dir->Position >= Dir->Node->Count) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  const NODE &Entry = Dir->Node->Children[Dir->Position];
  UINTN Length = 0;
  while (Entry.Name[Length] != 0) {
    Length++;
  }
  const UINTN Size = SIZE_OF_EFI_FILE_INFO + 2 * (Length + 1);
  if (*BufferSize < Size) {
    *BufferSize = Size;
    return EFIERR(5); // EFI_BUFFER_TOO_SMALL
  }
  auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  memset(Info, 0, Size);
  Info->Size = Size;
  Info->FileSize = Entry.Size;
  Info->PhysicalSize = Entry.Size;
  Info->Attribute = Entry.Attribute;
  for (UINTN At = 0; At <= Length; At++) {
    Info->FileName[At] = static_cast<CHAR16>(Entry.Name[At]);
  }
  *BufferSize = Size;
  Dir->Position++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  auto *File = reinterpret_cast<FILE *>(This);
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((File->Node->Attribute & DIRECTORY) != 0) {
    return ReadEntry(File, BufferSize, Buffer);
  }
#if VOLUME == 2
  UINT64 *volatile Nowhere = nullptr; // a load the compiler cannot see is null
  *Nowhere = 1;
#endif
  const UINT64 Left = File->Node->Size - File->Position;
  const UINTN Count = *BufferSize < Left ? *BufferSize : static_cast<UINTN>(Left);
  auto *To = static_cast<UINT8 *>(Buffer);
  for (UINTN At = 0; At < Count; At++) {
    const UINT64 Offset = File->Position + At;
    To[At] = File->Node->Text != nullptr ? static_cast<UINT8>(File->Node->Text[Offset])
                                         : static_cast<UINT8>(7 * Offset + 3);
  }
  File->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **RootFile) {
  *RootFile = NewFile(&Root);
  return *RootFile == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Interface = nullptr;
  if (Bs->HandleProtocol(Controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &Interface) != EFI_SUCCESS ||
      Bs->HandleProtocol(Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Interface) ==
          EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  return Bs->InstallMultipleProtocolInterfaces(&Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                               &FileSystem, nullptr);
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  return Bs->UninstallMultipleProtocolInterfaces(Controller, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                 &FileSystem, nullptr);
}

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  FileSystem.Revision = 0x00010000;
  FileSystem.OpenVolume = OpenVolume;
  return driverbinding::Install(Bs, Binding, ImageHandle, 0x10, Supported, Start, Stop);
}
