/*
 * Looks a name up by exact, case-sensitive match in the boot-services table and then the runtime
 * one, passing over boot slots called Reserved.
 */
#include "board/firmware/ServiceNames.h"

#include "board/firmware/BootServices.h"
#include "board/firmware/RuntimeServices.h"

namespace board {

bool IsServiceName(const std::string &Name) {
  for (unsigned Slot = 0; Slot < BootServices::SLOT_COUNT; Slot++) {
    if (Name == BootServices::SLOTS[Slot].Name && Name != "Reserved") {
      return true;
    }
  }
  for (const RuntimeServices::Slot &Service : RuntimeServices::SLOTS) {
    if (Name == Service.Name) {
      return true;
    }
  }
  return false;
}

} // namespace board
