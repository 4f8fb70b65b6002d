#include "board/base/Guids.h"

#include <cstdio>

#include "board/base/Hex.h"

namespace board {

std::string GuidText(const uint8_t *B) {
  char Text[40];
  std::snprintf(Text, sizeof Text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", B[3], B[2],
                B[1], B[0], B[5], B[4], B[7], B[6], B[8], B[9], B[10], B[11], B[12], B[13], B[14],
                B[15]);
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
