// Images that load one file over and over from a buffer they carry (UEFI 2.10 section 7.4,
// LoadImage), tests/board/images/Hostile.cpp built beforehand. LOADS selects which:
//   1  loads-sections: loads many-sections.efi (94 mappings each time) 12 times and keeps them;
//   2  loads-zero-fill: loads zero-fill.efi (60 MiB of zero-fill data) and unloads it, 31 times;
//   3  frees-load-scratch: serves unload-victim.efi as \VICTIM.EFI from a simple file system of
//      its own (on a handle with a vendor device path) and loads it from that path; the volume's
//      OpenVolume frees the buffer its Root out-pointer points into, the firmware's buffer for
//      the load. It returns LoadImage's status, or EFI_ABORTED when the image laid out does not
//      begin with the file's headers.
#include "tests/board/images/ImageServices.h"

using namespace imagesvc;

#define EMBED(Name, File)                                                                          \
  asm(".section .rdata,\"dr\"\n.balign 16\n.globl " #Name "\n" #Name ":\n.incbin \"" CHILD_DIR     \
      "/" File "\"\n.globl " #Name "End\n" #Name "End:\n.text\n")
#if LOADS == 1
EMBED(Child, "many-sections.efi");
constexpr unsigned TIMES = 12;
#elif LOADS == 2
EMBED(Child, "zero-fill.efi");
constexpr unsigned TIMES = 31;
#else
EMBED(Child, "unload-victim.efi");
#endif
extern "C" const UINT8 Child[], ChildEnd[];

#if LOADS == 3
namespace {

EFI_BOOT_SERVICES *Bs;

// UEFI 10.3.2.4: a hardware vendor node (type 1, sub-type 4) of the image's own GUID, then End.
struct VOLUME_PATH {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(VOLUME_PATH) == 24);
// The same node, a media file path node (UEFI 10.3.5.4: type 4, sub-type 4) naming the file,
// then End: what LoadImage is given.
constexpr CHAR16 FILE_NAME[] = u"\\VICTIM.EFI";
struct FILE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL File;
  CHAR16 Name[sizeof FILE_NAME / 2];
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(FILE_PATH) == 20 + 4 + sizeof FILE_NAME + 4);
constexpr EFI_GUID VOLUME_GUID = {
    0x5E7A1C3D, 0x2B4F, 0x4C60, {0x9A, 0x81, 0x72, 0x63, 0x54, 0x45, 0x36, 0x27}};

// The root and the file: one record each, the protocol first so that This is the record.
struct OPEN_FILE {
  EFI_FILE_PROTOCOL Protocol;
  UINTN Position;
};
OPEN_FILE RootFile, VictimFile;
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem;

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *,
                           UINT64, UINT64) {
  VictimFile.Position = 0;
  *NewHandle = &VictimFile.Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

// UEFI 13.5.7: up to BufferSize bytes from the position; 0 at the end.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  auto *File = reinterpret_cast<OPEN_FILE *>(This);
  const UINTN Left = static_cast<UINTN>(ChildEnd - Child) - File->Position;
  const UINTN Count = *BufferSize < Left ? *BufferSize : Left;
  auto *To = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN At = 0; At < Count; At++) {
    To[At] = Child[File->Position + At];
  }
  File->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

// Root points into the buffer the firmware passed: FreePool of it, then the root as asked.
EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root) {
  Bs->FreePool(Root);
  *Root = &RootFile.Protocol;
  return EFI_SUCCESS;
}

void Fill(OPEN_FILE &File) {
  File.Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  File.Protocol.Open = FileOpen;
  File.Protocol.Close = FileClose;
  File.Protocol.Read = FileRead;
}

} // namespace
#endif

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  auto Load = Service<LOAD_IMAGE>(Boot->LoadImage);
#if LOADS == 3
  Bs = Boot;
  Fill(RootFile);
  Fill(VictimFile);
  FileSystem.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  FileSystem.OpenVolume = OpenVolume;
  static VOLUME_PATH Volume = {{1, 4, {20, 0}}, VOLUME_GUID, {0x7F, 0xFF, {4, 0}}};
  static FILE_PATH Path = {
      {1, 4, {20, 0}}, VOLUME_GUID, {4, 4, {4 + sizeof FILE_NAME, 0}}, {}, {0x7F, 0xFF, {4, 0}}};
  for (UINTN At = 0; At < sizeof FILE_NAME / 2; At++) {
    Path.Name[At] = FILE_NAME[At];
  }
  EFI_HANDLE Device = nullptr;
  EFI_STATUS Status = Boot->InstallMultipleProtocolInterfaces(&Device, &DEVICE_PATH_GUID, &Volume,
                                                              &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                              &FileSystem, nullptr);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  EFI_HANDLE Loaded = nullptr;
  Status = Load(false, ImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&Path), nullptr, 0,
                &Loaded);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // What was laid out is the file: its headers, the first 512 bytes of both.
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (Boot->HandleProtocol(Loaded, &LOADED_IMAGE_GUID, reinterpret_cast<VOID **>(&Image)) !=
      EFI_SUCCESS) {
    return EFI_ABORTED;
  }
  const auto *Laid = static_cast<const volatile UINT8 *>(Image->ImageBase);
  for (UINTN At = 0; At < 512; At++) {
    if (Laid[At] != Child[At]) {
      return EFI_ABORTED;
    }
  }
  return EFI_SUCCESS;
#else
  for (unsigned Index = 0; Index < TIMES; Index++) {
    EFI_HANDLE Loaded = nullptr;
    if (Load(false, ImageHandle, nullptr, const_cast<UINT8 *>(Child),
             static_cast<UINTN>(ChildEnd - Child), &Loaded) == EFI_SUCCESS &&
        LOADS == 2) {
      Service<UNLOAD_IMAGE>(Boot->UnloadImage)(Loaded);
    }
  }
  return EFI_SUCCESS;
#endif
}
