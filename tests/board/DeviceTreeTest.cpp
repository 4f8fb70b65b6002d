// --dtb: a flattened device tree checked with libfdt (header, totalsize, structure) and handed
// to the images as the EFI_DTB_TABLE_GUID configuration table (UEFI 2.10 section 4.6).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "PlatformBootHelpers.h"
#include "board/firmware/tables/DeviceTree.h"

namespace {

using namespace platformtest;

// The smallest tree (devicetree specification 5): a 40-byte header, the memory reservation
// block's terminating entry, and a structure block holding the root node alone.
const std::vector<uint8_t> EMPTY_TREE = {
    0xD0, 0x0D, 0xFE, 0xED, // magic
    0x00, 0x00, 0x00, 0x48, // totalsize 72
    0x00, 0x00, 0x00, 0x38, // off_dt_struct 56
    0x00, 0x00, 0x00, 0x48, // off_dt_strings 72
    0x00, 0x00, 0x00, 0x28, // off_mem_rsvmap 40
    0x00, 0x00, 0x00, 0x11, // version 17
    0x00, 0x00, 0x00, 0x10, // last_comp_version 16
    0x00, 0x00, 0x00, 0x00, // boot_cpuid_phys
    0x00, 0x00, 0x00, 0x00, // size_dt_strings 0
    0x00, 0x00, 0x00, 0x10, // size_dt_struct 16
    0,    0,    0,    0,    0, 0, 0, 0,
    0,    0,    0,    0,    0, 0, 0, 0, // reservation: address 0, size 0 ends it
    0x00, 0x00, 0x00, 0x01,             // FDT_BEGIN_NODE
    0x00, 0x00, 0x00, 0x00,             // the root's name, "", padded to 4 bytes
    0x00, 0x00, 0x00, 0x02,             // FDT_END_NODE
    0x00, 0x00, 0x00, 0x09,             // FDT_END
};

TEST(DeviceTree, TheSmallestTreePasses) { EXPECT_EQ("", board::DeviceTreeRefusal(EMPTY_TREE)); }

struct Damage {
  const char *Scenario;
  size_t Offset; // the byte changed, or the new size when Truncate
  uint8_t Value;
  bool Truncate;
  const char *Refusal; // the start of what the check says
};

const Damage DAMAGES[] = {
    // Shorter than the header: nothing of it can be read.
    {"ten bytes", 10, 0, true, "it is 10 bytes, shorter than the 40-byte header"},
    {"bad magic", 0, 0xD1, false, "bad header: no flattened device tree magic"},
    // totalsize says 72 bytes; 60 are there.
    {"truncated", 60, 0, true, "totalsize 72 is past the end of the 60 bytes"},
    // The structure block starts past totalsize.
    {"structure past the end", 11, 0x80, false, "bad header:"},
    // FDT_END replaced by an undefined tag.
    {"undefined tag", 71, 0x07, false, "bad structure: the structure block is malformed"},
    // FDT_END_NODE replaced by FDT_END: the root node is never closed.
    {"node not closed", 67, 0x09, false, "bad structure:"},
};

TEST(DeviceTree, DamagedTreesAreRefusedNamingTheRule) {
  for (const Damage &D : DAMAGES) {
    std::vector<uint8_t> Tree = EMPTY_TREE;
    if (D.Truncate)
      Tree.resize(D.Offset);
    else
      Tree[D.Offset] = D.Value;
    const std::string Why = board::DeviceTreeRefusal(Tree);
    EXPECT_EQ(0u, Why.rfind(D.Refusal, 0)) << D.Scenario << ": " << Why;
  }
}

void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
}

