// Every AllocatePool and InstallMultipleProtocolInterfaces call of a default boot fails in turn,
// in each way a call can fail. The expected outcome of each run is worked out here from the
// failure tables: a record allocation that fails frees nothing, a path allocation that fails
// frees the record, a failed install frees the path and then the record; the controller whose
// publication failed stays programmed, the ones after it are untouched, the ones before it stay
// published with their type GUID moved to pool memory (or are withdrawn when that copy fails).
#include <gmock/gmock.h>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using board::AllocFault;

constexpr uint64_t EFI_SUCCESS = 0;
constexpr uint64_t EFI_INVALID_PARAMETER = 0x8000000000000002;
constexpr uint64_t EFI_OUT_OF_RESOURCES = 0x8000000000000009;
constexpr uint64_t EFI_ALREADY_STARTED = 0x8000000000000014;
constexpr uint64_t EFI_WARN_STALE_DATA = 5;
constexpr uint64_t BASES[] = {0x03230000, 0x03220000, 0x03210000, 0x03200000};

struct Expected {
  uint64_t Status = EFI_SUCCESS;
  unsigned Programmed = 4;         // controllers 1..Programmed saw their register program
  unsigned Published = 4;          // controllers 1..Published are installed at the end
  std::vector<unsigned> Freed;     // AllocatePool call numbers, in FreePool order
  std::vector<unsigned> Withdrawn; // controllers uninstalled, in order
};

// The publication of controller C (1-based) failed with Status after FreedOwn; the calls that
// follow are the type GUID copy (call CopyCall), which fails when CopyFails.
Expected FailedAt(unsigned C, uint64_t Status, std::vector<unsigned> FreedOwn, bool CopyFails) {
  Expected E;
  E.Status = Status;
  E.Programmed = C;
  E.Published = C - 1;
  E.Freed = std::move(FreedOwn);
  if (CopyFails) {
    for (unsigned Earlier = C - 1; Earlier >= 1; Earlier--) {
      E.Withdrawn.push_back(Earlier);
      E.Freed.push_back(2 * Earlier);     // path first
      E.Freed.push_back(2 * Earlier - 1); // then the record
    }
    E.Published = 0;
  }
  return E;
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

// What must hold after any run, whatever failed.
void ExpectInvariants(const board::BootResult &R) {
  EXPECT_TRUE(R.Problems.empty()) << R.Problems.front();
  for (const auto &Device : R.Devices) {
    EXPECT_TRUE(Device.Problems.empty()) << Device.Problems.front();
    EXPECT_EQ("AHCI", Device.DeviceType);
    if (R.Runs[0].Unloaded) {
      EXPECT_NE("image", Device.DeviceTypeLocation) << "record points into the unloaded image";
    }
  }
  ExpectOwnershipClean(R);
}

void Check(const board::BoardConfig &Config, const Expected &E) {
  const auto R = BootDriver(Config);
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(E.Status, R.Runs[0].Status);
  EXPECT_EQ(std::vector<uint64_t>(BASES, BASES + E.Programmed), ProgrammedControllers(R));
  EXPECT_EQ(std::vector<uint64_t>(BASES, BASES + E.Published), PublishedControllers(R));
  EXPECT_EQ(E.Freed, FreedCalls(R));
  EXPECT_EQ(E.Withdrawn, WithdrawnControllers(R));
  ExpectInvariants(R);
}

// AllocatePool call k of a default boot belongs to controller (k + 1) / 2: odd calls allocate
// its record, even calls its path. Call 9 and later do not happen on a clean boot.
TEST(FaultSweep, EveryAllocationFailsInTurn) {
  for (AllocFault Fault :
       {AllocFault::Fail, AllocFault::FailLeavingJunk, AllocFault::SucceedNull}) {
    for (unsigned Call = 1; Call <= 9; Call++) {
      SCOPED_TRACE("AllocatePool call " + std::to_string(Call) + " fault " +
                   std::to_string(static_cast<int>(Fault)));
      board::BoardConfig Config;
      Config.AllocFaults[Call] = Fault;
      const unsigned Controller = (Call + 1) / 2;
      const bool IsPath = Call % 2 == 0;
      Check(Config,
            Call == 9 ? Expected{}
                      : FailedAt(Controller, EFI_OUT_OF_RESOURCES,
                                 IsPath ? std::vector<unsigned>{Call - 1} : std::vector<unsigned>{},
                                 false));
    }
  }
}

// Install call j belongs to controller j. Errors end the boot; a warning is success.
TEST(FaultSweep, EveryInstallFailsInTurn) {
  for (uint64_t Status :
       {EFI_OUT_OF_RESOURCES, EFI_ALREADY_STARTED, EFI_INVALID_PARAMETER, EFI_WARN_STALE_DATA}) {
    for (unsigned Call = 1; Call <= 4; Call++) {
      SCOPED_TRACE("install call " + std::to_string(Call) + " status " + std::to_string(Status));
      board::BoardConfig Config;
      Config.InstallStatuses[Call] = Status;
      Check(Config, Status == EFI_WARN_STALE_DATA
                        ? Expected{}
                        : FailedAt(Call, Status, {2 * Call, 2 * Call - 1}, false));
    }
  }
}

// A publication fails and then the type GUID copy fails too: every earlier publication is
// withdrawn, newest first, and its path and record freed. The copy is the call right after the
// failed one (after the record and path allocations of a failed install).
TEST(FaultSweep, TypeCopyFailsAfterEachFailure) {
  for (unsigned Call = 3; Call <= 8; Call++) {
    SCOPED_TRACE("AllocatePool call " + std::to_string(Call) + " then the copy");
    board::BoardConfig Config;
    Config.AllocFaults[Call] = AllocFault::Fail;
    Config.AllocFaults[Call + 1] = AllocFault::FailLeavingJunk;
    const bool IsPath = Call % 2 == 0;
    Check(Config,
          FailedAt((Call + 1) / 2, EFI_OUT_OF_RESOURCES,
                   IsPath ? std::vector<unsigned>{Call - 1} : std::vector<unsigned>{}, true));
  }
  for (unsigned Install = 2; Install <= 4; Install++) {
    SCOPED_TRACE("install call " + std::to_string(Install) + " then the copy");
    board::BoardConfig Config;
    Config.InstallStatuses[Install] = EFI_ALREADY_STARTED;
    Config.AllocFaults[2 * Install + 1] = AllocFault::SucceedNull;
    Check(Config, FailedAt(Install, EFI_ALREADY_STARTED, {2 * Install, 2 * Install - 1}, true));
  }
}

} // namespace
