// The SoC's on-chip SATA host controllers and their vendor register program.
#pragma once

#include "platform/Uefi.h"

struct SATA_CONTROLLER {
  EFI_PHYSICAL_ADDRESS Base; // base of the AHCI register block and of the published window
  UINT64 Size;               // size of the window
};

constexpr UINT64 SATA_WINDOW_SIZE = 0x10000;

// Taken in this order, highest-addressed controller first.
constexpr SATA_CONTROLLER SATA_CONTROLLERS[] = {
    {0x03230000, SATA_WINDOW_SIZE},
    {0x03220000, SATA_WINDOW_SIZE},
    {0x03210000, SATA_WINDOW_SIZE},
    {0x03200000, SATA_WINDOW_SIZE},
};

// Runs the vendor register program on the controller at Base: six 32-bit accesses, no delay,
// no polling, no read-back check. Cannot fail.
VOID ConfigureSataController(EFI_PHYSICAL_ADDRESS Base);
