// What the firmware keeps about each image it loads (UEFI 2.10 sections 9.1 and 9.2): the
// EFI_LOADED_IMAGE_PROTOCOL and the image's device path, written into the loaded image records
// page, and installed on the image handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/firmware/memory/Pages.h" // EFI_MEMORY_TYPE: the types an image is loaded as
#include "board/machine/Machine.h"

namespace board {

namespace efi {

// UEFI 2.10 section 9.1, EFI_LOADED_IMAGE_PROTOCOL, for 64-bit UEFI.
struct LoadedImageProtocol {
  uint32_t Revision;
  uint32_t Padding0; // EFI_HANDLE is 8-byte aligned
  uint64_t ParentHandle;
  uint64_t SystemTable;  // EFI_SYSTEM_TABLE *
  uint64_t DeviceHandle; // the device the image was loaded from
  uint64_t FilePath;     // EFI_DEVICE_PATH_PROTOCOL *, relative to DeviceHandle
  uint64_t Reserved;
  uint32_t LoadOptionsSize; // bytes
  uint32_t Padding1;
  uint64_t LoadOptions;
  uint64_t ImageBase;     // where the image was laid out
  uint64_t ImageSize;     // bytes laid out
  uint32_t ImageCodeType; // EFI_MEMORY_TYPE
  uint32_t ImageDataType; // EFI_MEMORY_TYPE
  uint64_t Unload;        // EFI_IMAGE_UNLOAD, which the image may set
};
static_assert(sizeof(LoadedImageProtocol) == 96);
static_assert(offsetof(LoadedImageProtocol, Revision) == 0 &&
              offsetof(LoadedImageProtocol, ParentHandle) == 8 &&
              offsetof(LoadedImageProtocol, SystemTable) == 16 &&
              offsetof(LoadedImageProtocol, DeviceHandle) == 24 &&
              offsetof(LoadedImageProtocol, FilePath) == 32 &&
              offsetof(LoadedImageProtocol, Reserved) == 40 &&
              offsetof(LoadedImageProtocol, LoadOptionsSize) == 48 &&
              offsetof(LoadedImageProtocol, LoadOptions) == 56 &&
              offsetof(LoadedImageProtocol, ImageBase) == 64 &&
              offsetof(LoadedImageProtocol, ImageSize) == 72 &&
              offsetof(LoadedImageProtocol, ImageCodeType) == 80 &&
              offsetof(LoadedImageProtocol, ImageDataType) == 84 &&
              offsetof(LoadedImageProtocol, Unload) == 88);

// Section 9.1: EFI_LOADED_IMAGE_PROTOCOL_REVISION.
constexpr uint32_t EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

// Section 10.3.5.4, the media file path node: type 4, sub-type 4, a null-terminated CHAR16
// path name after the 4-byte header.
constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;

} // namespace efi

// What the records of one image say.
struct ImageRecordFacts {
  unsigned Run = 0;          // the image's index in the boot, from 0: its slot in the records page
  uint64_t ImageBase = 0;    // where it is laid out
  uint64_t ImageSize = 0;    // SizeOfImage as laid out
  uint16_t Subsystem = 0;    // the file's, which fixes the memory types (section 7.4, LoadImage)
  std::string FileName;      // the file's name without its folder
  uint64_t ParentHandle = 0; // the image that loaded it; 0: the board itself
  uint64_t DeviceHandle = 0; // the device it was loaded from; 0: a file of the host
  // FilePath (section 9.1: the file's path relative to DeviceHandle) and the loaded image device
  // path (section 9.2: the whole path the image was loaded from), each ending in an End node.
  // Empty: the media file path of FileName, for both.
  std::vector<uint8_t> FilePath;
  std::vector<uint8_t> DevicePath;
};

// Where one image's records lie.
struct ImageRecords {
  uint64_t LoadedImage = 0; // the EFI_LOADED_IMAGE_PROTOCOL
  uint64_t DevicePath = 0;  // the loaded image device path
  uint64_t FilePath = 0;    // the protocol's FilePath: DevicePath unless the facts give both
};

// The device path of the image file: one media file path node holding "\" and the file name
// (each byte a CHAR16, at most MAX_FILE_NAME of them), then End Entire Device Path.
constexpr size_t MAX_FILE_NAME = 255;
std::vector<uint8_t> FilePathOf(const std::string &FileName);

// The bytes of the EFI_LOADED_IMAGE_PROTOCOL for an image whose file path lies at FilePath.
efi::LoadedImageProtocol LoadedImageOf(const ImageRecordFacts &Facts, uint64_t FilePath);

// Writes the records of an image into its slot of the records page (mapped with the firmware's
// other regions) and returns where they lie; nothing when Run is past the last slot or the
// paths do not fit a slot.
std::optional<ImageRecords> WriteImageRecords(Machine &Cpu, const ImageRecordFacts &Facts);

} // namespace board
