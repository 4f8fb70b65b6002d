// The MMIO AHCI consumer: see MmioConsumer.h.
#include "tests/board/drivers/MmioConsumer.h"

namespace mmioconsumer {
namespace {

// The record's fields (offset, size): DeviceType 0/8, DmaMode 8/4, InitHook 16/8,
// ResourceList 24/8.
constexpr UINTN RECORD_DEVICE_TYPE = 0;
constexpr UINTN RECORD_DMA_MODE = 8;
constexpr UINTN RECORD_RESOURCE_LIST = 24;
// ACPI 6.5 6.4.3.5.1: the QWord Address Space Descriptor, 46 bytes, length field 43.
constexpr UINT8 QWORD_DESCRIPTOR = 0x8A;
constexpr UINT16 QWORD_LENGTH = 43;
constexpr UINTN QWORD_SIZE = 46;
constexpr UINTN QWORD_RESOURCE_TYPE = 3, QWORD_GRANULARITY = 6, QWORD_MINIMUM = 14;
constexpr UINTN QWORD_MAXIMUM = 22, QWORD_TRANSLATION = 30, QWORD_LENGTH_FIELD = 38;
constexpr UINT8 RESOURCE_TYPE_MEMORY = 0;
constexpr UINT8 END_TAG = 0x79; // ACPI 6.5 6.4.2.9
// UEFI 10.3.2.4 and 10.3.1: the vendor hardware node carrying the base, and the end node.
constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01, HW_VENDOR_DP = 0x04;
constexpr UINT16 MMIO_VENDOR_NODE_LENGTH = 29;
constexpr UINTN VENDOR_GUID = 4, VENDOR_BASE = 20, VENDOR_RESOURCE_TYPE = 28;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F, END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
// Bounds on the walks: a record or path that does not end within them is refused.
constexpr UINTN MAX_DESCRIPTORS = 8;
constexpr UINTN MAX_PATH_NODES = 8;

UINT64 Read(const UINT8 *At, UINTN Size) {
  UINT64 Value = 0;
  for (UINTN Byte = Size; Byte > 0; Byte--) {
    Value = (Value << 8) | At[Byte - 1];
  }
  return Value;
}

bool SameGuid(const UINT8 *Bytes, const EFI_GUID &Guid) {
  const auto *Expected = reinterpret_cast<const UINT8 *>(&Guid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Bytes[Index] != Expected[Index]) {
      return false;
    }
  }
  return true;
}

// One QWord descriptor: a memory range whose maximum is minimum + length - 1, with the
// granularity that says how wide its addresses are, and no translation (memory is mapped 1:1).
const CHAR16 *CheckDescriptor(const UINT8 *Descriptor) {
  if (Read(Descriptor + 1, 2) != QWORD_LENGTH) {
    return u"a QWord descriptor whose length field is not 43";
  }
  if (Descriptor[QWORD_RESOURCE_TYPE] != RESOURCE_TYPE_MEMORY) {
    return u"a QWord descriptor that is not a memory range";
  }
  UINT64 Granularity = Read(Descriptor + QWORD_GRANULARITY, 8);
  UINT64 Minimum = Read(Descriptor + QWORD_MINIMUM, 8);
  UINT64 Maximum = Read(Descriptor + QWORD_MAXIMUM, 8);
  UINT64 Length = Read(Descriptor + QWORD_LENGTH_FIELD, 8);
  if (Length == 0 || Maximum < Minimum || Maximum - Minimum != Length - 1) {
    return u"a range maximum that is not minimum + length - 1";
  }
  if (Granularity != 32 && Granularity != 64) {
    return u"a granularity that is neither 32 nor 64";
  }
  if (Granularity == 32 && Maximum > 0xFFFFFFFF) {
    return u"a 32-bit granularity for a range above 4 GiB";
  }
  if (Read(Descriptor + QWORD_TRANSLATION, 8) != 0) {
    return u"a translation offset on a memory range";
  }
  return nullptr;
}

const CHAR16 *ReadResources(const UINT8 *List, MMIO_CONSUMER_BINDING &Binding) {
  if (List == nullptr) {
    return u"no resource list";
  }
  for (UINTN Index = 0; Index < MAX_DESCRIPTORS; Index++, List += QWORD_SIZE) {
    if (List[0] == END_TAG) {
      return Binding.MemoryDescriptors == 0 ? u"no memory descriptor" : nullptr;
    }
    if (List[0] != QWORD_DESCRIPTOR) {
      return u"a resource descriptor other than a QWord address space descriptor";
    }
    if (const CHAR16 *Problem = CheckDescriptor(List)) {
      return Problem;
    }
    if (Binding.MemoryDescriptors++ == 0) {
      Binding.BaseAddress = Read(List + QWORD_MINIMUM, 8);
      Binding.Length = Read(List + QWORD_LENGTH_FIELD, 8);
      Binding.Granularity = Read(List + QWORD_GRANULARITY, 8);
    }
  }
  return u"no End Tag after 8 descriptors";
}

// The path: nodes of at least their 4-byte header, one MMIO vendor node that repeats the first
// descriptor's base and resource type, closed by an End Entire node of length 4.
const CHAR16 *ReadPath(const UINT8 *Node, const MMIO_CONSUMER_BINDING &Binding) {
  bool Vendor = false;
  for (UINTN Index = 0; Index < MAX_PATH_NODES; Index++) {
    UINT16 Length = static_cast<UINT16>(Read(Node + 2, 2));
    if (Length < 4) {
      return u"a device path node shorter than its header";
    }
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      if (Node[1] != END_ENTIRE_DEVICE_PATH_SUBTYPE || Length != 4) {
        return u"an end node that is not End Entire Device Path of length 4";
      }
      return Vendor ? nullptr : u"no MMIO vendor node in the device path";
    }
    if (Node[0] == HARDWARE_DEVICE_PATH && Node[1] == HW_VENDOR_DP && Length >= 20 &&
        SameGuid(Node + VENDOR_GUID, MMIO_DEVICE_PROTOCOL_GUID)) {
      if (Length != MMIO_VENDOR_NODE_LENGTH) {
        return u"an MMIO vendor node whose length is not 29";
      }
      if (Read(Node + VENDOR_BASE, 8) != Binding.BaseAddress) {
        return u"a device path base that is not the descriptor's range minimum";
      }
      if (Node[VENDOR_RESOURCE_TYPE] != RESOURCE_TYPE_MEMORY) {
        return u"a device path resource type that is not the descriptor's";
      }
      Vendor = true;
    }
    Node += Length;
  }
  return u"no end node after 8 device path nodes";
}

} // namespace

EFI_STATUS ReadDevice(const VOID *Record, const VOID *Path, MMIO_CONSUMER_BINDING &Binding,
                      const CHAR16 *&Problem) {
  const auto *Bytes = static_cast<const UINT8 *>(Record);
  Binding.Signature = MMIO_CONSUMER_BINDING_SIGNATURE;
  Binding.BaseAddress = Binding.Length = Binding.Granularity = 0;
  Binding.MemoryDescriptors = 0;
  Binding.DmaMode = static_cast<UINT32>(Read(Bytes + RECORD_DMA_MODE, 4));
  const auto *Type = reinterpret_cast<const UINT8 *>(Read(Bytes + RECORD_DEVICE_TYPE, 8));
  Problem =
      Type == nullptr || !SameGuid(Type, AHCI_DEVICE_TYPE_GUID)
          ? u"a device type that is not AHCI"
          : ReadResources(reinterpret_cast<const UINT8 *>(Read(Bytes + RECORD_RESOURCE_LIST, 8)),
                          Binding);
  if (Problem == nullptr) {
    Problem = ReadPath(static_cast<const UINT8 *>(Path), Binding);
  }
  return Problem == nullptr ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

} // namespace mmioconsumer
