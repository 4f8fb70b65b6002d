// The PL011 model on its own: the latched line registers, the transmitter's UARTFR timing, the
// TRM's programming rules, reset, and the line-in-force figures the report prints.
#include <gmock/gmock.h>

#include <sstream>

#include "BoardFixture.h"
#include "board/report/Report.h"
#include "board/soc/Pl011.h"

namespace {

using board::Pl011;
using board::TxfeMode;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<uint64_t> FlagReads(Pl011 &Uart, size_t Count) {
  std::vector<uint64_t> Out;
  for (size_t Index = 0; Index < Count; Index++) {
    Out.push_back(Uart.Read(board::UARTFR, 4));
  }
  return Out;
}

// PL011 TRM 3.3.7: UARTIBRD and UARTFBRD written alone are held; the UARTLCR_H write latches
// them. A read returns what was written, latched or not.
TEST(Pl011, DivisorsTakeEffectOnTheLineControlWrite) {
  Pl011 Uart({{board::UARTIBRD, 27}, {board::UARTFBRD, 8}, {board::UARTLCR_H, 0x70}},
             TxfeMode::Ready, 0);
  Uart.Write(board::UARTIBRD, 4, 54);
  Uart.Write(board::UARTFBRD, 4, 16);
  EXPECT_EQ(54u, Uart.Read(board::UARTIBRD, 4));
  EXPECT_EQ(16u, Uart.Read(board::UARTFBRD, 4));
  EXPECT_EQ(27u, Uart.LineInForce().Ibrd) << "not latched before the UARTLCR_H write";
  EXPECT_EQ(8u, Uart.LineInForce().Fbrd);

  Uart.Write(board::UARTLCR_H, 4, 0x60);
  EXPECT_EQ(54u, Uart.LineInForce().Ibrd);
  EXPECT_EQ(16u, Uart.LineInForce().Fbrd);
  EXPECT_EQ(0x60u, Uart.LineInForce().LcrH);
  // Reserved bits read as zero: UARTIBRD holds 16 bits, UARTFBRD 6 (PL011 TRM 3.3.6).
  Uart.Write(board::UARTIBRD, 4, 0x12345);
  Uart.Write(board::UARTFBRD, 4, 0xC1);
  EXPECT_EQ(0x2345u, Uart.Read(board::UARTIBRD, 4));
  EXPECT_EQ(0x01u, Uart.Read(board::UARTFBRD, 4));
}

struct MaskCase {
  uint64_t Offset;
  uint32_t PowerOn, Holds;
};

// A register holds only the bits the TRM implements, whether its value was present at power-on or
// written: UARTIBRD 16 bits and UARTFBRD 6 (PL011 TRM 3.3.6), UARTLCR_H 8 (3.3.7), UARTCR 16 with
// bits 6:3 reserved (3.3.8), UARTRSR/UARTECR the 4 error bits (3.3.2). Reset puts back the same.
TEST(Pl011, PowerOnValuesHoldOnlyTheImplementedBits) {
  const MaskCase Cases[] = {
      {board::UARTIBRD, 0x12345, 0x2345}, {board::UARTFBRD, 0xFF, 0x3F},
      {board::UARTLCR_H, 0x1F0, 0xF0},    {board::UARTCR, 0x1FFFF, 0xFF87},
      {board::UARTCR, 0x378, 0x300},      {board::UARTRSR, 0xFF, 0xF},
  };
  for (const MaskCase &C : Cases) {
    Pl011 Uart({{C.Offset, C.PowerOn}}, TxfeMode::Ready, 0);
    EXPECT_EQ(C.Holds, Uart.Read(C.Offset, 4)) << board::Pl011RegisterName(C.Offset);
    Uart.Reset();
    EXPECT_EQ(C.Holds, Uart.Peek(C.Offset)) << "after reset";
    Uart.Write(C.Offset, 4, C.PowerOn);
    EXPECT_EQ(C.Holds, Uart.Peek(C.Offset)) << "written";
  }
  // The line in force at power-on is the masked one too.
  const Pl011 Uart({{board::UARTIBRD, 0x12345}, {board::UARTFBRD, 0xFF}, {board::UARTLCR_H, 0x170}},
                   TxfeMode::Ready, 0);
  EXPECT_EQ(0x2345u, Uart.LineInForce().Ibrd);
  EXPECT_EQ(0x3Fu, Uart.LineInForce().Fbrd);
  EXPECT_EQ(0x70u, Uart.LineInForce().LcrH);
}

struct TimingCase {
  const char *Name;
  TxfeMode Txfe;
  uint64_t TxfeAfter, BusyAfter;
  std::vector<uint64_t> Flags; // successive UARTFR reads
};
void PrintTo(const TimingCase &C, std::ostream *Out) { *Out << C.Name; }

class Pl011Timing : public ::testing::TestWithParam<TimingCase> {};

// UARTFR (PL011 TRM 3.3.3), RXFE always set: 0x18 BUSY while characters are queued, 0x98
// TXFE|BUSY while the last one shifts out, 0x90 TXFE when idle. Reset starts the count anew.
TEST_P(Pl011Timing, FlagsCountDownAndResetRestarts) {
  const auto &C = GetParam();
  Pl011 Uart({}, C.Txfe, C.TxfeAfter, C.BusyAfter);
  EXPECT_THAT(FlagReads(Uart, C.Flags.size()), ElementsAreArray(C.Flags));
  Uart.Reset();
  EXPECT_EQ(C.Flags.front(), Uart.Peek(board::UARTFR)) << "a peek does not advance";
  EXPECT_THAT(FlagReads(Uart, C.Flags.size()), ElementsAreArray(C.Flags));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pl011Timing,
    ::testing::Values(TimingCase{"Idle", TxfeMode::Ready, 0, 0, {0x90, 0x90}},
                      TimingCase{"LastCharacter", TxfeMode::Ready, 0, 2, {0x98, 0x98, 0x90, 0x90}},
                      TimingCase{
                          "QueuedThenLast", TxfeMode::AfterReads, 2, 1, {0x18, 0x18, 0x98, 0x90}},
                      TimingCase{"QueuedOnly", TxfeMode::AfterReads, 1, 0, {0x18, 0x90}},
                      TimingCase{"Stuck", TxfeMode::Stuck, 0, 3, {0x18, 0x18, 0x18, 0x18, 0x18}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Reset puts back the power-on registers and the power-on line in force.
TEST(Pl011, ResetRestoresPowerOnState) {
  Pl011 Uart({{board::UARTCR, 0x301}, {board::UARTIBRD, 27}}, TxfeMode::Ready, 0);
  Uart.Write(board::UARTCR, 4, 0);
  Uart.Write(board::UARTIBRD, 4, 54);
  Uart.Write(board::UARTLCR_H, 4, 0x70);
  Uart.Reset();
  EXPECT_EQ(0x301u, Uart.Peek(board::UARTCR));
  EXPECT_EQ(27u, Uart.Peek(board::UARTIBRD));
  EXPECT_EQ(0u, Uart.Peek(board::UARTLCR_H)) << "PL011 reset value";
  EXPECT_EQ(27u, Uart.LineInForce().Ibrd);
}

struct RuleCase {
  const char *Name;
  std::map<uint64_t, uint32_t> PowerOn;
  uint64_t BusyAfter;
  uint64_t Offset, Value;
  const char *Breach; // empty: allowed
};
void PrintTo(const RuleCase &C, std::ostream *Out) { *Out << C.Name; }

class Pl011Rules : public ::testing::TestWithParam<RuleCase> {};

// PL011 TRM 3.3.7: the line registers must not change while UARTEN is set or a character is
// being sent; TRM 3.3.6: UARTIBRD 0 is invalid and 0xFFFF takes no fraction.
TEST_P(Pl011Rules, NamesTheRegisterAndTheRule) {
  const auto &C = GetParam();
  const Pl011 Uart(C.PowerOn, TxfeMode::Ready, 0, C.BusyAfter);
  const auto Breach = Uart.Breach(C.Offset, C.Value);
  if (*C.Breach == '\0') {
    EXPECT_FALSE(Breach.has_value()) << Breach.value_or("");
  } else {
    ASSERT_TRUE(Breach.has_value());
    EXPECT_THAT(*Breach, HasSubstr(C.Breach));
  }
}

const std::map<uint64_t, uint32_t> DISABLED = {
    {board::UARTCR, 0x300}, {board::UARTIBRD, 54}, {board::UARTFBRD, 16}};
const std::map<uint64_t, uint32_t> ENABLED = {
    {board::UARTCR, 0x301}, {board::UARTIBRD, 54}, {board::UARTFBRD, 16}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Pl011Rules,
    ::testing::Values(RuleCase{"IbrdWhileEnabled", ENABLED, 0, board::UARTIBRD, 54,
                               "UARTIBRD written while UARTCR.UARTEN is set"},
                      RuleCase{"FbrdWhileEnabled", ENABLED, 0, board::UARTFBRD, 16,
                               "UARTFBRD written while UARTCR.UARTEN is set"},
                      RuleCase{"LcrHWhileBusy", DISABLED, 1, board::UARTLCR_H, 0x70,
                               "UARTLCR_H written while UARTFR.BUSY is set"},
                      RuleCase{"IbrdWhileDisabledAndIdle", DISABLED, 0, board::UARTIBRD, 54, ""},
                      RuleCase{"ControlWhileBusy", ENABLED, 1, board::UARTCR, 0, ""},
                      RuleCase{"LatchesZero",
                               {{board::UARTCR, 0x300}},
                               0,
                               board::UARTLCR_H,
                               0x70,
                               "UARTLCR_H write latches UARTIBRD 0, an invalid divisor"},
                      RuleCase{
                          "LatchesMaxWithFraction",
                          {{board::UARTCR, 0x300}, {board::UARTIBRD, 0xFFFF}, {board::UARTFBRD, 1}},
                          0,
                          board::UARTLCR_H,
                          0x70,
                          "latches UARTIBRD 0xFFFF with UARTFBRD 1"},
                      RuleCase{"LatchesMaxWithoutFraction",
                               {{board::UARTCR, 0x300}, {board::UARTIBRD, 0xFFFF}},
                               0,
                               board::UARTLCR_H,
                               0x70,
                               ""}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A stuck FIFO shows BUSY, but nothing is on the line: once UARTEN is clear the line registers
// may change (the driver's bounded wait then reprograms the UART, losing what was queued).
TEST(Pl011, StuckFifoSendsNothingToCut) {
  const Pl011 Uart(DISABLED, TxfeMode::Stuck, 0, 0);
  EXPECT_EQ(board::UARTFR_BUSY, Uart.Peek(board::UARTFR) & board::UARTFR_BUSY);
  EXPECT_FALSE(Uart.Breach(board::UARTIBRD, 54).has_value());
}

// PL011 TRM 3.3.6: baud = clock / (16 x (IBRD + FBRD / 64)), worked by hand.
TEST(Pl011, BaudRateFromTheDivisors) {
  // 100 MHz / (16 x 54.25) = 100000000 / 868
  EXPECT_NEAR(115207.37, *board::BaudRate(100000000, {54, 16, 0x70, 0x301}), 0.01);
  // 12.5 MHz / (16 x (6 + 50/64)) = 12500000 / 108.5
  EXPECT_NEAR(115207.37, *board::BaudRate(12500000, {6, 50, 0x70, 0x301}), 0.01);
  EXPECT_DOUBLE_EQ(6250000.0, *board::BaudRate(100000000, {1, 0, 0, 0})); // clock / 16
  EXPECT_NEAR(95.37, *board::BaudRate(100000000, {0xFFFF, 0, 0, 0}), 0.01);
  EXPECT_FALSE(board::BaudRate(100000000, {0, 5, 0, 0}).has_value());
  EXPECT_FALSE(board::BaudRate(100000000, {0xFFFF, 1, 0, 0}).has_value());
  EXPECT_FALSE(board::BaudRate(0, {54, 16, 0, 0}).has_value());
}

// UARTLCR_H (PL011 TRM 3.3.7): WLEN bits 6:5 are data bits - 5, PEN bit 1, EPS bit 2, STP2
// bit 3, SPS bit 7 (stick parity: 0 with EPS set, 1 without).
TEST(Pl011, FrameFromTheLineControl) {
  const std::vector<std::pair<uint32_t, const char *>> Cases = {
      {0x70, "8N1"}, {0x00, "5N1"}, {0x7E, "8E2"}, {0x52, "7O1"}, {0xE6, "8S1"}, {0xA2, "6M1"}};
  for (const auto &[LcrH, Frame] : Cases) {
    EXPECT_EQ(Frame, board::FrameText(LcrH)) << "UARTLCR_H " << LcrH;
  }
}

// A UART the driver leaves alone (no clock) keeps its power-on line, which the report gives.
TEST(Pl011, ReportGivesTheLineLeftAlone) {
  board::BoardConfig Config;
  Config.PllWord = 0x83; // ratio 0
  Config.UartRegisters = {{board::UARTCR, 0x101}, {board::UARTLCR_H, 0x7E}, {board::UARTIBRD, 1}};
  const auto R = boardtest::BootExpectingClean(Config);
  std::ostringstream Text;
  board::WriteReport(Text, {"image.efi", &boardtest::DriverImage(), &Config, &R}, false);
  EXPECT_THAT(Text.str(), HasSubstr("line in force: no baud rate from 0 Hz, UARTIBRD 1, "
                                    "UARTFBRD 0; 8E2, FIFOs on; UARTEN on, TXE on, RXE off\n"));
}

} // namespace
