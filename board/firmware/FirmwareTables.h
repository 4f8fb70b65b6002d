// The firmware tables as the board lays them out in the machine's memory: EFI_TABLE_HEADER,
// EFI_SYSTEM_TABLE and EFI_BOOT_SERVICES (UEFI 2.10 sections 4.2.1, 4.3.1 and 4.4.1), for 64-bit
// UEFI: pointers, handles and UINTN are 8 bytes. The board's own copy of the layouts, with the
// offsets of those UEFI 2.10 tables checked below; it shares nothing with the driver's
// headers, so a mistake in one cannot hide the same mistake in the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::efi {

// UEFI 4.2.1, EFI_TABLE_HEADER.
struct TableHeader {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize; // of the whole table, header included
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(TableHeader) == 24);
static_assert(offsetof(TableHeader, Signature) == 0 && offsetof(TableHeader, Revision) == 8 &&
              offsetof(TableHeader, HeaderSize) == 12 && offsetof(TableHeader, CRC32) == 16 &&
              offsetof(TableHeader, Reserved) == 20);

// UEFI 4.3.1, EFI_SYSTEM_TABLE. Every pointer is a guest address; the board fills the header
// and BootServices and leaves the rest 0 (no console, no runtime services, no tables).
struct SystemTable {
  TableHeader Hdr;
  uint64_t FirmwareVendor; // CHAR16 *
  uint32_t FirmwareRevision;
  uint32_t Padding; // EFI_HANDLE is 8-byte aligned
  uint64_t ConsoleInHandle;
  uint64_t ConIn;
  uint64_t ConsoleOutHandle;
  uint64_t ConOut;
  uint64_t StandardErrorHandle;
  uint64_t StdErr;
  uint64_t RuntimeServices;
  uint64_t BootServices;
  uint64_t NumberOfTableEntries;
  uint64_t ConfigurationTable;
};
static_assert(sizeof(SystemTable) == 120);
static_assert(offsetof(SystemTable, Hdr) == 0 && offsetof(SystemTable, FirmwareVendor) == 24 &&
              offsetof(SystemTable, FirmwareRevision) == 32 &&
              offsetof(SystemTable, Padding) == 36 &&
              offsetof(SystemTable, ConsoleInHandle) == 40 && offsetof(SystemTable, ConIn) == 48 &&
              offsetof(SystemTable, ConsoleOutHandle) == 56 &&
              offsetof(SystemTable, ConOut) == 64 &&
              offsetof(SystemTable, StandardErrorHandle) == 72 &&
              offsetof(SystemTable, StdErr) == 80 && offsetof(SystemTable, RuntimeServices) == 88 &&
              offsetof(SystemTable, BootServices) == 96 &&
              offsetof(SystemTable, NumberOfTableEntries) == 104 &&
              offsetof(SystemTable, ConfigurationTable) == 112);

// UEFI 4.4.1, EFI_BOOT_SERVICES: the header, then one function pointer per service, RaiseTPL
// first and CreateEventEx last. The slots' names and the board's handlers are one table in
// BootServices.cpp, in this order.
constexpr unsigned BOOT_SERVICE_SLOTS = 44;
struct BootServicesTable {
  TableHeader Hdr;
  uint64_t Service[BOOT_SERVICE_SLOTS];
};
static_assert(sizeof(BootServicesTable) == 376);
static_assert(offsetof(BootServicesTable, Hdr) == 0 && offsetof(BootServicesTable, Service) == 24);

// The slots of the services the board serves, with their offsets in UEFI 4.4.1.
constexpr unsigned SLOT_ALLOCATE_POOL = 5;
constexpr unsigned SLOT_FREE_POOL = 6;
constexpr unsigned SLOT_HANDLE_PROTOCOL = 16;
constexpr unsigned SLOT_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = 38;
constexpr unsigned SLOT_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES = 39;
constexpr size_t SlotOffset(unsigned Slot) {
  return offsetof(BootServicesTable, Service) + sizeof(uint64_t) * Slot;
}
static_assert(SlotOffset(SLOT_ALLOCATE_POOL) == 64 && SlotOffset(SLOT_FREE_POOL) == 72 &&
              SlotOffset(SLOT_HANDLE_PROTOCOL) == 152 &&
              SlotOffset(SLOT_INSTALL_MULTIPLE_PROTOCOL_INTERFACES) == 328 &&
              SlotOffset(SLOT_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES) == 336 &&
              SlotOffset(BOOT_SERVICE_SLOTS - 1) == 368);

// UEFI 4.3 and 4.4: the tables' signatures, and the revision the board's tables claim.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42; // "BOOTSERV"
constexpr uint32_t EFI_2_100_REVISION = (2U << 16) | 100U;

} // namespace board::efi
