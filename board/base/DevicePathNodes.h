// Device path nodes whose text is their name and fixed fields (UEFI 2.10 section 10.3 for the
// layouts, 10.6.1.6 for the texts): one table read by the report's path text and by the
// firmware's device-path-to-text protocol. Nodes whose text depends on more than their fields
// (vendor data, ATAPI, MAC, IPv4, NVMe, URI, file paths) keep code of their own; the hard drive
// node's layout is here too, for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace board {

namespace device_path {

// Node types (10.3.1).
constexpr uint8_t HARDWARE_TYPE = 0x01, ACPI_TYPE = 0x02, MESSAGING_TYPE = 0x03, MEDIA_TYPE = 0x04,
                  BBS_TYPE = 0x05, END_TYPE = 0x7F;

// 10.3.5.1, the hard drive media node: its fields' offsets, and its length.
constexpr size_t HD_PARTITION_NUMBER = 4;  // 4 bytes
constexpr size_t HD_PARTITION_START = 8;   // 8 bytes, in blocks
constexpr size_t HD_PARTITION_SIZE = 16;   // 8 bytes, in blocks
constexpr size_t HD_SIGNATURE = 24;        // 16 bytes: a GUID, or the MBR's 4-byte signature
constexpr size_t HD_PARTITION_FORMAT = 40; // 0x01 MBR, 0x02 GPT
constexpr size_t HD_SIGNATURE_TYPE = 41;   // 0x01 MBR signature, 0x02 GUID
constexpr size_t HD_LENGTH = 42;
constexpr uint8_t HD_SUB_TYPE = 0x01;

} // namespace device_path

// How a fixed field reads in the text: 0x and upper-case hexadecimal, or a GUID in registry form.
enum class NodeFieldForm : uint8_t { Hex, Guid };

struct NodeField {
  uint8_t Offset;
  uint8_t Width; // bytes, little-endian (16 for a GUID)
  NodeFieldForm Form;
  bool Full; // left out of the display-only text (10.6.2: DisplayOnly drops such fields)
};

struct NodeLayout {
  const char *Name; // "Sata": the text is Name(field,field,...)
  uint8_t Type, SubType;
  uint8_t MinLength; // the node's length: shorter nodes get the generic text
  uint8_t FieldCount;
  NodeField Fields[3];
};

// The layout of a node of Type and SubType, or null when it has none in the table.
const NodeLayout *FixedNodeLayout(uint8_t Type, uint8_t SubType);

// The text of a node of the table, its fields in the table's order: false (Out unchanged) when
// its type has no layout here or the node is shorter than the layout.
bool AppendFixedNodeText(std::string &Out, const uint8_t *Node, size_t Length, bool DisplayOnly);

} // namespace board
