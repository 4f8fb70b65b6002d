/*
 * Turns trap slots and service tables into names for messages and for checking names given by a
 * user. Two functions walk the same boot and runtime tables, one to test a name and one to list
 * them, and both leave out the reserved boot slot, so a name the test accepts is also in the list.
 * The third goes from a trap slot number to words, trying the specific ranges before a general
 * table of ranges.
 */
#include "board/firmware/dispatch/ServiceNames.h"

#include "board/firmware/console/Console.h"
#include "board/firmware/disks/Disks.h"
#include "board/firmware/dispatch/BootServices.h"
#include "board/firmware/runtime/RuntimeServices.h"

namespace board {

bool IsServiceName(const std::string &Name) {
  for (unsigned Slot = 0; Slot < BootServices::SLOT_COUNT; Slot++) {
    // The Id is checked along with the name, so the reserved slot's own name does not pass as a
    // service.
    if (Name == BootServices::SLOTS[Slot].Name &&
        BootServices::SLOTS[Slot].Id != efi::BootService::Reserved) {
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

std::string TrapSlotName(unsigned Slot) {
  if (BOOT_SERVICE_TRAPS.Contains(Slot)) {
    return "boot service " + std::string(BootServices::SLOTS[Slot - BOOT_SERVICE_TRAPS.First].Name);
  }
  if (RUNTIME_SERVICE_TRAPS.Contains(Slot)) {
    return "runtime service " +
           std::string(RuntimeServices::SLOTS[Slot - RUNTIME_SERVICE_TRAPS.First].Name);
  }
  if (CONSOLE_TRAPS.Contains(Slot) && Slot - CONSOLE_TRAPS.First >= CONSOLE_OUT_SLOTS &&
      Slot - CONSOLE_TRAPS.First < CONSOLE_SLOTS) {
    // With the output slots numbered from 0, the first SIMPLE_TEXT_OUTPUT_MEMBERS belong to ConOut
    // and the rest to StdErr; the remainder picks the member in either.
    const unsigned Index = Slot - CONSOLE_TRAPS.First - CONSOLE_OUT_SLOTS;
    return std::string(Index < efi::SIMPLE_TEXT_OUTPUT_MEMBERS ? "ConOut." : "StdErr.") +
           Console::OutputMemberName(Index % efi::SIMPLE_TEXT_OUTPUT_MEMBERS);
  }
  if (ENTRY_RETURN_TRAPS.Contains(Slot)) {
    return "the entry-return trap";
  }
  if (BOARD_RETURN_TRAPS.Contains(Slot)) {
    return "board return trap " + std::to_string(Slot - BOARD_RETURN_TRAPS.First);
  }
  // Console slots outside the two output streams also end up here, named by owner and offset.
  for (const TrapRange &Range : TRAP_RANGES) {
    if (Range.Contains(Slot)) {
      return std::string(Range.Owner) + " trap " + std::to_string(Slot - Range.First);
    }
  }
  return "free trap slot " + std::to_string(Slot);
}

std::vector<std::string> FaultableNames() {
  std::vector<std::string> Names;
  for (unsigned Slot = 0; Slot < BootServices::SLOT_COUNT; Slot++) {
    if (BootServices::SLOTS[Slot].Id != efi::BootService::Reserved) {
      Names.emplace_back(BootServices::SLOTS[Slot].Name);
    }
  }
  for (const RuntimeServices::Slot &Service : RuntimeServices::SLOTS) {
    Names.emplace_back(Service.Name);
  }
  for (auto *Members : {&Console::MemberNames, &DiskServices::MemberNames}) {
    for (std::string &Name : Members()) {
      Names.push_back(std::move(Name));
    }
  }
  return Names;
}

} // namespace board
