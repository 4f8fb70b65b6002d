/*
 * Checks and lists service names straight from the slot tables, so a service added to a table is
 * known here without a second list to maintain.
 */
#include "board/firmware/ServiceNames.h"

#include "board/firmware/BootServices.h"
#include "board/firmware/Console.h"
#include "board/firmware/Disks.h"
#include "board/firmware/RuntimeServices.h"

namespace board {

bool IsServiceName(const std::string &Name) {
  for (unsigned Slot = 0; Slot < BootServices::SLOT_COUNT; Slot++) {
    // Without the second test, the placeholder name of an unused slot would pass as a service.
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

// Wider than IsServiceName: it adds console and disk members, such as ConIn.Reset, after the table
// slots.
std::vector<std::string> FaultableNames() {
  std::vector<std::string> Names;
  for (unsigned Slot = 0; Slot < BootServices::SLOT_COUNT; Slot++) {
    if (std::string_view(BootServices::SLOTS[Slot].Name) != "Reserved") {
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
