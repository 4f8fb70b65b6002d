/*
 * Builds the firmware's tables in the machine's memory and rewrites them as the boot moves on.
 * InstallFirmware maps the memory, fills in the tables and turns the traps on last. The current
 * state is kept in that memory: EndBootTimeFields and ConvertRuntimePointers read a table back,
 * change fields and write it again. WriteSystemTable instead starts from constants, so a call
 * after either of them would bring back the boot-time values. Tables that carry a header go out
 * through WriteSealed, which keeps their CRC32 right.
 */
#include "board/firmware/tables/Firmware.h"

#include <vector>

#include "board/base/Crc32.h"
#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/firmware/console/Console.h"
#include "board/firmware/dispatch/BootServices.h"
#include "board/firmware/handles/FirmwareProtocols.h"
#include "board/firmware/runtime/RuntimeServices.h"
#include "board/firmware/tables/ConfigurationTables.h"
#include "board/firmware/tables/FirmwareTables.h"

namespace board {

namespace {

// A slot's index also selects its trap, so the dispatcher and the table layout must agree on the
// number of slots.
static_assert(BootServices::SLOT_COUNT == efi::BOOT_SERVICE_SLOTS);
static_assert(BOOT_SERVICES - SYSTEM_TABLE >= sizeof(efi::SystemTable),
              "the boot-services table follows the system table");
// Each gap between addresses must hold the structure placed there, or writing one would overwrite
// the start of the next.
static_assert(RUNTIME_SERVICES - BOOT_SERVICES >= sizeof(efi::BootServicesTable) &&
              CONSOLE_IN - RUNTIME_SERVICES >= sizeof(efi::RuntimeServicesTable) &&
              CONSOLE_OUT_MODE - CONSOLE_OUT >= sizeof(efi::SimpleTextOutputProtocol) &&
              STANDARD_ERROR_MODE - STANDARD_ERROR >= sizeof(efi::SimpleTextOutputProtocol));
// sizeof counts the terminating null: nine characters and the null make 20 bytes of CHAR16.
static_assert(sizeof FIRMWARE_VENDOR_NAME <= FIRMWARE_VENDOR_ROOM);

// Size is that of the whole table, not of the header. The CRC32 stays 0 here until WriteSealed
// computes it.
efi::TableHeader Header(uint64_t Signature, size_t Size) {
  return {Signature, efi::EFI_2_100_REVISION, static_cast<uint32_t>(Size), 0, 0};
}

// Writes Table at Address with its header's CRC32 filled in.
template <typename Table> void WriteSealed(Machine &Cpu, uint64_t Address, Table &Value) {
  // UEFI defines the CRC32 over the table with this field zero. A table read back from memory
  // still holds its old value, which would otherwise enter the new sum.
  Value.Hdr.CRC32 = 0;
  Value.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&Value), sizeof Value);
  Cpu.Write(Address, &Value, sizeof Value);
}

// Gives the output protocol at Address consecutive traps from FirstSlot on, so member 3 gets
// console trap FirstSlot + 3. The caller picks a separate range for each console, which keeps
// their calls apart.
void WriteOutput(Machine &Cpu, uint64_t Address, uint64_t ModeAddress, unsigned FirstSlot) {
  efi::SimpleTextOutputProtocol Output{};
  for (unsigned Member = 0; Member < efi::SIMPLE_TEXT_OUTPUT_MEMBERS; Member++) {
    Output.Member[Member] = TrapAddress(CONSOLE_TRAPS.First + FirstSlot + Member);
  }
  Output.Mode = ModeAddress;
  Cpu.Write(Address, &Output, sizeof Output);
  // Both outputs start from the same values, but each has its own copy at its own ModeAddress.
  Cpu.Write(ModeAddress, &CONSOLE_INITIAL_MODE, sizeof CONSOLE_INITIAL_MODE);
}

