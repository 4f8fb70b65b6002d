// Child images that a parent image loads from a buffer or a file and starts (UEFI 2.10 section
// 7.4). CHILD selects which:
//   1  exits: asks Exit to end its parent (not the image executing) and, from a notify function,
//      itself (not from its entry); then calls Exit from a nested function with x19 changed,
//      with EFI_ABORTED and ExitData from the pool (EXIT_TEXT and EXIT_TAIL). Its exit status is
//      EFI_ABORTED when both refusals were EFI_INVALID_PARAMETER, EFI_LOAD_ERROR otherwise;
//      EFI_PROTOCOL_ERROR would mean that Exit returned;
//   2  fails: its entry returns EFI_DEVICE_ERROR;
//   3  unloads: installs CHILD_PROTOCOL_GUID on its image handle and sets an Unload function that
//      takes it off again and returns that status;
//   4  stays: installs CHILD_PROTOCOL_GUID on a new handle, and has no Unload function;
//   5  exits with ExitData in its own data section, not from the pool, and EFI_ABORTED;
//   6  installs a driver binding whose Supported calls Exit of the image, long after its entry
//      returned, and answers with that status, and a controller handle for it to be asked about;
//   7  an OS loader started by another image: takes the memory map, exits boot services with
//      its own handle (UEFI 7.4.6) and takes the machine over, writing VBAR_EL1.
#include "tests/board/images/ImageServices.h"

using namespace imagesvc;

namespace {

EFI_BOOT_SERVICES *Bs;
EFI_HANDLE Self;
UINT64 Interface = 0xC4111D;

#if CHILD == 1
volatile EFI_STATUS FromNotify = 0;

VOID EFIAPI ExitsInNotify(EFI_EVENT, VOID *) {
  FromNotify = Service<EXIT>(Bs->Exit)(Self, 0, 0, nullptr);
}

// Exit from below the entry's frame with a callee-saved register changed: Exit is a legal way
// out at any depth, so neither counts against the image.
[[gnu::noinline]] EFI_STATUS ExitDeep(EFI_STATUS Status, CHAR16 *Data) {
  asm volatile("mov x19, #0x1234" ::: "x19");
  Service<EXIT>(Bs->Exit)(Self, Status, EXIT_DATA_SIZE, Data);
  return EFIERR(34); // EFI_PROTOCOL_ERROR: Exit returned
}

EFI_STATUS Exits() {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (Bs->HandleProtocol(Self, &LOADED_IMAGE_GUID, reinterpret_cast<VOID **>(&Image)) !=
      EFI_SUCCESS) {
    return EFIERR(1);
  }
  const EFI_STATUS FromChild = Service<EXIT>(Bs->Exit)(Image->ParentHandle, 0, 0, nullptr);
  EFI_EVENT Event = nullptr;
  Service<CREATE_EVENT>(Bs->CreateEvent)(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ExitsInNotify, nullptr,
                                         &Event);
  Service<EVENT_CALL>(Bs->SignalEvent)(Event);
  Service<EVENT_CALL>(Bs->CloseEvent)(Event);
  VOID *Data = nullptr;
  if (Bs->AllocatePool(EfiBootServicesData, EXIT_DATA_SIZE, &Data) != EFI_SUCCESS) {
    return EFIERR(9);
  }
  auto *Bytes = static_cast<volatile UINT8 *>(Data);
  const auto *Text = reinterpret_cast<const UINT8 *>(EXIT_TEXT);
  for (UINTN At = 0; At < sizeof EXIT_TEXT; At++) {
    Bytes[At] = Text[At];
  }
  for (UINTN At = 0; At < sizeof EXIT_TAIL; At++) {
    Bytes[sizeof EXIT_TEXT + At] = EXIT_TAIL[At];
  }
  const EFI_STATUS Refused = EFIERR(2);
  const bool Held = FromChild == Refused && FromNotify == Refused;
  return ExitDeep(Held ? EFI_ABORTED : LOAD_ERROR, static_cast<CHAR16 *>(Data));
}
#endif

#if CHILD == 3
EFI_STATUS EFIAPI TakesItsProtocolOff(EFI_HANDLE ImageHandle) {
  return Service<UNINSTALL_PROTOCOL>(Bs->UninstallProtocolInterface)(
      ImageHandle, &CHILD_PROTOCOL_GUID, &Interface);
}

EFI_STATUS Unloads() {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (Bs->HandleProtocol(Self, &LOADED_IMAGE_GUID, reinterpret_cast<VOID **>(&Image)) !=
      EFI_SUCCESS) {
    return EFIERR(1);
  }
  Image->Unload = TakesItsProtocolOff;
  EFI_HANDLE Handle = Self;
  return Service<INSTALL_PROTOCOL>(Bs->InstallProtocolInterface)(&Handle, &CHILD_PROTOCOL_GUID,
                                                                 EFI_NATIVE_INTERFACE, &Interface);
}
#endif

#if CHILD == 5
CHAR16 Static[] = u"not from the pool";
#endif

#if CHILD == 6
EFI_STATUS EFIAPI ExitsLate(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return Service<EXIT>(Bs->Exit)(Self, EFI_SUCCESS, 0, nullptr);
}
EFI_DRIVER_BINDING_PROTOCOL Binding = {ExitsLate, ExitsLate, nullptr, 0x10, nullptr, nullptr};
#endif

#if CHILD == 7
typedef EFI_STATUS(EFIAPI *GET_MEMORY_MAP)(UINTN *Size, VOID *Map, UINTN *Key,
                                           UINTN *DescriptorSize, UINT32 *Version);
typedef EFI_STATUS(EFIAPI *EXIT_BOOT_SERVICES)(EFI_HANDLE Image, UINTN Key);
alignas(16) UINT8 MapBuffer[0x4000];
alignas(2048) UINT64 Vectors[256];

EFI_STATUS ExitsBootServices() {
  UINTN Size = sizeof MapBuffer, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS Status =
      Service<GET_MEMORY_MAP>(Bs->GetMemoryMap)(&Size, MapBuffer, &Key, &DescriptorSize, &Version);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  Status = Service<EXIT_BOOT_SERVICES>(Bs->ExitBootServices)(Self, Key);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  asm volatile("msr vbar_el1, %0" ::"r"(Vectors));
  return EFIERR(34); // EFI_PROTOCOL_ERROR: the machine was not taken over
}
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  Self = ImageHandle;
#if CHILD == 1
  return Exits();
#elif CHILD == 2
  return EFI_DEVICE_ERROR;
#elif CHILD == 3
  return Unloads();
#elif CHILD == 4
  EFI_HANDLE Handle = nullptr;
  return Bs->InstallMultipleProtocolInterfaces(&Handle, &CHILD_PROTOCOL_GUID, &Interface, nullptr);
#elif CHILD == 5
  return Service<EXIT>(Bs->Exit)(ImageHandle, EFI_ABORTED, sizeof Static, Static);
#elif CHILD == 7
  return ExitsBootServices();
#elif CHILD == 6
  Binding.ImageHandle = ImageHandle;
  Binding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle, Controller = nullptr;
  Bs->InstallMultipleProtocolInterfaces(&Handle, &DRIVER_BINDING_GUID, &Binding, nullptr);
  // A controller for the board's connect to offer the binding.
  return Bs->InstallMultipleProtocolInterfaces(&Controller, &CHILD_PROTOCOL_GUID, &Interface,
                                               nullptr);
#endif
}
