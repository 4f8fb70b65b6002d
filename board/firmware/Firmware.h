// The firmware's tables in the machine's memory: EFI_SYSTEM_TABLE and EFI_BOOT_SERVICES
// (UEFI 2.10 sections 4.3 and 4.4) on a read-only page, every boot-service slot pointing at a
// trap of its own, and the trap page itself.
#pragma once

#include <string>

#include "board/machine/Machine.h"

namespace board {

// Every trap is this one instruction, RET: the trap hook serves the call before it runs.
constexpr uint32_t A64_RET = 0xD65F03C0;

// Maps both pages, writes the tables and routes the traps to Services (a TrapDispatch on the
// board).
bool InstallFirmware(Machine &Cpu, TrapHandler &Services, std::string &Error);

} // namespace board
