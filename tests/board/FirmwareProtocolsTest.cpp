// The firmware's own protocols called by a gnu-efi program through LocateProtocol: device path
// to text and utilities (UEFI 2.10 sections 10.5 and 10.6) and decompress (19.5), each result
// as those sections give it.
#include <gtest/gtest.h>

#include "PlatformBootHelpers.h"

namespace {

using namespace platformtest;

TEST(FirmwareProtocolsBoot, DevicePathsToTextAndPutTogether) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-device-paths", "");
  const Checks Expected = {
      {"LocateProtocol.ToText", SUCCESS},
      {"LocateProtocol.Utilities", SUCCESS},
      {"ConvertDevicePathToText.Null", 0}, // NULL for a NULL path
      // 12 + 6 + 10 + 42 + 12 bytes of nodes and the 4-byte end.
      {"GetDevicePathSize", 86},
      {"GetDevicePathSize.Null", 0},
      {"DuplicateDevicePath.Same", YES},
      {"FreePool.Copy", SUCCESS},
      {"CreateDeviceNode", YES},
      {"IsDevicePathMultiInstance", YES},
      {"IsDevicePathMultiInstance.One", 0},
      // PciRoot and USB nodes and an end; the next instance after the End Instance node.
      {"Instance.1.Size", 22},
      {"Instance.1.NextAt", 22},
      {"Instance.2.Size", 16},
      {"Instance.2.Last", YES},
  };
  EXPECT_EQ(Expected, B.Found) << B.Run.Output;
  const char *const Lines[] = {
      "Path PciRoot(0x0)/Pci(0x1,0x0)/Sata(0x0,0xFFFF,0x0)/"
      "HD(1,GPT,8C8F8EFF-AC95-4770-814A-21994F2DBC8F,0x800,0x100000)/\\EFI\r\n",
      "Display PciRoot(0x0)/Pci(0x1,0x0)/Sata(0x0,0xFFFF,0x0)/"
      "HD(1,GPT,8C8F8EFF-AC95-4770-814A-21994F2DBC8F)/\\EFI\r\n",
      "Node Sata(0x0,0xFFFF,0x0)\r\n",
      "AppendDeviceNode PciRoot(0x0)/USB(0x2,0x0)\r\n",
      "AppendDevicePathInstance PciRoot(0x0)/USB(0x2,0x0),PciRoot(0x0)\r\n",
      "Instance.1 PciRoot(0x0)/USB(0x2,0x0)\r\n",
      "Instance.2 PciRoot(0x0)\r\n",
      "AppendDevicePath PciRoot(0x0)/PciRoot(0x0)/Pci(0x1,0x0)/Sata(0x0,0xFFFF,0x0)/"
      "HD(1,GPT,8C8F8EFF-AC95-4770-814A-21994F2DBC8F,0x800,0x100000)/\\EFI\r\n",
      // Two NULL paths: the end alone, whose text is empty.
      "AppendDevicePath.Nulls \r\n",
      "LoadedImage.FilePath \\gnuefi-protocols-device-paths.efi\r\n",
  };
  for (const char *Line : Lines)
    EXPECT_NE(std::string::npos, B.ConOut.find(Line)) << Line << "\n" << B.ConOut;
  EXPECT_NE(std::string::npos, B.ConOut.find("done\r\n")) << B.ConOut;
  EXPECT_EQ(0, B.Run.Exit) << B.Run.Output;
}

TEST(FirmwareProtocolsBoot, DecompressAsChapter19Defines) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-decompress", "");
  const Checks Expected = {
      {"LocateProtocol.Decompress", SUCCESS},
      {"GetInfo", SUCCESS},
      {"GetInfo.DestinationSize", 8}, // the header's original size
      {"GetInfo.ScratchSize", 0x4000},
      {"Decompress", SUCCESS},
      {"Decompress.Bytes", YES},
      // "The source buffer specified by Source is corrupted": nothing written.
      {"Decompress.Corrupted", INVALID_PARAMETER},
      {"Decompress.Corrupted.Untouched", 0},
      // Shorter than the 8-byte header.
      {"GetInfo.Short", INVALID_PARAMETER},
  };
  EXPECT_EQ(Expected, B.Found) << B.Run.Output;
  EXPECT_EQ(0, B.Run.Exit) << B.Run.Output;
  EXPECT_NE(std::string::npos, B.Json["warnings"].dump().find(
                                   "Decompress.Decompress: the source is corrupted: block "
                                   "1: symbol 3: a match of 6 bytes past the original size"))
      << B.Json["warnings"];
}

} // namespace
