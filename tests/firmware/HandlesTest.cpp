// The handle database on its own, on a machine with one page of the driver's data: handle
// values across many installs and uninstalls, and the index of installed device paths.
#include <gmock/gmock.h>

#include "board/base/Guids.h"
#include "board/base/Status.h"
#include "board/firmware/handles/Handles.h"

namespace {

using board::EFI_ALREADY_STARTED;
using board::EFI_INVALID_PARAMETER;
using board::EFI_OUT_OF_RESOURCES;
using board::EFI_SUCCESS;

// The driver's page: a protocol GUID of its own, the device path GUID, two copies of one path
// (a lone End Entire node, UEFI 2.10 section 10.3.1) and the handle variable.
constexpr uint64_t PAGE = 0x200000000;
constexpr uint64_t OWN_GUID = PAGE, PATH_GUID = PAGE + 0x10, PATH = PAGE + 0x20,
                   PATH_COPY = PAGE + 0x30, HANDLE = PAGE + 0x40;
constexpr uint8_t END_ENTIRE[4] = {0x7F, 0xFF, 0x04, 0x00};

class Database : public ::testing::Test {
protected:
  void SetUp() override {
    std::string Error;
    ASSERT_TRUE(Cpu.Open(Error) && Cpu.Map(PAGE, 0x1000, true, true, false, Error)) << Error;
    const uint8_t Own[16] = {0xF8, 0xE2, 0x1E, 0x6A, 0xB0, 0x51, 0x39, 0x4C,
                             0x9E, 0x2D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    Cpu.Write(OWN_GUID, Own, 16);
    Cpu.Write(PATH_GUID, board::EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES.data(), 16);
    Cpu.Write(PATH, END_ENTIRE, 4);
    Cpu.Write(PATH_COPY, END_ENTIRE, 4);
  }
  // Installs Pairs on the handle in the handle variable (0: a new one); the variable after.
  board::ServiceAnswer Install(uint64_t Handle, const std::vector<uint64_t> &Pairs,
                               uint64_t &After) {
    Cpu.Write64(HANDLE, Handle);
    const auto Answer = Handles.Install(Guest, HANDLE, Pairs, NoPool);
    Cpu.Read64(HANDLE, After);
    return Answer;
  }

  board::Machine Cpu;
  board::Journal Record;
  board::Pool Memory{8, board::GuardPlacement::End, Record};
  board::DriverMemory Guest{Cpu, Memory};
  board::Handles Handles;
  const board::PoolExtentOf NoPool = [](uint64_t) { return board::PoolExtent{}; };
};

// Handle values only ever grow, 0x10 apart from 0x400000010, also when every handle is
// uninstalled again at once: the 4095 values 0x400000010 to 0x40000FFF0 fill the handle range,
// and once they are used up an install is EFI_OUT_OF_RESOURCES, with nothing stored in the
// handle variable.
TEST_F(Database, HandleValuesAreNeverGivenTwice) {
  for (uint64_t Made = 0; Made < 4095; Made++) {
    uint64_t Value = 0;
    ASSERT_EQ(EFI_SUCCESS, Install(0, {OWN_GUID, 1}, Value).Status) << "install " << Made + 1;
    ASSERT_EQ(0x400000010 + 0x10 * Made, Value);
    ASSERT_EQ(EFI_SUCCESS, Handles.Uninstall(Cpu, Value, {OWN_GUID, 1}).Status);
  }
  uint64_t Value = 0;
  const auto Refused = Install(0, {OWN_GUID, 1}, Value);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Refused.Status);
  EXPECT_EQ("every handle value has been used", Refused.Warning);
  EXPECT_EQ(0u, Value);
  EXPECT_TRUE(Handles.All().empty());
}

// A device path another handle carries is EFI_ALREADY_STARTED (UEFI 2.10 section 7.3), by its
// bytes wherever they lie, for as long as that handle carries it: taking another protocol off
// the handle keeps the path installed, taking the path off frees it.
TEST_F(Database, InstalledPathsAreFoundUntilUninstalled) {
  uint64_t First = 0, Other = 0;
  ASSERT_EQ(EFI_SUCCESS, Install(0, {OWN_GUID, 1, PATH_GUID, PATH}, First).Status);
  EXPECT_EQ(EFI_ALREADY_STARTED, Install(0, {PATH_GUID, PATH_COPY}, Other).Status);
  EXPECT_EQ(0u, Other);
  ASSERT_EQ(EFI_SUCCESS, Handles.Uninstall(Cpu, First, {OWN_GUID, 1}).Status);
  EXPECT_EQ(EFI_ALREADY_STARTED, Install(0, {PATH_GUID, PATH_COPY}, Other).Status);
  ASSERT_EQ(EFI_SUCCESS, Handles.Uninstall(Cpu, First, {PATH_GUID, PATH}).Status);
  EXPECT_TRUE(Handles.All().empty()) << "a handle with no protocols left is gone";
  ASSERT_EQ(EFI_SUCCESS, Install(0, {PATH_GUID, PATH_COPY}, Other).Status);
  EXPECT_EQ(0x400000020u, Other);
  ASSERT_EQ(1u, Handles.All().size());
  EXPECT_EQ(PATH_COPY, Handles.All()[0].Protocols.at(0).Interface);
}

// UEFI 2.10 section 7.3, InstallMultipleProtocolInterfaces: a GUID the list gives twice, or one
// the handle already carries, is EFI_INVALID_PARAMETER, and the call installs nothing at all (no
// new handle either): the first pair of the list is not left behind.
TEST_F(Database, AGuidGivenTwiceOrAlreadyThereInstallsNothing) {
  uint64_t Value = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Install(0, {OWN_GUID, 1, PATH_GUID, PATH, OWN_GUID, 2}, Value).Status);
  EXPECT_EQ(0u, Value);
  EXPECT_TRUE(Handles.All().empty());
  ASSERT_EQ(EFI_SUCCESS, Install(0, {OWN_GUID, 1}, Value).Status);
  uint64_t Again = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, Install(Value, {PATH_GUID, PATH, OWN_GUID, 3}, Again).Status);
  ASSERT_EQ(1u, Handles.All().size());
  ASSERT_EQ(1u, Handles.All()[0].Protocols.size()) << "the device path did not go on either";
  EXPECT_EQ(1u, Handles.All()[0].Protocols[0].Interface);
}

