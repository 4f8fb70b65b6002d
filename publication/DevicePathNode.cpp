/*
 * Builds device path nodes in zeroed pool and closes paths, with every length going through
 * SetPathNodeLength.
 */
#include "publication/DevicePathNode.h"

#include "publication/Pool.h"

VOID SetPathNodeLength(volatile EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length) {
  // A length of 33 is stored as 21 00 in hex.
  Node->Length[0] = static_cast<UINT8>(Length);
  Node->Length[1] = static_cast<UINT8>(Length >> 8);
}

EFI_DEVICE_PATH_PROTOCOL *NewPathNode(UINT8 Type, UINT8 SubType, UINT16 Length) {
  // Length counts the 4-byte header, so it must be at least 4 for the stores below to fit.
  auto *Node = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateZeroedPool(Length));
  if (Node == nullptr) {
    return nullptr;
  }
  volatile EFI_DEVICE_PATH_PROTOCOL *Header = Node;
  Header->Type = Type;
  Header->SubType = SubType;
  SetPathNodeLength(Header, Length);
  return Node;
}

VOID WriteEndNode(volatile EFI_DEVICE_PATH_PROTOCOL *Node) {
  Node->Type = END_DEVICE_PATH_TYPE;
  Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetPathNodeLength(Node, END_DEVICE_PATH_LENGTH);
}
