// The real driver image booted on the emulated board.
#include <gmock/gmock.h>

#include <cstring>

#include "BoardFixture.h"
#include "tests/SocFacts.h"

namespace {

using namespace boardtest;
using board::AllocFault;
using board::BoardConfig;
using board::GuardPlacement;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr uint64_t EFI_SUCCESS = 0;
constexpr uint64_t EFI_ALREADY_STARTED = 0x8000000000000014;

constexpr uint64_t CONFIG = socfacts::CONFIG_WORD;
constexpr uint64_t UARTRSR = 0x021C0004, UARTFR = 0x021C0018, UARTIBRD = 0x021C0024,
                   UARTFBRD = 0x021C0028, UARTLCR_H = 0x021C002C, UARTCR = 0x021C0030;
// UARTFR as the board shows it (PL011 TRM 3.3.3: TXFE bit 7, RXFE bit 4, BUSY bit 3; the
// receiver is idle, so RXFE is always set): idle; characters queued; the FIFO empty but its last
// character still shifting out.
constexpr uint64_t FIFO_EMPTY = 0x90, FIFO_BUSY = 0x18, LAST_CHAR_SHIFTING = 0x98;

std::vector<Access> UartProgram(uint32_t Ibrd, uint32_t Fbrd) {
  return {{true, UARTCR, 4, 0},       {true, UARTIBRD, 4, Ibrd}, {true, UARTFBRD, 4, Fbrd},
          {true, UARTLCR_H, 4, 0x70}, {true, UARTRSR, 4, 0},     {true, UARTCR, 4, 0x301}};
}

std::vector<Access> UartAccesses(const board::BootResult &R, unsigned Run = 0) {
  std::vector<Access> Out;
  for (const auto &A : AccessesOf(R, Run)) {
    if (A.Address >= 0x021C0000 && A.Address < 0x021C1000) {
      Out.push_back(A);
    }
  }
  return Out;
}

std::vector<Access> Concat(std::initializer_list<std::vector<Access>> Parts) {
  std::vector<Access> Out;
  for (const auto &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}

// A default boot: serial first (UART at reset: disabled), then the register program and the
// publication of each controller in table order, exactly these accesses and services.
TEST(DriverOnBoard, DefaultBootAccessSequence) {
  const auto R = BootExpectingClean();
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_EQ(EFI_SUCCESS, R.Runs[0].Status);

  EXPECT_THAT(
      AccessesOf(R),
      ElementsAreArray(Concat(
          {{{false, CONFIG, 8, 0x20}, {false, UARTCR, 4, 0x300}, {false, UARTFR, 4, FIFO_EMPTY}},
           UartProgram(54, 16),
           ControllerProgram(socfacts::SATA_BASES[0]),
           ControllerProgram(socfacts::SATA_BASES[1]),
           ControllerProgram(socfacts::SATA_BASES[2]),
           ControllerProgram(socfacts::SATA_BASES[3])})));

  std::vector<std::string> Services;
  for (const auto &Call : R.Calls) {
    Services.push_back(Call.Name);
  }
  const std::vector<std::string> One = {"AllocatePool", "AllocatePool",
                                        "InstallMultipleProtocolInterfaces"};
  std::vector<std::string> Expected;
  for (int Controller = 0; Controller < 4; Controller++) {
    Expected.insert(Expected.end(), One.begin(), One.end());
  }
  EXPECT_EQ(Expected, Services);
  for (const auto &Allocation : R.Allocations) {
    EXPECT_EQ(4u, Allocation.PoolType) << "EfiBootServicesData";
  }
  EXPECT_THAT(PublishedControllers(R), ::testing::ElementsAreArray(socfacts::SATA_BASES));
  ExpectOwnershipClean(R);
}

// Every record block and device path, byte for byte as the consumer reads them.
TEST(DriverOnBoard, RecordsAndPathsAreByteExact) {
  const auto R = BootExpectingClean();
  ASSERT_EQ(4u, R.Devices.size());
  const uint8_t BaseByte[] = {0x23, 0x22, 0x21, 0x20};
  const char *Text[] = {"VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000023030000000000)",
                        "VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000022030000000000)",
                        "VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000021030000000000)",
                        "VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000020030000000000)"};
  for (unsigned Index = 0; Index < 4; Index++) {
    const auto &D = R.Devices[Index];
    const uint8_t B = BaseByte[Index];
    SCOPED_TRACE("controller " + std::to_string(Index + 1));

    ASSERT_EQ(80u, D.RecordBytes.size());
    const std::vector<uint8_t> Tail(D.RecordBytes.begin() + 32, D.RecordBytes.end());
    EXPECT_THAT(Tail, ElementsAreArray(std::vector<uint8_t>{
                          0x8A, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, B,    0x03, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                          B,    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79, 0x00}));
    EXPECT_EQ("AHCI", D.DeviceType);
    EXPECT_EQ("image", D.DeviceTypeLocation) << "on success DeviceType is the static GUID";
    EXPECT_EQ(0u, D.DmaMode);
    EXPECT_EQ(0u, D.InitHook);
    uint64_t ResourceList;
    std::memcpy(&ResourceList, D.RecordBytes.data() + 24, 8);
    EXPECT_EQ(D.Record + 32, ResourceList);
    const std::vector<uint8_t> Gap(D.RecordBytes.begin() + 12, D.RecordBytes.begin() + 16);
    EXPECT_THAT(Gap, ElementsAre(0, 0, 0, 0));

    EXPECT_THAT(D.PathBytes,
                ElementsAreArray(std::vector<uint8_t>{
                    0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A,
                    0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A, 0x00, 0x00,
                    B,    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}));
    EXPECT_EQ(Text[Index], D.PathText);
  }
}

constexpr uint64_t C1 = socfacts::SATA_BASES[0], C2 = socfacts::SATA_BASES[1],
                   C3 = socfacts::SATA_BASES[2], C4 = socfacts::SATA_BASES[3];

struct SerialCase {
  const char *Name;
  uint64_t PllWord;
  const char *Uart;
  board::TxfeMode Txfe;
  uint64_t TxfeAfter;
  std::vector<Access> Expected;
  uint64_t BusyAfterTxfe = 0;
};
void PrintTo(const SerialCase &C, std::ostream *Out) { *Out << C.Name; }

class SerialOnBoard : public ::testing::TestWithParam<SerialCase> {};

// The UART's side of the boot for each power-on state.
TEST_P(SerialOnBoard, UartAccesses) {
  const auto &Case = GetParam();
  BoardConfig Config;
  Config.PllWord = Case.PllWord;
  bool Known = false;
  Config.UartRegisters = board::UartPreset(Case.Uart, Case.PllWord, Known);
  ASSERT_TRUE(Known);
  Config.Txfe = Case.Txfe;
  Config.TxfeAfterReads = Case.TxfeAfter;
  Config.BusyAfterTxfe = Case.BusyAfterTxfe;

  const auto R = BootExpectingClean(Config);

  EXPECT_EQ(EFI_SUCCESS, R.Runs[0].Status);
  EXPECT_EQ((Access{false, CONFIG, 8, Case.PllWord}), AccessesOf(R).front());
  EXPECT_THAT(UartAccesses(R), ElementsAreArray(Case.Expected));
}

using board::TxfeMode;
INSTANTIATE_TEST_SUITE_P(
    States, SerialOnBoard,
    ::testing::Values(
        SerialCase{"RatioZero", 0x83, "reset", TxfeMode::Ready, 0, {}},
        SerialCase{"AlreadyConfigured",
                   0x20,
                   "configured",
                   TxfeMode::Ready,
                   0,
                   {{false, UARTCR, 4, 0x301},
                    {false, UARTLCR_H, 4, 0x70},
                    {false, UARTIBRD, 4, 54},
                    {false, UARTFBRD, 4, 16}}},
        SerialCase{"OtherIntegerDivisor", 0x20, "other-divisor", TxfeMode::Ready, 0,
                   Concat({{{false, UARTCR, 4, 0x301},
                            {false, UARTLCR_H, 4, 0x70},
                            {false, UARTIBRD, 4, 55},
                            {false, UARTFR, 4, FIFO_EMPTY}},
                           UartProgram(54, 16)})},
        SerialCase{"OtherLineControl", 0x20, "other-line", TxfeMode::Ready, 0,
                   Concat({{{false, UARTCR, 4, 0x301},
                            {false, UARTLCR_H, 4, 0x50},
                            {false, UARTFR, 4, FIFO_EMPTY}},
                           UartProgram(54, 16)})},
        SerialCase{"DisabledButOtherwiseRight", 0x20, "disabled", TxfeMode::Ready, 0,
                   Concat({{{false, UARTCR, 4, 0x300}, {false, UARTFR, 4, FIFO_EMPTY}},
                           UartProgram(54, 16)})},
        SerialCase{"TxfeAfterThreeReads", 0x10, "reset", TxfeMode::AfterReads, 3,
                   Concat({{{false, UARTCR, 4, 0x300},
                            {false, UARTFR, 4, FIFO_BUSY},
                            {false, UARTFR, 4, FIFO_BUSY},
                            {false, UARTFR, 4, FIFO_BUSY},
                            {false, UARTFR, 4, FIFO_EMPTY}},
                           UartProgram(27, 8)})},
        // TXFE is set at once but BUSY for three reads: the first write follows the first read
        // that shows BUSY clear.
        SerialCase{"LastCharacterShiftingOut", 0x20, "reset", TxfeMode::Ready, 0,
                   Concat({{{false, UARTCR, 4, 0x300},
                            {false, UARTFR, 4, LAST_CHAR_SHIFTING},
                            {false, UARTFR, 4, LAST_CHAR_SHIFTING},
                            {false, UARTFR, 4, LAST_CHAR_SHIFTING},
                            {false, UARTFR, 4, FIFO_EMPTY}},
                           UartProgram(54, 16)}),
                   3},
        // Two queued characters drain (TXFE clear), then the last one shifts out for two reads.
        SerialCase{"DrainingThenShifting", 0x20, "other-line", TxfeMode::AfterReads, 2,
                   Concat({{{false, UARTCR, 4, 0x301},
                            {false, UARTLCR_H, 4, 0x50},
                            {false, UARTFR, 4, FIFO_BUSY},
                            {false, UARTFR, 4, FIFO_BUSY},
                            {false, UARTFR, 4, LAST_CHAR_SHIFTING},
                            {false, UARTFR, 4, LAST_CHAR_SHIFTING},
                            {false, UARTFR, 4, FIFO_EMPTY}},
                           UartProgram(54, 16)}),
                   2},
        SerialCase{"Ratio31", 0x7C, "reset", TxfeMode::Ready, 0,
                   Concat({{{false, UARTCR, 4, 0x300}, {false, UARTFR, 4, FIFO_EMPTY}},
                           UartProgram(210, 14)})}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A transmitter that never drains: the wait ends after 1,000,000 status reads, the UART is
// programmed all the same and the boot goes on.
TEST(DriverOnBoard, StuckTxfeBootStillReturns) {
  BoardConfig Config;
  Config.Txfe = TxfeMode::Stuck;
  const auto R = BootExpectingClean(Config);

  EXPECT_EQ(EFI_SUCCESS, R.Runs[0].Status);
  const auto Uart = UartAccesses(R);
  ASSERT_EQ(1u + 1000000u + 6u, Uart.size());
  for (size_t Index = 1; Index <= 1000000; Index++) {
    ASSERT_EQ((Access{false, UARTFR, 4, FIFO_BUSY}), Uart[Index]) << "poll " << Index;
  }
  const std::vector<Access> Tail(Uart.end() - 6, Uart.end());
  EXPECT_THAT(Tail, ElementsAreArray(UartProgram(54, 16)));
  EXPECT_EQ(4u, R.Devices.size());
}

// Power-on contents of the vendor registers: the OR-ed ones keep their bits, the written
// ones are replaced, and an unchanged register is still written back.
TEST(DriverOnBoard, RegisterProgramOnUsedRegisters) {
  BoardConfig Config;
  for (uint64_t Base : {C1, C2, C3, C4}) {
    Config.SataRegisters[Base + 0xC8] = 0x00000100;
    Config.SataRegisters[Base + 0xC0] = 0x10000000;
    Config.SataRegisters[Base + 0xA8] = 0xFFFFFFFF;
    Config.SataRegisters[Base + 0xBC] = 0x12345678;
  }
  const auto R = BootExpectingClean(Config);
  const auto All = AccessesOf(R);
  const std::vector<Access> First(All.begin() + 9, All.begin() + 15);
  EXPECT_THAT(
      First,
      ElementsAre(Access{true, C1 + 0xA8, 4, 0xA003FFFE}, Access{false, C1 + 0xC8, 4, 0x00000100},
                  Access{true, C1 + 0xC8, 4, 0x08000129}, Access{false, C1 + 0xC0, 4, 0x10000000},
                  Access{true, C1 + 0xC0, 4, 0x10000000}, Access{true, C1 + 0xBC, 4, 0x3FFFFFFF}));
  EXPECT_EQ(0xA003FFFEu, R.FinalRegisters.at(C4 + 0xA8));
  EXPECT_EQ(0x3FFFFFFFu, R.FinalRegisters.at(C4 + 0xBC));
}

struct Store {
  uint64_t Offset;
  unsigned Width;
  bool operator==(const Store &) const = default;
};
void PrintTo(const Store &S, std::ostream *Out) { *Out << "+" << S.Offset << "/" << S.Width; }

std::vector<Store> StoresTo(const board::BootResult &R, unsigned Call) {
  std::vector<Store> Out;
  for (const auto &S : R.Stores) {
    // A counted entry stands for Count stores, each Stride bytes past the one before.
    for (uint64_t Repeat = 0; R.Allocations[S.Allocation].Call == Call && Repeat < S.Count;
         Repeat++) {
      Out.push_back({S.Offset + Repeat * S.Stride, S.Width});
    }
  }
  return Out;
}

std::vector<Store> Zeroing(uint64_t Length, unsigned Width) {
  std::vector<Store> Out;
  uint64_t Offset = 0;
  for (; Length - Offset >= Width; Offset += Width) {
    Out.push_back({Offset, Width});
  }
  for (; Offset < Length; Offset++) {
    Out.push_back({Offset, 1});
  }
  return Out;
}

// The record fill: every field one store of its own width, the 64-bit descriptor fields
// unaligned in place.
const std::vector<Store> RecordFill = {{0, 8},  {8, 4},  {16, 8}, {24, 8}, {32, 1},
                                       {33, 2}, {35, 1}, {46, 8}, {70, 8}, {62, 8},
                                       {54, 8}, {38, 8}, {78, 1}, {79, 1}};
// The path: header bytes, GUID and node lengths byte by byte, BaseAddress one 64-bit store.
const std::vector<Store> PathFill = {{0, 1},  {1, 1},  {2, 1},  {3, 1},  {4, 1},  {5, 1},  {6, 1},
                                     {7, 1},  {8, 1},  {9, 1},  {10, 1}, {11, 1}, {12, 1}, {13, 1},
                                     {14, 1}, {15, 1}, {16, 1}, {17, 1}, {18, 1}, {19, 1}, {20, 8},
                                     {28, 1}, {2, 1},  {3, 1},  {29, 1}, {30, 1}, {31, 1}, {32, 1}};

class StoreWidths : public ::testing::TestWithParam<std::pair<unsigned, unsigned>> {};

// At pool alignment 8, 4 and 1 the zeroing uses 64-, 32- and 8-bit stores; the fill is the same.
TEST_P(StoreWidths, ZeroingAndFill) {
  const auto [Alignment, ZeroWidth] = GetParam();
  BoardConfig Config;
  Config.PoolAlignment = Alignment;
  const auto R = BootExpectingClean(Config);

  for (unsigned Controller = 0; Controller < 4; Controller++) {
    SCOPED_TRACE("controller " + std::to_string(Controller + 1));
    auto Record = Zeroing(80, ZeroWidth);
    Record.insert(Record.end(), RecordFill.begin(), RecordFill.end());
    EXPECT_THAT(StoresTo(R, 2 * Controller + 1), ElementsAreArray(Record));
    auto Path = Zeroing(33, ZeroWidth);
    Path.insert(Path.end(), PathFill.begin(), PathFill.end());
    EXPECT_THAT(StoresTo(R, 2 * Controller + 2), ElementsAreArray(Path));
  }
}

// The type GUID copy made on an error exit: zeroed at the widths its alignment allows, then the
// GUID byte by byte; the published record then gets one 64-bit store of the new DeviceType.
TEST_P(StoreWidths, TypeGuidCopy) {
  const auto [Alignment, ZeroWidth] = GetParam();
  BoardConfig Config;
  Config.PoolAlignment = Alignment;
  Config.AllocFaults[3] = AllocFault::Fail;
  const auto R = BootExpectingClean(Config);

  auto Copy = Zeroing(16, ZeroWidth);
  for (uint64_t Offset = 0; Offset < 16; Offset++) {
    Copy.push_back({Offset, 1});
  }
  EXPECT_THAT(StoresTo(R, 4), ElementsAreArray(Copy));
  EXPECT_EQ((Store{0, 8}), StoresTo(R, 1).back());
}

INSTANTIATE_TEST_SUITE_P(PoolAlignment, StoreWidths,
                         ::testing::Values(std::make_pair(8u, 8u), std::make_pair(16u, 8u),
                                           std::make_pair(4u, 4u), std::make_pair(1u, 1u)));

// Loaded high above 4 GiB at a base of its own: the static GUID is found where the image is.
TEST(DriverOnBoard, LoadAbove4GiB) {
  BoardConfig Config;
  Config.LoadBase = 0x380000000;
  const auto R = BootExpectingClean(Config);
  EXPECT_EQ(EFI_SUCCESS, R.Runs[0].Status);
  EXPECT_EQ(0x380000000u, R.Runs[0].LoadBase);
  ASSERT_EQ(4u, R.Devices.size());
  for (const auto &Device : R.Devices) {
    EXPECT_GE(Device.DeviceTypePointer, 0x380000000u);
    EXPECT_LT(Device.DeviceTypePointer, 0x380000000u + DriverImage().SizeOfImage);
  }
}

// Each pool buffer against a guard page in both placements, at the default alignment 8. The
// driver's buffers (80-byte records, 33-byte paths) each fit one page. Guard at the end: buffer
// k's page is B + (k - 1) * 0x2000 (a page and its guard each), and it sits at the highest
// address 8 modulo 16 ending at or before the guard, 0x1000 - 80 = 0xFB0 down to 0xFA8 for a
// record and 0x1000 - 33 = 0xFDF down to 0xFD8 for a path. Guard at the start: the guard page
// comes first and the buffer starts 8 bytes into the page after it, B + 0x1008 + (k - 1) *
// 0x2000. Either way the boot is clean, with the same records and paths.
TEST(DriverOnBoard, CleanWithEitherGuardPlacement) {
  constexpr uint64_t B = 0x500000000;
  for (const auto Guard : {GuardPlacement::End, GuardPlacement::Start}) {
    SCOPED_TRACE(Guard == GuardPlacement::End ? "guard at the end" : "guard at the start");
    BoardConfig Config;
    Config.PoolGuard = Guard;
    const auto R = BootExpectingClean(Config);
    EXPECT_EQ(EFI_SUCCESS, R.Runs[0].Status);
    ASSERT_EQ(4u, R.Devices.size());
    ASSERT_EQ(8u, R.Allocations.size());
    for (uint64_t Index = 0; Index < 8; Index++) {
      const uint64_t Page = B + Index * 0x2000;
      const uint64_t InPage = Index % 2 == 0 ? 0xFA8 : 0xFD8;
      EXPECT_EQ(Guard == GuardPlacement::End ? Page + InPage : Page + 0x1008,
                R.Allocations[Index].Address)
          << "allocation " << Index + 1;
    }
  }
}

// The image loaded twice on one board: the second copy finds its first device path already
// published, frees both of its allocations, publishes nothing and leaks nothing.
TEST(DriverOnBoard, LoadedTwice) {
  BoardConfig Config;
  Config.LoadTwice = true;
  const auto R = BootExpectingClean(Config);

  ASSERT_EQ(2u, R.Runs.size());
  EXPECT_EQ(EFI_SUCCESS, R.Runs[0].Status);
  EXPECT_EQ(EFI_ALREADY_STARTED, R.Runs[1].Status);
  EXPECT_TRUE(R.Runs[1].Unloaded);
  // The UART is now configured, so the second copy only looks at it.
  EXPECT_THAT(UartAccesses(R, 1),
              ElementsAre(Access{false, UARTCR, 4, 0x301}, Access{false, UARTLCR_H, 4, 0x70},
                          Access{false, UARTIBRD, 4, 54}, Access{false, UARTFBRD, 4, 16}));
  EXPECT_THAT(ProgrammedControllers(R, 1), ElementsAre(C1));
  EXPECT_THAT(FreedCalls(R), ElementsAre(10, 9));
  EXPECT_EQ(10u, R.Allocations.size()) << "no type GUID copy: the second copy published nothing";
  EXPECT_EQ(4u, R.Devices.size());
  ExpectOwnershipClean(R);
}

// The figures the image is held to: file size, instructions and stack of a default boot.
TEST(DriverOnBoard, Budgets) {
  const auto R = BootExpectingClean();
  EXPECT_LE(DriverImage().File.size(), 4096u);
  EXPECT_LE(R.Runs[0].Instructions, 800u);
  EXPECT_LE(R.Runs[0].StackUsed, 256u);
}

} // namespace