// Whether a protocol is on any handle follows every install and uninstall, the firmware's own
// handles included; a handle the images made is found by its value, the firmware's own and a
// handle that is gone are not.
TEST_F(Database, CarriedProtocolsAndMadeHandlesFollowTheDatabase) {
  const board::GuidBytes Own = [this] {
    board::GuidBytes Guid;
    Cpu.Read(OWN_GUID, Guid.data(), 16);
    return Guid;
  }();
  EXPECT_FALSE(Handles.Carried(Own));
  uint64_t Value = 0;
  ASSERT_EQ(EFI_SUCCESS, Install(0, {OWN_GUID, 1, PATH_GUID, PATH}, Value).Status);
  EXPECT_TRUE(Handles.Carried(Own));
  ASSERT_NE(nullptr, Handles.MadeHandle(Value));
  EXPECT_EQ(Value, Handles.MadeHandle(Value)->Value);
  ASSERT_EQ(EFI_SUCCESS, Handles.Uninstall(Cpu, Value, {OWN_GUID, 1}).Status);
  EXPECT_FALSE(Handles.Carried(Own)) << "the other protocol on the handle does not count";
  EXPECT_TRUE(Handles.Carried(board::EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES));
  ASSERT_EQ(EFI_SUCCESS, Handles.Uninstall(Cpu, Value, {PATH_GUID, PATH}).Status);
  EXPECT_EQ(nullptr, Handles.MadeHandle(Value)) << "the handle went with its last protocol";
  EXPECT_FALSE(Handles.Carried(board::EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES));
  constexpr uint64_t FIRMWARE_HANDLE = 0x3FFFFF000;
  Handles.AddFirmwareHandle(FIRMWARE_HANDLE, {{Own, 5}});
  EXPECT_TRUE(Handles.Carried(Own));
  EXPECT_EQ(nullptr, Handles.MadeHandle(FIRMWARE_HANDLE));
  Handles.RemoveFirmwareProtocols(FIRMWARE_HANDLE, {Own});
  EXPECT_FALSE(Handles.Carried(Own));
}

// An index entry's handles are a set in increasing value order, the order handles are made:
// each value once however often it is added, and taking out one that is not there changes
// nothing.
TEST(HandleSet, HoldsEachValueOnceInIncreasingOrder) {
  board::HandleSet Set;
  EXPECT_TRUE(Set.empty());
  for (const uint64_t Value : {0x400000030ULL, 0x400000010ULL, 0x400000020ULL, 0x400000010ULL,
                               0x400000040ULL, 0x400000030ULL}) {
    Set.insert(Value);
  }
  EXPECT_THAT(std::vector<uint64_t>(Set.begin(), Set.end()),
              ::testing::ElementsAre(0x400000010, 0x400000020, 0x400000030, 0x400000040));
  Set.erase(0x400000020);
  Set.erase(0x400000050); // never added
  Set.erase(0x400000010);
  EXPECT_THAT(std::vector<uint64_t>(Set.begin(), Set.end()),
              ::testing::ElementsAre(0x400000030, 0x400000040));
  Set.erase(0x400000030);
  Set.erase(0x400000040);
  EXPECT_TRUE(Set.empty());
}

} // namespace
