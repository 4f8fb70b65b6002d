// Device path node helpers (UEFI 10.2). Nodes are byte-packed, so the 16-bit length is written
// one byte at a time, low byte first.
#pragma once

#include "publication/MmioDevice.h"

// A new zeroed pool node of Length bytes whose header carries Type, SubType and Length; or null
// when the allocation fails.
EFI_DEVICE_PATH_PROTOCOL *NewPathNode(UINT8 Type, UINT8 SubType, UINT16 Length);

VOID SetPathNodeLength(volatile EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length);

// Writes the end-of-entire-path node, 7F FF 04 00, at Node.
VOID WriteEndNode(volatile EFI_DEVICE_PATH_PROTOCOL *Node);
