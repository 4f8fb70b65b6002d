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

// ACPI 6.5 section 6.4.3.5.1, QWord Address Space Descriptor: 46 bytes.
namespace qword_descriptor {
constexpr uint8_t TAG = 0x8A;
constexpr uint64_t LENGTH = 1; // UINT16, bytes after the 3-byte header
constexpr uint16_t LENGTH_VALUE = 43;
constexpr uint64_t RESOURCE_TYPE = 3; // 0: memory range
constexpr uint64_t GRANULARITY = 6;
constexpr uint64_t MINIMUM = 14;
constexpr uint64_t MAXIMUM = 22;
constexpr uint64_t TRANSLATION = 30;
constexpr uint64_t ADDRESS_LENGTH = 38;
constexpr uint64_t SIZE = 46;
static_assert(GRANULARITY + 8 == MINIMUM && MINIMUM + 8 == MAXIMUM);
static_assert(MAXIMUM + 8 == TRANSLATION && TRANSLATION + 8 == ADDRESS_LENGTH);
static_assert(ADDRESS_LENGTH + 8 == SIZE && 3 + LENGTH_VALUE == SIZE);
} // namespace qword_descriptor

// ACPI 6.5 section 6.4.2.9, End Tag: the small item 0x79 and a checksum byte.
namespace end_tag {
constexpr uint8_t TAG = 0x79;
constexpr uint64_t SIZE = 2;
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
