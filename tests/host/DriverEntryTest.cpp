// The image entry: start-up order, the controller loop, and the exit paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "FakeBootServices.h"
#include "FakeRegisters.h"
#include "publication/AhciDevice.h"
#include "publication/MmioDevice.h"
#include "tests/SocFacts.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr uint64_t CONFIG_WORD = socfacts::CONFIG_WORD;
constexpr uint64_t UARTFR = 0x021C0018;
const uint8_t AhciTypeBytes[16] = {0x98, 0x57, 0xD3, 0xC7, 0xD2, 0xE4, 0x93, 0x4A,
                                   0xB1, 0x45, 0x54, 0x88, 0x9F, 0x02, 0x58, 0x4B};

bool IsSata(const RegisterAccess &Access) { return socfacts::InSataWindow(Access.Address); }

// The distinct controller bases touched, in the order of their first access.
std::vector<uint64_t> ControllersTouched(const FakeRegisterFile &Regs) {
  std::vector<uint64_t> Bases;
  for (const auto &Access : Regs.Log) {
    const uint64_t Base = Access.Address & ~0xFFFFULL;
    if (IsSata(Access) && (Bases.empty() || Bases.back() != Base)) {
      Bases.push_back(Base);
    }
  }
  return Bases;
}

const void *DeviceTypeOf(const void *Record) {
  const void *Type;
  std::memcpy(&Type, Record, sizeof Type);
  return Type;
}

class DriverEntryTest : public ::testing::Test {
protected:
  void SetUp() override {
    ForgetPublishedAhciDevices();
    Regs.Set(CONFIG_WORD, 8 << 2);
    Regs.Set(UARTFR, 0x80);
  }
  EFI_STATUS Run() {
    return DriverEntry(reinterpret_cast<EFI_HANDLE>(0x1000), &Firmware.SystemTable);
  }

  FakeRegisterFile Regs;
  FakeBootServices Firmware;
};

// All four publications succeed: serial first, then each controller programmed and published
// in table order, each on a new handle, and the static type GUID in every record.
TEST_F(DriverEntryTest, AllControllersPublished) {
  mBootServices = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Run());

  EXPECT_EQ(&Firmware.Table, mBootServices);
  EXPECT_EQ(Rd64(CONFIG_WORD, 8 << 2), Regs.Log.front());
  EXPECT_THAT(ControllersTouched(Regs), ::testing::ElementsAreArray(socfacts::SATA_BASES));

  const auto Installs = Firmware.CallsOf(BootServiceCall::Install);
  ASSERT_EQ(4u, Installs.size());
  EXPECT_EQ(4u, Firmware.Handles.size());
  const uint8_t ExpectedByte22[] = {0x23, 0x22, 0x21, 0x20};
  for (unsigned Index = 0; Index < 4; Index++) {
    EXPECT_EQ(nullptr, Installs[Index].Handle) << "publication " << Index;
    EXPECT_EQ(&AHCI_DEVICE_TYPE_GUID, DeviceTypeOf(Installs[Index].Pairs[0].Interface));
    const auto *Path = static_cast<const uint8_t *>(Installs[Index].Pairs[1].Interface);
    EXPECT_EQ(ExpectedByte22[Index], Path[22]);
  }
  // Eight allocations, nothing freed, and all of it reachable from the installed interfaces.
  EXPECT_EQ(8u, Firmware.CallsOf(BootServiceCall::Allocate).size());
  EXPECT_TRUE(Firmware.CallsOf(BootServiceCall::Free).empty());
  EXPECT_EQ(8u, Firmware.Live.size());
}

// The second record allocation fails: controller 1 published, controller 2 programmed only,
// 3 and 4 untouched; the published record's type now lives in pool memory.
TEST_F(DriverEntryTest, SecondPublicationFails) {
  Firmware.AllocFaults[3] = AllocFault::Fail;

  EXPECT_EQ(0x8000000000000009ULL, Run());

  EXPECT_THAT(ControllersTouched(Regs),
              ElementsAre(socfacts::SATA_BASES[0], socfacts::SATA_BASES[1]));
  const auto Installs = Firmware.CallsOf(BootServiceCall::Install);
  ASSERT_EQ(1u, Installs.size());

  const auto Allocs = Firmware.CallsOf(BootServiceCall::Allocate);
  ASSERT_EQ(4u, Allocs.size()); // record, path, failed record, type GUID copy
  EXPECT_EQ(16u, Allocs[3].Size);
  EXPECT_EQ(EfiBootServicesData, Allocs[3].PoolType);
  const void *Type = DeviceTypeOf(Installs[0].Pairs[0].Interface);
  EXPECT_EQ(Allocs[3].Buffer, Type);
  EXPECT_EQ(0, std::memcmp(AhciTypeBytes, Type, 16));
  EXPECT_TRUE(Firmware.CallsOf(BootServiceCall::Uninstall).empty());
}

