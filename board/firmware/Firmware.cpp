#include "board/firmware/Firmware.h"

#include <cstddef>
#include <vector>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/firmware/BootServices.h"

namespace board {

namespace {

// UEFI 4.2, EFI_TABLE_HEADER; 4.3, EFI_SYSTEM_TABLE; 4.4, EFI_BOOT_SERVICES.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42; // "BOOTSERV"
constexpr uint32_t EFI_2_100_REVISION = (2U << 16) | 100U;
constexpr uint32_t EFI_SYSTEM_TABLE_SIZE = 120;
constexpr uint32_t EFI_BOOT_SERVICES_SIZE = 376;
constexpr size_t TABLE_HEADER_SIZE = 24;
constexpr size_t SYSTEM_TABLE_BOOT_SERVICES = 96; // offset of BootServices
constexpr uint32_t A64_RET = 0xD65F03C0;

static_assert(TABLE_HEADER_SIZE + 8 * size_t{BootServices::SLOT_COUNT} == EFI_BOOT_SERVICES_SIZE);
static_assert(SYSTEM_TABLE_BOOT_SERVICES + 8 <= EFI_SYSTEM_TABLE_SIZE);

// Signature, then Revision and HeaderSize in one quadword; CRC32 and Reserved stay 0.
std::vector<uint64_t> Header(uint64_t Signature, uint32_t Size) {
  return {Signature, (uint64_t{Size} << 32) | EFI_2_100_REVISION, 0};
}

} // namespace

bool InstallFirmware(Machine &Cpu, TrapHandler &Services, std::string &Error) {
  // Firmware tables are read-only to the driver; each trap is a RET the trap hook runs first.
  if (!Cpu.Map(FIRMWARE_BASE, FIRMWARE_SIZE, true, false, false, Error) ||
      !Cpu.Map(TRAP_BASE, TRAP_SIZE, true, false, true, Error)) {
    Error = "cannot map the firmware tables at " + Hex(FIRMWARE_BASE) + ": " + Error;
    return false;
  }
  const std::vector<uint32_t> Traps(TRAP_SIZE / 4, A64_RET);
  Cpu.Write(TRAP_BASE, Traps.data(), Traps.size() * 4);

  std::vector<uint64_t> System = Header(EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_SIZE);
  System.resize(EFI_SYSTEM_TABLE_SIZE / 8, 0);
  System[SYSTEM_TABLE_BOOT_SERVICES / 8] = BOOT_SERVICES;
  Cpu.Write(SYSTEM_TABLE, System.data(), System.size() * 8);

  std::vector<uint64_t> Table = Header(EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_SIZE);
  for (unsigned Slot = 0; Slot < BootServices::SLOT_COUNT; Slot++) {
    Table.push_back(TRAP_BASE + TRAP_STRIDE * Slot);
  }
  Cpu.Write(BOOT_SERVICES, Table.data(), Table.size() * 8);
  Cpu.SetTraps(TRAP_BASE, TRAP_SIZE, Services);
  return true;
}

} // namespace board
