#include "board/base/Guids.h"

#include <cstdio>

#include "board/base/Hex.h"

namespace board {

// Registry form: the 32-bit and two 16-bit fields little-endian, then the eight bytes in order.
std::string GuidText(const uint8_t *B) {
  static constexpr uint8_t ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string Text;
  Text.reserve(36);
  for (unsigned Index = 0; Index < 16; Index++) {
    if (Index == 4 || Index == 6 || Index == 8 || Index == 10) {
      Text += '-';
    }
    AppendHexBytes(Text, &B[ORDER[Index]], 1);
  }
  return Text;
}

std::string ProtocolName(const GuidBytes &Guid) {
  if (Guid == MMIO_DEVICE_PROTOCOL_GUID_BYTES)
    return "MMIO device";
  if (Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES)
    return "device path";
  return GuidText(Guid);
}

std::string DevicePathText(const std::vector<uint8_t> &Path) {
  std::string Text;
  size_t At = 0;
  while (At + 4 <= Path.size()) {
    const uint8_t Type = Path[At];
    const uint8_t SubType = Path[At + 1];
    const size_t Length = Path[At + 2] | (Path[At + 3] << 8);
    // Validated paths never stop here; a stray caller gets the text up to the broken node.
    if (Length < 4 || Length > Path.size() - At) {
      break;
    }
    if (Type == 0x7F && SubType == 0xFF) {
      break;
    }
    // UEFI 2.10 section 10.6.1.2: instances of a multi-instance path are separated by ','.
    if (Type == 0x7F && SubType == 0x01) {
      Text += ",";
      At += Length;
      continue;
    }
    if (!Text.empty() && Text.back() != ',') {
      Text += "/";
    }
    if (Type == 0x01 && SubType == 0x04 && Length >= 20) {
      Text += "VenHw(" + GuidText(&Path[At + 4]);
      if (Length > 20) {
        Text += "," + HexBytes(&Path[At + 20], Length - 20);
      }
      Text += ")";
    } else {
      char Head[32];
      std::snprintf(Head, sizeof Head, "Path(%u,%u", Type, SubType);
      Text += Head;
      if (Length > 4) {
        Text += "," + HexBytes(&Path[At + 4], Length - 4);
      }
      Text += ")";
    }
    At += Length;
  }
  return Text;
}

} // namespace board
