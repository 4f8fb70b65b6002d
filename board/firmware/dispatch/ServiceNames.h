// The names an allow-list of services may hold: the boot services and the runtime services by
// the names of their tables' slots (UEFI 2.10 sections 4.4 and 4.5).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace board {

// The services an image may call by name: every one (nothing), or only those listed; a call of
// any other is a problem naming it.
using ServiceAllowList = std::optional<std::set<std::string>>;

// What the firmware function at trap Slot is, in a problem's words: "boot service SignalEvent",
// "runtime service GetTime", "the entry-return trap", "board return trap 2", ...
std::string TrapSlotName(unsigned Slot);

// Whether Name is a service an allow-list may name: a slot of the boot-services table (not its
// reserved one) or of the runtime-services table.
bool IsServiceName(const std::string &Name);
// Every name --fail may give: the services IsServiceName takes and the members of the protocols
// the board serves, as the calls list names them ("ConOut.OutputString", "BlockIo.ReadBlocks").
std::vector<std::string> FaultableNames();

// Per slot of a table of Count services, whether Allowed lets an image call it: every slot with
// no list, else the slots whose Names the list holds. Worked out once when a boot's services are
// made, so that a call is checked by its slot and no name is looked up on it. Name gives a
// table's slot names, the same on every call.
template <size_t Count, typename NameOf>
std::array<bool, Count> PermittedSlots(const ServiceAllowList &Allowed, NameOf &&Name) {
  std::array<bool, Count> Permitted;
  Permitted.fill(!Allowed.has_value());
  if (!Allowed) {
    return Permitted;
  }
  // The slots in order of their names, sorted once for the table: a boot's services are made
  // on every boot, and each listed name is then found by a search, not against every slot.
  using Named = std::pair<std::string_view, size_t>;
  static const std::array<Named, Count> ByName = [&Name] {
    std::array<Named, Count> Sorted;
    for (size_t Slot = 0; Slot < Count; Slot++) {
      Sorted[Slot] = {Name(Slot), Slot};
    }
    std::sort(Sorted.begin(), Sorted.end());
    return Sorted;
  }();
  for (const std::string &Listed : *Allowed) {
    const auto Same =
        std::equal_range(ByName.begin(), ByName.end(), Named{Listed, 0},
                         [](const Named &A, const Named &B) { return A.first < B.first; });
    for (auto Slot = Same.first; Slot != Same.second; Slot++) {
      Permitted[Slot->second] = true;
    }
  }
  return Permitted;
}

} // namespace board