// The consoles, the vendor string and the runtime-properties table: what the system table points
// at besides the services tables and the configuration table.
void WriteConsolesAndVendor(Machine &Cpu) {
  // The third field is an event, not a function, so it takes the event's value and uses up no
  // trap.
  const efi::SimpleTextInputProtocol Input{TrapAddress(CONSOLE_TRAPS.First + CONSOLE_IN_SLOTS),
                                           TrapAddress(CONSOLE_TRAPS.First + CONSOLE_IN_SLOTS + 1),
                                           WAIT_FOR_KEY_EVENT};
  Cpu.Write(CONSOLE_IN, &Input, sizeof Input);
  // Member counts functions only and skips the event in the middle: SetState is the fourth field
  // but uses trap 2 of this range.
  const auto InEx = [](unsigned Member) {
    return TrapAddress(CONSOLE_TRAPS.First + CONSOLE_IN_EX_SLOTS + Member);
  };
  // WaitForKeyEx is WaitForKey: both are signalled while a keystroke waits.
  const efi::SimpleTextInputExProtocol InputEx{InEx(0), InEx(1), WAIT_FOR_KEY_EVENT,
                                               InEx(2), InEx(3), InEx(4)};
  Cpu.Write(CONSOLE_IN_EX, &InputEx, sizeof InputEx);
  FirmwareProtocols::Write(Cpu);
  WriteOutput(Cpu, CONSOLE_OUT, CONSOLE_OUT_MODE, CONSOLE_OUT_SLOTS);
  WriteOutput(Cpu, STANDARD_ERROR, STANDARD_ERROR_MODE, STANDARD_ERROR_SLOTS);
  Cpu.Write(FIRMWARE_VENDOR, FIRMWARE_VENDOR_NAME, sizeof FIRMWARE_VENDOR_NAME);
  const efi::RtPropertiesTable Properties{efi::EFI_RT_PROPERTIES_TABLE_VERSION,
                                          sizeof(efi::RtPropertiesTable),
                                          RuntimeServicesSupported()};
  Cpu.Write(RT_PROPERTIES_TABLE, &Properties, sizeof Properties);
}

} // namespace

bool InstallFirmware(Machine &Cpu, TrapHandler &Services, std::string &Error) {
  // The tables are ordinary memory to the CPU, as on a machine: a store into them is watched
  // (TableWrites), and only the service tables' own fields may be patched. Each trap is a RET the
  // trap hook runs first.
  if (!Cpu.Map(FIRMWARE_REGION.Begin, FIRMWARE_REGION.Size, true, true, false, Error) ||
      !MapRegion(Cpu, TRAP_REGION, Error)) {
    // Error holds the mapping's own reason at this point and is wrapped with the address.
    Error = "cannot map the firmware tables at " + Hex(FIRMWARE_BASE) + ": " + Error;
    return false;
  }
  const std::vector<uint32_t> Traps(TRAP_SIZE / TRAP_STRIDE, A64_RET);
  // The byte count matches the vector only while TRAP_STRIDE is 4, the size of one A64
  // instruction.
  Cpu.Write(TRAP_BASE, Traps.data(), Traps.size() * TRAP_STRIDE);

  efi::BootServicesTable Boot{};
  Boot.Hdr = Header(efi::EFI_BOOT_SERVICES_SIGNATURE, sizeof Boot);
  // The trap's position identifies the service: AllocatePool is slot 5, so the pointer at offset
  // 64 leads to trap First + 5. The Reserved slot gets a trap like the others.
  for (unsigned Slot = 0; Slot < efi::BOOT_SERVICE_SLOTS; Slot++) {
    Boot.Service[Slot] = TrapAddress(BOOT_SERVICE_TRAPS.First + Slot);
  }
  WriteSealed(Cpu, BOOT_SERVICES, Boot);

  efi::RuntimeServicesTable Runtime{};
  Runtime.Hdr = Header(efi::EFI_RUNTIME_SERVICES_SIGNATURE, sizeof Runtime);
  for (unsigned Slot = 0; Slot < efi::RUNTIME_SERVICE_SLOTS; Slot++) {
    Runtime.Service[Slot] = TrapAddress(RUNTIME_SERVICE_TRAPS.First + Slot);
  }
  WriteSealed(Cpu, RUNTIME_SERVICES, Runtime);
  WriteConsolesAndVendor(Cpu);
  ConfigurationTables().Write(Cpu); // and the system table that points at them

  // Done last, once the trap instructions and the tables pointing at them are in place.
  Cpu.SetTraps(TRAP_BASE, TRAP_SIZE, Services);
  return true;
}