// Every publication fails: the serial port was still brought up first.
TEST_F(DriverEntryTest, SerialComesFirstEvenWhenPublicationFails) {
  Firmware.AllocFaults[1] = AllocFault::Fail;

  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Run());

  const auto FirstSata = std::find_if(Regs.Log.begin(), Regs.Log.end(), IsSata);
  ASSERT_NE(Regs.Log.end(), FirstSata);
  EXPECT_EQ(0x021C0030u, (FirstSata - 1)->Address) << "UARTCR written last before the SATA block";
  EXPECT_THAT(ControllersTouched(Regs), ElementsAre(0x03230000));
  // Nothing was published, so nothing needs keeping: no type GUID copy.
  EXPECT_EQ(1u, Firmware.CallsOf(BootServiceCall::Allocate).size());
}

// The third install fails and the type GUID copy cannot be had: the two earlier publications
// are withdrawn newest first with the pairs they were installed with, and freed path first.
TEST_F(DriverEntryTest, WithdrawsEarlierPublicationsWhenTypeCopyFails) {
  Firmware.InstallStatuses[3] = EFI_ALREADY_STARTED;
  Firmware.AllocFaults[7] = AllocFault::Fail; // after 3 records and 3 paths

  EXPECT_EQ(EFI_ALREADY_STARTED, Run());

  const auto Installs = Firmware.CallsOf(BootServiceCall::Install);
  const auto Uninstalls = Firmware.CallsOf(BootServiceCall::Uninstall);
  ASSERT_EQ(3u, Installs.size());
  ASSERT_EQ(2u, Uninstalls.size());
  for (unsigned Index = 0; Index < 2; Index++) {
    const auto &Installed = Installs[1 - Index];
    EXPECT_EQ(Firmware.Handles[1 - Index], Uninstalls[Index].Handle);
    ASSERT_EQ(2u, Uninstalls[Index].Pairs.size());
    for (unsigned Pair = 0; Pair < 2; Pair++) {
      EXPECT_TRUE(Installed.Pairs[Pair].Protocol == Uninstalls[Index].Pairs[Pair].Protocol);
      EXPECT_EQ(Installed.Pairs[Pair].Interface, Uninstalls[Index].Pairs[Pair].Interface);
    }
  }

  std::vector<const void *> Frees;
  for (const auto &Free : Firmware.CallsOf(BootServiceCall::Free)) {
    Frees.push_back(Free.Buffer);
  }
  EXPECT_THAT(Frees, ElementsAre(Installs[2].Pairs[1].Interface, Installs[2].Pairs[0].Interface,
                                 Installs[1].Pairs[1].Interface, Installs[1].Pairs[0].Interface,
                                 Installs[0].Pairs[1].Interface, Installs[0].Pairs[0].Interface));
  EXPECT_TRUE(Firmware.Live.empty());
  EXPECT_TRUE(Firmware.Errors.empty());
}

// A publication the firmware refuses to withdraw stays installed, so it is not freed.
TEST_F(DriverEntryTest, RefusedWithdrawalKeepsTheAllocations) {
  Firmware.InstallStatuses[2] = EFI_INVALID_PARAMETER;
  Firmware.AllocFaults[5] = AllocFault::Fail;
  Firmware.UninstallStatus = EFI_NOT_FOUND;

  EXPECT_EQ(EFI_INVALID_PARAMETER, Run());

  EXPECT_EQ(1u, Firmware.CallsOf(BootServiceCall::Uninstall).size());
  const auto Installed = Firmware.CallsOf(BootServiceCall::Install)[0];
  EXPECT_EQ(2u, Firmware.Live.size());
  EXPECT_TRUE(Firmware.Live.count(const_cast<void *>(Installed.Pairs[0].Interface)));
  EXPECT_TRUE(Firmware.Live.count(const_cast<void *>(Installed.Pairs[1].Interface)));
}

} // namespace
