// InstallConfigurationTable, the one boot service on the system table's own configuration table.
#include "board/firmware/tables/TableServices.h"
#include "board/base/Hex.h"
#include "board/base/Status.h"

namespace board {

// UEFI 7.3, InstallConfigurationTable(Guid, Table): EFI_INVALID_PARAMETER for a null Guid; a
// null Table removes the GUID's entry, EFI_NOT_FOUND when there is none; EFI_OUT_OF_RESOURCES
// when no entry is left. The board signals no event group for the GUID.
uint64_t TableServices::InstallConfigurationTable(Machine &Cpu, std::vector<uint64_t> &Args) {
  GuidBytes Vendor{};
  if (Args[0] == 0) {
    Call.Misuse(WithStatus(Call.Numbered() + "Guid is null", EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (!Call.Readable(Cpu, "Guid", Args[0], Vendor.size())) {
    return EFI_INVALID_PARAMETER;
  }
  Cpu.Read(Args[0], Vendor.data(), Vendor.size());
  const uint64_t Status = Tables.Install(Cpu, Vendor, Args[1]);
  if (Status == EFI_OUT_OF_RESOURCES) {
    Call.Limit(WithStatus(Call.Numbered() + "the configuration table already holds its " +
                              std::to_string(MAX_CONFIGURATION_TABLES) + " entries",
                          EFI_OUT_OF_RESOURCES));
  }
  return Status;
}

// UEFI 2.10 section 4.6: the firmware has the tree resident and installed before any image runs,
// in EfiACPIReclaimMemory, and never changes it afterwards.
bool TableServices::InstallTable(Machine &Cpu, const GuidBytes &Vendor,
                                 const std::vector<uint8_t> &Bytes, std::string &Error) {
  constexpr uint32_t EfiACPIReclaimMemory = 9; // UEFI 7.2, EFI_MEMORY_TYPE
  std::string Why;
  const auto At = Pages.Allocate(Cpu, efi::AllocateAnyPages, EfiACPIReclaimMemory,
                                 PageUp(Bytes.size()) / PAGE_SIZE, 0, 0, 0, Why);
  if (!At) {
    Error = "no room for the " + std::to_string(Bytes.size()) + "-byte table " + GuidText(Vendor) +
            ": " + Why;
    return false;
  }
  Cpu.Write(*At, Bytes.data(), Bytes.size());
  if (Tables.Install(Cpu, Vendor, *At) != EFI_SUCCESS) {
    Error = "the configuration table has no room for " + GuidText(Vendor);
    return false;
  }
  return true;
}

} // namespace board
