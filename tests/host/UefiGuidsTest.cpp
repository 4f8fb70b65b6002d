// The GUIDs of the UEFI layer's protocols and information types, stored as EFI_GUID lays them
// out (UEFI 2.10 appendix A: Data1, Data2 and Data3 little-endian, then Data4's eight bytes);
// the expected bytes are written out by hand from the registry form each section gives.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tests/UefiProtocols.h"

namespace {

struct GuidCase {
  const char *Name;
  const EFI_GUID *Guid;
  std::array<uint8_t, 16> Stored;
};

TEST(UefiGuids, StoredBytesFollowTheRegistryForm) {
  const GuidCase Cases[] = {
      // 5B1B31A1-9562-11D2-8E3F-00A0C969723B (section 9.1)
      {"loaded image",
       &EFI_LOADED_IMAGE_PROTOCOL_GUID,
       {0xA1, 0x31, 0x1B, 0x5B, 0x62, 0x95, 0xD2, 0x11, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72,
        0x3B}},
      // 18A031AB-B443-4D1A-A5C0-0C09261E9F71 (section 11.1)
      {"driver binding",
       &EFI_DRIVER_BINDING_PROTOCOL_GUID,
       {0xAB, 0x31, 0xA0, 0x18, 0x43, 0xB4, 0x1A, 0x4D, 0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F,
        0x71}},
      // 6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14 (section 11.5)
      {"component name 2",
       &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
       {0xFF, 0x5C, 0x7A, 0x6A, 0xD9, 0xE8, 0x70, 0x4F, 0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE,
        0x14}},
      // 964E5B21-6459-11D2-8E39-00A0C969723B (section 13.9)
      {"block I/O",
       &EFI_BLOCK_IO_PROTOCOL_GUID,
       {0x21, 0x5B, 0x4E, 0x96, 0x59, 0x64, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72,
        0x3B}},
      // CE345171-BA0B-11D2-8E4F-00A0C969723B (section 13.7)
      {"disk I/O",
       &EFI_DISK_IO_PROTOCOL_GUID,
       {0x71, 0x51, 0x34, 0xCE, 0x0B, 0xBA, 0xD2, 0x11, 0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72,
        0x3B}},
      // 964E5B22-6459-11D2-8E39-00A0C969723B (section 13.4)
      {"simple file system",
       &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
       {0x22, 0x5B, 0x4E, 0x96, 0x59, 0x64, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72,
        0x3B}},
      // 09576E92-6D3F-11D2-8E39-00A0C969723B (section 13.5.16)
      {"file info",
       &EFI_FILE_INFO_ID,
       {0x92, 0x6E, 0x57, 0x09, 0x3F, 0x6D, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72,
        0x3B}},
      // 09576E93-6D3F-11D2-8E39-00A0C969723B (section 13.5.17)
      {"file system info",
       &EFI_FILE_SYSTEM_INFO_ID,
       {0x93, 0x6E, 0x57, 0x09, 0x3F, 0x6D, 0xD2, 0x11, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72,
        0x3B}},
  };
  for (const GuidCase &Case : Cases) {
    std::array<uint8_t, 16> Bytes;
    std::memcpy(Bytes.data(), Case.Guid, 16);
    EXPECT_EQ(Case.Stored, Bytes) << Case.Name;
  }
}

} // namespace
