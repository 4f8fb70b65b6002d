// Publication of one controller: golden bytes of the record block and device path, and the
// clean-up of every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "FakeBootServices.h"
#include "publication/AhciDevice.h"
#include "publication/MmioDevice.h"

namespace {

using ::testing::ElementsAreArray;

const EFI_GUID MmioDeviceProtocol = {
    0x0D51905B, 0xB77E, 0x452A, {0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A}};
const EFI_GUID DevicePathProtocol = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

std::vector<uint8_t> Bytes(const void *From, size_t Offset, size_t Length) {
  const auto *Start = static_cast<const uint8_t *>(From) + Offset;
  return {Start, Start + Length};
}

uint64_t Load64(const void *From, size_t Offset) {
  uint64_t Value;
  std::memcpy(&Value, static_cast<const uint8_t *>(From) + Offset, 8);
  return Value;
}

class Publication : public ::testing::Test {
protected:
  void SetUp() override { ForgetPublishedAhciDevices(); }
  FakeBootServices Firmware;
  EFI_HANDLE Handle = nullptr;
};

// The controller at 0x03230000: byte-exact record block and path, installed in one call.
TEST_F(Publication, FirstControllerGoldenBytes) {
  ASSERT_EQ(EFI_SUCCESS, PublishAhciDevice(&Handle, 0x03230000, 0x10000));

  const auto Installs = Firmware.CallsOf(BootServiceCall::Install);
  ASSERT_EQ(1u, Installs.size());
  ASSERT_EQ(2u, Installs[0].Pairs.size());
  EXPECT_EQ(nullptr, Installs[0].Handle);
  EXPECT_NE(nullptr, Handle);
  EXPECT_TRUE(Installs[0].Pairs[0].Protocol == MmioDeviceProtocol);
  EXPECT_TRUE(Installs[0].Pairs[1].Protocol == DevicePathProtocol);
  const void *Record = Installs[0].Pairs[0].Interface;
  const void *Path = Installs[0].Pairs[1].Interface;

  // Header: DeviceType points at the driver's static GUID, not into the allocation.
  EXPECT_EQ(reinterpret_cast<uint64_t>(&AHCI_DEVICE_TYPE_GUID), Load64(Record, 0));
  EXPECT_THAT(Bytes(&AHCI_DEVICE_TYPE_GUID, 0, 16),
              ElementsAreArray({0x98, 0x57, 0xD3, 0xC7, 0xD2, 0xE4, 0x93, 0x4A, 0xB1, 0x45, 0x54,
                                0x88, 0x9F, 0x02, 0x58, 0x4B}));
  EXPECT_THAT(Bytes(Record, 8, 16), ElementsAreArray(std::vector<uint8_t>(16, 0)));
  EXPECT_EQ(reinterpret_cast<uint64_t>(Record) + 32, Load64(Record, 24));

  EXPECT_THAT(
      Bytes(Record, 32, 48),
      ElementsAreArray({0x8A, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                        0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79, 0x00}));
  EXPECT_THAT(Bytes(Path, 0, 33),
              ElementsAreArray({0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A,
                                0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A, 0x00, 0x00,
                                0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}));

  const auto Allocs = Firmware.CallsOf(BootServiceCall::Allocate);
  ASSERT_EQ(2u, Allocs.size());
  EXPECT_EQ(80u, Allocs[0].Size);
  EXPECT_EQ(33u, Allocs[1].Size);
  EXPECT_EQ(EfiBootServicesData, Allocs[0].PoolType);
  EXPECT_EQ(EfiBootServicesData, Allocs[1].PoolType);
  EXPECT_TRUE(Firmware.CallsOf(BootServiceCall::Free).empty());
}

// Granularity follows where the window ends: 64 only past 4 GiB.
TEST_F(Publication, GranularityAndRangeMaximum) {
  struct Case {
    uint64_t Base, Size, Granularity, Maximum;
  };
  for (const Case &C :
       {Case{0xFFFF0000, 0x10000, 32, 0xFFFFFFFF}, Case{0xFFFF0000, 0x20000, 64, 0x10000FFFF},
        Case{0x03200000, 0x10000, 32, 0x0320FFFF}, Case{0x400000000, 0x10000, 64, 0x40000FFFF}}) {
    EFI_HANDLE Fresh = nullptr;
    ASSERT_EQ(EFI_SUCCESS, PublishAhciDevice(&Fresh, C.Base, C.Size));
    const void *Record = Firmware.CallsOf(BootServiceCall::Install).back().Pairs[0].Interface;
    EXPECT_EQ(C.Granularity, Load64(Record, 32 + 6)) << std::hex << C.Base << "+" << C.Size;
    EXPECT_EQ(C.Base, Load64(Record, 32 + 14));
    EXPECT_EQ(C.Maximum, Load64(Record, 32 + 22));
    EXPECT_EQ(C.Size, Load64(Record, 32 + 38));
  }
}

struct FailureCase {
  const char *Name;
  board::AllocFaultMap Allocs;      // by 1-based AllocatePool call
  board::InstallStatusMap Installs; // by 1-based install call
  EFI_STATUS Expected;
  bool InstallCalled;
  std::vector<unsigned> FreedCalls; // 1-based AllocatePool calls whose buffers were freed, in order
};
void PrintTo(const FailureCase &C, std::ostream *Out) { *Out << C.Name; }

class PublicationFailure : public ::testing::TestWithParam<FailureCase> {};

// Each failure returns its status and frees what was allocated, the later allocation first.
TEST_P(PublicationFailure, ReturnsStatusAndFreesInReverse) {
  const auto &Case = GetParam();
  ForgetPublishedAhciDevices();
  FakeBootServices Firmware;
  Firmware.AllocFaults = Case.Allocs;
  Firmware.InstallStatuses = Case.Installs;
  EFI_HANDLE Handle = nullptr;

  EXPECT_EQ(Case.Expected, PublishAhciDevice(&Handle, 0x03220000, 0x10000));

  const auto Allocs = Firmware.CallsOf(BootServiceCall::Allocate);
  std::vector<void *> ExpectedFrees;
  for (unsigned Call : Case.FreedCalls) {
    ExpectedFrees.push_back(Allocs.at(Call - 1).Buffer);
  }
  std::vector<void *> Frees;
  for (const auto &Free : Firmware.CallsOf(BootServiceCall::Free)) {
    Frees.push_back(Free.Buffer);
  }
  EXPECT_EQ(ExpectedFrees, Frees);
  EXPECT_EQ(Case.InstallCalled ? 1u : 0u, Firmware.CallsOf(BootServiceCall::Install).size());
  EXPECT_TRUE(Firmware.Errors.empty());
  if (EFI_ERROR(Case.Expected)) {
    EXPECT_TRUE(Firmware.Live.empty()) << "leaked pool memory";
    EXPECT_EQ(nullptr, Handle);
  }
}

constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;

INSTANTIATE_TEST_SUITE_P(
    FailureTable, PublicationFailure,
    ::testing::Values(
        FailureCase{
            "RecordAllocFails", {{1, AllocFault::Fail}}, {}, EFI_OUT_OF_RESOURCES, false, {}},
        FailureCase{"RecordAllocFailsLeavingJunk",
                    {{1, AllocFault::FailLeavingJunk}},
                    {},
                    EFI_OUT_OF_RESOURCES,
                    false,
                    {}},
        FailureCase{"RecordAllocGivesNull",
                    {{1, AllocFault::SucceedNull}},
                    {},
                    EFI_OUT_OF_RESOURCES,
                    false,
                    {}},
        FailureCase{
            "PathAllocFails", {{2, AllocFault::Fail}}, {}, EFI_OUT_OF_RESOURCES, false, {1}},
        FailureCase{"PathAllocFailsLeavingJunk",
                    {{2, AllocFault::FailLeavingJunk}},
                    {},
                    EFI_OUT_OF_RESOURCES,
                    false,
                    {1}},
        FailureCase{"PathAllocGivesNull",
                    {{2, AllocFault::SucceedNull}},
                    {},
                    EFI_OUT_OF_RESOURCES,
                    false,
                    {1}},
        FailureCase{"InstallAlreadyStarted",
                    {},
                    {{1, EFI_ALREADY_STARTED}},
                    EFI_ALREADY_STARTED,
                    true,
                    {2, 1}},
        FailureCase{"InstallInvalidParameter",
                    {},
                    {{1, EFI_INVALID_PARAMETER}},
                    EFI_INVALID_PARAMETER,
                    true,
                    {2, 1}},
        FailureCase{
            "InstallWarningIsSuccess", {}, {{1, EFI_WARN_UNKNOWN_GLYPH}}, EFI_SUCCESS, true, {}},
        // Only bit 63 makes a status an error: the bare error bit is an error, and a status
        // with bit 62 but not bit 63 set is a warning.
        FailureCase{"InstallBareErrorBit",
                    {},
                    {{1, 0x8000000000000000ULL}},
                    0x8000000000000000ULL,
                    true,
                    {2, 1}},
        FailureCase{"InstallWarningWithBit62IsSuccess",
                    {},
                    {{1, 0x4000000000000001ULL}},
                    EFI_SUCCESS,
                    true,
                    {}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The table of publications an error exit retains holds four. A fifth publication is refused
// with EFI_OUT_OF_RESOURCES before any service is called, so no device is ever installed that an
// error exit could not retain or withdraw. The table is a global of the driver built with the
// sanitizers: a store past its end stops this test (UBSan's object-size check reports it as a
// store with insufficient space, ASan's global redzones as a global-buffer-overflow).
class PublicationTable : public ::testing::TestWithParam<bool> {};

TEST_P(PublicationTable, FifthPublicationIsRefusedAndTheFourAreRetained) {
  const bool CopyFails = GetParam();
  ForgetPublishedAhciDevices();
  FakeBootServices Firmware;
  EFI_HANDLE Handles[5] = {};
  for (unsigned Index = 0; Index < 4; Index++) {
    ASSERT_EQ(EFI_SUCCESS,
              PublishAhciDevice(&Handles[Index], 0x03230000 - 0x10000 * Index, 0x10000));
  }
  ASSERT_EQ(12u, Firmware.Calls.size()); // per device: record, path, install
  const size_t CallsBefore = Firmware.Calls.size();

  EXPECT_EQ(EFI_OUT_OF_RESOURCES, PublishAhciDevice(&Handles[4], 0x031F0000, 0x10000));
  EXPECT_EQ(CallsBefore, Firmware.Calls.size()) << "nothing allocated or installed";
  EXPECT_EQ(nullptr, Handles[4]);

  if (CopyFails) {
    Firmware.AllocFaults[9] = AllocFault::Fail; // the call after four records and four paths
  }
  RetainPublishedAhciDevices();

  const auto Installs = Firmware.CallsOf(BootServiceCall::Install);
  const auto Uninstalls = Firmware.CallsOf(BootServiceCall::Uninstall);
  ASSERT_EQ(4u, Installs.size());
  if (CopyFails) {
    // All four withdrawn, newest first, and every allocation freed.
    ASSERT_EQ(4u, Uninstalls.size());
    for (unsigned Index = 0; Index < 4; Index++) {
      EXPECT_EQ(Handles[3 - Index], Uninstalls[Index].Handle);
    }
    EXPECT_TRUE(Firmware.Live.empty());
  } else {
    // All four records point at the one 16-byte copy; nothing is withdrawn or freed.
    EXPECT_TRUE(Uninstalls.empty());
    EXPECT_TRUE(Firmware.CallsOf(BootServiceCall::Free).empty());
    const auto Allocs = Firmware.CallsOf(BootServiceCall::Allocate);
    ASSERT_EQ(9u, Allocs.size());
    EXPECT_EQ(16u, Allocs[8].Size);
    for (const auto &Install : Installs) {
      const auto *Record = static_cast<const MMIO_DEVICE *>(Install.Pairs[0].Interface);
      EXPECT_EQ(Allocs[8].Buffer, Record->DeviceType);
    }
  }
  EXPECT_TRUE(Firmware.Errors.empty());

  // The table is empty again: a new publication is accepted.
  EFI_HANDLE Again = nullptr;
  EXPECT_EQ(EFI_SUCCESS, PublishAhciDevice(&Again, 0x03230000, 0x10000));
  ForgetPublishedAhciDevices();
}

INSTANTIATE_TEST_SUITE_P(TypeCopy, PublicationTable, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "CopyFails" : "CopyMade"; });

} // namespace
