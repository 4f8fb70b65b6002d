/*
 * Turns a handle that carries an MMIO device record into a PublishedDevice, collecting whatever is
 * malformed as problem text on that device. ReadBackDevice picks the record and path interfaces
 * out of the handle, then a DeviceReader fills the entry: the record first, its resource list
 * through a ResourceWalker, and the path last, because the path is compared with the windows the
 * record gave. Reads of the record and its list are bounded by the pool extent at their address.
 * WalkResources offers the same walk for bytes the caller already holds.
 */
#include "board/consumer/Consumer.h"

#include <cstring>
#include <iterator>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/consumer/ConsumerLayouts.h"

namespace board {

namespace {

// Room made at once for the devices read back: the driver publishes four controllers.
constexpr size_t DEVICES_RESERVED = 4;

// Copies with memcpy because a field need not be aligned: a large item's length sits at offset 1,
// where reading through a cast pointer would be undefined. The caller must already have checked
// that the bytes are there.
template <typename T> T Field(const uint8_t *Bytes, uint64_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes + Offset, sizeof Value);
  return Value;
}

// One step of the walk over a resource list (ACPI 6.5 section 6.4).
class ResourceWalker {
public:
  ResourceWalker(const uint8_t *Bytes, uint64_t Available, uint64_t Address, uint64_t Size)
      : Bytes(Bytes), Available(Available), Address(Address), AllocationSize(Size) {}

  // The windows and problems, once: the bytes walked are Bytes[0, Walked()).
  ResourceWalk Walk() {
    Items();
    // Result is a member, so returning it without the move would copy it. The move takes its
    // contents away, so a walker serves for one walk.
    return std::move(Result);
  }
  uint64_t Walked() const { return End; }

private:
  // Borrowed, not copied: the buffer must outlive the walk.
  const uint8_t *Bytes;
  uint64_t Available, Address, AllocationSize;
  ResourceWalk Result;
  uint64_t End = 0; // every item walked lies before it: items follow one another from 0

