// Every failure of the firmware's services during a boot, in one table: each AllocatePool and
// InstallMultipleProtocolInterfaces call of a default boot fails in turn, in each way a call can
// fail, alone and followed by a failure of the type GUID copy; every row is checked the same way.
//
// The rules each row's outcome follows:
// - AllocatePool call k of a default boot belongs to controller (k + 1) / 2: odd calls allocate
//   its 80-byte record, even calls its 33-byte path; install call j belongs to controller j.
// - A failed record allocation frees nothing; a failed path allocation frees the record; a failed
//   install frees the path, then the record. The exit status is EFI_OUT_OF_RESOURCES for a failed
//   allocation, the install's own status for a failed install; an install warning is success.
// - The controller whose publication failed stays programmed, the ones after it are untouched.
// - After an error exit with something published, the next AllocatePool call asks for one
//   16-byte copy of the type GUID and every earlier record points at it. If that copy fails, the
//   earlier publications are withdrawn, newest first, each path freed before its record.
#include <gmock/gmock.h>

#include "BoardFixture.h"
#include "FaultPlans.h"

namespace {

using namespace boardtest;
using board::AllocFault;

constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4;

// Rows with their outcome written out by hand, which check the reading of the rules itself;
// Expected{Status, Programmed, Published, Freed, CopyCall, CopyKept, Withdrawn}.
std::vector<FaultCase> NamedCases() {
  constexpr uint64_t OOR = EFI_OUT_OF_RESOURCES;
  return {
      {"FirstRecordAllocFails", {{1, AllocFault::Fail}}, {}, {OOR, 1, 0, {}, 0, false, {}}},
      {"FirstPathAllocGivesNull",
       {{2, AllocFault::SucceedNull}},
       {},
       {OOR, 1, 0, {1}, 0, false, {}}},
      {"SecondRecordAllocFails", {{3, AllocFault::Fail}}, {}, {OOR, 2, 1, {}, 4, true, {}}},
      {"FirstInstallInvalidParameter",
       {},
       {{1, EFI_INVALID_PARAMETER}},
       {EFI_INVALID_PARAMETER, 1, 0, {2, 1}, 0, false, {}}},
      {"SecondInstallAlreadyStarted",
       {},
       {{2, EFI_ALREADY_STARTED}},
       {EFI_ALREADY_STARTED, 2, 1, {4, 3}, 5, true, {}}},
      {"FourthInstallFails", {}, {{4, OOR}}, {OOR, 4, 3, {8, 7}, 9, true, {}}},
      // The copy cannot be had: the two earlier publications are withdrawn, newest first.
      {"ThirdInstallFailsThenCopyFails",
       {{7, AllocFault::Fail}},
       {{3, EFI_ALREADY_STARTED}},
       {EFI_ALREADY_STARTED, 3, 0, {6, 5, 4, 3, 2, 1}, 7, false, {2, 1}}},
      // A warning from the install service is success.
      {"InstallWarningUnknownGlyph", {}, {{3, EFI_WARN_UNKNOWN_GLYPH}}, {}},
      {"InstallWarningStaleData", {}, {{1, EFI_WARN_STALE_DATA}}, {}},
  };
}

// Exit status, what stays programmed and published, the exact frees, the type GUID copy and the
// withdrawals; and on every run: the board saw nothing wrong, every live pool allocation is
// owned by an installed device, and no record points into the image once it is unloaded.
void Check(const FaultCase &Case, board::GuardPlacement Guard = board::GuardPlacement::End) {
  SCOPED_TRACE(Case.Name);
  const Expected &E = Case.Outcome;
  board::BoardConfig Config;
  Config.PoolGuard = Guard;
  Config.AllocFaults = Case.Allocs;
  Config.InstallStatuses = Case.Installs;
  const auto R = BootExpectingClean(Config);

  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(E.Status, R.Runs[0].Status);
  // The firmware unloads an image whose entry returns an error.
  EXPECT_EQ(E.Status != EFI_SUCCESS, R.Runs[0].Unloaded);
  EXPECT_EQ(std::vector<uint64_t>(SATA_BASES, SATA_BASES + E.Programmed), ProgrammedControllers(R));
  EXPECT_EQ(std::vector<uint64_t>(SATA_BASES, SATA_BASES + E.Published), PublishedControllers(R));
  EXPECT_EQ(E.Freed, FreedCalls(R));
  EXPECT_EQ(E.Withdrawn, WithdrawnControllers(R));

  EXPECT_EQ(E.CopyCall, CopyRequestCall(R));
  unsigned KeptCopyCall = 0;
  for (const auto &Allocation : R.Allocations) {
    if (Allocation.Size == 16) {
      KeptCopyCall = Allocation.Call;
      EXPECT_EQ(EFI_BOOT_SERVICES_DATA, Allocation.PoolType);
    }
  }
  EXPECT_EQ(E.CopyKept ? E.CopyCall : 0, KeptCopyCall);

  for (const auto &Device : R.Devices) {
    EXPECT_EQ("AHCI", Device.DeviceType);
    // Only a boot that keeps the image may point its records at the GUID in the image.
    EXPECT_EQ(E.Status == EFI_SUCCESS ? "image" : "pool", Device.DeviceTypeLocation);
  }
  ExpectOwnershipClean(R);
}

class FaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTable, OutcomeFollowsTheRules) { Check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Named, FaultTable, ::testing::ValuesIn(NamedCases()),
                         [](const auto &Info) { return Info.param.Name; });

// The generated rows run a family to a process rather than one process each, which keeps the
// suite fast; a failure names its row.
TEST(FaultSweep, EveryAllocationFailsInTurn) {
  for (const auto &Case : AllocationFailures(false)) {
    Check(Case);
  }
}

TEST(FaultSweep, EveryInstallFailsInTurn) {
  for (const auto &Case : InstallFailures(false)) {
    Check(Case);
  }
}

// The same sweep with every pool buffer's guard page before it instead of after: the driver
// touches no byte outside its buffers on any path, so nothing changes.
TEST(FaultSweep, EveryFailureWithTheGuardAtTheStart) {
  for (const auto &Cases : {AllocationFailures(false), InstallFailures(false)}) {
    for (const auto &Case : Cases) {
      Check(Case, board::GuardPlacement::Start);
    }
  }
}

TEST(FaultSweep, TypeCopyFailsAfterEachFailure) {
  for (const auto &Cases : {AllocationFailures(true), InstallFailures(true)}) {
    for (const auto &Case : Cases) {
      Check(Case);
    }
  }
}

} // namespace
