// The MMIO AHCI consumer's driver binding (UEFI 2.10 sections 11.1 and 11.5).
#include "tests/board/drivers/MmioConsumer.h"

namespace mmioconsumer {
namespace {

// Drives one controller from claim to release. Install stores the boot services and publishes
// DriverBinding, and from then on the firmware calls Supported, Start and Stop; all three use
// BootServices unchecked, so Install must come first. Supported and Start claim the record through
// OpenDevice; Supported gives it back at once, while a successful Start keeps it open until Stop.
// Start has ReadDevice fill a local binding, copies that into a pool block and installs the block
// on the controller. Stop finds the block again by its GUID, so no per-device state is held in
// globals.
EFI_BOOT_SERVICES *BootServices;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;

// UEFI 11.1: 0x10 is the first version for drivers that are not platform or bus specific.
constexpr UINT32 DRIVER_VERSION = 0x10;

// One line of ConOut text, built from pieces; the console may be absent.
struct Line {
  // Counts the terminator, so a line holds at most 159 characters, and text past that is dropped,
  // the closing CR LF included.
  static constexpr UINTN CAPACITY = 160;
  CHAR16 Text[CAPACITY];
  UINTN Used = 0;

  Line &operator<<(const CHAR16 *Piece) {
    // Used + 1 leaves the last element for the terminator written after the loop.
    while (*Piece != 0 && Used + 1 < CAPACITY) {
      Text[Used++] = *Piece++;
    }
    Text[Used] = 0;
    return *this;
  }
  Line &Hex(UINT64 Value) {
    CHAR16 Digits[19] = u"0x";
    UINTN Count = 0;
    // Counts the digits without leading zeros. Count == 0 forces one pass, so 0 gives "0x0"; 16
    // digits, the prefix and the terminator fill Digits exactly.
    for (UINT64 Rest = Value; Count == 0 || Rest != 0; Rest >>= 4) {
      Count++;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      // Highest digit first: 0xABC has Count 3, so the shifts are 8, 4 and 0.
      Digits[2 + Index] = u"0123456789ABCDEF"[(Value >> (4 * (Count - 1 - Index))) & 0xF];
    }
    Digits[2 + Count] = 0;
    return *this << Digits;
  }
  void Say() {
    *this << u"\r\n";
    if (ConOut != nullptr && ConOut->OutputString != nullptr) {
      ConOut->OutputString(ConOut, Text);
    }
  }
};

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *);
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *);
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                       EFI_HANDLE *);
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language,
                                const CHAR16 **DriverName);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE,
                                    const CHAR8 *, const CHAR16 **) {
  return EFI_UNSUPPORTED;
}

// Both handles are null until Install sets them.
EFI_DRIVER_BINDING_PROTOCOL DriverBinding = {Supported,      Start,   Stop,
                                             DRIVER_VERSION, nullptr, nullptr};
EFI_COMPONENT_NAME2_PROTOCOL ComponentName2 = {GetDriverName, GetControllerName, "en"};

// The record BY_DRIVER and the path to read (UEFI 11.1.1); on failure nothing stays open.
EFI_STATUS OpenDevice(EFI_HANDLE Agent, EFI_HANDLE Controller, VOID **Record, VOID **Path) {
  // BY_DRIVER is the claim on the device: while it is held, the same driver opening it again gets
  // EFI_ALREADY_STARTED.
  EFI_STATUS Status = BootServices->OpenProtocol(Controller, &MMIO_DEVICE_PROTOCOL_GUID, Record,
                                                 Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status; // EFI_ALREADY_STARTED and EFI_ACCESS_DENIED pass through as 11.1.1 asks
  }
  // GET_PROTOCOL only reads the path and claims nothing, so other users of it are not disturbed.
  Status = BootServices->OpenProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, Path, Agent,
                                      Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || *Record == nullptr || *Path == nullptr) {
    // A successful open that returned a null interface still has to be closed; a failed one left
    // nothing to close.
    if (!EFI_ERROR(Status)) {
      BootServices->CloseProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, Agent, Controller);
    }
    BootServices->CloseProtocol(Controller, &MMIO_DEVICE_PROTOCOL_GUID, Agent, Controller);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void ClosePath(EFI_HANDLE Agent, EFI_HANDLE Controller) {
  BootServices->CloseProtocol(Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, Agent, Controller);
}

void CloseRecord(EFI_HANDLE Agent, EFI_HANDLE Controller) {
  BootServices->CloseProtocol(Controller, &MMIO_DEVICE_PROTOCOL_GUID, Agent, Controller);
}

