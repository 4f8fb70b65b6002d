// The names an allow-list of services may hold: the boot services and the runtime services by
// the names of their tables' slots (UEFI 2.10 sections 4.4 and 4.5).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace board {

// The services an image may call by name: every one (nothing), or only those listed; a call of
// any other is a problem naming it.
using ServiceAllowList = std::optional<std::set<std::string>>;

// Whether Name is a service an allow-list may name: a slot of the boot-services table (not its
// reserved one) or of the runtime-services table.
bool IsServiceName(const std::string &Name);

// Per slot of a table of Count services, whether Allowed lets an image call it: every slot with
// no list, else the slots whose Names the list holds. Worked out once when a boot's services are
// made, so that a call is checked by its slot and no name is looked up on it.
template <size_t Count, typename NameOf>
std::array<bool, Count> PermittedSlots(const ServiceAllowList &Allowed, NameOf &&Name) {
  std::array<bool, Count> Permitted;
  Permitted.fill(!Allowed.has_value());
  if (!Allowed) {
    return Permitted;
  }
  // Each slot's name measured once, and the list walked once: a boot's services are made on
  // every boot, the list's tree is slower to walk than the names are to compare.
  std::array<std::string_view, Count> Slotted;
  for (size_t Slot = 0; Slot < Count; Slot++) {
    Slotted[Slot] = Name(Slot);
  }
  for (const std::string &Listed : *Allowed) {
    for (size_t Slot = 0; Slot < Count; Slot++) {
      Permitted[Slot] = Permitted[Slot] || Slotted[Slot] == Listed;
    }
  }
  return Permitted;
}

} // namespace board
