// Where the firmware is in the life of a boot, which the boot and the runtime services share
// (UEFI 2.10 sections 7.4.6 and 8): boot services serving, their exit under way (the
// exit-boot-services group's notify functions run and may use every boot service but the memory
// allocation services), runtime only, and the virtual address map once it is set. The platform's
// monotonic counter lives here too: GetNextMonotonicCount (7.5) and GetNextHighMonotonicCount
// (8.5.2) count on one counter.
#pragma once

#include <cstdint>
#include <vector>

#include "board/firmware/memory/Pages.h"

namespace board {

enum class FirmwareStage : uint8_t {
  BootServices, // every boot service serves
  Exiting,      // ExitBootServices accepted the map key; its group's notify functions run
  Runtime,      // ExitBootServices returned EFI_SUCCESS: runtime services only
};

struct FirmwarePhase {
  FirmwareStage Stage = FirmwareStage::BootServices;
  bool BeforeExitSignalled = false; // EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, once a boot
  // The machine's instruction count when ExitBootServices returned, to count what ran after it.
  uint64_t ExitInstructions = 0;
  uint64_t ExitPc = 0; // the call of ExitBootServices that succeeded
  // UEFI 8.4: SetVirtualAddressMap succeeded once (Virtual), or its notify functions run now
  // (Converting) with the map it was given (Map), which ConvertPointer converts by.
  bool Virtual = false;
  bool Converting = false;
  std::vector<efi::MemoryDescriptor> Map;
  // The runtime regions (EFI_MEMORY_RUNTIME) of the memory map when boot services ended: what
  // the map SetVirtualAddressMap is given must cover.
  std::vector<efi::MemoryDescriptor> RuntimeRegions;
  // UEFI 7.5 and 8.5.2: the high 32 bits count in non-volatile storage, which the board does not
  // have, so each boot starts them at 0; the low 32 bits count GetNextMonotonicCount's calls.
  uint64_t MonotonicCount = 0;

  bool AtRuntime() const { return Stage == FirmwareStage::Runtime; }
};

} // namespace board
