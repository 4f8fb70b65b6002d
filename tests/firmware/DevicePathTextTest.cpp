// Device paths as EFI_DEVICE_PATH_TO_TEXT_PROTOCOL writes them (UEFI 2.10 section 10.6.1.6's
// table) and as EFI_DEVICE_PATH_UTILITIES_PROTOCOL puts them together (10.5), on nodes written
// byte by byte from the layouts of 10.3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/firmware/handles/DevicePathText.h"
#include "board/firmware/handles/DevicePathUtilities.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Ascii(const std::u16string &Text) {
  std::string Out;
  for (const char16_t C : Text)
    Out += C < 0x80 ? static_cast<char>(C) : '?';
  return Out;
}

Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts)
    Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// ACPI (10.3.3): _HID EISA_PNP_ID(0x0A03) (0x0A0341D0, stored little-endian), _UID 0.
const Bytes PCI_ROOT = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};
// PCI (10.3.2.1): function 0, device 1.
const Bytes PCI = {0x01, 0x01, 0x06, 0x00, 0x00, 0x01};
// SATA (10.3.4.18): HBA port 0, no port multiplier (0xFFFF), LUN 0.
const Bytes SATA = {0x03, 0x12, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
// USB (10.3.4.5): parent port 2, interface 0.
const Bytes USB = {0x03, 0x05, 0x06, 0x00, 0x02, 0x00};
// The GPT partition GUID 8C8F8EFF-AC95-4770-814A-21994F2DBC8F, as stored.
const Bytes PARTITION_GUID = {0xFF, 0x8E, 0x8F, 0x8C, 0x95, 0xAC, 0x70, 0x47,
                              0x81, 0x4A, 0x21, 0x99, 0x4F, 0x2D, 0xBC, 0x8F};
// Hard drive (10.3.5.1): partition 1 from LBA 0x800, 0x100000 blocks, GUID signature, GPT.
const Bytes HD_GPT = Join({{0x04, 0x01, 0x2A, 0x00, 0x01, 0x00, 0x00, 0x00},
                           {0x00, 0x08, 0, 0, 0, 0, 0, 0},
                           {0x00, 0x00, 0x10, 0, 0, 0, 0, 0},
                           PARTITION_GUID,
                           {0x02, 0x02}});
// Hard drive: partition 2 of an MBR disk with signature 0x12345678, from LBA 0x3F, 0x1000 blocks.
const Bytes HD_MBR = Join({{0x04, 0x01, 0x2A, 0x00, 0x02, 0x00, 0x00, 0x00},
                           {0x3F, 0, 0, 0, 0, 0, 0, 0},
                           {0x00, 0x10, 0, 0, 0, 0, 0, 0},
                           {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                           {0x01, 0x01}});
// File path (10.3.5.4): "\EFI\BOOT\BOOTAA64.EFI" in UCS-2 with its null, 4 + 46 bytes.
Bytes FilePath() {
  Bytes Node = {0x04, 0x04, 0x32, 0x00};
  for (const char C : std::string("\\EFI\\BOOT\\BOOTAA64.EFI")) {
    Node.push_back(static_cast<uint8_t>(C));
    Node.push_back(0);
  }
  Node.push_back(0);
  Node.push_back(0);
  return Node;
}
// The MMIO device's vendor node as the driver publishes it: MMIO_DEVICE_PROTOCOL_GUID, the
// 64-bit base 0x03230000 and resource type 0.
const Bytes MMIO_VENDOR = {0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7,
                           0x2A, 0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A,
                           0x00, 0x00, 0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
// Messaging vendor (10.3.4.10) with the PC-ANSI terminal GUID and no data.
const Bytes PC_ANSI = {0x03, 0x0A, 0x14, 0x00, 0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9,
                       0xD2, 0x11, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
// IPv4 (10.3.4.12, 27 bytes): local 192.168.0.2, remote 192.168.0.1, ports 0 and 69, UDP (17),
// static, gateway 192.168.0.254, mask 255.255.255.0.
const Bytes IPV4 = {0x03, 0x0C, 0x1B, 0x00, 192,  168, 0,   2, 192, 168, 0,   1,   0, 0,
                    69,   0,    17,   0,    0x01, 192, 168, 0, 254, 255, 255, 255, 0};
const Bytes END_ENTIRE = {0x7F, 0xFF, 0x04, 0x00};
const Bytes END_INSTANCE = {0x7F, 0x01, 0x04, 0x00};

struct NodeCase {
  const char *Scenario;
  Bytes Node;
  const char *Full;    // DisplayOnly FALSE, AllowShortcuts FALSE
  const char *Display; // DisplayOnly TRUE, AllowShortcuts TRUE
};

// Each node's text from 10.6.1.6's table: numbers in 0x hexadecimal, the partition number in
// decimal, the IPv4 addresses dotted; the shorter display form leaves out the partition's place
// and the IPv4 node's local end.
const NodeCase NODES[] = {
    {"PciRoot", PCI_ROOT, "PciRoot(0x0)", "PciRoot(0x0)"},
    // PNP0A08 is PcieRoot, PNP0501 Serial.
    {"PcieRoot",
     {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x08, 0x0A, 0x01, 0x00, 0x00, 0x00},
     "PcieRoot(0x1)",
     "PcieRoot(0x1)"},
    {"Serial",
     {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00},
     "Serial(0x0)",
     "Serial(0x0)"},
    // Another EISA ID is spelled out; a HID that is no EISA ID is a number.
    {"Acpi EISA",
     {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x09, 0x0C, 0x01, 0x00, 0x00, 0x00},
     "Acpi(PNP0C09,0x1)",
     "Acpi(PNP0C09,0x1)"},
    {"Acpi number",
     {0x02, 0x01, 0x0C, 0x00, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00},
     "Acpi(0x12345678,0x0)",
     "Acpi(0x12345678,0x0)"},
    {"Pci", PCI, "Pci(0x1,0x0)", "Pci(0x1,0x0)"},
    {"MemoryMapped",
     {0x01, 0x03, 0x18, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x03,
      0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x23, 0x03, 0x00, 0x00, 0x00, 0x00},
     "MemoryMapped(0xB,0x3230000,0x323FFFF)",
     "MemoryMapped(0xB,0x3230000,0x323FFFF)"},
    {"VenHw with data", MMIO_VENDOR,
     "VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000023030000000000)",
     "VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000023030000000000)"},
    {"VenMsg PC-ANSI", PC_ANSI, "VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)", "VenPcAnsi()"},
    {"Sata", SATA, "Sata(0x0,0xFFFF,0x0)", "Sata(0x0,0xFFFF,0x0)"},
    {"USB", USB, "USB(0x2,0x0)", "USB(0x2,0x0)"},
    // Ethernet (interface type 1): the first six bytes of the 32.
    {"MAC",
     Join({{0x03, 0x0B, 0x25, 0x00, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, Bytes(26, 0), {0x01}}),
     "MAC(525400123456,0x1)", "MAC(525400123456,0x1)"},
    {"IPv4", IPV4, "IPv4(192.168.0.1,UDP,Static,192.168.0.2,192.168.0.254,255.255.255.0)",
     "IPv4(192.168.0.1)"},
    {"HD GPT", HD_GPT, "HD(1,GPT,8C8F8EFF-AC95-4770-814A-21994F2DBC8F,0x800,0x100000)",
     "HD(1,GPT,8C8F8EFF-AC95-4770-814A-21994F2DBC8F)"},
    {"HD MBR", HD_MBR, "HD(2,MBR,0x12345678,0x3F,0x1000)", "HD(2,MBR,0x12345678)"},
    {"File path", FilePath(), "\\EFI\\BOOT\\BOOTAA64.EFI", "\\EFI\\BOOT\\BOOTAA64.EFI"},
    {"VenMedia",
     {0x04, 0x03, 0x15, 0x00, 0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2,
      0x11, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D, 0xAA},
     "VenMedia(E0C14753-F9BE-11D2-9A0C-0090273FC14D,AA)",
     "VenMedia(E0C14753-F9BE-11D2-9A0C-0090273FC14D,AA)"},
    // Controller (10.3.2.5): controller number 3.
    {"Ctrl", {0x01, 0x05, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00}, "Ctrl(0x3)", "Ctrl(0x3)"},
    // SCSI (10.3.4.2): target 5, LUN 1.
    {"Scsi", {0x03, 0x02, 0x08, 0x00, 0x05, 0x00, 0x01, 0x00}, "Scsi(0x5,0x1)", "Scsi(0x5,0x1)"},
    // CD-ROM (10.3.5.2): boot entry 1 from 0x20 for 0x400 blocks; the display form drops both.
    {"CDROM",
     Join({{0x04, 0x02, 0x18, 0x00, 0x01, 0x00, 0x00, 0x00},
           {0x20, 0, 0, 0, 0, 0, 0, 0},
           {0x00, 0x04, 0, 0, 0, 0, 0, 0}}),
     "CDROM(0x1,0x20,0x400)", "CDROM(0x1)"},
    // Relative offset range (10.3.5.8): reserved, then 0x200 to 0x3FF.
    {"Offset",
     Join({{0x04, 0x08, 0x18, 0x00, 0, 0, 0, 0},
           {0x00, 0x02, 0, 0, 0, 0, 0, 0},
           {0xFF, 0x03, 0, 0, 0, 0, 0, 0}}),
     "Offset(0x200,0x3FF)", "Offset(0x200,0x3FF)"},
    // PIWG firmware volume (10.3.5.7): its GUID.
    {"Fv", Join({{0x04, 0x07, 0x14, 0x00}, PARTITION_GUID}),
     "Fv(8C8F8EFF-AC95-4770-814A-21994F2DBC8F)", "Fv(8C8F8EFF-AC95-4770-814A-21994F2DBC8F)"},
    // A node shorter than its layout: the generic form (a SCSI node of 6 bytes).
    {"Scsi short", {0x03, 0x02, 0x06, 0x00, 0x05, 0x00}, "Msg(2,0500)", "Msg(2,0500)"},
    // A sub-type without a text of its own: the generic form of its type, the sub-type in
    // decimal and the data in hexadecimal.
    {"Msg generic", {0x03, 0x7E, 0x06, 0x00, 0xAB, 0xCD}, "Msg(126,ABCD)", "Msg(126,ABCD)"},
    {"BBS generic", {0x05, 0x01, 0x05, 0x00, 0x01}, "BbsPath(1,01)", "BbsPath(1,01)"},
    {"End", END_ENTIRE, "", ""},
};

TEST(DevicePathToText, EachNodeAsTheTableGivesIt) {
  for (const NodeCase &Case : NODES) {
    EXPECT_EQ(Case.Full,
              Ascii(board::DeviceNodeText(Case.Node.data(), Case.Node.size(), false, false)))
        << Case.Scenario;
    EXPECT_EQ(Case.Display,
              Ascii(board::DeviceNodeText(Case.Node.data(), Case.Node.size(), true, true)))
        << Case.Scenario;
  }
}

// 10.6.1.2: nodes separated by '/', instances by ','; the End Entire node ends the text.
TEST(DevicePathToText, PathsNodeByNodeAndInstanceByInstance) {
  const Bytes Boot = Join({PCI_ROOT, PCI, SATA, HD_GPT, FilePath(), END_ENTIRE});
  EXPECT_EQ(
      "PciRoot(0x0)/Pci(0x1,0x0)/Sata(0x0,0xFFFF,0x0)/"
      "HD(1,GPT,8C8F8EFF-AC95-4770-814A-21994F2DBC8F,0x800,0x100000)/\\EFI\\BOOT\\BOOTAA64.EFI",
      Ascii(board::DevicePathTextOf(Boot, false, false)));
  EXPECT_EQ("PciRoot(0x0)/Pci(0x1,0x0)/Sata(0x0,0xFFFF,0x0)/"
            "HD(1,GPT,8C8F8EFF-AC95-4770-814A-21994F2DBC8F)/\\EFI\\BOOT\\BOOTAA64.EFI",
            Ascii(board::DevicePathTextOf(Boot, true, false)));
  const Bytes Two = Join({PCI_ROOT, USB, END_INSTANCE, PC_ANSI, END_ENTIRE});
  EXPECT_EQ("PciRoot(0x0)/USB(0x2,0x0),VenPcAnsi()",
            Ascii(board::DevicePathTextOf(Two, false, true)));
  EXPECT_EQ("", Ascii(board::DevicePathTextOf(END_ENTIRE, false, false)));
}

// 10.5.1: each operation's bytes.
TEST(DevicePathUtilities, AppendDevicePath) {
  // Two missing paths make the end alone; one missing is a copy of the other.
  EXPECT_EQ(END_ENTIRE, board::AppendPaths(std::nullopt, std::nullopt));
  EXPECT_EQ(Join({PCI, END_ENTIRE}), board::AppendPaths(Join({PCI, END_ENTIRE}), std::nullopt));
  EXPECT_EQ(Join({USB, END_ENTIRE}), board::AppendPaths(std::nullopt, Join({USB, END_ENTIRE})));
  // The first path's end goes; the second comes whole, its instances with it.
  EXPECT_EQ(Join({PCI_ROOT, PCI, USB, END_INSTANCE, SATA, END_ENTIRE}),
            board::AppendPaths(Join({PCI_ROOT, PCI, END_ENTIRE}),
                               Join({USB, END_INSTANCE, SATA, END_ENTIRE})));
}

TEST(DevicePathUtilities, AppendDeviceNode) {
  EXPECT_EQ(Join({PCI_ROOT, PCI, END_ENTIRE}),
            board::AppendNode(Join({PCI_ROOT, END_ENTIRE}), PCI));
  EXPECT_EQ(Join({PCI, END_ENTIRE}), board::AppendNode(std::nullopt, PCI));
  EXPECT_EQ(Join({PCI_ROOT, END_ENTIRE}),
            board::AppendNode(Join({PCI_ROOT, END_ENTIRE}), std::nullopt));
  EXPECT_EQ(END_ENTIRE, board::AppendNode(std::nullopt, std::nullopt));
}

TEST(DevicePathUtilities, InstancesAppendedSplitAndCounted) {
  const Bytes First = Join({PCI_ROOT, USB, END_ENTIRE});
  const Bytes Second = Join({SATA, END_ENTIRE});
  const Bytes Both = board::AppendInstance(First, Second);
  // The first path's End Entire becomes End Instance.
  EXPECT_EQ(Join({PCI_ROOT, USB, END_INSTANCE, SATA, END_ENTIRE}), Both);
  EXPECT_EQ(Second, board::AppendInstance(std::nullopt, Second));
  EXPECT_TRUE(board::MultiInstance(Both));
  EXPECT_FALSE(board::MultiInstance(First));
  // The first instance, ended with End Entire, and where the next begins: after the 12 + 6
  // bytes of the first and its 4-byte End Instance.
  const board::InstanceSplit Split = board::FirstInstance(Both);
  EXPECT_EQ(First, Split.Instance);
  ASSERT_TRUE(Split.Next.has_value());
  EXPECT_EQ(22u, *Split.Next);
  const board::InstanceSplit Last = board::FirstInstance(Second);
  EXPECT_EQ(Second, Last.Instance);
  EXPECT_FALSE(Last.Next.has_value());
}

TEST(DevicePathUtilities, CreateDeviceNode) {
  // Type, sub-type, the 16-bit length, then zeros.
  EXPECT_EQ(Bytes({0x03, 0x12, 0x0A, 0x00, 0, 0, 0, 0, 0, 0}), board::NewNode(0x03, 0x12, 10));
  EXPECT_EQ(Bytes({0x04, 0x04, 0x04, 0x00}), board::NewNode(0x04, 0x04, 4));
}

} // namespace
