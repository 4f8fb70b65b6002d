// A binding driver for published non-discoverable AHCI devices: it binds each handle that carries
// an MMIO device record of the AHCI type and a device path, reads the record and the path as a
// driver that brings up the device must (every field checked against the ACPI and UEFI rules),
// and leaves what it read on the controller under a protocol of its own, MMIO_CONSUMER_BINDING,
// and as one line on ConOut.
//
// It keeps its own copy of the layouts it reads (ACPI 6.5 section 6.4.3.5.1 and 6.4.2.9, UEFI
// 2.10 section 10.3.2.4, and the record's field order), read a byte at a time, so that it reads
// the published bytes independently of the code that wrote them.
#pragma once

#include "tests/UefiProtocols.h"

namespace mmioconsumer {

// {0D51905B-B77E-452A-A2C0-ECA0CC8D514A}, the record's protocol, and
// {C7D35798-E4D2-4A93-B145-54889F02584B}, the AHCI device type.
inline constexpr EFI_GUID MMIO_DEVICE_PROTOCOL_GUID = {
    0x0D51905B, 0xB77E, 0x452A, {0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A}};
inline constexpr EFI_GUID AHCI_DEVICE_TYPE_GUID = {
    0xC7D35798, 0xE4D2, 0x4A93, {0xB1, 0x45, 0x54, 0x88, 0x9F, 0x02, 0x58, 0x4B}};
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// The consumer's own protocol: {8F5D2E1A-4C3B-4B6E-9A27-3D1C5E7F9B02}.
inline constexpr EFI_GUID MMIO_CONSUMER_BINDING_GUID = {
    0x8F5D2E1A, 0x4C3B, 0x4B6E, {0x9A, 0x27, 0x3D, 0x1C, 0x5E, 0x7F, 0x9B, 0x02}};

constexpr UINT64 MMIO_CONSUMER_BINDING_SIGNATURE = 0x444E49424F494D4D; // "MMIOBIND"

// What Start read from one device, installed on its controller until Stop.
struct MMIO_CONSUMER_BINDING {
  UINT64 Signature;
  UINT64 BaseAddress; // the memory descriptor's range minimum, which the path repeats
  UINT64 Length;      // the descriptor's address length
  UINT64 Granularity; // 32 or 64
  UINT32 DmaMode;
  UINT32 MemoryDescriptors; // QWord memory descriptors before the End Tag
};
static_assert(sizeof(MMIO_CONSUMER_BINDING) == 40);
static_assert(offsetof(MMIO_CONSUMER_BINDING, BaseAddress) == 8);
static_assert(offsetof(MMIO_CONSUMER_BINDING, Length) == 16);
static_assert(offsetof(MMIO_CONSUMER_BINDING, Granularity) == 24);
static_assert(offsetof(MMIO_CONSUMER_BINDING, DmaMode) == 32);
static_assert(offsetof(MMIO_CONSUMER_BINDING, MemoryDescriptors) == 36);

// Reads Record (the MMIO device interface) and Path (the device path on the same handle) into
// Binding. EFI_SUCCESS, or EFI_DEVICE_ERROR with Problem naming the first rule broken.
EFI_STATUS ReadDevice(const VOID *Record, const VOID *Path, MMIO_CONSUMER_BINDING &Binding,
                      const CHAR16 *&Problem);

// Installs the driver binding and component name 2 on ImageHandle: what the image's entry does.
EFI_STATUS Install(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_DRIVER_BINDING_PROTOCOL *Binding();

} // namespace mmioconsumer
