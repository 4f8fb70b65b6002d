// The board's facts, each written once: the region table that names addresses, the firmware
// tables as the driver finds them in memory, the boot-service slots, the UART clock from the
// configuration word, and how messages word numbers. Expected values come from the memory map
// as the README gives it, UEFI 2.10 sections 4.2 to 4.4 and the SoC's clock rule.
#include <gmock/gmock.h>

#include <cstring>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "board/base/Events.h"
#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/firmware/dispatch/BootServices.h"
#include "board/firmware/runtime/RuntimeServices.h"
#include "board/firmware/tables/Firmware.h"
#include "board/soc/ConfigWord.h"
#include "tests/SocFacts.h"

namespace {

// Each address and the region the board names it by; null for one in no region.
struct RegionCase {
  uint64_t Address;
  const char *Name;
};
const RegionCase REGION_CASES[] = {
    {0x0, "null page"},
    {0xFFF, "null page"},
    {0x1000, nullptr},
    {0x01E00100, "configuration word page"},
    {0x021C0FFF, "UART window"},
    {0x021C1000, nullptr},
    {0x03200000, "SATA window"},
    {0x0323FFFF, "SATA window"},
    {0x03240000, nullptr},
    {0x200000000, nullptr},        // the default load address: the image's own
    {0x3FFFFF000, "handle range"}, // the image handle
    {0x40000FFFF, "handle range"}, // the last handle value
    {0x400010000, nullptr},
    {0x500000000, "pool"},
    {0x500FFFFFF, "pool"},
    {0x600000000, "firmware tables"},
    {0x600001000, "firmware tables"}, // their 64 KiB runtime granule (UEFI 2.10 2.3.6)
    {0x600010000, "firmware traps"},
    {0x60001FFFF, "firmware traps"},
    {0x600020000, nullptr}, // between the traps' granule and the loaded image records
    {0x6FFFFF000, "stack guard page"},
    {0x700000000, "stack"},
    {0x70000FFFF, "stack"},
    {0x700010000, nullptr},
};

TEST(BoardFacts, EveryAddressIsNamedByTheOneRegionTable) {
  for (const RegionCase &Case : REGION_CASES) {
    const board::BoardRegion *Region = board::RegionOfAddress(Case.Address);
    if (Case.Name == nullptr) {
      EXPECT_EQ(nullptr, Region) << board::Hex(Case.Address) << " is in " << Region->Name;
    } else {
      ASSERT_NE(nullptr, Region) << board::Hex(Case.Address);
      EXPECT_STREQ(Case.Name, Region->Name) << board::Hex(Case.Address);
    }
  }
}

// The board's SoC is the address map's: the controllers in the driver's table order, their
// windows, the UART and the configuration word, as the tests' own copy of the map gives them.
TEST(BoardFacts, TheSocIsTheAddressMaps) {
  ASSERT_EQ(std::size(socfacts::SATA_BASES), std::size(board::SATA_BASES));
  for (size_t Index = 0; Index < std::size(socfacts::SATA_BASES); Index++) {
    EXPECT_EQ(socfacts::SATA_BASES[Index], board::SATA_BASES[Index]) << Index;
    EXPECT_EQ(socfacts::SATA_BASE_TEXTS[Index], board::Hex(board::SATA_BASES[Index])) << Index;
  }
  EXPECT_EQ(socfacts::SATA_WINDOW, board::SATA_WINDOW);
  EXPECT_EQ(socfacts::SATA_LOWEST, board::SATA_LOWEST);
  EXPECT_EQ(socfacts::SATA_END, board::SATA_LOWEST + board::SATA_SPAN);
  EXPECT_EQ(socfacts::UART_BASE, board::UART_BASE);
  EXPECT_EQ(socfacts::CONFIG_WORD, board::SOC_CONFIG_WORD);
}

// Regions the board maps whole are mapped from the table; the others are refused by name.
TEST(BoardFacts, OnlyWholeRegionsAreMappedFromTheTable) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  const struct {
    const board::BoardRegion &Region;
    const char *Refusal; // null: mapped
  } CASES[] = {
      {board::NULL_PAGE_REGION, "the null page is not mapped whole"},
      {board::HANDLE_REGION, "the handle range is not mapped whole"},
      {board::POOL_REGION, "the pool is not mapped whole"},
      {board::STACK_GUARD_REGION, "the stack guard page is not mapped whole"},
      {board::UART_REGION, nullptr},
      {board::FIRMWARE_REGION, nullptr},
      {board::TRAP_REGION, nullptr},
      {board::STACK_REGION, nullptr},
  };
  for (const auto &Case : CASES) {
    Error.clear();
    EXPECT_EQ(Case.Refusal == nullptr, board::MapRegion(Cpu, Case.Region, Error))
        << Case.Region.Name;
    EXPECT_EQ(Case.Refusal == nullptr ? "" : Case.Refusal, Error) << Case.Region.Name;
  }
}

