// The firmware's tables in the machine's memory: EFI_SYSTEM_TABLE, EFI_BOOT_SERVICES and
// EFI_RUNTIME_SERVICES (UEFI 2.10 sections 4.3 to 4.5) with their header CRC32s, the console
// protocols and their modes, the firmware vendor string and the configuration table, on a
// read-only page; every function pointer a trap of its own on the trap page.
#pragma once

#include <functional>
#include <string>

#include "board/machine/Machine.h"

namespace board {

// Every trap is this one instruction, RET: the trap hook serves the call before it runs.
constexpr uint32_t A64_RET = 0xD65F03C0;

// UEFI 4.3.1: the vendor string and the revision the system table names.
inline constexpr char16_t FIRMWARE_VENDOR_NAME[] = u"efi-board";
constexpr uint32_t FIRMWARE_REVISION = 0x00010000; // 1.0

// Maps both pages, writes the tables and routes the traps to Services (a TrapDispatch on the
// board). The configuration table starts with one entry, the EFI_RT_PROPERTIES_TABLE.
bool InstallFirmware(Machine &Cpu, TrapHandler &Services, std::string &Error);

// Writes the system table afresh with TableEntries configuration tables and its CRC32
// recomputed: the board calls it whenever a field of the table changes.
void WriteSystemTable(Machine &Cpu, uint64_t TableEntries);

// UEFI 7.4.6 and 4.3.1: once ExitBootServices succeeded, the system table's ConsoleInHandle,
// ConIn, ConsoleOutHandle, ConOut, StandardErrorHandle, StdErr and BootServices are null and its
// CRC32 is recomputed; the rest of the table is left as it is.
void EndBootTimeFields(Machine &Cpu);

// UEFI 8.4.1, SetVirtualAddressMap: the firmware's own pointers into runtime memory, converted
// by Convert (which leaves an address outside every runtime region as it is): the runtime
// services table's function pointers, the system table's FirmwareVendor, RuntimeServices and
// ConfigurationTable, and each configuration table's VendorTable; both CRC32s recomputed.
void ConvertRuntimePointers(Machine &Cpu, const std::function<uint64_t(uint64_t)> &Convert);

} // namespace board
