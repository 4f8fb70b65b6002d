#include "board/firmware/images/LoadedImage.h"

#include <cstring>

#include "board/base/MemoryMap.h"
#include "board/loader/PeImage.h"

namespace board {

namespace {

constexpr uint64_t PROTOCOL_OFFSET = 0;
constexpr uint64_t PATH_OFFSET = 0x60;
// The longest path: the node header, "\", the name and its null, each a CHAR16, and End.
constexpr uint64_t MAX_PATH_SIZE = 4 + 2 * (1 + MAX_FILE_NAME + 1) + 4;
static_assert(PATH_OFFSET >= sizeof(efi::LoadedImageProtocol));
static_assert(PATH_OFFSET + MAX_PATH_SIZE <= IMAGE_RECORD_STRIDE, "a file's records fit a slot");
static_assert(MAX_IMAGES * IMAGE_RECORD_STRIDE <= IMAGE_RECORD_SIZE, "every image has a slot");

// Section 7.4, LoadImage: an application's code and data are loader memory, a boot-service
// driver's boot-services memory, a runtime driver's runtime-services memory.
void MemoryTypes(uint16_t Subsystem, efi::LoadedImageProtocol &P) {
  switch (Subsystem) {
  case IMAGE_SUBSYSTEM_EFI_APPLICATION:
    P.ImageCodeType = efi::EfiLoaderCode;
    P.ImageDataType = efi::EfiLoaderData;
    return;
  case IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
    P.ImageCodeType = efi::EfiRuntimeServicesCode;
    P.ImageDataType = efi::EfiRuntimeServicesData;
    return;
  default:
    P.ImageCodeType = efi::EfiBootServicesCode;
    P.ImageDataType = efi::EfiBootServicesData;
    return;
  }
}

void Put16(std::vector<uint8_t> &Bytes, uint16_t Value) {
  Bytes.push_back(static_cast<uint8_t>(Value));
  Bytes.push_back(static_cast<uint8_t>(Value >> 8));
}

} // namespace

std::vector<uint8_t> FilePathOf(const std::string &FileName) {
  const std::string Name = "\\" + FileName.substr(0, MAX_FILE_NAME);
  const uint64_t NodeLength = 4 + 2 * (Name.size() + 1);
  std::vector<uint8_t> Path = {efi::MEDIA_DEVICE_PATH, efi::MEDIA_FILEPATH_DP};
  Put16(Path, static_cast<uint16_t>(NodeLength));
  for (const char C : Name) {
    Put16(Path, static_cast<uint8_t>(C)); // each byte of the name as the CHAR16 of its value
  }
  Put16(Path, 0);
  // Section 10.3.1: End Entire Device Path, type 0x7F, sub-type 0xFF, length 4.
  Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return Path;
}

efi::LoadedImageProtocol LoadedImageOf(const ImageRecordFacts &Facts, uint64_t FilePath) {
  efi::LoadedImageProtocol P{};
  P.Revision = efi::EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  P.ParentHandle = Facts.ParentHandle;
  P.SystemTable = SYSTEM_TABLE;
  P.DeviceHandle = Facts.DeviceHandle;
  P.FilePath = FilePath;
  P.LoadOptionsSize = 0;
  P.LoadOptions = 0;
  P.ImageBase = Facts.ImageBase;
  P.ImageSize = Facts.ImageSize;
  MemoryTypes(Facts.Subsystem, P);
  P.Unload = 0; // none until the image sets one
  return P;
}

std::optional<ImageRecords> WriteImageRecords(Machine &Cpu, const ImageRecordFacts &Facts) {
  if (Facts.Run >= MAX_IMAGES) {
    return std::nullopt;
  }
  const uint64_t Slot = IMAGE_RECORD_BASE + IMAGE_RECORD_STRIDE * Facts.Run;
  const std::vector<uint8_t> Path = !Facts.DevicePath.empty() ? Facts.DevicePath
                                    : !Facts.FilePath.empty() ? Facts.FilePath
                                                              : FilePathOf(Facts.FileName);
  const bool Apart = !Facts.FilePath.empty() && !Facts.DevicePath.empty();
  const uint64_t Room = IMAGE_RECORD_STRIDE - PATH_OFFSET;
  if (Path.size() > Room || (Apart && Facts.FilePath.size() > Room - Path.size())) {
    return std::nullopt;
  }
  ImageRecords At{Slot + PROTOCOL_OFFSET, Slot + PATH_OFFSET, Slot + PATH_OFFSET};
  if (Apart) {
    At.FilePath = At.DevicePath + Path.size();
  }
  const efi::LoadedImageProtocol Protocol = LoadedImageOf(Facts, At.FilePath);
  // The whole slot afresh: nothing of an earlier boot's records stays behind.
  Cpu.Fill(Slot, 0, IMAGE_RECORD_STRIDE);
  Cpu.Write(At.LoadedImage, &Protocol, sizeof Protocol);
  Cpu.Write(At.DevicePath, Path.data(), Path.size());
  if (Apart) {
    Cpu.Write(At.FilePath, Facts.FilePath.data(), Facts.FilePath.size());
  }
  return At;
}

} // namespace board