// Nothing a trap does matters here: only the tables' bytes are read.
class NoServices : public board::TrapHandler {
public:
  board::Verdict OnTrap(unsigned, board::Machine &) override { return board::Verdict::Continue(); }
};

template <typename T> T At(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value{};
  std::memcpy(&Value, Bytes.data() + Offset, sizeof Value);
  return Value;
}

// What the driver reads at the system table and the boot-services table, by the offsets of the
// UEFI 2.10 tables: signatures, revision 2.100, header sizes, the BootServices pointer at 96 and
// each service's trap, 4 bytes apart from 0x600010000 in slot order.
TEST(BoardFacts, FirmwareTablesHaveTheSpecificationsLayout) {
  board::Machine Cpu;
  NoServices Services;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  ASSERT_TRUE(board::InstallFirmware(Cpu, Services, Error)) << Error;
  std::vector<uint8_t> System(120), Boot(376);
  ASSERT_TRUE(Cpu.Read(0x600000000, System.data(), System.size()));
  ASSERT_TRUE(Cpu.Read(0x600000100, Boot.data(), Boot.size()));

  EXPECT_EQ(0, std::memcmp(System.data(), "IBI SYST", 8));
  EXPECT_EQ(0x00020064U, At<uint32_t>(System, 8));   // Revision
  EXPECT_EQ(120U, At<uint32_t>(System, 12));         // HeaderSize
  EXPECT_EQ(0x600000100U, At<uint64_t>(System, 96)); // BootServices
  EXPECT_EQ(0x600000280U, At<uint64_t>(System, 88)); // RuntimeServices
  EXPECT_EQ(1U, At<uint64_t>(System, 104));          // NumberOfTableEntries

  EXPECT_EQ(0, std::memcmp(Boot.data(), "BOOTSERV", 8));
  EXPECT_EQ(0x00020064U, At<uint32_t>(Boot, 8));
  EXPECT_EQ(376U, At<uint32_t>(Boot, 12));
  const struct {
    size_t Offset;
    uint64_t Trap;
  } SLOTS[] = {{24, 0x600010000},   // RaiseTPL, slot 0
               {64, 0x600010014},   // AllocatePool, slot 5
               {72, 0x600010018},   // FreePool, slot 6
               {152, 0x600010040},  // HandleProtocol, slot 16
               {328, 0x600010098},  // InstallMultipleProtocolInterfaces, slot 38
               {368, 0x6000100AC}}; // CreateEventEx, slot 43, the last
  for (const auto &Slot : SLOTS) {
    EXPECT_EQ(Slot.Trap, At<uint64_t>(Boot, Slot.Offset)) << "offset " << Slot.Offset;
  }
}

// The slot numbers the firmware layout names are those of the services in the one slot table.
TEST(BoardFacts, ServedSlotsCarryTheirNames) {
  using board::BootServices;
  namespace efi = board::efi;
  EXPECT_STREQ("AllocatePool", BootServices::SLOTS[efi::SLOT_ALLOCATE_POOL].Name);
  EXPECT_STREQ("FreePool", BootServices::SLOTS[efi::SLOT_FREE_POOL].Name);
  EXPECT_STREQ("HandleProtocol", BootServices::SLOTS[efi::SLOT_HANDLE_PROTOCOL].Name);
  EXPECT_STREQ("InstallMultipleProtocolInterfaces",
               BootServices::SLOTS[efi::SLOT_INSTALL_MULTIPLE_PROTOCOL_INTERFACES].Name);
  EXPECT_STREQ("UninstallMultipleProtocolInterfaces",
               BootServices::SLOTS[efi::SLOT_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES].Name);
  EXPECT_STREQ("CreateEventEx", BootServices::SLOTS[efi::BOOT_SERVICE_SLOTS - 1].Name);
}

