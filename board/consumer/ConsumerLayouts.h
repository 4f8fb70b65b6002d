// The layouts a driver that binds MMIO devices reads, written down here from their manuals and
// kept apart from the publishing driver's own headers, so that a layout mistake there cannot
// hide itself here.
#pragma once

#include <cstdint>

namespace board::layout {

// MMIO_DEVICE (the record under MMIO_DEVICE_PROTOCOL_GUID): four 8-byte fields.
namespace mmio_device {
constexpr uint64_t DEVICE_TYPE = 0; // EFI_GUID *, the kind of device
constexpr uint64_t DMA_TYPE = 8;    // UINT32, DMA coherence
constexpr uint64_t INIT_HOOK = 16;  // optional initialisation function, 0 for none
constexpr uint64_t RESOURCES = 24;  // the ACPI resource descriptors
constexpr uint64_t SIZE = 32;       // the descriptors follow directly
static_assert(RESOURCES + 8 == SIZE);
} // namespace mmio_device

// ACPI 6.5 section 6.4.1: a resource data item's tag byte. Bit 7 clear: a small item, name in
// bits 6:3, length of what follows the tag in bits 2:0. Bit 7 set: a large item, name in bits
// 6:0, and a 16-bit length of what follows the 3-byte header in bytes 1 and 2.
namespace resource_item {
constexpr uint8_t LARGE = 0x80;
constexpr uint8_t SMALL_NAME_SHIFT = 3, SMALL_NAME_MASK = 0x0F, SMALL_LENGTH_MASK = 0x07;
constexpr uint8_t LARGE_NAME_MASK = 0x7F;
constexpr uint64_t SMALL_HEADER = 1;
constexpr uint64_t LARGE_HEADER = 3;
constexpr uint64_t LARGE_LENGTH = 1; // UINT16
} // namespace resource_item

// ACPI 6.5 section 6.4.3.5.1, QWord Address Space Descriptor: 46 bytes, or more when an
// optional resource source follows.
namespace qword_descriptor {
constexpr uint8_t TAG = 0x8A;
constexpr uint64_t LENGTH = 1;        // UINT16, bytes after the 3-byte header
constexpr uint16_t LENGTH_VALUE = 43; // the minimum
constexpr uint64_t RESOURCE_TYPE = 3; // 0: memory range
constexpr uint64_t GRANULARITY = 6;
constexpr uint64_t MINIMUM = 14;
constexpr uint64_t MAXIMUM = 22;
constexpr uint64_t TRANSLATION = 30;
constexpr uint64_t ADDRESS_LENGTH = 38;
constexpr uint64_t SIZE = 46;
// UEFI's resource descriptors use the granularity as the window's address width in bits.
constexpr uint64_t ADDRESS_WIDTH_32 = 32, ADDRESS_WIDTH_64 = 64;
constexpr uint8_t MEMORY_RANGE = 0;
static_assert(GRANULARITY + 8 == MINIMUM && MINIMUM + 8 == MAXIMUM);
static_assert(MAXIMUM + 8 == TRANSLATION && TRANSLATION + 8 == ADDRESS_LENGTH);
static_assert(ADDRESS_LENGTH + 8 == SIZE && 3 + LENGTH_VALUE == SIZE);
} // namespace qword_descriptor

// ACPI 6.5 section 6.4.2.9, End Tag: the small item 0x79 (name 0x0F, length 1) and a checksum
// byte that makes all the resource data sum to zero; a checksum of 0 is not checked.
namespace end_tag {
constexpr uint8_t TAG = 0x79;
constexpr uint8_t NAME = 0x0F;
constexpr uint64_t SIZE = 2;
constexpr uint64_t CHECKSUM = 1;
static_assert(TAG == (NAME << resource_item::SMALL_NAME_SHIFT | (SIZE - 1)));
} // namespace end_tag

// UEFI 2.10 section 10.3.2.4, Vendor-Defined Hardware Device Path: header, GUID, then the
// vendor data, which for these devices begins with the window's base address.
namespace vendor_path {
constexpr uint64_t GUID = 4;
constexpr uint64_t BASE = 20;
constexpr uint64_t MIN_SIZE = 29; // header, GUID, 8-byte base and one more data byte
static_assert(GUID + 16 == BASE);
} // namespace vendor_path

// How far the consumer walks a resource list before it gives up on finding the End Tag.
constexpr unsigned MAX_DESCRIPTORS = 16;

} // namespace board::layout