// Only the count varies between calls. The entries themselves are not written here, so the caller
// has to put them at CONFIGURATION_TABLE.
void WriteSystemTable(Machine &Cpu, uint64_t TableEntries) {
  efi::SystemTable System{};
  System.Hdr = Header(efi::EFI_SYSTEM_TABLE_SIGNATURE, sizeof System);
  System.FirmwareVendor = FIRMWARE_VENDOR;
  System.FirmwareRevision = FIRMWARE_REVISION;
  System.ConsoleInHandle = CONSOLE_IN_HANDLE;
  System.ConIn = CONSOLE_IN;
  System.ConsoleOutHandle = CONSOLE_OUT_HANDLE;
  System.ConOut = CONSOLE_OUT;
  System.StandardErrorHandle = STANDARD_ERROR_HANDLE;
  System.StdErr = STANDARD_ERROR;
  System.RuntimeServices = RUNTIME_SERVICES;
  System.BootServices = BOOT_SERVICES;
  System.NumberOfTableEntries = TableEntries;
  System.ConfigurationTable = CONFIGURATION_TABLE;
  WriteSealed(Cpu, SYSTEM_TABLE, System);
}

void EndBootTimeFields(Machine &Cpu) {
  efi::SystemTable System{};
  // Reading the table back, rather than rebuilding it, keeps the current entry count and the other
  // fields that outlive boot services.
  Cpu.Read(SYSTEM_TABLE, &System, sizeof System);
  System.ConsoleInHandle = 0;
  System.ConIn = 0;
  System.ConsoleOutHandle = 0;
  System.ConOut = 0;
  System.StandardErrorHandle = 0;
  System.StdErr = 0;
  System.BootServices = 0;
  WriteSealed(Cpu, SYSTEM_TABLE, System);
}

// Only the stored pointers change: both tables are still read and written at the addresses they
// were installed at.
void ConvertRuntimePointers(Machine &Cpu, const std::function<uint64_t(uint64_t)> &Convert) {
  efi::RuntimeServicesTable Runtime{};
  Cpu.Read(RUNTIME_SERVICES, &Runtime, sizeof Runtime);
  for (uint64_t &Service : Runtime.Service) {
    Service = Convert(Service);
  }
  WriteSealed(Cpu, RUNTIME_SERVICES, Runtime);
  efi::SystemTable System{};
  Cpu.Read(SYSTEM_TABLE, &System, sizeof System);
  // The entries are read where they are now, before the pointer to them is converted.
  for (uint64_t Index = 0; Index < System.NumberOfTableEntries && Index < MAX_CONFIGURATION_TABLES;
       Index++) {
    // Entries are 24 bytes, so Index 2 lies 48 bytes into the array. The loop's second bound keeps
    // a count read from memory from running past the array's capacity.
    const uint64_t Entry = System.ConfigurationTable + Index * sizeof(efi::ConfigurationTable);
    efi::ConfigurationTable Table{};
    // An entry that cannot be read is skipped, and the rest are still converted.
    if (Cpu.Read(Entry, &Table, sizeof Table)) {
      Table.VendorTable = Convert(Table.VendorTable);
      Cpu.Write(Entry, &Table, sizeof Table);
    }
  }
  // The console and BootServices pointers are not converted; EndBootTimeFields sets them to null
  // when boot services end.
  System.FirmwareVendor = Convert(System.FirmwareVendor);
  System.RuntimeServices = Convert(System.RuntimeServices);
  System.ConfigurationTable = Convert(System.ConfigurationTable);
  // Sealed once, after the last field has changed, so the CRC32 covers all the converted pointers.
  WriteSealed(Cpu, SYSTEM_TABLE, System);
}

} // namespace board
