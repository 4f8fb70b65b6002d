/*
 * Turns binary GUIDs and device paths into readable text, and GUIDs into protocol names. Both the
 * name lookup and the path walk fall back on the same registry-form GUID writer, so an unknown
 * protocol and a vendor node's GUID read alike. The path walk goes node by node over a byte
 * vector, picks a text form by type, subtype and length, and appends to one growing string.
 * Nothing here changes shared state: the protocol table is constant and each call builds its own
 * result.
 */
#include "board/base/Guids.h"

#include <cstdio>

#include "board/base/DevicePathNodes.h"
#include "board/base/Hex.h"

namespace board {

namespace {

// Registry form: the 32-bit and two 16-bit fields little-endian, then the eight bytes in order.
void AppendGuidText(std::string &Text, const uint8_t *B) {
  // Maps each printed position to the stored byte that belongs there: stored 5B 90 51 0D prints as
  // 0D51905B. The table is its own inverse, which is why GuidOf can use the same numbers to go
  // from text to bytes.
  static constexpr uint8_t ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (unsigned Index = 0; Index < 16; Index++) {
    // Dashes go in front of bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
    if (Index == 4 || Index == 6 || Index == 8 || Index == 10) {
      Text += '-';
    }
    AppendHexBytes(Text, &B[ORDER[Index]], 1);
  }
}

} // namespace

std::string GuidText(const uint8_t *B) {
  std::string Text;
  // 32 digits and 4 dashes. B must point at 16 readable bytes, as no length is passed.
  Text.reserve(36);
  AppendGuidText(Text, B);
  return Text;
}

// The GUIDs as the UEFI 2.10 specification gives them beside each protocol's interface
// structure (chapters 9 to 15, 19, 34 and 37).
const NamedProtocol UEFI_PROTOCOLS[] = {
    {MMIO_DEVICE_PROTOCOL_GUID_BYTES, "MMIO device"},
    {EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES, "device path"},
    {EFI_LOADED_IMAGE_PROTOCOL_GUID_BYTES, "loaded image"},
    {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID_BYTES, "loaded image device path"},
    {EFI_DRIVER_BINDING_PROTOCOL_GUID_BYTES, "driver binding"},
    {GuidOf("3BC1B285-8A15-4A82-AABF-4D7D13FB3265"), "bus specific driver override"},
    {GuidOf("BF4B9D10-13EC-43DD-8880-E90B718F27DE"), "driver configuration 2"},
    {GuidOf("4D330321-025F-4AAC-90D8-5ED900173B63"), "driver diagnostics 2"},
    {GuidOf("107A772C-D5E1-11D4-9A46-0090273FC14D"), "component name"},
    {GuidOf("6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14"), "component name 2"},
    {GuidOf("5C198761-16A8-4E69-972C-89D67954F81D"), "driver supported EFI version"},
    {EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID_BYTES, "device path to text"},
    {EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID_BYTES, "device path utilities"},
    {EFI_DECOMPRESS_PROTOCOL_GUID_BYTES, "decompress"},
    {EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID_BYTES, "simple text input"},
    {EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID_BYTES, "simple text input ex"},
    {EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID_BYTES, "simple text output"},
    {GuidOf("9042A9DE-23DC-4A38-96FB-7ADED080516A"), "graphics output"},
    {GuidOf("BB25CF6F-F1D4-11D2-9A0C-0090273FC1FD"), "serial I/O"},
    {GuidOf("56EC3091-954C-11D2-8E3F-00A0C969723B"), "load file"},
    {GuidOf("4006C0C1-FCB3-403E-996D-4A6C8724E06D"), "load file 2"},
    {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID_BYTES, "simple file system"},
    {EFI_DISK_IO_PROTOCOL_GUID_BYTES, "disk I/O"},
    {GuidOf("151C8EAE-7F2C-472C-9E54-9828194F6A88"), "disk I/O 2"},
    {EFI_BLOCK_IO_PROTOCOL_GUID_BYTES, "block I/O"},
    {GuidOf("A77B2472-E282-4E9F-A245-C2C0E27BBCC1"), "block I/O 2"},
    {GuidOf("C88B0B6D-0DFC-49A7-9CB4-49074B4C3A78"), "storage security command"},
    {GuidOf("8CF2F62C-BC9B-4821-808D-EC9EC421A1A0"), "partition information"},
    {GuidOf("A4C751FC-23AE-4C3E-92E9-4964CF63F349"), "unicode collation 2"},
    {GuidOf("4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"), "PCI I/O"},
    {GuidOf("143B7632-B81B-4CB7-ABD3-B625A5B9BFFE"), "extended SCSI pass thru"},
    {GuidOf("1D3DE7F0-0807-424F-AA69-11A54E19A46F"), "ATA pass thru"},
    {GuidOf("52C78312-8EDC-4233-98F2-1A1AA5E388A5"), "NVM Express pass thru"},
    {GuidOf("3152BCA5-EADE-433D-862E-C01CDC291F44"), "random number generator"},
    {GuidOf("6A1EE763-D47A-43B4-AABE-EF1DE2AB56FC"), "HII package list"},
};
// Taken from the array itself, so a new row is counted without another edit. The header declares
// the array without a bound, so other files cannot use sizeof on it and need this constant.
const unsigned UEFI_PROTOCOL_COUNT = sizeof UEFI_PROTOCOLS / sizeof UEFI_PROTOCOLS[0];

// Linear search in table order, so the first row with a matching GUID gives the name.
std::string ProtocolName(const GuidBytes &Guid) {
  for (unsigned Index = 0; Index < UEFI_PROTOCOL_COUNT; Index++) {
    if (UEFI_PROTOCOLS[Index].Guid == Guid) {
      return UEFI_PROTOCOLS[Index].Name;
    }
  }
  return GuidText(Guid);
}

namespace {

// UEFI 2.10 section 10.6.1.6: a media file path node's text is its path name. Printable ASCII
// stands as it is; every other CHAR16 is escaped, so the text stays one safe line.
void AppendFilePathText(std::string &Text, const uint8_t *Name, size_t Size) {
  // Size is in bytes. The At + 1 test keeps the two-byte read inside the name, so an odd last byte
  // is ignored and a size of 0 adds nothing.
  for (size_t At = 0; At + 1 < Size; At += 2) {
    const unsigned Char = Name[At] | (Name[At + 1] << 8);
    if (Char == 0) {
      break;
    }
    char Escape[16];
    if (Char >= 0x20 && Char < 0x7F) {
      Text += static_cast<char>(Char);
    } else {
      std::snprintf(Escape, sizeof Escape, Char < 0x100 ? "\\x%02x" : "\\u%04x", Char);
      Text += Escape;
    }
  }
}

} // namespace

// Each node's text appended in place: a published device's path is read back every boot.
std::string DevicePathText(const std::vector<uint8_t> &Path) {
  std::string Text;
  Text.reserve(2 * Path.size());
  size_t At = 0;
  while (At + 4 <= Path.size()) {
    const uint8_t Type = Path[At];
    const uint8_t SubType = Path[At + 1];
    // Little-endian and counting the four header bytes: 14 00 means 20 bytes, of which 16 are
    // data.
    const size_t Length = Path[At + 2] | (Path[At + 3] << 8);
    // Validated paths never stop here; a stray caller gets the text up to the broken node.
    if (Length < 4 || Length > Path.size() - At) {
      // A length below 4 could not even cover the header, and 0 would keep the loop on the same
      // node forever. At never passes the path's size, so the subtraction cannot wrap.
      break;
    }
    if (Type == 0x7F && SubType == 0xFF) {
      break;
    }
    // UEFI 2.10 section 10.6.1.2: instances of a multi-instance path are separated by ','.
    if (Type == 0x7F && SubType == 0x01) {
      Text += ",";
      At += Length;
      // Skips the '/' logic below, so the next instance's first node follows the comma directly.
      continue;
    }
    if (!Text.empty() && Text.back() != ',') {
      Text += "/";
    }
    // 4 header bytes and 16 of GUID make 20. A shorter vendor node takes the generic form at the
    // end instead of having its GUID read past the node.
    if (Type == 0x01 && SubType == 0x04 && Length >= 20) {
      Text += "VenHw(";
      AppendGuidText(Text, &Path[At + 4]);
      if (Length > 20) {
        Text += ',';
        AppendHexBytes(Text, &Path[At + 20], Length - 20);
      }
      Text += ')';
    } else if (Type == 0x04 && SubType == 0x04) {
      AppendFilePathText(Text, &Path[At + 4], Length - 4);
    } else if (Type == device_path::MEDIA_TYPE && SubType == device_path::HD_SUB_TYPE &&
               Length == device_path::HD_LENGTH) {
      // UEFI 2.10 section 10.6.1.6: HD(Partition,Type,Signature,Start,Size), the signature a
      // GUID for GPT and the 32-bit MBR signature for MBR.
      using namespace device_path;
      const uint8_t *Node = &Path[At];
      // Builds the value from the highest byte down, so 00 08 00 00 gives 0x800. Reading single
      // bytes also means the fields need no alignment; Bytes may be at most 8.
      const auto Le = [Node](unsigned From, unsigned Bytes) {
        uint64_t Value = 0;
        for (unsigned Index = Bytes; Index-- > 0;) {
          Value = Value << 8 | Node[From + Index];
        }
        return Value;
      };
      char Head[96];
      // Head is reused for each piece, so each must be appended before the next is formatted.
      std::snprintf(Head, sizeof Head, "HD(%llu,%s,",
                    static_cast<unsigned long long>(Le(HD_PARTITION_NUMBER, 4)),
                    Node[HD_PARTITION_FORMAT] == 0x02   ? "GPT"
                    : Node[HD_PARTITION_FORMAT] == 0x01 ? "MBR"
                                                        : "?");
      Text += Head;
      // Only type 2 prints all 16 signature bytes as a GUID; any other type, even an unknown one,
      // prints the first four as a number.
      if (Node[HD_SIGNATURE_TYPE] == 0x02) {
        AppendGuidText(Text, Node + HD_SIGNATURE);
      } else {
        std::snprintf(Head, sizeof Head, "0x%08llX",
                      static_cast<unsigned long long>(Le(HD_SIGNATURE, 4)));
        Text += Head;
      }
      std::snprintf(Head, sizeof Head, ",0x%llX,0x%llX)",
                    static_cast<unsigned long long>(Le(HD_PARTITION_START, 8)),
                    static_cast<unsigned long long>(Le(HD_PARTITION_SIZE, 8)));
      Text += Head;
    } else if (Type == device_path::MESSAGING_TYPE && SubType == 0x12 && Length == 10) {
      // UEFI 2.10 section 10.6.1.6: Sata(HBAPortNumber,PortMultiplierPortNumber,LUN), as the
      // node table lays it out.
      AppendFixedNodeText(Text, &Path[At], Length, false);
    } else {
      // Also takes hard drive and SATA nodes whose length is not the expected one. Type and
      // subtype are decimal, the data hex: 01 01 06 00 00 1F gives Path(1,1,001F).
      char Head[32];
      std::snprintf(Head, sizeof Head, "Path(%u,%u", Type, SubType);
      Text += Head;
      if (Length > 4) {
        Text += ',';
        AppendHexBytes(Text, &Path[At + 4], Length - 4);
      }
      Text += ')';
    }
    // Steps by the node's declared length, whatever was printed of it.
    At += Length;
  }
  return Text;
}

} // namespace board
