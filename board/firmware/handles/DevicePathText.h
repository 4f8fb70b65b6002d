// The text form of device paths (UEFI 2.10 section 10.6), as EFI_DEVICE_PATH_TO_TEXT_PROTOCOL
// returns it: each node's text from the table of 10.6.1.6 for the nodes boot loaders and the
// board meet (PCI, memory-mapped, vendor, controller; ACPI with its PciRoot/PcieRoot/Serial/...
// forms and _ADR; ATAPI, SCSI, USB, MAC, IPv4, vendor, SATA, NVMe, URI; hard drive, CD-ROM,
// vendor, file path, media protocol, firmware volume and file, offset), and the generic
// Path(type,subtype,data) forms for every other. DisplayOnly gives the shorter form where the
// table has one; AllowShortcuts the shortcut names of the well-known vendor GUIDs. The nodes are
// read through their own length only: the caller hands well-formed nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

// The text of the node at Node, Length bytes (at least its 4-byte header).
std::u16string DeviceNodeText(const uint8_t *Node, size_t Length, bool DisplayOnly,
                              bool AllowShortcuts);

// The text of a well-formed path through its End Entire node: nodes separated by '/', instances
// by ',' (10.6.1.2).
std::u16string DevicePathTextOf(const std::vector<uint8_t> &Path, bool DisplayOnly,
                                bool AllowShortcuts);

} // namespace board