// Each slot of EFI_BOOT_SERVICES and EFI_RUNTIME_SERVICES, in table order (UEFI 2.10 4.4.1 and
// 4.5.1), with the number of parameters its prototype in sections 7 and 8 declares: the
// dispatchers read exactly these from the call, so a descriptor with one too few would hand its
// handler a short list. The two multiple-interface services count Handle and the variadic list.
struct SlotCase {
  const char *Name;
  unsigned Arguments;
};
const SlotCase BOOT_SLOT_CASES[] = {
    {"RaiseTPL", 1},
    {"RestoreTPL", 1},
    {"AllocatePages", 4},
    {"FreePages", 2},
    {"GetMemoryMap", 5},
    {"AllocatePool", 3},
    {"FreePool", 1},
    {"CreateEvent", 5},
    {"SetTimer", 3},
    {"WaitForEvent", 3},
    {"SignalEvent", 1},
    {"CloseEvent", 1},
    {"CheckEvent", 1},
    {"InstallProtocolInterface", 4},
    {"ReinstallProtocolInterface", 4},
    {"UninstallProtocolInterface", 3},
    {"HandleProtocol", 3},
    {"Reserved", 0},
    {"RegisterProtocolNotify", 3},
    {"LocateHandle", 5},
    {"LocateDevicePath", 3},
    {"InstallConfigurationTable", 2},
    {"LoadImage", 6},
    {"StartImage", 3},
    {"Exit", 4},
    {"UnloadImage", 1},
    {"ExitBootServices", 2},
    {"GetNextMonotonicCount", 1},
    {"Stall", 1},
    {"SetWatchdogTimer", 4},
    {"ConnectController", 4},
    {"DisconnectController", 3},
    {"OpenProtocol", 6},
    {"CloseProtocol", 4},
    {"OpenProtocolInformation", 4},
    {"ProtocolsPerHandle", 3},
    {"LocateHandleBuffer", 5},
    {"LocateProtocol", 3},
    {"InstallMultipleProtocolInterfaces", 2},
    {"UninstallMultipleProtocolInterfaces", 2},
    {"CalculateCrc32", 3},
    {"CopyMem", 3},
    {"SetMem", 3},
    {"CreateEventEx", 6},
};
const SlotCase RUNTIME_SLOT_CASES[] = {
    {"GetTime", 2},
    {"SetTime", 1},
    {"GetWakeupTime", 3},
    {"SetWakeupTime", 2},
    {"SetVirtualAddressMap", 4},
    {"ConvertPointer", 2},
    {"GetVariable", 5},
    {"GetNextVariableName", 3},
    {"SetVariable", 5},
    {"GetNextHighMonotonicCount", 1},
    {"ResetSystem", 4},
    {"UpdateCapsule", 3},
    {"QueryCapsuleCapabilities", 4},
    {"QueryVariableInfo", 4},
};

TEST(BoardFacts, ServiceDescriptorsFollowTheTablesAndPrototypes) {
  using board::BootServices;
  using board::RuntimeServices;
  ASSERT_EQ(std::size(BOOT_SLOT_CASES), BootServices::SLOT_COUNT);
  for (unsigned Slot = 0; Slot < BootServices::SLOT_COUNT; Slot++) {
    EXPECT_STREQ(BOOT_SLOT_CASES[Slot].Name, BootServices::SLOTS[Slot].Name) << "slot " << Slot;
    EXPECT_EQ(BOOT_SLOT_CASES[Slot].Arguments, BootServices::SLOTS[Slot].Signature.Count())
        << BOOT_SLOT_CASES[Slot].Name;
  }
  ASSERT_EQ(std::size(RUNTIME_SLOT_CASES), board::efi::RUNTIME_SERVICE_SLOTS);
  for (unsigned Slot = 0; Slot < board::efi::RUNTIME_SERVICE_SLOTS; Slot++) {
    EXPECT_STREQ(RUNTIME_SLOT_CASES[Slot].Name, RuntimeServices::SLOTS[Slot].Name)
        << "slot " << Slot;
    EXPECT_EQ(RUNTIME_SLOT_CASES[Slot].Arguments, RuntimeServices::SLOTS[Slot].Signature.Count())
        << RUNTIME_SLOT_CASES[Slot].Name;
  }
}

