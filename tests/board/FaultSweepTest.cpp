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

namespace {

using namespace boardtest;
using board::AllocFault;

constexpr uint64_t EFI_SUCCESS = 0;
constexpr uint64_t EFI_INVALID_PARAMETER = 0x8000000000000002;
constexpr uint64_t EFI_OUT_OF_RESOURCES = 0x8000000000000009;
constexpr uint64_t EFI_ALREADY_STARTED = 0x8000000000000014;
constexpr uint64_t EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr uint64_t EFI_WARN_STALE_DATA = 5;
constexpr uint64_t BASES[] = {0x03230000, 0x03220000, 0x03210000, 0x03200000};
constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4;

struct Expected {
  uint64_t Status = EFI_SUCCESS;
  unsigned Programmed = 4;         // controllers 1..Programmed saw their register program
  unsigned Published = 4;          // controllers 1..Published are installed at the end
  std::vector<unsigned> Freed;     // AllocatePool call numbers, in FreePool order
  unsigned CopyCall = 0;           // AllocatePool call that asked for the type GUID copy, or 0
  bool CopyKept = false;           // that call gave memory, which the records now point at
  std::vector<unsigned> Withdrawn; // controllers uninstalled, in order
};

struct FaultCase {
  std::string Name;
  std::map<unsigned, AllocFault> Allocs;
  std::map<unsigned, uint64_t> Installs;
  Expected Outcome;
};
void PrintTo(const FaultCase &C, std::ostream *Out) { *Out << C.Name; }

const char *FaultName(AllocFault Fault) {
  switch (Fault) {
  case AllocFault::Fail:
    return "Fails";
  case AllocFault::FailLeavingJunk:
    return "FailsLeavingJunk";
  case AllocFault::SucceedNull:
    return "GivesNull";
  case AllocFault::None:
    break;
  }
  return "None";
}

constexpr AllocFault ALLOC_FAULTS[] = {AllocFault::Fail, AllocFault::FailLeavingJunk,
                                       AllocFault::SucceedNull};

// The publication of controller C (1-based) failed with Status after freeing FreedOwn; its last
// service call was AllocatePool call LastCall. CopyFault says how the copy that follows fails.
Expected FailedAt(unsigned C, uint64_t Status, std::vector<unsigned> FreedOwn, unsigned LastCall,
                  AllocFault CopyFault) {
  Expected E;
  E.Status = Status;
  E.Programmed = C;
  E.Published = C - 1;
  E.Freed = std::move(FreedOwn);
  if (C == 1) {
    return E; // nothing published, nothing to retain
  }
  E.CopyCall = LastCall + 1;
  E.CopyKept = CopyFault == AllocFault::None;
  if (!E.CopyKept) {
    for (unsigned Earlier = C - 1; Earlier >= 1; Earlier--) {
      E.Withdrawn.push_back(Earlier);
      E.Freed.push_back(2 * Earlier);     // path first
      E.Freed.push_back(2 * Earlier - 1); // then the record
    }
    E.Published = 0;
  }
  return E;
}

// Each allocation call fails in each way. With WithCopyFault, the type GUID copy that follows a
// failure fails too, the three ways taking turns along the calls.
std::vector<FaultCase> AllocationFailures(bool WithCopyFault) {
  std::vector<FaultCase> Out;
  for (AllocFault Fault : ALLOC_FAULTS) {
    for (unsigned Call = WithCopyFault ? 3 : 1; Call <= 8; Call++) {
      const unsigned Controller = (Call + 1) / 2;
      const AllocFault CopyFault = WithCopyFault ? ALLOC_FAULTS[Call % 3] : AllocFault::None;
      const bool IsPath = Call % 2 == 0;
      FaultCase C{std::string("Alloc") + std::to_string(Call) + FaultName(Fault),
                  {{Call, Fault}},
                  {},
                  FailedAt(Controller, EFI_OUT_OF_RESOURCES,
                           IsPath ? std::vector<unsigned>{Call - 1} : std::vector<unsigned>{}, Call,
                           CopyFault)};
      if (WithCopyFault) {
        C.Name += std::string("ThenCopy") + FaultName(CopyFault);
        C.Allocs[Call + 1] = CopyFault;
      }
      Out.push_back(std::move(C));
    }
    if (!WithCopyFault) {
      // There is no ninth call on a clean boot: a fault planned for it changes nothing.
      Out.push_back({std::string("Alloc9") + FaultName(Fault), {{9, Fault}}, {}, {}});
    }
  }
  return Out;
}

// Each install call returns each error, and each of two warnings, which count as success. With
// WithCopyFault, the type GUID copy that follows fails too, the three ways taking turns.
std::vector<FaultCase> InstallFailures(bool WithCopyFault) {
  std::vector<FaultCase> Out;
  const std::vector<std::pair<uint64_t, std::string>> Errors = {
      {EFI_OUT_OF_RESOURCES, "OutOfResources"},
      {EFI_ALREADY_STARTED, "AlreadyStarted"},
      {EFI_INVALID_PARAMETER, "InvalidParameter"},
      {EFI_WARN_UNKNOWN_GLYPH, "WarnUnknownGlyph"},
      {EFI_WARN_STALE_DATA, "WarnStaleData"}};
  for (unsigned Error = 0; Error < Errors.size(); Error++) {
    const auto &[Status, StatusName] = Errors[Error];
    const bool Warning = (Status >> 63) == 0;
    if (Warning && WithCopyFault) {
      continue; // a warning ends nothing, so no copy is asked for
    }
    for (unsigned Call = WithCopyFault ? 2 : 1; Call <= 4; Call++) {
      if (Warning) {
        Out.push_back({"Install" + std::to_string(Call) + StatusName, {}, {{Call, Status}}, {}});
        continue;
      }
      const AllocFault CopyFault =
          WithCopyFault ? ALLOC_FAULTS[(Call + Error) % 3] : AllocFault::None;
      FaultCase C{"Install" + std::to_string(Call) + StatusName,
                  {},
                  {{Call, Status}},
                  FailedAt(Call, Status, {2 * Call, 2 * Call - 1}, 2 * Call, CopyFault)};
      if (WithCopyFault) {
        C.Name += std::string("ThenCopy") + FaultName(CopyFault);
        C.Allocs[2 * Call + 1] = CopyFault;
      }
      Out.push_back(std::move(C));
    }
  }
  return Out;
}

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

std::vector<unsigned> WithdrawnControllers(const board::BootResult &R) {
  std::vector<unsigned> Out;
  for (const auto &Call : R.Calls) {
    // The record is the interface of the first pair; record k is allocated by call 2k - 1.
    if (Call.Name == "UninstallMultipleProtocolInterfaces") {
      Out.push_back((AllocationCall(R, Call.Args[2]) + 1) / 2);
    }
  }
  return Out;
}

// The 1-based AllocatePool call that asked for 16 bytes, the size of an EFI_GUID; 0 for none.
unsigned CopyRequestCall(const board::BootResult &R) {
  unsigned Number = 0;
  for (const auto &Call : R.Calls) {
    if (Call.Name == "AllocatePool") {
      Number++;
      if (Call.Args[1] == 16) {
        return Number;
      }
    }
  }
  return 0;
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
  const auto R = BootClean(Config);

  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(E.Status, R.Runs[0].Status);
  // The firmware unloads an image whose entry returns an error.
  EXPECT_EQ(E.Status != EFI_SUCCESS, R.Runs[0].Unloaded);
  EXPECT_EQ(std::vector<uint64_t>(BASES, BASES + E.Programmed), ProgrammedControllers(R));
  EXPECT_EQ(std::vector<uint64_t>(BASES, BASES + E.Published), PublishedControllers(R));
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
