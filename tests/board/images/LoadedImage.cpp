// Test images that look at the firmware's record of themselves, as drivers of the UEFI driver
// model do first (UEFI 2.10 section 9.1), and that install the driver-model protocols on their
// own image handle (section 11.1). IMAGE selects which:
//   1  reads its EFI_LOADED_IMAGE_PROTOCOL and loaded image device path and checks every field
//      against the rules of section 9.1, then sets Unload; it returns the checks that failed as
//      a bit mask (0: all held), each bit named below;
//   2  installs a driver binding, a component name and a component name 2 protocol on its image
//      handle with one InstallMultipleProtocolInterfaces call and returns its status.
#include "tests/UefiProtocols.h"

namespace {

// Section 9.1, EFI_LOADED_IMAGE_PROTOCOL, for 64-bit UEFI.
struct LOADED_IMAGE {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  const UINT8 *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(sizeof(LOADED_IMAGE) == 96);
static_assert(offsetof(LOADED_IMAGE, FilePath) == 32 && offsetof(LOADED_IMAGE, ImageBase) == 64 &&
              offsetof(LOADED_IMAGE, ImageCodeType) == 80 && offsetof(LOADED_IMAGE, Unload) == 88);

constexpr EFI_GUID LOADED_IMAGE_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID LOADED_IMAGE_DEVICE_PATH_GUID = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};

EFI_STATUS EFIAPI Unload(EFI_HANDLE) { return EFI_SUCCESS; }

#if IMAGE == 1
enum Check : UINT64 {
  NO_LOADED_IMAGE = 1 << 0, // HandleProtocol(ImageHandle, loaded image) failed
  REVISION = 1 << 1,        // Revision is not EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000
  PARENT = 1 << 2,          // ParentHandle is not 0: the board started the image
  SYSTEM_TABLE = 1 << 3,    // SystemTable is not the one the entry got
  FILE_PATH = 1 << 4,       // FilePath is no media file path node (4, 4) followed by End
  LOAD_OPTIONS = 1 << 5,    // LoadOptionsSize or LoadOptions is not 0
  IMAGE_BASE = 1 << 6,      // ImageBase does not hold the image's MZ header
  IMAGE_SIZE = 1 << 7,      // ImageSize is not the SizeOfImage of the header at ImageBase
  MEMORY_TYPES = 1 << 8,    // not EfiBootServicesCode (3) and EfiBootServicesData (4)
  UNLOAD_SET = 1 << 9,      // Unload was not 0 before the image set it
  UNLOAD_WRITE = 1 << 10,   // Unload did not keep the value the image stored
  NO_DEVICE_PATH = 1 << 11, // HandleProtocol(ImageHandle, loaded image device path) failed
  DEVICE_PATH = 1 << 12,    // that device path is not the file path node and End
  ENTRY_OUTSIDE = 1 << 13,  // the entry point lies outside [ImageBase, ImageBase + ImageSize)
};

UINT32 Read32(const volatile UINT8 *At) {
  return At[0] | (At[1] << 8) | (At[2] << 16) | (static_cast<UINT32>(At[3]) << 24);
}

// Section 10.3.5.4: type 4, sub-type 4, then the End Entire node 7F FF 04 00 after it.
bool FilePathNode(const UINT8 *Path) {
  if (Path == nullptr || Path[0] != 4 || Path[1] != 4) {
    return false;
  }
  const UINT32 Length = Path[2] | (Path[3] << 8);
  const UINT8 *End = Path + Length;
  return Length > 6 && End[0] == 0x7F && End[1] == 0xFF && End[2] == 4 && End[3] == 0;
}

UINT64 CheckFields(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, LOADED_IMAGE *Image) {
  UINT64 Failed = 0;
  const auto *Base = static_cast<const volatile UINT8 *>(Image->ImageBase);
  Failed |= Image->Revision != 0x1000 ? REVISION : 0;
  Failed |= Image->ParentHandle != nullptr ? PARENT : 0;
  Failed |= Image->SystemTable != SystemTable ? SYSTEM_TABLE : 0;
  Failed |= !FilePathNode(Image->FilePath) ? FILE_PATH : 0;
  Failed |= Image->LoadOptionsSize != 0 || Image->LoadOptions != nullptr ? LOAD_OPTIONS : 0;
  if (Base == nullptr || Base[0] != 'M' || Base[1] != 'Z') {
    Failed |= IMAGE_BASE | IMAGE_SIZE;
  } else {
    // PE/COFF 3.4.1: SizeOfImage at offset 56 of the optional header, 24 bytes past e_lfanew.
    Failed |= Read32(Base + Read32(Base + 0x3C) + 24 + 56) != Image->ImageSize ? IMAGE_SIZE : 0;
  }
  Failed |= Image->ImageCodeType != 3 || Image->ImageDataType != 4 ? MEMORY_TYPES : 0;
  const UINTN Entry = reinterpret_cast<UINTN>(&Unload);
  const UINTN Begin = reinterpret_cast<UINTN>(Image->ImageBase);
  Failed |= Entry < Begin || Entry - Begin >= Image->ImageSize ? ENTRY_OUTSIDE : 0;
  Failed |= Image->Unload != nullptr ? UNLOAD_SET : 0;
  Image->Unload = &Unload;
  Failed |= *static_cast<VOID *volatile *>(static_cast<VOID *>(&Image->Unload)) !=
                    reinterpret_cast<VOID *>(&Unload)
                ? UNLOAD_WRITE
                : 0;
  VOID *Path = nullptr;
  if (SystemTable->BootServices->HandleProtocol(ImageHandle, &LOADED_IMAGE_DEVICE_PATH_GUID,
                                                &Path) != EFI_SUCCESS) {
    return Failed | NO_DEVICE_PATH;
  }
  Failed |= !FilePathNode(static_cast<const UINT8 *>(Path)) ? DEVICE_PATH : 0;
  return Failed;
}
#endif

#if IMAGE == 2
// Section 11.1, EFI_DRIVER_BINDING_PROTOCOL; section 11.6, EFI_COMPONENT_NAME2_PROTOCOL (and
// EFI_COMPONENT_NAME_PROTOCOL, the same layout with ISO 639-2 languages).
struct DRIVER_BINDING {
  VOID *Supported, *Start, *Stop;
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
struct COMPONENT_NAME {
  VOID *GetDriverName, *GetControllerName;
  const char *SupportedLanguages;
};
constexpr EFI_GUID DRIVER_BINDING_GUID = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
constexpr EFI_GUID COMPONENT_NAME_GUID = {
    0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID COMPONENT_NAME2_GUID = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};

EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

DRIVER_BINDING Binding = {reinterpret_cast<VOID *>(&Unsupported),
                          reinterpret_cast<VOID *>(&Unsupported),
                          reinterpret_cast<VOID *>(&Unsupported),
                          0x10,
                          nullptr,
                          nullptr};
COMPONENT_NAME Name = {reinterpret_cast<VOID *>(&Unsupported),
                       reinterpret_cast<VOID *>(&Unsupported), "eng"};
COMPONENT_NAME Name2 = {reinterpret_cast<VOID *>(&Unsupported),
                        reinterpret_cast<VOID *>(&Unsupported), "en"};
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
#if IMAGE == 1
  LOADED_IMAGE *Image = nullptr;
  if (SystemTable->BootServices->HandleProtocol(ImageHandle, &LOADED_IMAGE_GUID,
                                                reinterpret_cast<VOID **>(&Image)) != EFI_SUCCESS ||
      Image == nullptr) {
    return NO_LOADED_IMAGE;
  }
  return CheckFields(ImageHandle, SystemTable, Image);
#elif IMAGE == 2
  Binding.ImageHandle = ImageHandle;
  Binding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  return SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &Handle, &DRIVER_BINDING_GUID, &Binding, &COMPONENT_NAME_GUID, &Name, &COMPONENT_NAME2_GUID,
      &Name2, nullptr);
#endif
}
