// The system table's configuration table (UEFI 2.10 section 4.6) and InstallConfigurationTable's
// rules (section 7.3): entries by vendor GUID, added, replaced and removed, each change written
// to the firmware page with NumberOfTableEntries and the system table's CRC32 afresh.
#pragma once

#include <cstdint>
#include <vector>

#include "board/base/Guids.h"
#include "board/machine/Machine.h"

namespace board {

class ConfigurationTables {
public:
  struct Entry {
    GuidBytes Vendor;
    uint64_t Table;
  };

  // The entries at power-on: the EFI_RT_PROPERTIES_TABLE.
  ConfigurationTables();

  // Table 0 removes Vendor's entry (EFI_NOT_FOUND when there is none); another replaces it or
  // adds one (EFI_OUT_OF_RESOURCES past MAX_CONFIGURATION_TABLES). Writes the result.
  uint64_t Install(Machine &Cpu, const GuidBytes &Vendor, uint64_t Table);
  // The entries and the system table that counts them, as they stand.
  void Write(Machine &Cpu) const;
  const std::vector<Entry> &Entries() const { return List; }

private:
  std::vector<Entry> List;
};

} // namespace board
