// Drivers that leave one pointer into themselves with the firmware and then fail their entry, so
// that the firmware unloads them with it still there (UEFI 2.10 section 7.4: an image whose
// entry returns an error is unloaded). LEFT selects what is left:
//   1  left-boot-slot: the boot-services table's CalculateCrc32 slot, the image's function;
//   2  left-runtime-slot: the runtime-services table's GetTime slot, the image's function;
//   3  left-system-slot: the system table's ConOut, a protocol in the image's data;
//   4  left-nothing: patches the three as 1 to 3 do, and puts each back before it fails;
//   5  left-interface: a protocol interface of the image's on a new handle;
//   6  left-notify: an event whose notify function is the image's;
//   7  left-notification: the same event, signalled by RegisterProtocolNotify;
//   8  left-table: a configuration table in the image's data.
#include "tests/board/images/ImageServices.h"

using namespace imagesvc;

namespace {

// A protocol of the image's own, and its interface.
constexpr EFI_GUID LEFT_GUID = {
    0x6C2B1A7E, 0x3D4F, 0x4E5A, {0x8B, 0x9C, 0x0D, 0x1E, 0x2F, 0x30, 0x41, 0x52}};
UINT64 Interface[2] = {1, 2};

// Stands in for a service or a notify function: never called.
extern "C" EFI_STATUS EFIAPI Stand() { return EFI_SUCCESS; }
VOID EFIAPI Notify(EFI_EVENT, VOID *) {}

// UEFI 4.4.1 and 4.5.1: a table's slots follow its 24-byte header, 8 bytes each.
constexpr UINTN HEADER = 24;
constexpr UINTN CALCULATE_CRC32_SLOT = 40; // the boot-services table's 41st slot, at 344
constexpr UINTN GET_TIME_SLOT = 0;         // the runtime-services table's first
static_assert(HEADER + 8 * CALCULATE_CRC32_SLOT == offsetof(EFI_BOOT_SERVICES, CalculateCrc32));

volatile UINT64 *SlotOf(VOID *Table, UINTN Slot) {
  return reinterpret_cast<volatile UINT64 *>(static_cast<UINT8 *>(Table) + HEADER + 8 * Slot);
}

typedef EFI_STATUS(EFIAPI *REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                     VOID **Registration);
typedef EFI_STATUS(EFIAPI *INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  const UINT64 Own = reinterpret_cast<UINT64>(&Stand);
#if LEFT == 1 || LEFT == 4
  volatile UINT64 *Crc = SlotOf(Bs, CALCULATE_CRC32_SLOT);
  const UINT64 Crc32 = *Crc;
  *Crc = Own;
#endif
#if LEFT == 2 || LEFT == 4
  volatile UINT64 *Time = SlotOf(SystemTable->RuntimeServices, GET_TIME_SLOT);
  const UINT64 GetTime = *Time;
  *Time = Own;
#endif
#if LEFT == 3 || LEFT == 4
  VOID *volatile *ConOut = reinterpret_cast<VOID *volatile *>(&SystemTable->ConOut);
  VOID *const Console = *ConOut;
  *ConOut = Interface;
#endif
#if LEFT == 4
  *Crc = Crc32;
  *Time = GetTime;
  *ConOut = Console;
#endif
#if LEFT == 5
  EFI_HANDLE Handle = nullptr;
  Bs->InstallMultipleProtocolInterfaces(&Handle, &LEFT_GUID, Interface, nullptr);
#endif
#if LEFT == 6 || LEFT == 7
  EFI_EVENT Event = nullptr;
  Service<CREATE_EVENT>(Bs->CreateEvent)(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, nullptr, &Event);
#endif
#if LEFT == 7
  VOID *Registration = nullptr;
  Service<REGISTER_PROTOCOL_NOTIFY>(Bs->RegisterProtocolNotify)(&LEFT_GUID, Event, &Registration);
#endif
#if LEFT == 8
  Service<INSTALL_CONFIGURATION_TABLE>(Bs->InstallConfigurationTable)(&LEFT_GUID, Interface);
#endif
  (void)Own;
  return EFI_DEVICE_ERROR; // the firmware unloads the image
}
