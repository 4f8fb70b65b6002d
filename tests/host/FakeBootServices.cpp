/*
 * Stands in for UEFI boot services in host tests. A call through Table lands in a free function
 * that gathers its arguments and forwards to the one current FakeBootServices, whose method
 * consults the scripted results, acts and appends to Calls. Pool buffers are real heap memory
 * tracked in Live, so a leak or a bad free shows up. The object must outlive the code that uses
 * mBootServices, since its destructor clears that pointer.
 */
#include "FakeBootServices.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {
// The table's entries are plain function pointers with no context argument, so they find their
// object here. One instance can serve at a time: a later constructor takes over, and a destructor
// leaves null.
FakeBootServices *gFake;

// Args has been started by the caller, which the analyzer cannot see across the call.
std::vector<InstalledPair> ReadPairs(va_list Args) {
  // The list is GUID pointer, interface, and so on until a null GUID pointer. That null is tested
  // before an interface is read, so the terminator stands alone.
  std::vector<InstalledPair> Pairs;
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  while (const auto *Protocol = va_arg(Args, const EFI_GUID *)) {
    const void *Interface = va_arg(Args, const void *);
    Pairs.push_back({*Protocol, Interface});
  }
  return Pairs;
}

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return gFake->AllocatePool(PoolType, Size, Buffer);
}
EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) { return gFake->FreePool(Buffer); }
EFI_STATUS EFIAPI FakeInstall(EFI_HANDLE *Handle, ...) {
  va_list Args;
  va_start(Args, Handle);
  auto Pairs = ReadPairs(Args);
  va_end(Args);
  return gFake->Install(Handle, std::move(Pairs));
}
EFI_STATUS EFIAPI FakeUninstall(EFI_HANDLE Handle, ...) {
  va_list Args;
  va_start(Args, Handle);
  auto Pairs = ReadPairs(Args);
  va_end(Args);
  return gFake->Uninstall(Handle, std::move(Pairs));
}
} // namespace

void *const FakeBootServices::JUNK_POINTER = reinterpret_cast<void *>(0xDEADBEEF0);

bool operator==(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, 16) == 0; }

FakeBootServices::FakeBootServices() {
  gFake = this;
  Table.AllocatePool = FakeAllocatePool;
  Table.FreePool = FakeFreePool;
  Table.InstallMultipleProtocolInterfaces = FakeInstall;
  Table.UninstallMultipleProtocolInterfaces = FakeUninstall;
  SystemTable.BootServices = &Table;
  mBootServices = &Table;
}

FakeBootServices::~FakeBootServices() {
  for (void *Buffer : Live) {
    std::free(Buffer);
  }
  for (EFI_HANDLE Handle : Handles) {
    delete static_cast<int *>(Handle);
  }
  mBootServices = nullptr;
  gFake = nullptr;
}

std::vector<BootServiceCall> FakeBootServices::CallsOf(BootServiceCall::Kind Service) const {
  std::vector<BootServiceCall> Of;
  for (const auto &Call : Calls) {
    if (Call.Service == Service) {
      Of.push_back(Call);
    }
  }
  return Of;
}

EFI_STATUS FakeBootServices::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  BootServiceCall Call;
  Call.Service = BootServiceCall::Allocate;
  Call.PoolType = PoolType;
  Call.Size = Size;
  // Counting before the lookup makes the first call number 1, and failed calls count too: a fault
  // at 2 hits the second call whatever the first returned.
  auto Found = AllocFaults.find(++AllocCalls);
  const AllocFault Fault = Found == AllocFaults.end() ? AllocFault::None : Found->second;
  switch (Fault) {
  case AllocFault::None:
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    // A zero-size request gets one real byte, which keeps its address non-null and unique, but
    // none of it is filled.
    std::memset(*Buffer, POOL_PATTERN, Size);
    Live.insert(*Buffer);
    Call.Status = EFI_SUCCESS;
    break;
  // *Buffer is left as the caller had it, and that old value is what the log records.
  case AllocFault::Fail:
    Call.Status = EFI_OUT_OF_RESOURCES;
    break;
  case AllocFault::FailLeavingJunk:
    *Buffer = JUNK_POINTER;
    Call.Status = EFI_OUT_OF_RESOURCES;
    break;
  case AllocFault::SucceedNull:
    *Buffer = nullptr;
    Call.Status = EFI_SUCCESS;
    break;
  }
  Call.Buffer = *Buffer;
  Calls.push_back(Call);
  return Call.Status;
}

EFI_STATUS FakeBootServices::FreePool(VOID *Buffer) {
  BootServiceCall Call;
  Call.Service = BootServiceCall::Free;
  Call.Buffer = Buffer;
  Calls.push_back(Call);
  // Only pointers in Live reach std::free, so a second free, null or JUNK_POINTER becomes an
  // Errors entry instead of heap corruption.
  if (Live.erase(Buffer) == 0) {
    Errors.push_back("FreePool of a pointer that is not live pool memory");
    return EFI_INVALID_PARAMETER;
  }
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS FakeBootServices::Install(EFI_HANDLE *Handle, std::vector<InstalledPair> Pairs) {
  BootServiceCall Call;
  Call.Service = BootServiceCall::Install;
  // Taken before a handle is created, so a request for a new handle is logged as null.
  Call.Handle = *Handle;
  Call.Pairs = std::move(Pairs);
  auto Found = InstallStatuses.find(++InstallCalls);
  Call.Status = Found == InstallStatuses.end() ? EFI_SUCCESS : Found->second;
  // A warning status still creates the handle; an error leaves *Handle untouched. The handle is a
  // heap int, which gives it a unique address until the destructor deletes it.
  if (!EFI_ERROR(Call.Status) && *Handle == nullptr) {
    *Handle = new int(static_cast<int>(Handles.size()));
    Handles.push_back(*Handle);
  }
  Calls.push_back(Call);
  return Call.Status;
}

// Just logs and answers UninstallStatus; the handle stays allocated and the pairs are not compared
// with those installed.
EFI_STATUS FakeBootServices::Uninstall(EFI_HANDLE Handle, std::vector<InstalledPair> Pairs) {
  BootServiceCall Call;
  Call.Service = BootServiceCall::Uninstall;
  Call.Handle = Handle;
  Call.Pairs = std::move(Pairs);
  Call.Status = UninstallStatus;
  Calls.push_back(Call);
  return Call.Status;
}
