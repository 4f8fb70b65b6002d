// The system table as UEFI 2.10 section 4.3 defines it, filled: the board's vendor string and
// revision, the console handles and protocols, the runtime-services table (section 4.5) and one
// configuration table, the EFI_RT_PROPERTIES_TABLE (section 4.6.2); every table header's CRC32
// the CRC-32 of HeaderSize bytes with the CRC32 field 0 (section 4.2.1). Expected addresses come
// from the board's memory map as the README gives it; CRCs are checked with a bitwise CRC-32
// written here, itself checked against the standard check value.
#include <gmock/gmock.h>

#include <cstring>

#include "board/base/Crc32.h"
#include "board/firmware/tables/Firmware.h"

namespace {

class NoServices : public board::TrapHandler {
public:
  board::Verdict OnTrap(unsigned, board::Machine &) override { return board::Verdict::Continue(); }
};

template <typename T> T At(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value{};
  std::memcpy(&Value, Bytes.data() + Offset, sizeof Value);
  return Value;
}

// CRC-32 bit by bit: reflected polynomial 0xEDB88320, initial value and final XOR all ones.
uint32_t BitwiseCrc32(const uint8_t *Bytes, size_t Size) {
  uint32_t Crc = 0xFFFFFFFF;
  for (size_t Index = 0; Index < Size; Index++) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ ((Crc & 1) != 0 ? 0xEDB88320 : 0);
    }
  }
  return ~Crc;
}

// "123456789" has the CRC-32 check value 0xCBF43926; the empty string 0; "a" 0xE8B7BE43.
TEST(FirmwareTables, Crc32IsTheCrcUefiUses) {
  const struct {
    const char *Text;
    uint32_t Crc;
  } CASES[] = {{"123456789", 0xCBF43926}, {"", 0}, {"a", 0xE8B7BE43}};
  for (const auto &Case : CASES) {
    EXPECT_EQ(Case.Crc,
              board::Crc32(reinterpret_cast<const uint8_t *>(Case.Text), std::strlen(Case.Text)))
        << Case.Text;
    EXPECT_EQ(Case.Crc,
              BitwiseCrc32(reinterpret_cast<const uint8_t *>(Case.Text), std::strlen(Case.Text)))
        << Case.Text;
  }
}

struct Installed {
  board::Machine Cpu;
  NoServices Services;
  std::vector<uint8_t> Read(uint64_t Address, size_t Size) {
    std::vector<uint8_t> Bytes(Size);
    EXPECT_TRUE(Cpu.Read(Address, Bytes.data(), Size));
    return Bytes;
  }
};

void Install(Installed &Board) {
  std::string Error;
  ASSERT_TRUE(Board.Cpu.Open(Error)) << Error;
  ASSERT_TRUE(board::InstallFirmware(Board.Cpu, Board.Services, Error)) << Error;
}

// The header's golden bytes, and each field of the system table where section 4.3.1 puts it.
TEST(FirmwareTables, SystemTableIsComplete) {
  Installed Board;
  Install(Board);
  const std::vector<uint8_t> System = Board.Read(0x600000000, 120);
  const uint8_t HEADER[] = {'I',  'B',  'I',  ' ',  'S', 'Y', 'S', 'T', // Signature
                            0x64, 0x00, 0x02, 0x00,                     // Revision 2.100
                            0x78, 0x00, 0x00, 0x00};                    // HeaderSize 120
  EXPECT_EQ(0, std::memcmp(HEADER, System.data(), sizeof HEADER));
  EXPECT_EQ(0U, At<uint32_t>(System, 20)); // Reserved
  const struct {
    size_t Offset;
    uint64_t Value;
    const char *Field;
  } FIELDS[] = {{24, 0x600000420, "FirmwareVendor"},
                {40, 0x3FFFFFFD0, "ConsoleInHandle"},
                {48, 0x600000310, "ConIn"},
                {56, 0x3FFFFFFE0, "ConsoleOutHandle"},
                {64, 0x600000330, "ConOut"},
                {72, 0x3FFFFFFF0, "StandardErrorHandle"},
                {80, 0x6000003A0, "StdErr"},
                {88, 0x600000280, "RuntimeServices"},
                {96, 0x600000100, "BootServices"},
                {104, 1, "NumberOfTableEntries"},
                {112, 0x600000800, "ConfigurationTable"}};
  for (const auto &Field : FIELDS) {
    EXPECT_EQ(Field.Value, At<uint64_t>(System, Field.Offset)) << Field.Field;
  }
  EXPECT_EQ(0x00010000U, At<uint32_t>(System, 32)); // FirmwareRevision 1.0
  // FirmwareVendor: L"efi-board" and its null.
  const std::vector<uint8_t> Vendor = Board.Read(0x600000420, 20);
  const char16_t Name[] = u"efi-board";
  EXPECT_EQ(0, std::memcmp(Name, Vendor.data(), sizeof Name));
}

