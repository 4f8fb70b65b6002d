// Fault plans of a default boot and the outcome each must have, from the driver's rules:
// - AllocatePool call k of a default boot belongs to controller (k + 1) / 2: odd calls allocate
//   its 80-byte record, even calls its 33-byte path; install call j belongs to controller j.
// - A failed record allocation frees nothing; a failed path allocation frees the record; a failed
//   install frees the path, then the record. The exit status is EFI_OUT_OF_RESOURCES for a failed
//   allocation, the install's own status for a failed install; an install warning is success.
// - The controller whose publication failed stays programmed, the ones after it are untouched.
// - After an error exit with something published, the next AllocatePool call asks for one
//   16-byte copy of the type GUID and every earlier record points at it. If that copy fails, the
//   earlier publications are withdrawn, newest first, each path freed before its record.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "board/boot/Board.h"
#include "tests/SocFacts.h"

namespace boardtest {

using board::AllocFault;

inline constexpr uint64_t EFI_SUCCESS = 0;
inline constexpr uint64_t EFI_INVALID_PARAMETER = 0x8000000000000002;
inline constexpr uint64_t EFI_OUT_OF_RESOURCES = 0x8000000000000009;
inline constexpr uint64_t EFI_ALREADY_STARTED = 0x8000000000000014;
inline constexpr uint64_t EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr uint64_t EFI_WARN_STALE_DATA = 5;
using socfacts::SATA_BASES;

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
inline void PrintTo(const FaultCase &C, std::ostream *Out) { *Out << C.Name; }

inline const char *FaultName(AllocFault Fault) {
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

inline constexpr AllocFault ALLOC_FAULTS[] = {AllocFault::Fail, AllocFault::FailLeavingJunk,
                                              AllocFault::SucceedNull};

// The publication of controller C (1-based) failed with Status after freeing FreedOwn; its last
// service call was AllocatePool call LastCall. CopyFault says how the copy that follows fails.
inline Expected FailedAt(unsigned C, uint64_t Status, std::vector<unsigned> FreedOwn,
                         unsigned LastCall, AllocFault CopyFault) {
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
inline std::vector<FaultCase> AllocationFailures(bool WithCopyFault) {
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
inline std::vector<FaultCase> InstallFailures(bool WithCopyFault) {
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

inline std::vector<unsigned> WithdrawnControllers(const board::BootResult &R) {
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
inline unsigned CopyRequestCall(const board::BootResult &R) {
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

} // namespace boardtest