// Supported looks only at the device type; the full read is Start's.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Record = nullptr, *Path = nullptr;
  EFI_STATUS Status = OpenDevice(This->DriverBindingHandle, Controller, &Record, &Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The record's first field is a pointer to the type GUID, hence the pointer to a pointer.
  const auto *Type = *static_cast<const EFI_GUID *const *>(Record);
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Type);
  const auto *Ahci = reinterpret_cast<const UINT8 *>(&AHCI_DEVICE_TYPE_GUID);
  // A null type pointer makes this false, and the loop then never dereferences it.
  bool IsAhci = Bytes != nullptr;
  for (UINTN Index = 0; IsAhci && Index < sizeof(EFI_GUID); Index++) {
    IsAhci = Bytes[Index] == Ahci[Index];
  }
  // Both opens must end here, or Start's own BY_DRIVER open would fail with EFI_ALREADY_STARTED.
  ClosePath(This->DriverBindingHandle, Controller);
  CloseRecord(This->DriverBindingHandle, Controller);
  return IsAhci ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// Start reads the device; a record or path that breaks a rule is refused with EFI_DEVICE_ERROR
// and the rule on ConOut. What it read stays on the controller under MMIO_CONSUMER_BINDING_GUID.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_HANDLE Agent = This->DriverBindingHandle;
  VOID *Record = nullptr, *Path = nullptr;
  EFI_STATUS Status = OpenDevice(Agent, Controller, &Record, &Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MMIO_CONSUMER_BINDING Read;
  const CHAR16 *Problem = nullptr;
  Status = ReadDevice(Record, Path, Read, Problem);
  // The path is needed only during the read, so it is closed whether or not the device was
  // accepted.
  ClosePath(Agent, Controller);
  if (EFI_ERROR(Status)) {
    Line Said;
    Said << u"MMIO consumer: refused a device with " << Problem;
    Said.Say();
    // Gives up the claim, so a refused controller stays free for another driver.
    CloseRecord(Agent, Controller);
    return Status;
  }
  VOID *Memory = nullptr;
  Status = BootServices->AllocatePool(EfiBootServicesData, sizeof(Read), &Memory);
  if (EFI_ERROR(Status) || Memory == nullptr) {
    CloseRecord(Agent, Controller);
    return EFI_OUT_OF_RESOURCES;
  }
  *static_cast<MMIO_CONSUMER_BINDING *>(Memory) = Read;
  // Controller is not null, so the protocol is added to that handle. The pool block itself is the
  // interface and must live until Stop uninstalls it.
  Status = BootServices->InstallMultipleProtocolInterfaces(&Controller, &MMIO_CONSUMER_BINDING_GUID,
                                                           Memory, nullptr);
  if (EFI_ERROR(Status)) {
    // The firmware did not take the block, so it still belongs to Start.
    BootServices->FreePool(Memory);
    CloseRecord(Agent, Controller);
    return Status;
  }
  Line Said;
  (Said << u"MMIO consumer: bound the AHCI controller at ").Hex(Read.BaseAddress) << u", ";
  Said.Hex(Read.Length) << u" bytes";
  Said.Say();
  return EFI_SUCCESS;
}

// UEFI 11.1.3: the consumer's protocol off the controller, its pool freed, the record closed.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                       EFI_HANDLE *) {
  EFI_HANDLE Agent = This->DriverBindingHandle;
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      BootServices->OpenProtocol(Controller, &MMIO_CONSUMER_BINDING_GUID, &Interface, Agent,
                                 Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  BootServices->CloseProtocol(Controller, &MMIO_CONSUMER_BINDING_GUID, Agent, Controller);
  auto *Bound = static_cast<MMIO_CONSUMER_BINDING *>(Interface);
  // The signature is checked before the block is uninstalled and freed as one that Start
  // allocated.
  if (Bound == nullptr || Bound->Signature != MMIO_CONSUMER_BINDING_SIGNATURE) {
    return EFI_UNSUPPORTED;
  }
  Status = BootServices->UninstallMultipleProtocolInterfaces(
      Controller, &MMIO_CONSUMER_BINDING_GUID, Bound, nullptr);
  // On failure the block and the record claim both stay, so the device is still bound and Stop can
  // be called again.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Kept for the message, which is printed after the block is freed.
  UINT64 Base = Bound->BaseAddress;
  Bound->Signature = 0;
  BootServices->FreePool(Bound);
  CloseRecord(Agent, Controller);
  Line Said;
  (Said << u"MMIO consumer: released the AHCI controller at ").Hex(Base);
  Said.Say();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language,
                                const CHAR16 **DriverName) {
  if (Language == nullptr || DriverName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Compares the terminator too, so "eng" and "en-US" are refused; the first mismatch ends the
  // test, so a shorter string is not read past its end.
  if (Language[0] != 'e' || Language[1] != 'n' || Language[2] != 0) {
    return EFI_UNSUPPORTED;
  }
  *DriverName = u"MMIO AHCI device consumer";
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS Install(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The globals and handles are set before the protocols are installed, because the firmware may
  // call the driver as soon as they are visible.
  BootServices = SystemTable->BootServices;
  ConOut = SystemTable->ConOut;
  DriverBinding.ImageHandle = ImageHandle;
  DriverBinding.DriverBindingHandle = ImageHandle;
  return BootServices->InstallMultipleProtocolInterfaces(
      &DriverBinding.DriverBindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &DriverBinding,
      &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &ComponentName2, nullptr);
}

EFI_DRIVER_BINDING_PROTOCOL *Binding() { return &DriverBinding; }

} // namespace mmioconsumer