// The tree is a configuration table under EFI_DTB_TABLE_GUID, byte for byte the file's, on pages
// of its own that the memory map lists as EfiACPIReclaimMemory (UEFI 4.6).
TEST(DeviceTreeBoot, InstalledAsAConfigurationTable) {
  boardtest::ScratchDir Dir;
  WriteFile(Dir.File("empty.dtb"), EMPTY_TREE);
  const Boot B = BootImage(Dir, "gnuefi-protocols-device-tree", {"--dtb", Dir.File("empty.dtb")});
  const Checks Expected = {{"Dtb.Magic", 0xD00DFEED},
                           {"Dtb.TotalSize", 72},
                           {"Dtb.PageAligned", YES},
                           {"Dtb.Tables", 1},
                           {"Map.AcpiReclaimRegions", 1}};
  EXPECT_EQ(Expected, B.Found) << B.Run.Output;
  EXPECT_EQ(0, B.Run.Exit) << B.Run.Output;
}

// Without --dtb there is no such table.
TEST(DeviceTreeBoot, NoneWithoutTheOption) {
  boardtest::ScratchDir Dir;
  const Boot B = BootImage(Dir, "gnuefi-protocols-device-tree", {});
  const Checks Expected = {{"Dtb.Tables", 0}, {"Map.AcpiReclaimRegions", 0}};
  EXPECT_EQ(Expected, B.Found) << B.Run.Output;
}

// A tree dtc compiled, with nodes and properties, passes the full check and is installed.
TEST(DeviceTreeBoot, ATreeDtcMade) {
  boardtest::ScratchDir Dir;
  std::ofstream(Dir.File("board.dts"))
      << "/dts-v1/;\n/ {\n  compatible = \"efi-board\";\n  #address-cells = <2>;\n"
         "  #size-cells = <2>;\n  chosen { bootargs = \"console=ttyAMA0\"; };\n"
         "  memory@80000000 { device_type = \"memory\"; reg = <0 0x80000000 0 0x1000000>; };\n};\n";
  const boardtest::Ran Dtc = boardtest::Run(
      {"dtc", "-q", "-I", "dts", "-O", "dtb", "-o", Dir.File("board.dtb"), Dir.File("board.dts")},
      {nullptr, true});
  ASSERT_EQ(0, Dtc.Exit) << Dtc.Out;
  const Boot B = BootImage(Dir, "gnuefi-protocols-device-tree", {"--dtb", Dir.File("board.dtb")});
  ASSERT_EQ(5u, B.Found.size()) << B.Run.Output;
  EXPECT_EQ((std::pair<std::string, uint64_t>{"Dtb.Magic", 0xD00DFEED}), B.Found[0]);
  EXPECT_EQ((std::pair<std::string, uint64_t>{"Dtb.Tables", 1}), B.Found[3]);
  EXPECT_EQ(0, B.Run.Exit) << B.Run.Output;
}

// A missing or damaged file is bad input: exit 2 with one line naming the file and the rule.
TEST(DeviceTreeBoot, BadFilesAreExit2) {
  boardtest::ScratchDir Dir;
  std::vector<uint8_t> Bad = EMPTY_TREE;
  Bad[71] = 0x07;
  WriteFile(Dir.File("bad.dtb"), Bad);
  const std::string Image = std::string(GNUEFI_DIR) + "/HelloDriver.efi";
  const boardtest::Command Missing = boardtest::RunBoard({"--dtb", Dir.File("none.dtb"), Image});
  EXPECT_EQ(2, Missing.Exit) << Missing.Output;
  EXPECT_NE(std::string::npos,
            Missing.Output.find("cannot read device tree '" + Dir.File("none.dtb") + "'"))
      << Missing.Output;
  const boardtest::Command Damaged = boardtest::RunBoard({"--dtb", Dir.File("bad.dtb"), Image});
  EXPECT_EQ(2, Damaged.Exit) << Damaged.Output;
  EXPECT_NE(std::string::npos,
            Damaged.Output.find("device tree '" + Dir.File("bad.dtb") +
                                "': bad structure: the structure block is malformed"))
      << Damaged.Output;
}

} // namespace
