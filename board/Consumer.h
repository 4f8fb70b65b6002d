// Reads every published handle back as a binding driver would: protocols by GUID content,
// the MMIO device record with its DeviceType followed and its descriptors walked to the End Tag,
// and the device path validated and rendered in UEFI text form.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board/Handles.h"
#include "board/Machine.h"

namespace board {

struct ResourceWindow {
  uint8_t ResourceType;
  uint64_t Granularity, Minimum, Maximum, Length;
};

struct PublishedDevice {
  uint64_t Handle = 0;
  uint64_t Record = 0;              // the MMIO device interface, 0 if absent
  std::vector<uint8_t> RecordBytes; // header, descriptors and End Tag as found
  uint64_t DeviceTypePointer = 0;
  std::string DeviceType;         // "AHCI", or the GUID it names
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

std::vector<PublishedDevice>
ReadBackDevices(const Machine &Cpu, const std::vector<HandleEntry> &Handles, const RegionOf &Where);

} // namespace board