  void Bad(const std::string &Text) { Result.Problems.push_back(Text); }
  void Items();
  bool Fits(uint64_t Offset, uint64_t Size);
  bool EndTag(uint64_t Offset, uint64_t Length);
  void QWord(uint64_t Offset, uint64_t Length);
};

// False, and the overrun named as the pool watch names a driver's, when an item does not fit.
bool ResourceWalker::Fits(uint64_t Offset, uint64_t Size) {
  // The subtraction cannot wrap, because Items moves Offset only past items that fitted and so
  // keeps it at or below Available. Writing it as Offset + Size <= Available would lose that
  // guarantee for a huge Size. With 40 bytes available, a 46-byte descriptor at offset 0 is 6
  // bytes too long.
  if (Size <= Available - Offset) {
    return true;
  }
  Bad("resource descriptor at " + Hex(Address + Offset) + " runs " +
      ByteCount(Offset + Size - Available) + " past its " + std::to_string(AllocationSize) +
      "-byte pool allocation");
  return false;
}

// ACPI 6.5 section 6.4.2.9: the End Tag closes the list; its checksum makes every byte of the
// list sum to zero, and a checksum of 0 says there is none to check.
bool ResourceWalker::EndTag(uint64_t Offset, uint64_t Length) {
  namespace E = layout::end_tag;
  // A tag of 0x78 has the End Tag's name but length 0, so no checksum byte belongs to it. The
  // length is tested before the fit so that the wrong length is the problem reported.
  if (Length != E::SIZE - 1) {
    Bad("End Tag " + Hex(Bytes[Offset], 2) + " at " + Hex(Address + Offset) + " has length " +
        std::to_string(Length) + ", not 1");
    return false;
  }
  if (!Fits(Offset, E::SIZE)) {
    return false;
  }
  // Set before the checksum is judged, so a list with a wrong checksum is still kept through its
  // End Tag.
  End = Offset + E::SIZE;
  const uint8_t Checksum = Bytes[Offset + E::CHECKSUM];
  uint8_t Sum = 0;
  // The sum covers the list from its first byte through the checksum itself, modulo 256: if the
  // other bytes add up to 0x1F0, a checksum of 0x10 brings the sum to 0.
  for (uint64_t At = 0; At < Offset + E::SIZE; At++) {
    Sum = static_cast<uint8_t>(Sum + Bytes[At]);
  }
  if (Checksum != 0 && Sum != 0) {
    Bad("End Tag checksum " + Hex(Checksum, 2) + " leaves the resource data summing to " +
        Hex(Sum, 2) + ", not 0");
  }
  return true;
}

// Items has checked that the header and Length bytes fit, so once Length is at least 43 the fields
// up to byte 46 can be read. Only a shorter descriptor yields no window; the other faults are
// reported and the window is kept with its raw values.
void ResourceWalker::QWord(uint64_t Offset, uint64_t Length) {
  namespace Q = layout::qword_descriptor;
  const uint8_t *Desc = Bytes + Offset;
  if (Length < Q::LENGTH_VALUE) {
    Bad("QWord descriptor length " + std::to_string(Length) + ", less than " +
        std::to_string(Q::LENGTH_VALUE));
    return;
  }
  ResourceWindow Window;
  Window.ResourceType = Desc[Q::RESOURCE_TYPE];
  Window.Granularity = Field<uint64_t>(Desc, Q::GRANULARITY);
  Window.Minimum = Field<uint64_t>(Desc, Q::MINIMUM);
  Window.Maximum = Field<uint64_t>(Desc, Q::MAXIMUM);
  Window.Length = Field<uint64_t>(Desc, Q::ADDRESS_LENGTH);
  // Stays 0 for a granularity that is neither width, which also keeps the 4 GiB test below from
  // applying.
  Window.AddressWidth = 0;
  if (Window.Granularity == Q::ADDRESS_WIDTH_32 || Window.Granularity == Q::ADDRESS_WIDTH_64) {
    Window.AddressWidth = static_cast<unsigned>(Window.Granularity);
  } else {
    Bad("QWord descriptor granularity " + std::to_string(Window.Granularity) +
        " is no address width (32 or 64)");
  }
  if (Window.AddressWidth == Q::ADDRESS_WIDTH_32 && Window.Maximum > 0xFFFFFFFFULL) {
    Bad("32-bit window ends at " + Hex(Window.Maximum) + ", above 4 GiB");
  }
  // Maximum is inclusive: 0x1000 to 0x1FFF needs a Length of 0x1000. The arithmetic is modulo
  // 2^64, so a window over the full 64-bit range compares as length 0.
  if (Window.Maximum - Window.Minimum + 1 != Window.Length) {
    Bad("descriptor range and length disagree");
  }
  Result.Windows.push_back(Window);
}

// Steps from item to item by the length each one declares. A header must fit before its length is
// read, and the whole item before Offset passes it, so an item cut off by the allocation ends the
// walk and is left out of Walked().
void ResourceWalker::Items() {
  namespace I = layout::resource_item;
  uint64_t Offset = 0;
  // The End Tag counts towards the limit, so with a limit of 16 at most 15 items can precede it.
  for (unsigned Count = 0; Count < layout::MAX_DESCRIPTORS; Count++) {
    if (!Fits(Offset, I::SMALL_HEADER)) {
      return;
    }
    const uint8_t Tag = Bytes[Offset];
    if ((Tag & I::LARGE) == 0) {
      // A tag of 0x22, for example, splits into name 4 and length 2, so the item takes 3 bytes
      // with its tag.
      const uint64_t Length = Tag & I::SMALL_LENGTH_MASK;
      const uint8_t Name = (Tag >> I::SMALL_NAME_SHIFT) & I::SMALL_NAME_MASK;
      if (Name == layout::end_tag::NAME) {
        EndTag(Offset, Length);
        return;
      }
      if (!Fits(Offset, I::SMALL_HEADER + Length)) {
        return;
      }
      Bad("skipped small resource item " + Hex(Name, 2) + " (tag " + Hex(Tag, 2) + ") at " +
          Hex(Address + Offset) + ": the board reads QWord descriptors and the End Tag");
      End = Offset + I::SMALL_HEADER + Length;
      Offset += I::SMALL_HEADER + Length;
      continue;
    }
    if (!Fits(Offset, I::LARGE_HEADER)) {
      return;
    }
    // The length leaves out the 3-byte header: a value of 43 means a 46-byte item, and the next
    // tag lies 46 bytes on.
    const uint64_t Length = Field<uint16_t>(Bytes + Offset, I::LARGE_LENGTH);
    if (!Fits(Offset, I::LARGE_HEADER + Length)) {
      return;
    }
    // Moved before the descriptor is decoded, so one that QWord rejects as too short still counts
    // as walked.
    End = Offset + I::LARGE_HEADER + Length;
    if (Tag == layout::qword_descriptor::TAG) {
      QWord(Offset, Length);
    } else {
      Bad("skipped large resource item " + Hex(Tag & I::LARGE_NAME_MASK, 2) + " (tag " +
          Hex(Tag, 2) + ", " + ByteCount(I::LARGE_HEADER + Length) + ") at " +
          Hex(Address + Offset) + ": the board reads QWord descriptors and the End Tag");
    }
    Offset += I::LARGE_HEADER + Length;
  }
  Bad("resource list has no End Tag within " + std::to_string(layout::MAX_DESCRIPTORS) +
      " descriptors");
}

class DeviceReader {
public:
  DeviceReader(const Machine &Cpu, const RegionOf &Where, const PoolExtentOf &Extent,
               PublishedDevice &Device)
      : Cpu(Cpu), Where(Where), Extent(Extent), Device(Device) {}

