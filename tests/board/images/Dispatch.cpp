// Driver images for a boot of several images (UEFI 2.10 section 2.1.2: each loaded and started
// in turn). DISPATCH 1, the provider: installs an interface with a function of its own code on
// a new handle. DISPATCH 2, the user: finds the provider's interface with LocateProtocol, calls
// its function (code of another image), and installs an interface of its own on a new handle
// when the answer is right (EFI_SUCCESS), else returns EFI_DEVICE_ERROR. DISPATCH 3: installs
// nothing and returns EFI_UNSUPPORTED, so the firmware unloads it.
#include "tests/UefiProtocols.h"

namespace {

using LocateProtocolFn = EFI_STATUS (*)(const EFI_GUID *, VOID *, VOID **);

struct AnswerProtocol {
  UINT64 (*Answer)(UINT64 Question);
};

const EFI_GUID ProviderGuid = {
    0x5D1A7C11, 0x2B3E, 0x4F60, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
const EFI_GUID UserGuid = {
    0x5D1A7C12, 0x2B3E, 0x4F60, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};

// The provider's answer: the question plus one.
UINT64 AnswerOf(UINT64 Question) { return Question + 1; }

AnswerProtocol Own = {AnswerOf};

EFI_STATUS InstallOwn(EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *Guid) {
  EFI_HANDLE Handle = nullptr;
  return SystemTable->BootServices->InstallMultipleProtocolInterfaces(&Handle, Guid, &Own, nullptr);
}

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
#if DISPATCH == 1
  return InstallOwn(SystemTable, &ProviderGuid);
#elif DISPATCH == 2
  auto Locate = reinterpret_cast<LocateProtocolFn>(SystemTable->BootServices->LocateProtocol);
  AnswerProtocol *Provider = nullptr;
  if (Locate(&ProviderGuid, nullptr, reinterpret_cast<VOID **>(&Provider)) != EFI_SUCCESS ||
      Provider->Answer(41) != 42) {
    return EFI_DEVICE_ERROR;
  }
  return InstallOwn(SystemTable, &UserGuid);
#else
  (void)SystemTable;
  return EFI_UNSUPPORTED;
#endif
}
