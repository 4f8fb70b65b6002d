// The firmware's tables in the machine's memory: EFI_SYSTEM_TABLE and EFI_BOOT_SERVICES
// (UEFI 2.10 sections 4.3 and 4.4) on a read-only page, every boot-service slot pointing at a
// trap of its own, and the trap page itself.
#pragma once

#include <string>

#include "board/machine/Machine.h"

namespace board {

// Maps both pages, writes the tables and routes the traps to Services.
bool InstallFirmware(Machine &Cpu, TrapHandler &Services, std::string &Error);

} // namespace board
