// The names an allow-list of services may hold: the boot services and the runtime services by
// the names of their tables' slots (UEFI 2.10 sections 4.4 and 4.5).
#pragma once

#include <optional>
#include <set>
#include <string>

namespace board {

// The services an image may call by name: every one (nothing), or only those listed; a call of
// any other is a problem naming it.
using ServiceAllowList = std::optional<std::set<std::string>>;

// Whether Name is a service an allow-list may name: a slot of the boot-services table (not its
// reserved one) or of the runtime-services table.
bool IsServiceName(const std::string &Name);

} // namespace board
