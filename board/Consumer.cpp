/*
 * Turns each published handle into a PublishedDevice by reading the emulated machine's memory,
 * after sorting the handle's interfaces by GUID. A DeviceReader then follows the record to its
 * device type and resource list, and afterwards the device path. The record has to be read first,
 * because the path's base address is compared with the first window found there. Malformed data
 * ends only the step that met it and adds a line to the device's Problems, so a handle with
 * neither protocol still yields an entry.
 */
#include "board/Consumer.h"

#include <cstring>

#include "board/ConsumerLayouts.h"
#include "board/Guids.h"
#include "board/Hex.h"

namespace board {

namespace {

// Copies instead of casting because descriptor fields sit at unaligned offsets such as 6 and 14.
// There is no bounds check: the caller must know that Offset plus the size of T fits the buffer.
template <typename T> T Field(const uint8_t *Bytes, uint64_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes + Offset, sizeof Value);
  return Value;
}

// Keeps references only, so the machine, the region callback and the device must outlive the
// reader.
class DeviceReader {
public:
  DeviceReader(const Machine &Cpu, const RegionOf &Where, PublishedDevice &Device)
      : Cpu(Cpu), Where(Where), Device(Device) {}

  void Record();
  void Path();

private:
  const Machine &Cpu;
  const RegionOf &Where;
  PublishedDevice &Device;

