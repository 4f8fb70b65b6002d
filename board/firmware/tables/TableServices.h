// InstallConfigurationTable (UEFI 2.10 section 7.3) on the system table's configuration table,
// and the tables the platform installs before any image runs (the --dtb device tree). The
// slot's handler, as the dispatcher's table binds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/firmware/dispatch/BootCall.h"
#include "board/firmware/memory/Pages.h"
#include "board/firmware/tables/ConfigurationTables.h"

namespace board {

class TableServices {
public:
  TableServices(BootCall &Call, PageMemory &Pages) : Call(Call), Pages(Pages) {}

  // A configuration table the platform brings: Bytes copied into pages of their own and
  // installed under Vendor before any image runs; false with Error.
  bool InstallTable(Machine &Cpu, const GuidBytes &Vendor, const std::vector<uint8_t> &Bytes,
                    std::string &Error);
  const ConfigurationTables &Installed() const { return Tables; }

  uint64_t InstallConfigurationTable(Machine &Cpu, std::vector<uint64_t> &Args);

private:
  BootCall &Call;
  PageMemory &Pages;
  ConfigurationTables Tables; // the system table's configuration table
};

} // namespace board
