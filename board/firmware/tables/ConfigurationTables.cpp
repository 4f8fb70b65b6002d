/*
 * Keeps the list of vendor GUIDs and table addresses and mirrors it into the machine's memory.
 * Each successful Install rewrites the whole array and then passes the new count to
 * WriteSystemTable; a failed one leaves list and memory alone. The constructor only fills the
 * list, so its entry reaches memory with the first Write.
 */
#include "board/firmware/tables/ConfigurationTables.h"

#include <algorithm>
#include <cstring>

#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/tables/Firmware.h"
#include "board/firmware/tables/FirmwareTables.h"

namespace board {

ConfigurationTables::ConfigurationTables() {
  Entry Properties{};
  std::copy(std::begin(efi::EFI_RT_PROPERTIES_TABLE_GUID),
            std::end(efi::EFI_RT_PROPERTIES_TABLE_GUID), Properties.Vendor.begin());
  Properties.Table = RT_PROPERTIES_TABLE;
  List.push_back(Properties);
}

uint64_t ConfigurationTables::Install(Machine &Cpu, const GuidBytes &Vendor, uint64_t Table) {
  const auto Found = std::find_if(List.begin(), List.end(),
                                  [&Vendor](const Entry &E) { return E.Vendor == Vendor; });
  if (Table == 0) {
    if (Found == List.end()) {
      return EFI_NOT_FOUND;
    }
    List.erase(Found);
  } else if (Found != List.end()) {
    // Replacing is tried before the capacity check, so a full list still accepts a new address for
    // a GUID it holds.
    Found->Table = Table;
  } else if (List.size() >= MAX_CONFIGURATION_TABLES) {
    return EFI_OUT_OF_RESOURCES;
  } else {
    List.push_back({Vendor, Table});
  }
  Write(Cpu);
  return EFI_SUCCESS;
}

void ConfigurationTables::Write(Machine &Cpu) const {
  // The whole array, so that a removed entry leaves zeros behind it, not a stale copy.
  std::vector<efi::ConfigurationTable> Array(MAX_CONFIGURATION_TABLES);
  // The index stays inside the array because Install never grows the list past
  // MAX_CONFIGURATION_TABLES.
  for (size_t Index = 0; Index < List.size(); Index++) {
    std::memcpy(Array[Index].VendorGuid, List[Index].Vendor.data(), 16);
    Array[Index].VendorTable = List[Index].Table;
  }
  Cpu.Write(CONFIGURATION_TABLE, Array.data(), Array.size() * sizeof Array[0]);
  WriteSystemTable(Cpu, List.size());
}

} // namespace board
