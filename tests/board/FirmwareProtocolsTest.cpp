// The firmware's own protocols called by a gnu-efi program through LocateProtocol: device path
// to text and utilities (UEFI 2.10 sections 10.5 and 10.6) and decompress (19.5), each result
// as those sections give it.
#include <gtest/gtest.h>

#include "PlatformBootHelpers.h"
#include "board/firmware/runtime/Capsules.h"

namespace {

using namespace platformtest;

TEST(FirmwareProtocolsBoot, DevicePathsToTextAndPutTogether) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-device-paths", {});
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
  const Boot B = BootImage(Dir, "gnuefi-protocols-decompress", {});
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

namespace {

using namespace platformtest;

// UEFI 8.5.3: QueryCapsuleCapabilities and UpdateCapsule check the headers and the
// scatter-gather list with the statuses the section lists; every capsule taken is in the
// report. The bad arguments are the image's misuse (exit 1).
TEST(CapsulesBoot, HeadersAndListsCheckedAndCapsulesRecorded) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-capsules", {});
  const Checks Expected = {
      {"Query", SUCCESS},
      {"Query.MaximumCapsuleSize", 0x2000000},
      {"Query.ResetType", 0}, // EfiResetCold
      {"Query.NullMaximum", INVALID_PARAMETER},
      // "The capsule type is not supported on this platform".
      {"Query.BadFlags", UNSUPPORTED},
      {"Update.NoCapsules", INVALID_PARAMETER},
      // "An incompatible set of flags were set in the capsule header".
      {"Update.BadFlags", INVALID_PARAMETER},
      {"Update.HeaderPastCapsule", INVALID_PARAMETER},
      // PERSIST_ACROSS_RESET needs the list the platform finds the capsule by after its reset.
      {"Update.PersistNoList", INVALID_PARAMETER},
      {"Update.ListTooShort", INVALID_PARAMETER},
      {"Update.AtOnce", SUCCESS},
      {"Update.Persisting", SUCCESS},
  };
  EXPECT_EQ(Expected, B.Found) << B.Run.Output;
  EXPECT_EQ(1, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  const auto &Capsules = B.Json["capsules"];
  ASSERT_EQ(2u, Capsules.size()) << Capsules;
  EXPECT_EQ("6DCBD5ED-E82D-4C44-BDA1-7194199AD92A", Capsules[0]["guid"]);
  EXPECT_EQ("0x1", Capsules[0]["flags"]);
  EXPECT_EQ(64, Capsules[0]["imageSize"]);
  EXPECT_EQ(28, Capsules[0]["headerSize"]);
  EXPECT_EQ("0x10000", Capsules[1]["flags"]);
  EXPECT_EQ("PERSIST_ACROSS_RESET", Capsules[1]["flagNames"]);
  EXPECT_EQ(false, Capsules[1]["reset"]);
  EXPECT_NE(std::string::npos,
            B.Run.Output.find("Capsules  2 taken by UpdateCapsule\n"
                              "          6DCBD5ED-E82D-4C44-BDA1-7194199AD92A  0x1, 64 bytes "
                              "(header 28), load 1, from 0x"))
      << B.Run.Output;
  EXPECT_NE(std::string::npos,
            B.Json["problems"].dump().find("CAPSULE_FLAGS_INITIATE_RESET is set without "
                                           "CAPSULE_FLAGS_PERSIST_ACROSS_RESET"))
      << B.Json["problems"];
}

// A capsule with CAPSULE_FLAGS_INITIATE_RESET: the platform resets, the call does not return,
// and the run ends as ResetSystem ends it (clean, exit 0), the capsule recorded.
TEST(CapsulesBoot, InitiateResetEndsTheRun) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-capsule-reset", {});
  EXPECT_EQ((Checks{{"Query", SUCCESS}}), B.Found) << B.Run.Output;
  EXPECT_EQ(std::string::npos, B.ConOut.find("returned")) << B.ConOut;
  EXPECT_EQ(0, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  EXPECT_NE(std::string::npos,
            B.Json["runs"][0]
                .value("reset", "")
                .find("UpdateCapsule: capsule 6DCBD5ED-E82D-4C44-BDA1-7194199AD92A "
                      "(PERSIST_ACROSS_RESET|INITIATE_RESET, 64 bytes) made the platform reset"))
      << B.Run.Output;
  ASSERT_EQ(1u, B.Json["capsules"].size());
  EXPECT_EQ(true, B.Json["capsules"][0]["reset"]);
  EXPECT_TRUE(B.Json["problems"].empty()) << B.Json["problems"];
}

} // namespace

namespace {

// 8.5.3's rules on one header, each with the text its refusal starts with.
TEST(Capsules, HeaderRules) {
  const uint32_t PERSIST = 0x10000, POPULATE = 0x20000, INITIATE = 0x40000;
  const struct {
    uint32_t HeaderSize, Flags, ImageSize;
    const char *Refusal; // empty: taken
  } Cases[] = {
      {28, 0, 28, ""},
      {28, PERSIST | POPULATE | INITIATE | 0xFFFF, 4096, ""},
      {27, 0, 64, "HeaderSize 27 is less than the header's 28 bytes"},
      {64, 0, 32, "HeaderSize 64 is more than CapsuleImageSize 32"},
      {28, 0, 0x2000001, "CapsuleImageSize 33554433 is more than the platform's"},
      {28, POPULATE, 64, "CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE is set without"},
      {28, INITIATE, 64, "CAPSULE_FLAGS_INITIATE_RESET is set without"},
  };
  for (const auto &Case : Cases) {
    board::efi::CapsuleHeader H{};
    H.HeaderSize = Case.HeaderSize;
    H.Flags = Case.Flags;
    H.CapsuleImageSize = Case.ImageSize;
    const std::string Why = board::CapsuleRefusal(H);
    EXPECT_EQ(0u, Why.rfind(Case.Refusal, 0)) << Why;
    EXPECT_EQ(std::string(Case.Refusal).empty(), Why.empty()) << Why;
  }
  EXPECT_EQ("PERSIST_ACROSS_RESET|INITIATE_RESET|0x3",
            board::CapsuleFlagsText(PERSIST | INITIATE | 0x3));
  EXPECT_EQ("0x0", board::CapsuleFlagsText(0));
}

} // namespace