// Each table's CRC32 is the CRC-32 of its HeaderSize bytes with the CRC32 field 0, and no table
// leaves it 0.
TEST(FirmwareTables, EveryHeaderCarriesItsCrc) {
  Installed Board;
  Install(Board);
  const struct {
    uint64_t Address;
    size_t Size;
    const char *Signature;
  } TABLES[] = {{0x600000000, 120, "IBI SYST"},
                {0x600000100, 376, "BOOTSERV"},
                {0x600000280, 136, "RUNTSERV"}};
  for (const auto &Table : TABLES) {
    std::vector<uint8_t> Bytes = Board.Read(Table.Address, Table.Size);
    EXPECT_EQ(0, std::memcmp(Table.Signature, Bytes.data(), 8));
    EXPECT_EQ(Table.Size, At<uint32_t>(Bytes, 12)) << Table.Signature;
    const uint32_t Stored = At<uint32_t>(Bytes, 16);
    std::memset(Bytes.data() + 16, 0, 4);
    EXPECT_EQ(BitwiseCrc32(Bytes.data(), Bytes.size()), Stored) << Table.Signature;
    EXPECT_NE(0U, Stored) << Table.Signature;
  }
}

// The runtime services' 14 slots point at traps 64 to 77 of the trap page, GetTime first; the
// console members at traps 96 onwards: ConIn's Reset and ReadKeyStroke, then ConOut's nine and
// StdErr's nine, each output protocol followed by its mode (MaxMode 1, mode 0, attribute 0x07,
// cursor at 0,0 and visible).
TEST(FirmwareTables, ServicesAndConsolesPointAtTheirTraps) {
  Installed Board;
  Install(Board);
  const std::vector<uint8_t> Runtime = Board.Read(0x600000280, 136);
  EXPECT_EQ(0x600010100U, At<uint64_t>(Runtime, 24));  // GetTime, slot 64
  EXPECT_EQ(0x600010118U, At<uint64_t>(Runtime, 72));  // GetVariable, slot 70
  EXPECT_EQ(0x600010134U, At<uint64_t>(Runtime, 128)); // QueryVariableInfo, slot 77
  const std::vector<uint8_t> ConIn = Board.Read(0x600000310, 24);
  EXPECT_EQ(0x600010180U, At<uint64_t>(ConIn, 0)); // Reset, slot 96
  EXPECT_EQ(0x600010184U, At<uint64_t>(ConIn, 8)); // ReadKeyStroke, slot 97
  EXPECT_NE(0U, At<uint64_t>(ConIn, 16));          // WaitForKey: an event
  const struct {
    uint64_t Protocol, Mode, FirstTrap;
  } OUTPUTS[] = {{0x600000330, 0x600000380, 0x600010188},  // ConOut, slots 98..106
                 {0x6000003A0, 0x6000003F0, 0x6000101AC}}; // StdErr, slots 107..115
  for (const auto &Output : OUTPUTS) {
    const std::vector<uint8_t> Protocol = Board.Read(Output.Protocol, 80);
    EXPECT_EQ(Output.FirstTrap, At<uint64_t>(Protocol, 0));       // Reset
    EXPECT_EQ(Output.FirstTrap + 4, At<uint64_t>(Protocol, 8));   // OutputString
    EXPECT_EQ(Output.FirstTrap + 32, At<uint64_t>(Protocol, 64)); // EnableCursor
    EXPECT_EQ(Output.Mode, At<uint64_t>(Protocol, 72));           // Mode
    const uint8_t MODE[21] = {1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(MODE, Board.Read(Output.Mode, 21).data(), sizeof MODE));
  }
}

// The one configuration table: EFI_RT_PROPERTIES_TABLE_GUID {EB66918A-7EEF-402A-842E-
// 931D21C38AE9}, version 1, length 8, with the bits of GetTime, SetTime, GetVariable,
// GetNextVariableName, SetVariable, SetVirtualAddressMap (0x0080), ConvertPointer (0x0100),
// GetNextHighMonotonicCount (0x0200), ResetSystem, UpdateCapsule (0x0800),
// QueryCapsuleCapabilities (0x1000) and QueryVariableInfo: 0x3FF3.
TEST(FirmwareTables, ConfigurationTableHoldsTheRuntimeProperties) {
  Installed Board;
  Install(Board);
  const std::vector<uint8_t> Entry = Board.Read(0x600000800, 24);
  const uint8_t GUID[16] = {0x8A, 0x91, 0x66, 0xEB, 0xEF, 0x7E, 0x2A, 0x40,
                            0x84, 0x2E, 0x93, 0x1D, 0x21, 0xC3, 0x8A, 0xE9};
  EXPECT_EQ(0, std::memcmp(GUID, Entry.data(), 16));
  const uint64_t Table = At<uint64_t>(Entry, 16);
  const std::vector<uint8_t> Properties = Board.Read(Table, 8);
  EXPECT_EQ(1U, At<uint16_t>(Properties, 0));
  EXPECT_EQ(8U, At<uint16_t>(Properties, 2));
  EXPECT_EQ(0x3FF3U, At<uint32_t>(Properties, 4));
}

} // namespace
