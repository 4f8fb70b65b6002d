// The non-discoverable MMIO device record, its ACPI resource descriptors and its device path.
//
// The record block and the device path are read by firmware drivers that bind handles carrying
// MMIO_DEVICE_PROTOCOL_GUID; they depend on these exact layouts (64-bit pointers, little-endian).
#pragma once

#include "platform/Uefi.h"

extern const EFI_GUID MMIO_DEVICE_PROTOCOL_GUID;
extern const EFI_GUID AHCI_DEVICE_TYPE_GUID;
extern const EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID;

// ACPI 6.5, 6.4.3.5.1: QWord Address Space Descriptor. Byte-packed, so its 64-bit fields are
// unaligned; AArch64 allows unaligned access to Normal memory and the driver relies on it.
struct __attribute__((packed)) ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR {
  UINT8 Desc;         // ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_TYPE
  UINT16 Len;         // descriptor length less the 3 bytes of Desc and Len
  UINT8 ResType;      // resource type: 0 is a memory range
  UINT8 GenFlag;      // general flags
  UINT8 SpecificFlag; // type-specific flags
  UINT64 AddrSpaceGranularity;
  UINT64 AddrRangeMin;
  UINT64 AddrRangeMax;
  UINT64 AddrTranslationOffset;
  UINT64 AddrLen;
};
static_assert(sizeof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR) == 46);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, Desc) == 0);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, Len) == 1);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, ResType) == 3);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, GenFlag) == 4);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, SpecificFlag) == 5);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddrSpaceGranularity) == 6);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddrRangeMin) == 14);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddrRangeMax) == 22);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddrTranslationOffset) == 30);
static_assert(offsetof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddrLen) == 38);

constexpr UINT8 ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_TYPE = 0x8A;
constexpr UINT16 ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_LENGTH =
    sizeof(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR) - 3;
constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_MEM = 0;

// ACPI 6.5, 6.4.2.9: End Tag, a small resource descriptor closing the list.
struct ACPI_END_TAG_DESCRIPTOR {
  UINT8 Desc;     // ACPI_END_TAG_DESCRIPTOR_TYPE
  UINT8 Checksum; // 0: the checksum is not used
};
static_assert(sizeof(ACPI_END_TAG_DESCRIPTOR) == 2);
static_assert(offsetof(ACPI_END_TAG_DESCRIPTOR, Checksum) == 1);

constexpr UINT8 ACPI_END_TAG_DESCRIPTOR_TYPE = 0x79;

// The protocol interface installed under MMIO_DEVICE_PROTOCOL_GUID.
struct MMIO_DEVICE {
  const EFI_GUID *DeviceType; // points at a GUID naming the kind of device
  UINT32 DmaMode;             // DMA mode for the binding driver; this driver writes 0
  VOID *InitHook;             // initialisation routine for the device; this driver has none
  ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR *ResourceList; // first descriptor, list closed by End Tag
};
static_assert(sizeof(MMIO_DEVICE) == 32);
static_assert(offsetof(MMIO_DEVICE, DeviceType) == 0);
static_assert(offsetof(MMIO_DEVICE, DmaMode) == 8);
static_assert(offsetof(MMIO_DEVICE, InitHook) == 16);
static_assert(offsetof(MMIO_DEVICE, ResourceList) == 24);

// One pool allocation holding the record, its single descriptor and the End Tag, so that the
// interface and everything it points to are freed or kept together.
struct MMIO_DEVICE_RECORD_BLOCK {
  MMIO_DEVICE Device;
  ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR Resource;
  ACPI_END_TAG_DESCRIPTOR EndTag;
};
static_assert(sizeof(MMIO_DEVICE_RECORD_BLOCK) == 80);
static_assert(offsetof(MMIO_DEVICE_RECORD_BLOCK, Device) == 0);
static_assert(offsetof(MMIO_DEVICE_RECORD_BLOCK, Resource) == 32);
static_assert(offsetof(MMIO_DEVICE_RECORD_BLOCK, EndTag) == 78);

// UEFI 10.3.2 (hardware device path, vendor sub-type) and 10.3.1 (end of path).
constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 HW_VENDOR_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT16 END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// The device path installed under EFI_DEVICE_PATH_PROTOCOL_GUID: a vendor node carrying the
// window's base and resource type, then the end node. It names the device by its base address,
// so two controllers never share a path.
struct __attribute__((packed)) MMIO_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header; // HARDWARE_DEVICE_PATH / HW_VENDOR_DP, length 29
  EFI_GUID Guid;                   // MMIO_DEVICE_PROTOCOL_GUID
  UINT64 BaseAddress;              // AddrRangeMin of the record's first descriptor
  UINT8 ResourceType;              // ResType of the record's first descriptor
  EFI_DEVICE_PATH_PROTOCOL End;    // END_DEVICE_PATH_TYPE / END_ENTIRE_DEVICE_PATH_SUBTYPE
};
static_assert(sizeof(MMIO_DEVICE_PATH) == 33);
static_assert(offsetof(MMIO_DEVICE_PATH, Header) == 0);
static_assert(offsetof(MMIO_DEVICE_PATH, Guid) == 4);
static_assert(offsetof(MMIO_DEVICE_PATH, BaseAddress) == 20);
static_assert(offsetof(MMIO_DEVICE_PATH, ResourceType) == 28);
static_assert(offsetof(MMIO_DEVICE_PATH, End) == 29);

constexpr UINT16 MMIO_DEVICE_PATH_VENDOR_NODE_LENGTH = offsetof(MMIO_DEVICE_PATH, End);
