#include "board/firmware/handles/DevicePathText.h"

#include <cstdio>
#include <cstring>

#include "board/base/DevicePathNodes.h"
#include "board/base/Guids.h"

namespace board {

namespace {

// Node types (10.3.1) and the sub-types with a text of their own.
constexpr uint8_t HARDWARE = device_path::HARDWARE_TYPE, ACPI = device_path::ACPI_TYPE,
                  MESSAGING = device_path::MESSAGING_TYPE, MEDIA = device_path::MEDIA_TYPE,
                  BBS = device_path::BBS_TYPE, END = device_path::END_TYPE;
constexpr uint8_t END_INSTANCE = 0x01, END_ENTIRE = 0xFF;

// EISA PnP IDs as the ACPI node's HID stores them (10.3.3: EISA_PNP_ID(id) = id << 16 | 0x41D0).
constexpr uint32_t EisaPnp(uint32_t Id) { return Id << 16 | 0x41D0; }

// AllowShortcuts: the messaging vendor GUIDs 10.6.1.6 names a text of their own.
struct VendorShortcut {
  GuidBytes Guid;
  const char *Text;
};
const VendorShortcut MESSAGING_SHORTCUTS[] = {
    {GuidOf("E0C14753-F9BE-11D2-9A0C-0090273FC14D"), "VenPcAnsi()"},
    {GuidOf("DFA66065-B419-11D3-9A2D-0090273FC14D"), "VenVt100()"},
    {GuidOf("7BAEC70B-57E0-4C76-8E87-2F9E28088343"), "VenVt100Plus()"},
    {GuidOf("AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88"), "VenUtf8()"},
};

class Text {
public:
  explicit Text(std::u16string &Out) : Out(Out) {}
  Text &operator<<(const char *Ascii) {
    while (*Ascii != 0) {
      Out += static_cast<char16_t>(*Ascii++);
    }
    return *this;
  }
  Text &operator<<(const std::string &Ascii) { return *this << Ascii.c_str(); }
  // A number as 10.6.1 writes most: 0x and upper-case hexadecimal.
  Text &Hex(uint64_t Value) {
    char Buffer[24];
    std::snprintf(Buffer, sizeof Buffer, "0x%llX", static_cast<unsigned long long>(Value));
    return *this << Buffer;
  }
  Text &Decimal(uint64_t Value) { return *this << std::to_string(Value); }
  // Bytes as pairs of upper-case hexadecimal digits, in order.
  Text &Bytes(const uint8_t *From, size_t Count) {
    for (size_t At = 0; At < Count; At++) {
      char Pair[3];
      std::snprintf(Pair, sizeof Pair, "%02X", From[At]);
      *this << Pair;
    }
    return *this;
  }
  Text &Guid(const uint8_t *From) { return *this << GuidText(From); }
  Text &Ipv4(const uint8_t *From) {
    return *this << std::to_string(From[0]) + "." + std::to_string(From[1]) + "." +
                        std::to_string(From[2]) + "." + std::to_string(From[3]);
  }
  // A CHAR16 string of up to Count characters, to its null.
  Text &Wide(const uint8_t *From, size_t Count) {
    for (size_t At = 0; At < Count; At++) {
      const char16_t C = static_cast<char16_t>(From[2 * At] | From[2 * At + 1] << 8);
      if (C == 0) {
        break;
      }
      Out += C;
    }
    return *this;
  }
  // An ASCII string of up to Count bytes, to its null.
  Text &Narrow(const uint8_t *From, size_t Count) {
    for (size_t At = 0; At < Count && From[At] != 0; At++) {
      Out += static_cast<char16_t>(From[At]);
    }
    return *this;
  }

private:
  std::u16string &Out;
};

uint64_t Le(const uint8_t *From, unsigned Bytes) {
  uint64_t Value = 0;
  for (unsigned At = 0; At < Bytes; At++) {
    Value |= static_cast<uint64_t>(From[At]) << (8 * At);
  }
  return Value;
}

// 10.6.1.6's generic forms: Path(type,subtype,data) and the per-type HardwarePath and the like.
void Generic(Text &T, const uint8_t *N, size_t Length) {
  const uint8_t Type = N[0], SubType = N[1];
  switch (Type) {
  case HARDWARE:
    T << "HardwarePath(";
    break;
  case ACPI:
    T << "AcpiPath(";
    break;
  case MESSAGING:
    T << "Msg(";
    break;
  case MEDIA:
    T << "MediaPath(";
    break;
  case BBS:
    T << "BbsPath(";
    break;
  default:
    T << "Path(";
    T.Decimal(Type) << ",";
    break;
  }
  T.Decimal(SubType);
  if (Length > 4) {
    T << ",";
    T.Bytes(N + 4, Length - 4);
  }
  T << ")";
}

// VenHw, VenMsg, VenMedia: the GUID, then the vendor data in hexadecimal when there is any.
void Vendor(Text &T, const char *Name, const uint8_t *N, size_t Length) {
  T << Name << "(";
  T.Guid(N + 4);
  if (Length > 20) {
    T << ",";
    T.Bytes(N + 20, Length - 20);
  }
  T << ")";
}

// The hardware nodes with fixed fields are in the node table (board/base/DevicePathNodes.h).
bool Hardware(Text &T, const uint8_t *N, size_t Length) {
  if (N[1] != 0x04 || Length < 20) {
    return false;
  }
  Vendor(T, "VenHw", N, Length);
  return true;
}

// A compressed EISA ID as its text: three letters from 5 bits each, then four hex digits.
std::string EisaText(uint32_t Hid) {
  const uint32_t Vendor = Hid & 0xFFFF;
  char Buffer[16];
  std::snprintf(Buffer, sizeof Buffer, "%c%c%c%04X",
                static_cast<char>('@' + ((Vendor >> 10) & 0x1F)),
                static_cast<char>('@' + ((Vendor >> 5) & 0x1F)),
                static_cast<char>('@' + (Vendor & 0x1F)), Hid >> 16);
  return Buffer;
}

bool Acpi(Text &T, const uint8_t *N, size_t Length) {
  if (N[1] == 0x01 && Length >= 12) { // ACPI: _HID and _UID (10.3.3)
    const uint32_t Hid = static_cast<uint32_t>(Le(N + 4, 4));
    const uint32_t Uid = static_cast<uint32_t>(Le(N + 8, 4));
    const struct {
      uint32_t Hid;
      const char *Name;
    } NAMED[] = {{EisaPnp(0x0A03), "PciRoot("}, {EisaPnp(0x0A08), "PcieRoot("},
                 {EisaPnp(0x0604), "Floppy("},  {EisaPnp(0x0301), "Keyboard("},
                 {EisaPnp(0x0501), "Serial("},  {EisaPnp(0x0401), "ParallelPort("}};
    for (const auto &Named : NAMED) {
      if (Hid == Named.Hid) {
        T << Named.Name;
        T.Hex(Uid) << ")";
        return true;
      }
    }
    T << "Acpi(";
    if ((Hid & 0xFFFF) == 0x41D0) {
      T << EisaText(Hid);
    } else {
      T.Hex(Hid);
    }
    T << ",";
    T.Hex(Uid) << ")";
    return true;
  }
  if (N[1] == 0x03 && Length >= 8) { // _ADR, one or more 32-bit values
    T << "AcpiAdr(";
    for (size_t At = 4; At + 4 <= Length; At += 4) {
      if (At > 4) {
        T << ",";
      }
      T.Hex(Le(N + At, 4));
    }
    T << ")";
    return true;
  }
  return false;
}

bool Messaging(Text &T, const uint8_t *N, size_t Length, bool DisplayOnly, bool AllowShortcuts) {
  switch (N[1]) {
  case 0x01: // ATAPI: primary/secondary, master/slave, LUN
    if (Length < 8) {
      return false;
    }
    if (DisplayOnly) {
      T << "Ata(";
      T.Hex(Le(N + 6, 2)) << ")";
      return true;
    }
    T << "Ata(" << (N[4] != 0 ? "Secondary," : "Primary,") << (N[5] != 0 ? "Slave," : "Master,");
    T.Hex(Le(N + 6, 2)) << ")";
    return true;
  case 0x0A: // Vendor
    if (Length < 20) {
      return false;
    }
    for (const VendorShortcut &Short : MESSAGING_SHORTCUTS) {
      if (AllowShortcuts && Length == 20 && std::memcmp(N + 4, Short.Guid.data(), 16) == 0) {
        T << Short.Text;
        return true;
      }
    }
    Vendor(T, "VenMsg", N, Length);
    return true;
  case 0x0B: { // MAC: 32 bytes of address, interface type (10.3.4.11)
    if (Length < 37) {
      return false;
    }
    const uint8_t IfType = N[36];
    // Ethernet (RFC 1700 types 0 and 1) uses the first six bytes.
    T << "MAC(";
    T.Bytes(N + 4, IfType == 0 || IfType == 1 ? 6 : 32) << ",";
    T.Hex(IfType) << ")";
    return true;
  }
  case 0x0C: { // IPv4: local, remote, ports, protocol, static, then gateway and mask (27 bytes)
    if (Length < 19) {
      return false;
    }
    T << "IPv4(";
    T.Ipv4(N + 8);
    if (!DisplayOnly) {
      const uint64_t Protocol = Le(N + 16, 2);
      T << ",";
      if (Protocol == 6) {
        T << "TCP";
      } else if (Protocol == 17) {
        T << "UDP";
      } else {
        T.Hex(Protocol);
      }
      T << (N[18] != 0 ? ",Static," : ",DHCP,");
      T.Ipv4(N + 4);
      if (Length >= 27) {
        T << ",";
        T.Ipv4(N + 19) << ",";
        T.Ipv4(N + 23);
      }
    }
    T << ")";
    return true;
  }
  case 0x17: { // NVM Express namespace: NSID, then the IEEE EUI-64 as dash-separated bytes
    if (Length < 16) {
      return false;
    }
    T << "NVMe(";
    T.Hex(Le(N + 4, 4)) << ",";
    for (unsigned At = 0; At < 8; At++) {
      T.Bytes(N + 8 + At, 1) << (At < 7 ? "-" : "");
    }
    T << ")";
    return true;
  }
  case 0x18: // URI
    T << "Uri(";
    T.Narrow(N + 4, Length - 4) << ")";
    return true;
  default:
    return false;
  }
}

bool Media(Text &T, const uint8_t *N, size_t Length, bool DisplayOnly) {
  switch (N[1]) {
  case device_path::HD_SUB_TYPE: { // number, format, signature, then start and size
    using namespace device_path;
    if (Length < HD_LENGTH) {
      return false;
    }
    T << "HD(";
    T.Decimal(Le(N + HD_PARTITION_NUMBER, 4)) << ",";
    const uint8_t Format = N[HD_PARTITION_FORMAT], SignatureType = N[HD_SIGNATURE_TYPE];
    if (Format == 0x01) {
      T << "MBR,";
    } else if (Format == 0x02) {
      T << "GPT,";
    } else {
      T.Hex(Format) << ",";
    }
    if (SignatureType == 0x01) {
      T.Hex(Le(N + HD_SIGNATURE, 4));
    } else if (SignatureType == 0x02) {
      T.Guid(N + HD_SIGNATURE);
    } else {
      T << "0";
    }
    if (!DisplayOnly) {
      T << ",";
      T.Hex(Le(N + HD_PARTITION_START, 8)) << ",";
      T.Hex(Le(N + HD_PARTITION_SIZE, 8));
    }
    T << ")";
    return true;
  }
  case 0x03:
    if (Length < 20) {
      return false;
    }
    Vendor(T, "VenMedia", N, Length);
    return true;
  case 0x04: // File path: the name itself
    T.Wide(N + 4, (Length - 4) / 2);
    return true;
  default:
    return false;
  }
}

void AppendNode(std::u16string &Out, const uint8_t *N, size_t Length, bool DisplayOnly,
                bool AllowShortcuts) {
  std::u16string Node;
  Text T(Node);
  // A node of fixed fields reads as the node table lays it out.
  if (std::string Fixed; AppendFixedNodeText(Fixed, N, Length, DisplayOnly)) {
    T << Fixed;
    Out += Node;
    return;
  }
  bool Known = false;
  switch (N[0]) {
  case HARDWARE:
    Known = Hardware(T, N, Length);
    break;
  case ACPI:
    Known = Acpi(T, N, Length);
    break;
  case MESSAGING:
    Known = Messaging(T, N, Length, DisplayOnly, AllowShortcuts);
    break;
  case MEDIA:
    Known = Media(T, N, Length, DisplayOnly);
    break;
  default:
    break;
  }
  if (!Known) {
    Node.clear();
    Generic(T, N, Length);
  }
  Out += Node;
}

} // namespace

std::u16string DeviceNodeText(const uint8_t *Node, size_t Length, bool DisplayOnly,
                              bool AllowShortcuts) {
  std::u16string Out;
  // An end node has no text of its own (10.6.1.2: it separates or ends).
  if (Length >= 4 && Node[0] != END) {
    AppendNode(Out, Node, Length, DisplayOnly, AllowShortcuts);
  }
  return Out;
}

std::u16string DevicePathTextOf(const std::vector<uint8_t> &Path, bool DisplayOnly,
                                bool AllowShortcuts) {
  std::u16string Out;
  bool First = true;
  for (size_t At = 0; At + 4 <= Path.size();) {
    const uint8_t *N = &Path[At];
    const size_t Length = N[2] | N[3] << 8;
    if (Length < 4 || Length > Path.size() - At || (N[0] == END && N[1] == END_ENTIRE)) {
      break;
    }
    if (N[0] == END && N[1] == END_INSTANCE) {
      Out += u',';
      First = true;
    } else {
      if (!First) {
        Out += u'/';
      }
      AppendNode(Out, N, Length, DisplayOnly, AllowShortcuts);
      First = false;
    }
    At += Length;
  }
  return Out;
}

} // namespace board