// The UART clock is the 100 MHz reference times the PLL ratio in bits 6:2, divided by 8.
TEST(BoardFacts, UartClockComesFromBits6To2OfTheConfigurationWord) {
  const struct {
    uint64_t Word, Ratio, ClockHz;
  } CASES[] = {
      {0x20, 8, 100000000},          // the default word
      {0x04, 1, 12500000},           // the smallest step
      {0x7C, 31, 387500000},         // the largest ratio
      {0x83, 0, 0},                  // bits 0, 1 and 7 only: no clock
      {0xFFFFFFFFFFFFFF83ULL, 0, 0}, // every bit but 6:2
      {0xFFFFFFFFFFFFFFFFULL, 31, 387500000},
  };
  for (const auto &Case : CASES) {
    EXPECT_EQ(Case.Ratio, board::PllRatio(Case.Word)) << board::Hex(Case.Word);
    EXPECT_EQ(Case.ClockHz, board::UartClockHz(Case.Word)) << board::Hex(Case.Word);
  }
}

// Counts of bytes read "1 byte" and "N bytes"; byte strings are upper-case pairs in order.
TEST(BoardFacts, NumbersAreWordedOneWay) {
  EXPECT_EQ("0 bytes", board::ByteCount(0));
  EXPECT_EQ("1 byte", board::ByteCount(1));
  EXPECT_EQ("2 bytes", board::ByteCount(2));
  EXPECT_EQ("4096 bytes", board::ByteCount(4096));
  const uint8_t Bytes[] = {0x4D, 0x5A, 0x00, 0xAB};
  EXPECT_EQ("4D5A00AB", board::HexBytes(Bytes, sizeof Bytes));
  EXPECT_EQ("", board::HexBytes(Bytes, 0));
  EXPECT_EQ("0x00AB", board::Hex(0xAB, 4));
}

// Hex is 0x, upper-case digits, no more than the value needs unless padded to a width; a GUID is
// written in registry form, its first three fields little-endian.
TEST(BoardFacts, HexAndGuidsInTheirOneForm) {
  const std::pair<std::string, std::string> Cases[] = {
      {"0x0", board::Hex(0)},
      {"0x0000", board::Hex(0, 4)},
      {"0xABC", board::Hex(0xABC, 2)},
      {"0x500002FE8", board::Hex(0x500002FE8)},
      {"0x0000000000000001", board::Hex(1, 16)},
      {"0xFFFFFFFFFFFFFFFF", board::Hex(~uint64_t{0})},
  };
  for (const auto &[Want, Got] : Cases) {
    EXPECT_EQ(Want, Got);
  }
  const uint8_t Mmio[16] = {0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A, 0x45,
                            0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A};
  EXPECT_EQ("0D51905B-B77E-452A-A2C0-ECA0CC8D514A", board::GuidText(Mmio));
}

} // namespace

namespace {

// Every note class the board can raise is one the report's schema accepts, and the schema
// names no class the board does not have: a report that fails its own schema is a bug.
TEST(BoardFacts, NoteClassesAreTheSchemas) {
  std::ifstream In(REPORT_SCHEMA);
  const nlohmann::json Schema = nlohmann::json::parse(In);
  const nlohmann::json &Classes =
      Schema.at("$defs").at("noteEvent").at("properties").at("class").at("enum");
  std::set<std::string> InSchema(Classes.begin(), Classes.end());
  std::set<std::string> Named;
  for (unsigned Kind = 0; Kind <= static_cast<unsigned>(board::LAST_NOTE_KIND); Kind++) {
    const std::string Name = board::NoteKindName(static_cast<board::NoteKind>(Kind));
    EXPECT_NE("?", Name) << "note kind " << Kind << " has no name";
    Named.insert(Name);
  }
  EXPECT_EQ(InSchema, Named);
}

} // namespace