  void Record();
  void Path();

private:
  const Machine &Cpu;
  const RegionOf &Where;
  const PoolExtentOf &Extent;
  PublishedDevice &Device;

  void Bad(const std::string &Text) { Device.Problems.push_back(Text); }
  void DeviceType();
  void Resources(uint64_t At, const uint8_t *Header);
  void CheckPathAgainstRecord(const ParsedPath &Parsed);
};

// Stops early only when the record itself cannot be read whole from live pool; later faults are
// noted and reading goes on. DeviceType needs DeviceTypePointer, so the header fields are stored
// first.
void DeviceReader::Record() {
  namespace L = layout::mmio_device;
  const PoolExtent Holder = Extent(Device.Record);
  if (!Holder.Live) {
    Bad("MMIO device record at " + Hex(Device.Record) + " lies in " + Where(Device.Record));
    return;
  }
  // A record with 24 bytes left in its allocation is 8 short of the 32 needed, and nothing of it
  // is read.
  if (Holder.Available < L::SIZE) {
    Bad("MMIO device record at " + Hex(Device.Record) + " runs " +
        ByteCount(L::SIZE - Holder.Available) + " past its " +
        std::to_string(Holder.AllocationSize) + "-byte pool allocation");
    return;
  }
  uint8_t Header[L::SIZE];
  Cpu.Read(Device.Record, Header, L::SIZE);
  Device.DeviceTypePointer = Field<uint64_t>(Header, L::DEVICE_TYPE);
  Device.DmaMode = Field<uint32_t>(Header, L::DMA_TYPE);
  Device.InitHook = Field<uint64_t>(Header, L::INIT_HOOK);
  const auto ResourceList = Field<uint64_t>(Header, L::RESOURCES);
  DeviceType();
  if (ResourceList != Device.Record + L::SIZE) {
    Bad("ResourceList " + Hex(ResourceList) + " does not follow the record");
  }
  // The walk follows the pointer the record holds, even when it was just reported as not following
  // the record.
  Resources(ResourceList, Header);
}

void DeviceReader::DeviceType() {
  // Stored before the GUID is read, so the location is known even when the read fails and
  // DeviceType stays empty.
  Device.DeviceTypeLocation = Where(Device.DeviceTypePointer);
  std::array<uint8_t, 16> Type;
  if (!ReadGuid(Cpu, Device.DeviceTypePointer, Type)) {
    Bad("DeviceType " + Hex(Device.DeviceTypePointer) + " cannot be read");
  } else if (Type == AHCI_DEVICE_TYPE_GUID_BYTES) {
    Device.DeviceType = "AHCI";
  } else {
    Device.DeviceType = GuidText(Type);
    Bad("DeviceType names " + Device.DeviceType +
        ", a device type unknown to the board (not AHCI)");
  }
}

// The record's bytes are its header and the items walked: the list is read straight in after
// the header and cut back to what the walk took, so they are made in one piece.
void DeviceReader::Resources(uint64_t At, const uint8_t *Header) {
  namespace L = layout::mmio_device;
  // Looked up afresh for the list's own address, since the pointer may lead into another
  // allocation than the record's.
  const PoolExtent Holder = Extent(At);
  if (!Holder.Live) {
    Device.RecordBytes.assign(Header, Header + L::SIZE);
    Bad("ResourceList " + Hex(At) + " lies in " + Where(At));
    return;
  }
  Device.RecordBytes.resize(L::SIZE + Holder.Available);
  std::memcpy(Device.RecordBytes.data(), Header, L::SIZE);
  uint8_t *List = Device.RecordBytes.data() + L::SIZE;
  Cpu.Read(At, List, Holder.Available);
  ResourceWalker Walker(List, Holder.Available, At, Holder.AllocationSize);
  ResourceWalk Walk = Walker.Walk();
  // A 48-byte list in 64 available bytes first gives a 96-byte buffer, cut here to 80. The walker
  // still points into the buffer but is not used after this; the windows are copies.
  Device.RecordBytes.resize(L::SIZE + Walker.Walked());
  Device.Windows = std::move(Walk.Windows);
  // Appended, because Record and DeviceType may already have reported problems.
  Device.Problems.insert(Device.Problems.end(), std::make_move_iterator(Walk.Problems.begin()),
                         std::make_move_iterator(Walk.Problems.end()));
}

// A binding driver finds the device by the record; the path must name the same window, and a
// device handle's path locates one device, so a second instance has nothing to describe.
void DeviceReader::CheckPathAgainstRecord(const ParsedPath &Parsed) {
  namespace V = layout::vendor_path;
  if (Parsed.Instances > 1) {
    Bad("device path has " + std::to_string(Parsed.Instances) +
        " instances; a device handle's path locates one device");
  }
  // The base is compared only when the first node is a vendor node long enough to hold it and the
  // record gave a window. Only the first window counts.
  const PathNode &First = Parsed.Nodes.front();
  if (First.Type == device_path::HARDWARE && First.SubType == device_path::HW_VENDOR &&
      First.Length >= V::MIN_SIZE && !Device.Windows.empty()) {
    // PathBytes begins with the first node, so the node's offset 20, after a 4-byte header and a
    // 16-byte GUID, is also the offset into the path.
    const auto Base = Field<uint64_t>(Device.PathBytes.data(), V::BASE);
    if (Base != Device.Windows[0].Minimum) {
      Bad("device path base " + Hex(Base) + " differs from the record's window");
    }
  }
}

void DeviceReader::Path() {
  if (Device.Path == 0) {
    Bad("no device path on the handle");
    return;
  }
  // Compares the whole region name, so "freed pool" is refused too.
  if (Where(Device.Path) != "pool") {
    Bad("device path at " + Hex(Device.Path) + " lies in " + Where(Device.Path));
    return;
  }
  PathReading Reading = ReadDevicePath(Cpu, Device.Path, Extent);
  if (!Reading.Problem.empty()) {
    Bad(Reading.Problem);
    return;
  }
  // Stored before the text is made and the check runs, as both work from PathBytes. A path with a
  // problem leaves PathBytes and PathText empty.
  Device.PathBytes = std::move(Reading.Bytes);
  Device.PathText = DevicePathText(Device.PathBytes);
  CheckPathAgainstRecord(Reading.Parsed);
}

} // namespace

