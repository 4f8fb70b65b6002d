// Reads every published MMIO device back as a binding driver would: protocols by GUID content,
// the MMIO device record with its DeviceType followed and its descriptors walked to the End Tag,
// and the device path validated and rendered in UEFI text form.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board/firmware/handles/DevicePath.h"
#include "board/firmware/handles/Handles.h"
#include "board/machine/Machine.h"

namespace board {

struct ResourceWindow {
  uint8_t ResourceType;
  uint64_t Granularity;  // the raw field
  unsigned AddressWidth; // 32 or 64, what UEFI uses the granularity for; 0 when it is neither
  uint64_t Minimum, Maximum, Length;
};

// ACPI 6.5 section 6.4: the resource descriptors in Bytes[0, Available), walked by tag and
// length to the End Tag. Address and AllocationSize only name where the list lies.
struct ResourceWalk {
  std::vector<ResourceWindow> Windows;
  std::vector<uint8_t> Bytes; // every item walked, the End Tag included
  std::vector<std::string> Problems;
};
ResourceWalk WalkResources(const uint8_t *Bytes, uint64_t Available, uint64_t Address,
                           uint64_t AllocationSize);

struct PublishedDevice {
  uint64_t Handle = 0;
  uint64_t Record = 0;              // the MMIO device interface, 0 if absent
  std::vector<uint8_t> RecordBytes; // header, descriptors and End Tag as found
  uint64_t DeviceTypePointer = 0;
  std::string DeviceType;         // "AHCI", or the GUID it names when that is unknown
  std::string DeviceTypeLocation; // "pool", "image", ...
  uint32_t DmaMode = 0;
  uint64_t InitHook = 0;
  std::vector<ResourceWindow> Windows;
  uint64_t Path = 0;                 // the device path interface, 0 if absent
  std::vector<uint8_t> PathBytes;    // through the end node
  std::string PathText;              // UEFI text form
  std::vector<std::string> Problems; // malformed record or path
};

// Names the region an address lies in: "pool", "freed pool", "image", "stack", ...
using RegionOf = std::function<std::string(uint64_t)>;

// Every handle that carries an MMIO device record, read back; the others are no MMIO devices and
// are left alone. Extent bounds every read by the pool allocation that holds what is read.
std::vector<PublishedDevice> ReadBackDevices(const Machine &Cpu,
                                             const std::vector<HandleEntry> &Handles,
                                             const RegionOf &Where, const PoolExtentOf &Extent);
// The same for one handle, appended to Devices when it carries an MMIO device record: a caller
// with its handles in several lists reads them without joining the lists first.
void ReadBackDevice(const Machine &Cpu, const HandleEntry &Handle, const RegionOf &Where,
                    const PoolExtentOf &Extent, std::vector<PublishedDevice> &Devices);

} // namespace board
