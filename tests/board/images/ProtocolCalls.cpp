// Driver images that call the protocol handler services of UEFI 2.10 section 7.3 with good and
// bad arguments, in a fixed order. PROTOCOL_CALLS 1: every service, and the image services and
// ConnectController on a controller no driver binding supports; 2: RegisterProtocolNotify with an
// event of the image's own, and the searches by its registration. The board test holds the statuses
// of its calls to a table written from the section. What the services return through pointers the
// image checks itself: it returns EFI_SUCCESS when all of it is as the section says, else an error
// whose low bits number the first check that failed.
#include "tests/UefiProtocols.h"
#include "tests/board/images/SelfChecks.h"

namespace {

// UEFI 7.3: the services' signatures (the project's table keeps these slots as plain pointers).
using InstallProtocolInterfaceFn = EFI_STATUS (*)(EFI_HANDLE *, const EFI_GUID *, UINTN, VOID *);
using ReinstallProtocolInterfaceFn = EFI_STATUS (*)(EFI_HANDLE, const EFI_GUID *, VOID *, VOID *);
using UninstallProtocolInterfaceFn = EFI_STATUS (*)(EFI_HANDLE, const EFI_GUID *, VOID *);
using RegisterProtocolNotifyFn = EFI_STATUS (*)(const EFI_GUID *, EFI_EVENT, VOID **);
using LocateHandleFn = EFI_STATUS (*)(UINTN, const EFI_GUID *, VOID *, UINTN *, EFI_HANDLE *);
using LocateDevicePathFn = EFI_STATUS (*)(const EFI_GUID *, const UINT8 **, EFI_HANDLE *);
using OpenProtocolFn = EFI_STATUS (*)(EFI_HANDLE, const EFI_GUID *, VOID **, EFI_HANDLE, EFI_HANDLE,
                                      UINT32);
using CloseProtocolFn = EFI_STATUS (*)(EFI_HANDLE, const EFI_GUID *, EFI_HANDLE, EFI_HANDLE);
using OpenProtocolInformationFn = EFI_STATUS (*)(EFI_HANDLE, const EFI_GUID *, VOID **, UINTN *);
using ProtocolsPerHandleFn = EFI_STATUS (*)(EFI_HANDLE, EFI_GUID ***, UINTN *);
using LocateHandleBufferFn = EFI_STATUS (*)(UINTN, const EFI_GUID *, VOID *, UINTN *,
                                            EFI_HANDLE **);
using LocateProtocolFn = EFI_STATUS (*)(const EFI_GUID *, VOID *, VOID **);
using ConnectControllerFn = EFI_STATUS (*)(EFI_HANDLE, EFI_HANDLE *, VOID *, BOOLEAN);
using LoadImageFn = EFI_STATUS (*)(BOOLEAN, EFI_HANDLE, VOID *, VOID *, UINTN, EFI_HANDLE *);
// UEFI 7.1.
using EventNotifyFn = void (*)(EFI_EVENT, VOID *);
using CreateEventFn = EFI_STATUS (*)(UINT32, EFI_TPL, EventNotifyFn, VOID *, EFI_EVENT *);
using CloseEventFn = EFI_STATUS (*)(EFI_EVENT);

template <typename Fn> Fn Service(VOID *Slot) { return reinterpret_cast<Fn>(Slot); }

constexpr UINTN EFI_NATIVE_INTERFACE = 0;
constexpr UINTN AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2;
// The handles the firmware makes before the entry runs: the image handle (UEFI 2.10 section
// 7.4), the handle of the firmware's own protocols (device path utilities and to-text,
// decompress), then ConsoleInHandle, ConsoleOutHandle and StandardErrorHandle, whose values lie
// below every handle the database hands out.
constexpr UINTN FirmwareHandles = 5;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr UINT32 BY_HANDLE_PROTOCOL = 0x01, BY_DRIVER = 0x10, TEST_PROTOCOL = 0x04;

const EFI_GUID OwnGuid = {
    0x6A1EE2F8, 0x51B0, 0x4C39, {0x9E, 0x2D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
const EFI_GUID OtherGuid = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
const EFI_GUID DevicePathGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// UEFI 10.3.2.4: a hardware vendor node of 20 bytes (its GUID only), then End Entire; and a
// longer path that starts with the same node.
#define VENDOR_NODE(TAG)                                                                           \
  0x01, 0x04, 0x14, 0x00, TAG, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
const UINT8 ShortPath[] = {VENDOR_NODE(0xA0), 0x7F, 0xFF, 0x04, 0x00};
const UINT8 LongPath[] = {VENDOR_NODE(0xA0), VENDOR_NODE(0xB0), 0x7F, 0xFF, 0x04, 0x00};
const UINT8 ShortNode[] = {0x01, 0x04, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00};

UINT64 InterfaceA, InterfaceB;

[[maybe_unused]] bool SameGuid(const EFI_GUID *A, const EFI_GUID *B) {
  const auto *X = reinterpret_cast<const volatile UINT8 *>(A);
  const auto *Y = reinterpret_cast<const volatile UINT8 *>(B);
  for (unsigned Byte = 0; Byte < 16; Byte++) {
    if (X[Byte] != Y[Byte]) {
      return false;
    }
  }
  return true;
}

EFI_BOOT_SERVICES *Bs;
using selfchecks::Check;

// UEFI 7.3, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY.
struct OpenInformationEntry {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};
static_assert(sizeof(OpenInformationEntry) == 24);

#if PROTOCOL_CALLS == 1
void Installs(EFI_HANDLE &Target, EFI_HANDLE &Agent) {
  auto Install = Service<InstallProtocolInterfaceFn>(Bs->InstallProtocolInterface);
  EFI_HANDLE Other = nullptr;
  Install(&Target, &OwnGuid, EFI_NATIVE_INTERFACE, &InterfaceA); // a new handle
  Install(&Target, &OwnGuid, EFI_NATIVE_INTERFACE, &InterfaceB); // already on it
  Install(&Other, &OwnGuid, 1, &InterfaceA);                     // no such interface type
  Install(nullptr, &OwnGuid, EFI_NATIVE_INTERFACE, &InterfaceA); // no handle pointer
  Install(&Other, nullptr, EFI_NATIVE_INTERFACE, &InterfaceA);   // no protocol
  Install(&Agent, &OtherGuid, EFI_NATIVE_INTERFACE, &InterfaceB);
  Check(Other == nullptr && Target != nullptr && Agent != nullptr && Agent != Target);
  VOID *Out = nullptr;
  Bs->HandleProtocol(Target, &OwnGuid, &Out);
  Check(Out == &InterfaceA);
  Bs->HandleProtocol(Target, &OtherGuid, &Out);
}

void Opens(EFI_HANDLE ImageHandle, EFI_HANDLE Target, EFI_HANDLE Agent) {
  auto Open = Service<OpenProtocolFn>(reinterpret_cast<VOID *>(Bs->OpenProtocol));
  VOID *Out = nullptr;
  Open(Target, &OwnGuid, &Out, Agent, Target, BY_DRIVER);
  Check(Out == &InterfaceA);
  Open(Target, &OwnGuid, &Out, Agent, Target, BY_DRIVER); // the same driver again
  Open(Target, &OwnGuid, &Out, Agent, Target, 0x03);      // no legal attributes
  Open(Target, &OwnGuid, nullptr, Agent, Target, TEST_PROTOCOL);
  OpenInformationEntry *Entries = nullptr;
  UINTN Count = 0;
  Service<OpenProtocolInformationFn>(Bs->OpenProtocolInformation)(
      Target, &OwnGuid, reinterpret_cast<VOID **>(&Entries), &Count);
  // HandleProtocol opened it first, BY_HANDLE_PROTOCOL with the firmware's image handle as
  // agent and no controller (UEFI 7.3, HandleProtocol); then the driver's open.
  Check(Count == 2 && Entries != nullptr && Entries[0].AgentHandle != nullptr &&
        Entries[0].AgentHandle != ImageHandle && Entries[0].AgentHandle != Agent &&
        Entries[0].ControllerHandle == nullptr && Entries[0].Attributes == BY_HANDLE_PROTOCOL &&
        Entries[0].OpenCount == 1);
  Check(Count == 2 && Entries != nullptr && Entries[1].AgentHandle == Agent &&
        Entries[1].ControllerHandle == Target && Entries[1].Attributes == BY_DRIVER &&
        Entries[1].OpenCount == 1);
  Bs->FreePool(Entries);
  // Held BY_DRIVER by an agent that carries no driver binding, so DisconnectController has no
  // Stop to call: neither uninstalled nor reinstalled until the agent closes it.
  Service<UninstallProtocolInterfaceFn>(Bs->UninstallProtocolInterface)(Target, &OwnGuid,
                                                                        &InterfaceA);
  auto Reinstall = Service<ReinstallProtocolInterfaceFn>(Bs->ReinstallProtocolInterface);
  Reinstall(Target, &OwnGuid, &InterfaceA, &InterfaceB);
  auto Close = Service<CloseProtocolFn>(reinterpret_cast<VOID *>(Bs->CloseProtocol));
  Close(Target, &OwnGuid, Agent, Target);
  Close(Target, &OwnGuid, Agent, Target); // nothing left to close
  Reinstall(Target, &OwnGuid, &InterfaceA, &InterfaceB);
}

void Searches(EFI_HANDLE ImageHandle, EFI_HANDLE Target, EFI_HANDLE Agent) {
  auto Locate = Service<LocateHandleFn>(Bs->LocateHandle);
  EFI_HANDLE Found[2] = {nullptr, nullptr};
  UINTN Size = 0;
  Locate(ByProtocol, &OwnGuid, nullptr, &Size, nullptr);
  Check(Size == 8);
  Locate(ByProtocol, &OwnGuid, nullptr, &Size, Found);
  Check(Size == 8 && Found[0] == Target);
  // Every handle: the image handle and the firmware's three console handles (UEFI 4.3.1), then
  // the two made here.
  Locate(AllHandles, nullptr, nullptr, &Size, Found);
  Check(Size == 8 * (FirmwareHandles + 2));
  Locate(7, &OwnGuid, nullptr, &Size, Found);
  Locate(ByProtocol, &DevicePathGuid, nullptr, &Size, Found);
  EFI_HANDLE *Buffer = nullptr;
  UINTN Count = 0;
  Service<LocateHandleBufferFn>(Bs->LocateHandleBuffer)(AllHandles, nullptr, nullptr, &Count,
                                                        &Buffer);
  Check(Count == FirmwareHandles + 2 && Buffer != nullptr && Buffer[0] == ImageHandle &&
        Buffer[FirmwareHandles] == Target && Buffer[FirmwareHandles + 1] == Agent);
  Bs->FreePool(Buffer);
  auto LocateProtocol = Service<LocateProtocolFn>(Bs->LocateProtocol);
  VOID *Out = nullptr;
  LocateProtocol(&OtherGuid, nullptr, &Out);
  Check(Out == &InterfaceB);
  LocateProtocol(&DevicePathGuid, nullptr, &Out);
  Check(Out == nullptr);
  EFI_GUID **Guids = nullptr;
  auto PerHandle = Service<ProtocolsPerHandleFn>(Bs->ProtocolsPerHandle);
  PerHandle(Target, &Guids, &Count);
  Check(Count == 1 && Guids != nullptr && SameGuid(Guids[0], &OwnGuid));
  Bs->FreePool(Guids);
  PerHandle(reinterpret_cast<EFI_HANDLE>(0x400000FF0), &Guids, &Count); // no handle
  VOID *Registration = nullptr;
  Service<RegisterProtocolNotifyFn>(Bs->RegisterProtocolNotify)(
      &OwnGuid, reinterpret_cast<EFI_EVENT>(0x1234), &Registration); // no event
}

void Paths(EFI_HANDLE &Target) {
  Service<InstallProtocolInterfaceFn>(Bs->InstallProtocolInterface)(
      &Target, &DevicePathGuid, EFI_NATIVE_INTERFACE, const_cast<UINT8 *>(ShortPath));
  auto Locate = Service<LocateDevicePathFn>(Bs->LocateDevicePath);
  const UINT8 *Path = LongPath;
  EFI_HANDLE Device = nullptr;
  Locate(&OwnGuid, &Path, &Device);
  Check(Device == Target && Path == LongPath + 20);
  Path = LongPath;
  Locate(&OtherGuid, &Path, &Device); // the agent's handle has no path
  Check(Path == LongPath);
  auto Uninstall = Service<UninstallProtocolInterfaceFn>(Bs->UninstallProtocolInterface);
  Uninstall(Target, &OwnGuid, &InterfaceA); // reinstalled as InterfaceB
  Uninstall(Target, &OwnGuid, &InterfaceB);
}

#elif PROTOCOL_CALLS == 2
UINTN Notified; // calls of the notify function

void OnInstall(EFI_EVENT, VOID *Context) {
  auto *Count = static_cast<volatile UINTN *>(Context);
  *Count = *Count + 1;
}

// Installs and reinstalls of OwnGuid after the registration, each signalling the event; the
// searches by the registration return the handles one at a time, then EFI_NOT_FOUND.
void Notifications(EFI_EVENT Event, VOID *Registration) {
  auto Install = Service<InstallProtocolInterfaceFn>(Bs->InstallProtocolInterface);
  auto Locate = Service<LocateHandleFn>(Bs->LocateHandle);
  EFI_HANDLE First = nullptr, Second = nullptr, Found[1] = {nullptr};
  UINTN Size = 8;
  Locate(ByRegisterNotify, nullptr, Registration, &Size, Found); // nothing installed since
  Install(&First, &OwnGuid, EFI_NATIVE_INTERFACE, &InterfaceA);
  Check(Notified == 1);
  Install(&Second, &OtherGuid, EFI_NATIVE_INTERFACE, &InterfaceB); // another protocol
  Check(Notified == 1);
  Bs->InstallMultipleProtocolInterfaces(&Second, &OwnGuid, &InterfaceB, nullptr);
  Check(Notified == 2);
  Locate(ByRegisterNotify, nullptr, Registration, &Size, Found);
  Check(Size == 8 && Found[0] == First);
  VOID *Out = nullptr;
  auto LocateProtocol = Service<LocateProtocolFn>(Bs->LocateProtocol);
  LocateProtocol(&OwnGuid, Registration, &Out);
  Check(Out == &InterfaceB);
  LocateProtocol(&OwnGuid, Registration, &Out);             // both located
  Locate(ByRegisterNotify, nullptr, nullptr, &Size, Found); // no SearchKey
  Service<ReinstallProtocolInterfaceFn>(Bs->ReinstallProtocolInterface)(First, &OwnGuid,
                                                                        &InterfaceA, &InterfaceB);
  Check(Notified == 3);
  EFI_HANDLE *Buffer = nullptr;
  UINTN Count = 0;
  Service<LocateHandleBufferFn>(Bs->LocateHandleBuffer)(ByRegisterNotify, nullptr, Registration,
                                                        &Count, &Buffer);
  Check(Count == 1 && Buffer != nullptr && Buffer[0] == First);
  Bs->FreePool(Buffer);
  Service<CloseEventFn>(Bs->CloseEvent)(Event);
  EFI_HANDLE Third = nullptr;
  Install(&Third, &OwnGuid, EFI_NATIVE_INTERFACE, &InterfaceA); // the event is closed
  Check(Notified == 3);
  // UEFI 7.1, CloseEvent: the registration went with the event; its search finds nothing.
  Found[0] = nullptr;
  Locate(ByRegisterNotify, nullptr, Registration, &Size, Found);
  Check(Found[0] == nullptr);
}
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
#if PROTOCOL_CALLS == 1
  EFI_HANDLE Target = nullptr, Agent = nullptr;
  Installs(Target, Agent);
  Opens(ImageHandle, Target, Agent);
  Searches(ImageHandle, Target, Agent);
  Paths(Target);
  EFI_HANDLE Child = nullptr;
  auto Connect = Service<ConnectControllerFn>(Bs->ConnectController);
  Connect(Target, nullptr, nullptr, 1);
  // A DriverImageHandle list in the null page, a RemainingDevicePath whose node is shorter than
  // its header (UEFI 10.3.1).
  Connect(Target, reinterpret_cast<EFI_HANDLE *>(0x10), nullptr, 0);
  Connect(Target, nullptr, const_cast<UINT8 *>(ShortNode), 0);
  Service<LoadImageFn>(Bs->LoadImage)(0, ImageHandle, nullptr, nullptr, 0, &Child);
#elif PROTOCOL_CALLS == 2
  (void)ImageHandle;
  EFI_EVENT Event = nullptr;
  Service<CreateEventFn>(Bs->CreateEvent)(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnInstall, &Notified,
                                          &Event);
  auto Register = Service<RegisterProtocolNotifyFn>(Bs->RegisterProtocolNotify);
  VOID *Registration = nullptr;
  Register(&OwnGuid, Event, &Registration);
  Register(nullptr, Event, &Registration); // no protocol
  Register(&OwnGuid, Event, nullptr);      // no Registration
  Check(Notified == 0 && Registration != nullptr);
  Notifications(Event, Registration);
#endif
  return selfchecks::Outcome();
}