ResourceWalk WalkResources(const uint8_t *Bytes, uint64_t Available, uint64_t Address,
                           uint64_t AllocationSize) {
  ResourceWalker Walker(Bytes, Available, Address, AllocationSize);
  ResourceWalk Walk = Walker.Walk();
  // Copied here and not in the walker, because DeviceReader already has these bytes in
  // RecordBytes.
  Walk.Bytes.assign(Bytes, Bytes + Walker.Walked());
  return Walk;
}

std::vector<PublishedDevice> ReadBackDevices(const Machine &Cpu,
                                             const std::vector<HandleEntry> &Handles,
                                             const RegionOf &Where, const PoolExtentOf &Extent) {
  std::vector<PublishedDevice> Devices;
  for (const auto &Handle : Handles) {
    ReadBackDevice(Cpu, Handle, Where, Extent, Devices);
  }
  return Devices;
}

void ReadBackDevice(const Machine &Cpu, const HandleEntry &Handle, const RegionOf &Where,
                    const PoolExtentOf &Extent, std::vector<PublishedDevice> &Devices) {
  uint64_t Record = 0, Path = 0;
  // If a protocol appears twice on the handle, the later entry wins.
  for (const auto &Entry : Handle.Protocols) {
    if (Entry.Guid == MMIO_DEVICE_PROTOCOL_GUID_BYTES) {
      Record = Entry.Interface;
    } else if (Entry.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES) {
      Path = Entry.Interface;
    }
  }
  // A binding driver for MMIO devices looks only at handles with the record: an image handle,
  // a console or a handle with protocols of the image's own is no device it could bind.
  if (Record == 0) {
    return;
  }
  if (Devices.empty()) {
    Devices.reserve(DEVICES_RESERVED);
  }
  // The reference holds only until Devices grows again; the reader that keeps it is gone before
  // the next device is added.
  PublishedDevice &Device = Devices.emplace_back();
  Device.Handle = Handle.Value;
  Device.Record = Record;
  Device.Path = Path;
  DeviceReader Reader(Cpu, Where, Extent, Device);
  // Must run before Path, which compares against Device.Windows.
  Reader.Record();
  Reader.Path();
}

} // namespace board