  void Bad(const std::string &Text) { Device.Problems.push_back(Text); }
  void DeviceType();
  void Resources(uint64_t At);
  bool Descriptor(uint64_t At);
};

void DeviceReader::Record() {
  namespace L = layout::mmio_device;
  if (Device.Record == 0) {
    Bad("no MMIO device protocol on the handle");
    return;
  }
  // Both ends are tested: a record at 0x500000040 needs that byte and 0x50000005F in the pool. The
  // match is exact, so a region named "freed pool" is refused too.
  if (Where(Device.Record) != "pool" || Where(Device.Record + L::SIZE - 1) != "pool") {
    Bad("MMIO device record at " + Hex(Device.Record) + " lies in " + Where(Device.Record));
    return;
  }
  uint8_t Header[L::SIZE];
  Cpu.Read(Device.Record, Header, L::SIZE);
  Device.RecordBytes.assign(Header, Header + L::SIZE);
  Device.DeviceTypePointer = Field<uint64_t>(Header, L::DEVICE_TYPE);
  Device.DmaMode = Field<uint32_t>(Header, L::DMA_TYPE);
  Device.InitHook = Field<uint64_t>(Header, L::INIT_HOOK);
  const auto ResourceList = Field<uint64_t>(Header, L::RESOURCES);
  DeviceType();
  // A wrong pointer is reported but still followed, so the list it really names gets read.
  if (ResourceList != Device.Record + L::SIZE) {
    Bad("ResourceList " + Hex(ResourceList) + " does not follow the record");
  }
  Resources(ResourceList);
}

void DeviceReader::DeviceType() {
  Device.DeviceTypeLocation = Where(Device.DeviceTypePointer);
  std::array<uint8_t, 16> Type;
  if (!ReadGuid(Cpu, Device.DeviceTypePointer, Type)) {
    Bad("DeviceType " + Hex(Device.DeviceTypePointer) + " cannot be read");
  } else if (Type == AHCI_DEVICE_TYPE_GUID_BYTES) {
    Device.DeviceType = "AHCI";
  } else {
    Device.DeviceType = GuidText(Type);
    Bad("DeviceType names " + Device.DeviceType + ", not the AHCI device type");
  }
}

// ACPI 6.5, 6.4: walk the resource descriptors to the End Tag, never past the allocation.
void DeviceReader::Resources(uint64_t At) {
  for (unsigned Count = 0;; Count++) {
    uint8_t Tag = 0;
    // The region is tested before the read, so a list that leaves the pool is never followed
    // there.
    if (Count == layout::MAX_DESCRIPTORS || Where(At) != "pool" || !Cpu.Read(At, &Tag, 1)) {
      Bad("resource list runs off its allocation without an End Tag");
      return;
    }
    if (Tag == layout::end_tag::TAG) {
      uint8_t End[layout::end_tag::SIZE] = {};
      Cpu.Read(At, End, sizeof End);
      Device.RecordBytes.insert(Device.RecordBytes.end(), End, End + sizeof End);
      return;
    }
    if (Tag != layout::qword_descriptor::TAG) {
      Bad("unexpected resource descriptor type " + Hex(Tag, 2));
      return;
    }
    if (!Descriptor(At)) {
      return;
    }
    At += layout::qword_descriptor::SIZE;
  }
}

// False ends the walk, since the next descriptor is found by adding this one's fixed size.
bool DeviceReader::Descriptor(uint64_t At) {
  namespace Q = layout::qword_descriptor;
  uint8_t Desc[Q::SIZE];
  if (Where(At + Q::SIZE - 1) != "pool" || !Cpu.Read(At, Desc, Q::SIZE)) {
    Bad("QWord descriptor runs off its allocation");
    return false;
  }
  // Stored before the length check, so a rejected descriptor still shows in the raw bytes.
  Device.RecordBytes.insert(Device.RecordBytes.end(), Desc, Desc + Q::SIZE);
  const auto Length = Field<uint16_t>(Desc, Q::LENGTH);
  if (Length != Q::LENGTH_VALUE) {
    Bad("QWord descriptor length " + std::to_string(Length) + ", not " +
        std::to_string(Q::LENGTH_VALUE));
    return false;
  }
  ResourceWindow Window;
  Window.ResourceType = Desc[Q::RESOURCE_TYPE];
  Window.Granularity = Field<uint64_t>(Desc, Q::GRANULARITY);
  Window.Minimum = Field<uint64_t>(Desc, Q::MINIMUM);
  Window.Maximum = Field<uint64_t>(Desc, Q::MAXIMUM);
  Window.Length = Field<uint64_t>(Desc, Q::ADDRESS_LENGTH);
  // Maximum is inclusive: 0x03230000 to 0x0323FFFF gives 0x10000. A mismatch is reported but the
  // window is kept.
  if (Window.Maximum - Window.Minimum + 1 != Window.Length) {
    Bad("descriptor range and length disagree");
  }
  Device.Windows.push_back(Window);
  return true;
}

void DeviceReader::Path() {
  namespace V = layout::vendor_path;
  if (Device.Path == 0) {
    Bad("no device path on the handle");
    return;
  }
  if (Where(Device.Path) != "pool") {
    Bad("device path at " + Hex(Device.Path) + " lies in " + Where(Device.Path));
    return;
  }
  const auto Path = ReadDevicePath(Cpu, Device.Path);
  if (!Path) {
    Bad("malformed device path at " + Hex(Device.Path));
    return;
  }
  Device.PathBytes = *Path;
  Device.PathText = DevicePathText(*Path);
  // The size check keeps the 8-byte read at offset 20 inside the path; without a window there is
  // nothing to compare.
  if (Path->size() >= V::MIN_SIZE && !Device.Windows.empty()) {
    const auto Base = Field<uint64_t>(Path->data(), V::BASE);
    if (Base != Device.Windows[0].Minimum) {
      Bad("device path base " + Hex(Base) + " differs from the record's window");
    }
  }
}

} // namespace

std::vector<PublishedDevice> ReadBackDevices(const Machine &Cpu,
                                             const std::vector<HandleEntry> &Handles,
                                             const RegionOf &Where) {
  std::vector<PublishedDevice> Devices;
  for (const auto &Handle : Handles) {
    PublishedDevice Device;
    Device.Handle = Handle.Value;
    for (const auto &Entry : Handle.Protocols) {
      // Other protocols are ignored, and if a GUID repeats the last interface wins.
      if (Entry.Guid == MMIO_DEVICE_PROTOCOL_GUID_BYTES) {
        Device.Record = Entry.Interface;
      } else if (Entry.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES) {
        Device.Path = Entry.Interface;
      }
    }
    DeviceReader Reader(Cpu, Where, Device);
    Reader.Record();
    Reader.Path();
    Devices.push_back(std::move(Device));
  }
  return Devices;
}

} // namespace board
