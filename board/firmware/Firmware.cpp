#include "board/firmware/Firmware.h"

#include <vector>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/firmware/BootServices.h"
#include "board/firmware/FirmwareTables.h"

namespace board {

namespace {

static_assert(BootServices::SLOT_COUNT == efi::BOOT_SERVICE_SLOTS);
static_assert(BOOT_SERVICES - SYSTEM_TABLE >= sizeof(efi::SystemTable),
              "the boot-services table follows the system table");
static_assert(BOOT_SERVICES + sizeof(efi::BootServicesTable) <= FIRMWARE_BASE + FIRMWARE_SIZE,
              "both tables fit their page");

// CRC32 stays 0: the board never checks it, and the driver has no reason to.
efi::TableHeader Header(uint64_t Signature, size_t Size) {
  return {Signature, efi::EFI_2_100_REVISION, static_cast<uint32_t>(Size), 0, 0};
}

} // namespace

bool InstallFirmware(Machine &Cpu, TrapHandler &Services, std::string &Error) {
  // Firmware tables are read-only to the driver; each trap is a RET the trap hook runs first.
  if (!MapRegion(Cpu, FIRMWARE_REGION, Error) || !MapRegion(Cpu, TRAP_REGION, Error)) {
    Error = "cannot map the firmware tables at " + Hex(FIRMWARE_BASE) + ": " + Error;
    return false;
  }
  const std::vector<uint32_t> Traps(TRAP_SIZE / TRAP_STRIDE, A64_RET);
  Cpu.Write(TRAP_BASE, Traps.data(), Traps.size() * TRAP_STRIDE);

  efi::SystemTable System{};
  System.Hdr = Header(efi::EFI_SYSTEM_TABLE_SIGNATURE, sizeof System);
  System.BootServices = BOOT_SERVICES;
  Cpu.Write(SYSTEM_TABLE, &System, sizeof System);

  efi::BootServicesTable Table{};
  Table.Hdr = Header(efi::EFI_BOOT_SERVICES_SIGNATURE, sizeof Table);
  for (unsigned Slot = 0; Slot < efi::BOOT_SERVICE_SLOTS; Slot++) {
    Table.Service[Slot] = TrapAddress(BOOT_SERVICE_TRAPS.First + Slot);
  }
  Cpu.Write(BOOT_SERVICES, &Table, sizeof Table);
  Cpu.SetTraps(TRAP_BASE, TRAP_SIZE, Services);
  return true;
}

} // namespace board
