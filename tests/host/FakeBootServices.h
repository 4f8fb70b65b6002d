// A boot-services table for host tests: pool allocation and protocol installation with
// scriptable results, and a log of every call in order.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board/base/Faults.h"
#include "tests/UefiProtocols.h"

struct InstalledPair {
  EFI_GUID Protocol;
  const void *Interface;
};

struct BootServiceCall {
  enum Kind { Allocate, Free, Install, Uninstall };
  Kind Service = Allocate;
  // Allocate: pool type and size; the buffer handed out (or left behind) and the status.
  EFI_MEMORY_TYPE PoolType = EfiBootServicesData;
  UINTN Size = 0;
  void *Buffer = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  // Install / Uninstall: the handle passed in (Install: *Handle on entry) and the pairs.
  EFI_HANDLE Handle = nullptr;
  std::vector<InstalledPair> Pairs;
};

// Injected faults use the board's vocabulary and numbering: calls counted from 1. A call
// without a fault gets pool memory filled with a pattern, as reused pool memory is.
using board::AllocFault;

class FakeBootServices {
public:
  FakeBootServices();  // fills Table and points mBootServices at it
  ~FakeBootServices(); // frees all pool memory still live

  EFI_BOOT_SERVICES Table{};
  EFI_SYSTEM_TABLE SystemTable{};

  // Fault of the N-th AllocatePool call (1-based); calls not listed succeed.
  board::AllocFaultMap AllocFaults;
  // Status of the N-th InstallMultipleProtocolInterfaces call (1-based); others succeed.
  board::InstallStatusMap InstallStatuses;
  // Status of every UninstallMultipleProtocolInterfaces call.
  EFI_STATUS UninstallStatus = EFI_SUCCESS;

  std::vector<BootServiceCall> Calls;
  std::set<void *> Live;           // pool buffers handed out and not freed
  std::vector<EFI_HANDLE> Handles; // handles created, in order

  static constexpr uint8_t POOL_PATTERN = 0xA5;
  static void *const JUNK_POINTER;

  std::vector<BootServiceCall> CallsOf(BootServiceCall::Kind Service) const;

  // Service implementations, reached through Table.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS Install(EFI_HANDLE *Handle, std::vector<InstalledPair> Pairs);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, std::vector<InstalledPair> Pairs);

  std::vector<std::string> Errors; // double frees, frees of unknown pointers

private:
  unsigned AllocCalls = 0; // calls made so far
  unsigned InstallCalls = 0;
};

bool operator==(const EFI_GUID &A, const EFI_GUID &B);
