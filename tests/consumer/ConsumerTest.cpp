// The consumer's readers on hand-written bytes: the device path rules of UEFI 2.10 section 10.3
// and the resource descriptor rules of ACPI 6.5 section 6.4.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "board/base/Guids.h"
#include "board/consumer/Consumer.h"
#include "board/firmware/handles/DevicePath.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// The real driver's vendor node for the controller at 0x03230000: type 1 (hardware), sub-type 4
// (vendor), length 29, MMIO_DEVICE_PROTOCOL_GUID, base 0x03230000, resource type 0.
const Bytes VENDOR = {0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7,
                      0x2A, 0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A,
                      0x00, 0x00, 0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes END_ENTIRE = {0x7F, 0xFF, 0x04, 0x00};
const Bytes END_INSTANCE = {0x7F, 0x01, 0x04, 0x00};

Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const auto &Part : Parts)
    All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

struct PathCase {
  const char *Name;
  Bytes Path;
  uint64_t Available;  // 0: the path's own size
  const char *Problem; // empty: well-formed
  uint64_t Size;       // through End Entire, when well-formed
  unsigned Instances;
  uint64_t Overrun;
};

void PrintTo(const PathCase &C, std::ostream *Out) { *Out << C.Name; }

class DevicePathRules : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevicePathRules, Parse) {
  const PathCase &C = GetParam();
  const uint64_t Available = C.Available != 0 ? C.Available : C.Path.size();
  const board::ParsedPath Parsed = board::ParseDevicePath(C.Path.data(), Available);
  if (std::string(C.Problem).empty()) {
    EXPECT_EQ("", Parsed.Problem);
    EXPECT_EQ(C.Size, Parsed.Size);
    EXPECT_EQ(C.Instances, Parsed.Instances);
  } else {
    EXPECT_THAT(Parsed.Problem, HasSubstr(C.Problem));
  }
  EXPECT_EQ(C.Overrun, Parsed.Overrun);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, DevicePathRules,
    ::testing::Values(
        // The real driver's 33-byte path: one vendor node and End Entire.
        PathCase{"RealPath", Join({VENDOR, END_ENTIRE}), 0, "", 33, 1, 0},
        // An End Entire node alone is the empty path.
        PathCase{"EndOnly", END_ENTIRE, 0, "", 4, 1, 0},
        // Bytes after End Entire are not part of the path.
        PathCase{"StopsAtEndEntire", Join({END_ENTIRE, {0xAA, 0xBB}}), 0, "", 4, 1, 0},
        // End Instance (0x7F/0x01) separates instances of one path.
        PathCase{"TwoInstances", Join({VENDOR, END_INSTANCE, VENDOR, END_ENTIRE}), 0, "", 66, 2, 0},
        // Every node counts its 4-byte header.
        PathCase{"NodeShorterThanHeader",
                 {0x01, 0x04, 0x03, 0x00, 0x7F, 0xFF, 0x04, 0x00},
                 0,
                 "node at byte 0 has length 3, less than its 4-byte header",
                 0,
                 0,
                 0},
        // End nodes are exactly 4 bytes.
        PathCase{"EndNodeOfFive", Join({VENDOR, {0x7F, 0xFF, 0x05, 0x00, 0x00}}), 0,
                 "node at byte 29 is an end node of 5 bytes, not 4", 0, 0, 0},
        PathCase{"EndInstanceOfEight", Join({{0x7F, 0x01, 0x08, 0x00, 0, 0, 0, 0}, END_ENTIRE}), 0,
                 "node at byte 0 is an end node of 8 bytes, not 4", 0, 0, 0},
        // The end sub-types are 0x01 and 0xFF only.
        PathCase{"EndSubType2",
                 {0x7F, 0x02, 0x04, 0x00},
                 0,
                 "node at byte 0 is an end node of sub-type 0x02",
                 0,
                 0,
                 0},
        // A hardware vendor node holds its header and a 16-byte GUID: 20 bytes at least.
        PathCase{"VendorOf19", Join({{0x01, 0x04, 0x13, 0x00}, Bytes(15, 0x11), END_ENTIRE}), 0,
                 "node at byte 0 is a hardware vendor node of 19 bytes", 0, 0, 0},
        // Exactly 20 bytes is a vendor node with no data.
        PathCase{"VendorOf20", Join({{0x01, 0x04, 0x14, 0x00}, Bytes(16, 0x11), END_ENTIRE}), 0, "",
                 24, 1, 0},
        // Types 0x01-0x05 and 0x7F are defined; 0x00 and 0x06 are not.
        PathCase{"Type6", Join({VENDOR, {0x06, 0x01, 0x04, 0x00}, END_ENTIRE}), 0,
                 "node at byte 29 has type 0x06, which UEFI 2.10 does not define", 0, 0, 0},
        PathCase{"Type0", Join({{0x00, 0x01, 0x04, 0x00}, END_ENTIRE}), 0,
                 "node at byte 0 has type 0x00", 0, 0, 0},
        // A BIOS boot specification node (type 5) is defined.
        PathCase{"Type5", Join({{0x05, 0x01, 0x08, 0x00, 1, 0, 0, 0}, END_ENTIRE}), 0, "", 12, 1,
                 0},
        // 29 + 7 bytes of nodes in 33 bytes: 3 past the buffer.
        PathCase{"NodeOverruns", Join({VENDOR, {0x04, 0x01, 0x07, 0x00}}), 33,
                 "node at byte 29 is 7 bytes long", 0, 0, 3},
        // A vendor node filling 31 bytes leaves 2 of the next header's 4.
        PathCase{"HeaderOverruns", Join({VENDOR, {0x7F, 0xFF}}), 31,
                 "node at byte 29 has no room for its 4-byte header", 0, 0, 2},
        // Nothing to read at all.
        PathCase{"NoBytes", {}, 0, "node at byte 0 has no room", 0, 0, 4}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// UEFI 2.10 section 10.6.1.2: nodes joined by '/', instances by ','.
TEST(DevicePathText, InstancesSeparatedByComma) {
  Bytes Second = VENDOR;
  Second[22] = 0x22; // base 0x03220000
  const Bytes Media = {0x04, 0x01, 0x06, 0x00, 0xAB, 0xCD};
  EXPECT_EQ("VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000023030000000000)/Path(4,1,ABCD),"
            "VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000022030000000000)",
            board::DevicePathText(Join({VENDOR, Media, END_INSTANCE, Second, END_ENTIRE})));
}

// The real record's descriptor list for 0x03230000-0x0323FFFF (ACPI 6.5 section 6.4.3.5.1):
// tag 0x8A, length 43, memory, flags 0, granularity 32, minimum, maximum, translation 0,
// length 0x10000; then the End Tag 0x79 with checksum 0.
const Bytes QWORD = {0x8A, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                     0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes END_TAG = {0x79, 0x00};
constexpr uint64_t LIST_AT = 0x500000068;

struct ResourceCase {
  const char *Name;
  Bytes List;
  uint64_t Available;  // 0: the list's own size
  const char *Problem; // empty: none
  size_t Windows;
  unsigned AddressWidth; // of the first window
  size_t Walked;         // bytes walked, End Tag included
};

void PrintTo(const ResourceCase &C, std::ostream *Out) { *Out << C.Name; }

class ResourceRules : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(ResourceRules, Walk) {
  const ResourceCase &C = GetParam();
  const uint64_t Available = C.Available != 0 ? C.Available : C.List.size();
  const auto Walk = board::WalkResources(C.List.data(), Available, LIST_AT, Available + 32);
  std::string Problems;
  for (const auto &Problem : Walk.Problems)
    Problems += Problem + "\n";
  if (std::string(C.Problem).empty()) {
    EXPECT_EQ("", Problems);
  } else {
    EXPECT_THAT(Problems, HasSubstr(C.Problem));
  }
  ASSERT_EQ(C.Windows, Walk.Windows.size());
  if (C.Windows != 0) {
    EXPECT_EQ(C.AddressWidth, Walk.Windows[0].AddressWidth);
  }
  EXPECT_EQ(C.Walked, Walk.Bytes.size());
}

Bytes Patched(Bytes List, size_t Offset, Bytes With) {
  std::copy(With.begin(), With.end(), List.begin() + static_cast<long>(Offset));
  return List;
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ResourceRules,
    ::testing::Values(
        ResourceCase{"RealRecord", Join({QWORD, END_TAG}), 0, "", 1, 32, 48},
        // Granularity 64 (byte 6) is a 64-bit window, whatever its range.
        ResourceCase{"Width64", Join({Patched(QWORD, 6, {64}), END_TAG}), 0, "", 1, 64, 48},
        // Granularity is an address width, 32 or 64: 48 is neither.
        ResourceCase{"Width48", Join({Patched(QWORD, 6, {48}), END_TAG}), 0,
                     "QWord descriptor granularity 48 is no address width (32 or 64)", 1, 0, 48},
        // A 32-bit window cannot end above 4 GiB: maximum 0x1_0323FFFF (byte 26 = 1), length
        // 0x1_00010000 (byte 42 = 1) so that range and length agree.
        ResourceCase{"Width32Above4G", Join({Patched(Patched(QWORD, 26, {1}), 42, {1}), END_TAG}),
                     0, "32-bit window ends at 0x10323FFFF, above 4 GiB", 1, 32, 48},
        // The QWord length is at least 43; a longer one carries a resource source, skipped.
        ResourceCase{"QWordLength42", Join({Patched(QWORD, 1, {42}), END_TAG}), 0,
                     "QWord descriptor length 42, less than 43", 0, 0, 48},
        ResourceCase{"QWordWithSource", Join({Patched(QWORD, 1, {45}), {0x00, 0x00}, END_TAG}), 0,
                     "", 1, 32, 50},
        // A large item (bit 7 set) the board does not read, 0x86 with length 9: skipped by its
        // 16-bit length and named; the QWord after it is still read.
        ResourceCase{"SkipsLargeItem", Join({{0x86, 0x09, 0x00}, Bytes(9, 0x00), QWORD, END_TAG}),
                     0, "skipped large resource item 0x06 (tag 0x86, 12 bytes) at 0x500000068", 1,
                     32, 60},
        // A small item (bit 7 clear), 0x22: name 4, length 2 in bits 2:0.
        ResourceCase{"SkipsSmallItem", Join({{0x22, 0x01, 0x00}, QWORD, END_TAG}), 0,
                     "skipped small resource item 0x04 (tag 0x22) at 0x500000068", 1, 32, 51},
        // The End Tag checksum makes all the bytes sum to zero: 0x79 + 0x87 = 0x100.
        ResourceCase{"GoodChecksum", {0x79, 0x87}, 0, "", 0, 0, 2},
        ResourceCase{"BadChecksum",
                     {0x79, 0x01},
                     0,
                     "End Tag checksum 0x01 leaves the resource data summing to 0x7A, not 0",
                     0,
                     0,
                     2},
        // The End Tag is name 0xF with length 1; 0x78 says length 0.
        ResourceCase{
            "EndTagLength0", {0x78}, 0, "End Tag 0x78 at 0x500000068 has length 0, not 1", 0, 0, 0},
        // 40 of the QWord's 46 bytes are in the allocation.
        ResourceCase{"QWordPastAllocation", QWORD, 40,
                     "resource descriptor at 0x500000068 runs 6 bytes past its 72-byte pool "
                     "allocation",
                     0, 0, 0},
        // The End Tag's checksum byte lies past the allocation.
        ResourceCase{"EndTagPastAllocation", Join({QWORD, END_TAG}), 47,
                     "resource descriptor at 0x500000096 runs 1 byte past", 1, 32, 46},
        // No End Tag at all.
        ResourceCase{"NoEndTag", QWORD, 0, "resource descriptor at 0x500000096 runs 1 byte past", 1,
                     32, 46},
        // The walk gives up after 16 items without an End Tag (0x20: small item 4, length 0).
        ResourceCase{"SixteenItems", Bytes(20, 0x20), 0,
                     "resource list has no End Tag within 16 descriptors", 0, 0, 16}),
    [](const auto &Info) { return std::string(Info.param.Name); });

} // namespace
