// Publication of one SATA controller as a non-discoverable MMIO AHCI device.
#pragma once

#include "platform/Uefi.h"

// Builds the MMIO_DEVICE record block (80 bytes) and the MMIO_DEVICE_PATH (33 bytes) for the
// window [Base, Base + Size) in boot-services pool and installs both on *Handle with one call of
// InstallMultipleProtocolInterfaces. A null *Handle asks the firmware for a new handle, which it
// stores there; this function never writes *Handle itself.
//
// Returns EFI_SUCCESS (also for a warning from the install service), EFI_OUT_OF_RESOURCES when
// an allocation fails or MAX_PUBLISHED_AHCI_DEVICES publications are already remembered (then
// nothing is allocated or installed), or the install service's error. On every failure what was
// allocated has been freed; on success both allocations belong to the protocol interfaces on the
// handle.
EFI_STATUS PublishAhciDevice(EFI_HANDLE *Handle, EFI_PHYSICAL_ADDRESS Base, UINT64 Size);

// At most this many publications are remembered for RetainPublishedAhciDevices; one per SATA
// controller.
constexpr UINTN MAX_PUBLISHED_AHCI_DEVICES = 4;

// Called when the entry is about to return an error, after which the firmware unloads the image.
// The devices published so far stay installed, so their DeviceType must not point into the
// image: it is pointed at one EfiBootServicesData copy of AHCI_DEVICE_TYPE_GUID, which outlives
// the image. If that copy cannot be allocated, the publications are withdrawn instead and their
// allocations freed, so nothing installed points into released memory. Does nothing when nothing
// was published.
VOID RetainPublishedAhciDevices(VOID);

// Drops the record of this image's publications without touching them. A loaded image starts with
// an empty record; host tests that run the entry more than once call this between runs.
VOID ForgetPublishedAhciDevices(VOID);
