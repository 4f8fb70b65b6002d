#include "board/base/DevicePathNodes.h"

#include <cstdio>

#include "board/base/Guids.h"

namespace board {

namespace {

using device_path::HARDWARE_TYPE;
using device_path::MEDIA_TYPE;
using device_path::MESSAGING_TYPE;
constexpr NodeFieldForm HEX = NodeFieldForm::Hex;

// UEFI 2.10 section 10.3 for each layout, 10.6.1.6 for its text.
constexpr NodeLayout FIXED_NODES[] = {
    // 10.3.2.1 PCI: Function, then Device.
    {"Pci", HARDWARE_TYPE, 0x01, 6, 2, {{5, 1, HEX, false}, {4, 1, HEX, false}}},
    // 10.3.2.2 PC Card: function number.
    {"PcCard", HARDWARE_TYPE, 0x02, 5, 1, {{4, 1, HEX, false}}},
    // 10.3.2.3 Memory mapped: memory type, start and end address.
    {"MemoryMapped",
     HARDWARE_TYPE,
     0x03,
     24,
     3,
     {{4, 4, HEX, false}, {8, 8, HEX, false}, {16, 8, HEX, false}}},
    // 10.3.2.5 Controller: controller number.
    {"Ctrl", HARDWARE_TYPE, 0x05, 8, 1, {{4, 4, HEX, false}}},
    // 10.3.2.6 BMC: interface type, base address.
    {"BMC", HARDWARE_TYPE, 0x06, 13, 2, {{4, 1, HEX, false}, {5, 8, HEX, false}}},
    // 10.3.4.2 SCSI: target, LUN.
    {"Scsi", MESSAGING_TYPE, 0x02, 8, 2, {{4, 2, HEX, false}, {6, 2, HEX, false}}},
    // 10.3.4.5 USB: parent port, interface.
    {"USB", MESSAGING_TYPE, 0x05, 6, 2, {{4, 1, HEX, false}, {5, 1, HEX, false}}},
    // 10.3.4.18 SATA: HBA port, port multiplier port, LUN.
    {"Sata",
     MESSAGING_TYPE,
     0x12,
     10,
     3,
     {{4, 2, HEX, false}, {6, 2, HEX, false}, {8, 2, HEX, false}}},
    // 10.3.5.2 CD-ROM: boot entry, then start and size.
    {"CDROM", MEDIA_TYPE, 0x02, 24, 3, {{4, 4, HEX, false}, {8, 8, HEX, true}, {16, 8, HEX, true}}},
    // 10.3.5.5 to 10.3.5.7: media protocol, PIWG firmware file and volume, each a GUID.
    {"Media", MEDIA_TYPE, 0x05, 20, 1, {{4, 16, NodeFieldForm::Guid, false}}},
    {"FvFile", MEDIA_TYPE, 0x06, 20, 1, {{4, 16, NodeFieldForm::Guid, false}}},
    {"Fv", MEDIA_TYPE, 0x07, 20, 1, {{4, 16, NodeFieldForm::Guid, false}}},
    // 10.3.5.8 Relative offset range: reserved, then start and end.
    {"Offset", MEDIA_TYPE, 0x08, 24, 2, {{8, 8, HEX, false}, {16, 8, HEX, false}}},
};

uint64_t Le(const uint8_t *From, unsigned Bytes) {
  uint64_t Value = 0;
  for (unsigned At = 0; At < Bytes; At++) {
    Value |= static_cast<uint64_t>(From[At]) << (8 * At);
  }
  return Value;
}

} // namespace

const NodeLayout *FixedNodeLayout(uint8_t Type, uint8_t SubType) {
  for (const NodeLayout &Layout : FIXED_NODES) {
    if (Layout.Type == Type && Layout.SubType == SubType) {
      return &Layout;
    }
  }
  return nullptr;
}

bool AppendFixedNodeText(std::string &Out, const uint8_t *Node, size_t Length, bool DisplayOnly) {
  const NodeLayout *Layout = FixedNodeLayout(Node[0], Node[1]);
  if (Layout == nullptr || Length < Layout->MinLength) {
    return false;
  }
  Out += Layout->Name;
  Out += '(';
  bool First = true;
  for (unsigned Index = 0; Index < Layout->FieldCount; Index++) {
    const NodeField &Field = Layout->Fields[Index];
    if (Field.Full && DisplayOnly) {
      continue;
    }
    if (!First) {
      Out += ',';
    }
    First = false;
    if (Field.Form == NodeFieldForm::Guid) {
      Out += GuidText(Node + Field.Offset);
      continue;
    }
    char Buffer[24];
    std::snprintf(Buffer, sizeof Buffer, "0x%llX",
                  static_cast<unsigned long long>(Le(Node + Field.Offset, Field.Width)));
    Out += Buffer;
  }
  Out += ')';
  return true;
}

} // namespace board
