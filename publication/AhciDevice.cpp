#include "publication/AhciDevice.h"

#include "publication/DevicePathNode.h"
#include "publication/MmioDevice.h"
#include "publication/Pool.h"

// {0D51905B-B77E-452A-A2C0-ECA0CC8D514A}
const EFI_GUID MMIO_DEVICE_PROTOCOL_GUID = {
    0x0D51905B, 0xB77E, 0x452A, {0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A}};
// {C7D35798-E4D2-4A93-B145-54889F02584B}
const EFI_GUID AHCI_DEVICE_TYPE_GUID = {
    0xC7D35798, 0xE4D2, 0x4A93, {0xB1, 0x45, 0x54, 0x88, 0x9F, 0x02, 0x58, 0x4B}};
// UEFI 10.2: {09576E91-6D3F-11D2-8E39-00A0C969723B}
const EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

namespace {

// Windows that end above 4 GiB are described with 64-bit granularity.
constexpr UINT64 FOUR_GIB = 0x100000000ULL;

struct PUBLISHED_AHCI_DEVICE {
  EFI_HANDLE Handle;
  MMIO_DEVICE_RECORD_BLOCK *Record;
  MMIO_DEVICE_PATH *Path;
};

PUBLISHED_AHCI_DEVICE mPublished[MAX_PUBLISHED_AHCI_DEVICES];
UINTN mPublishedCount;

// Byte by byte: the destination need not be aligned, and the stores stay single bytes.
VOID CopyGuid(volatile UINT8 *To, const EFI_GUID *Source) {
  const auto *From = reinterpret_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    To[Index] = From[Index];
  }
}

// Fills the zeroed record block. Each field is one store of its own width through a volatile
// pointer, so the five 64-bit descriptor fields are single unaligned 64-bit stores in place.
VOID FillRecordBlock(volatile MMIO_DEVICE_RECORD_BLOCK *Record, EFI_PHYSICAL_ADDRESS Base,
                     UINT64 Size) {
  Record->Device.DeviceType = &AHCI_DEVICE_TYPE_GUID;
  Record->Device.DmaMode = 0;
  Record->Device.InitHook = nullptr;
  Record->Device.ResourceList =
      const_cast<ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR *>(&Record->Resource);

  volatile ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR *Resource = &Record->Resource;
  Resource->Desc = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_TYPE;
  Resource->Len = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_LENGTH;
  Resource->ResType = ACPI_ADDRESS_SPACE_TYPE_MEM;
  Resource->AddrRangeMin = Base;
  Resource->AddrLen = Size;
  Resource->AddrTranslationOffset = 0;
  Resource->AddrRangeMax = Base + Size - 1;
  // A window that ends exactly at 4 GiB still fits 32-bit addressing.
  Resource->AddrSpaceGranularity = (Base + Size > FOUR_GIB) ? 64 : 32;

  Record->EndTag.Desc = ACPI_END_TAG_DESCRIPTOR_TYPE;
  Record->EndTag.Checksum = 0;
}

// The path is derived from the record: a binding driver matches the two, so the base address and
// resource type are read back from the record's first descriptor rather than recomputed.
VOID FillDevicePath(volatile MMIO_DEVICE_PATH *Path, const MMIO_DEVICE_RECORD_BLOCK *Record) {
  CopyGuid(reinterpret_cast<volatile UINT8 *>(Path) + offsetof(MMIO_DEVICE_PATH, Guid),
           &MMIO_DEVICE_PROTOCOL_GUID);
  const volatile ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR *First = Record->Device.ResourceList;
  Path->BaseAddress = First->AddrRangeMin;
  Path->ResourceType = First->ResType;
  SetPathNodeLength(&Path->Header, MMIO_DEVICE_PATH_VENDOR_NODE_LENGTH);
  WriteEndNode(&Path->End);
}

} // namespace

EFI_STATUS PublishAhciDevice(EFI_HANDLE *Handle, EFI_PHYSICAL_ADDRESS Base, UINT64 Size) {
  // A publication the table cannot remember could not be retained or withdrawn on an error exit
  // and would be left pointing into the unloaded image, so it is refused before anything is
  // allocated. The entry publishes one device per controller and never reaches this.
  if (mPublishedCount >= MAX_PUBLISHED_AHCI_DEVICES) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Record =
      static_cast<MMIO_DEVICE_RECORD_BLOCK *>(AllocateZeroedPool(sizeof(MMIO_DEVICE_RECORD_BLOCK)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  FillRecordBlock(Record, Base, Size);

  // The node header starts out covering the whole allocation; FillDevicePath shortens it to the
  // vendor node once the end node follows it.
  auto *Path = reinterpret_cast<MMIO_DEVICE_PATH *>(
      NewPathNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(MMIO_DEVICE_PATH)));
  if (Path == nullptr) {
    mBootServices->FreePool(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  FillDevicePath(Path, Record);

  const EFI_STATUS Status = mBootServices->InstallMultipleProtocolInterfaces(
      Handle, &MMIO_DEVICE_PROTOCOL_GUID, Record, &EFI_DEVICE_PATH_PROTOCOL_GUID, Path, nullptr);
  if (EFI_ERROR(Status)) {
    // Freed in reverse order of allocation.
    mBootServices->FreePool(Path);
    mBootServices->FreePool(Record);
    return Status;
  }

  mPublished[mPublishedCount++] = {*Handle, Record, Path};
  return EFI_SUCCESS;
}

VOID RetainPublishedAhciDevices(VOID) {
  if (mPublishedCount == 0) {
    return;
  }

  auto *TypeGuid = static_cast<EFI_GUID *>(AllocateZeroedPool(sizeof(EFI_GUID)));
  if (TypeGuid != nullptr) {
    CopyGuid(reinterpret_cast<volatile UINT8 *>(TypeGuid), &AHCI_DEVICE_TYPE_GUID);
    for (UINTN Index = 0; Index < mPublishedCount; Index++) {
      static_cast<volatile MMIO_DEVICE *>(&mPublished[Index].Record->Device)->DeviceType = TypeGuid;
    }
  } else {
    // Withdrawn newest first. A publication the firmware refuses to withdraw is still installed
    // and so must not be freed.
    for (UINTN Index = mPublishedCount; Index-- > 0;) {
      const PUBLISHED_AHCI_DEVICE &Device = mPublished[Index];
      if (!EFI_ERROR(mBootServices->UninstallMultipleProtocolInterfaces(
              Device.Handle, &MMIO_DEVICE_PROTOCOL_GUID, Device.Record,
              &EFI_DEVICE_PATH_PROTOCOL_GUID, Device.Path, nullptr))) {
        mBootServices->FreePool(Device.Path);
        mBootServices->FreePool(Device.Record);
      }
    }
  }
  ForgetPublishedAhciDevices();
}

VOID ForgetPublishedAhciDevices(VOID) { mPublishedCount = 0; }
