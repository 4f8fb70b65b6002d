// PL011 bring-up against a recording register file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "FakeRegisters.h"
#include "serial/SerialUart.h"
#include "tests/SocFacts.h"

namespace {

using ::testing::ElementsAreArray;

constexpr uint64_t CONFIG_WORD = socfacts::CONFIG_WORD;
constexpr uint64_t UARTRSR = 0x021C0004;
constexpr uint64_t UARTFR = 0x021C0018;
constexpr uint64_t UARTIBRD = 0x021C0024;
constexpr uint64_t UARTFBRD = 0x021C0028;
constexpr uint64_t UARTLCR_H = 0x021C002C;
constexpr uint64_t UARTCR = 0x021C0030;
constexpr uint64_t TXFE = 0x80;

// The six writes of a full reprogramming, in order.
std::vector<RegisterAccess> ProgramWrites(uint32_t Ibrd, uint32_t Fbrd) {
  return {Wr32(UARTCR, 0),       Wr32(UARTIBRD, Ibrd), Wr32(UARTFBRD, Fbrd),
          Wr32(UARTLCR_H, 0x70), Wr32(UARTRSR, 0),     Wr32(UARTCR, 0x301)};
}

struct RatioCase {
  const char *Name;
  uint64_t Word;
  uint32_t Ibrd;
  uint32_t Fbrd;
};
void PrintTo(const RatioCase &C, std::ostream *Out) { *Out << C.Name; }

class SerialDivisors : public ::testing::TestWithParam<RatioCase> {};

// A disabled UART is programmed with the divisors that follow from the PLL ratio.
TEST_P(SerialDivisors, DisabledUartGetsTheFullSequence) {
  FakeRegisterFile Regs;
  Regs.Set(CONFIG_WORD, GetParam().Word);
  Regs.Set(UARTFR, TXFE);

  InitializeSerialUart();

  std::vector<RegisterAccess> Expected = {Rd64(CONFIG_WORD, GetParam().Word), Rd32(UARTCR, 0),
                                          Rd32(UARTFR, TXFE)};
  for (const auto &Write : ProgramWrites(GetParam().Ibrd, GetParam().Fbrd)) {
    Expected.push_back(Write);
  }
  EXPECT_THAT(Regs.Log, ElementsAreArray(Expected));
}

INSTANTIATE_TEST_SUITE_P(
    RatioTable, SerialDivisors,
    ::testing::Values(RatioCase{"Ratio1", 1 << 2, 6, 50},     // 12.5 MHz, divisor 434
                      RatioCase{"Ratio4", 4 << 2, 27, 8},     // 50 MHz, divisor 1736
                      RatioCase{"Ratio8", 8 << 2, 54, 16},    // 100 MHz, divisor 3472
                      RatioCase{"Ratio14", 14 << 2, 94, 60},  // 175 MHz, divisor 6076
                      RatioCase{"Ratio31", 31 << 2, 210, 14}, // 387.5 MHz, divisor 13454
                      // Only bits 6..2 count: both words give ratio 4.
                      RatioCase{"Word10", 0x10, 27, 8},
                      RatioCase{"WordAllOnesBut", 0xFFFFFFFFFFFFFF93ULL, 27, 8}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Ratio field 0: nothing but the configuration word is read.
TEST(Serial, ZeroRatioTouchesNoUartRegister) {
  FakeRegisterFile Regs;
  Regs.Set(CONFIG_WORD, 0x83);
  InitializeSerialUart();
  EXPECT_THAT(Regs.Log, ElementsAreArray({Rd64(CONFIG_WORD, 0x83)}));
}

// Enabled with the wanted settings: four reads in order, no write.
TEST(Serial, ConfiguredUartIsLeftAlone) {
  FakeRegisterFile Regs;
  Regs.Set(CONFIG_WORD, 4 << 2);
  Regs.Set(UARTCR, 0x301);
  Regs.Set(UARTLCR_H, 0x70);
  Regs.Set(UARTIBRD, 27);
  Regs.Set(UARTFBRD, 8);

  InitializeSerialUart();

  EXPECT_THAT(Regs.Log,
              ElementsAreArray({Rd64(CONFIG_WORD, 4 << 2), Rd32(UARTCR, 0x301),
                                Rd32(UARTLCR_H, 0x70), Rd32(UARTIBRD, 27), Rd32(UARTFBRD, 8)}));
}

struct MismatchCase {
  const char *Name;
  uint32_t Cr, LcrH, Ibrd, Fbrd;
  std::vector<RegisterAccess> Tests; // the reads before the poll
};
void PrintTo(const MismatchCase &C, std::ostream *Out) { *Out << C.Name; }

class SerialMismatch : public ::testing::TestWithParam<MismatchCase> {};

// The first test that fails ends the comparison; the full sequence follows.
TEST_P(SerialMismatch, StopsComparingAndReprograms) {
  const auto &Case = GetParam();
  FakeRegisterFile Regs;
  Regs.Set(CONFIG_WORD, 4 << 2);
  Regs.Set(UARTCR, Case.Cr);
  Regs.Set(UARTLCR_H, Case.LcrH);
  Regs.Set(UARTIBRD, Case.Ibrd);
  Regs.Set(UARTFBRD, Case.Fbrd);
  Regs.Set(UARTFR, TXFE);

  InitializeSerialUart();

  std::vector<RegisterAccess> Expected = {Rd64(CONFIG_WORD, 4 << 2)};
  Expected.insert(Expected.end(), Case.Tests.begin(), Case.Tests.end());
  Expected.push_back(Rd32(UARTFR, TXFE));
  for (const auto &Write : ProgramWrites(27, 8)) {
    Expected.push_back(Write);
  }
  EXPECT_THAT(Regs.Log, ElementsAreArray(Expected));
}

INSTANTIATE_TEST_SUITE_P(
    States, SerialMismatch,
    ::testing::Values(
        // Disabled, although divisors and line control already hold the wanted values.
        MismatchCase{"Disabled", 0x300, 0x70, 27, 8, {Rd32(UARTCR, 0x300)}},
        // Enabled with other line settings (7 data bits).
        MismatchCase{
            "OtherLineControl", 0x301, 0x50, 27, 8, {Rd32(UARTCR, 0x301), Rd32(UARTLCR_H, 0x50)}},
        // Enabled, 8N1, other integer divisor: UARTFBRD is not read.
        MismatchCase{"OtherIntegerDivisor",
                     0x301,
                     0x70,
                     26,
                     8,
                     {Rd32(UARTCR, 0x301), Rd32(UARTLCR_H, 0x70), Rd32(UARTIBRD, 26)}},
        // Only the fractional divisor differs.
        MismatchCase{
            "OtherFractionalDivisor",
            0x1,
            0x70,
            27,
            9,
            {Rd32(UARTCR, 0x1), Rd32(UARTLCR_H, 0x70), Rd32(UARTIBRD, 27), Rd32(UARTFBRD, 9)}},
        // The comparisons are on whole 32-bit values: a register that holds the wanted bits
        // and more does not match. 8N1 with FIFOs plus parity (PEN, bit 1).
        MismatchCase{"LineControlWithParity",
                     0x301,
                     0x72,
                     27,
                     8,
                     {Rd32(UARTCR, 0x301), Rd32(UARTLCR_H, 0x72)}},
        // An integer divisor above the wanted one.
        MismatchCase{"LargerIntegerDivisor",
                     0x301,
                     0x70,
                     28,
                     8,
                     {Rd32(UARTCR, 0x301), Rd32(UARTLCR_H, 0x70), Rd32(UARTIBRD, 28)}},
        // A fractional divisor below the wanted one.
        MismatchCase{
            "SmallerFractionalDivisor",
            0x301,
            0x70,
            27,
            7,
            {Rd32(UARTCR, 0x301), Rd32(UARTLCR_H, 0x70), Rd32(UARTIBRD, 27), Rd32(UARTFBRD, 7)}},
        // The wanted fraction in the low byte, a bit set above it.
        MismatchCase{"FractionWithHighBit",
                     0x301,
                     0x70,
                     27,
                     0x108,
                     {Rd32(UARTCR, 0x301), Rd32(UARTLCR_H, 0x70), Rd32(UARTIBRD, 27),
                      Rd32(UARTFBRD, 0x108)}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// UARTFR flag bits (PL011 TRM 3.3.3): TXFE, transmit FIFO empty; BUSY, a character is still
// being shifted out; TXFF, transmit FIFO full; RXFE, receive FIFO empty (don't care here).
constexpr uint32_t FR_TXFE = 0x80;
constexpr uint32_t FR_TXFF = 0x20;
constexpr uint32_t FR_RXFE = 0x10;
constexpr uint32_t FR_BUSY = 0x08;

struct PollCase {
  const char *Name;
  std::vector<uint32_t> Flags; // what the status reads return, in order; the last one repeats
};
void PrintTo(const PollCase &C, std::ostream *Out) { *Out << C.Name; }

class SerialTransmitWait : public ::testing::TestWithParam<PollCase> {};

// The UART may be reprogrammed only once a single UARTFR read shows the transmit FIFO empty
// (TXFE set) and the shift register idle (BUSY clear); the last value listed is the first such
// read. Every status read up to it is made, none after it, and the disabling write comes next.
TEST_P(SerialTransmitWait, PollsUntilOneReadShowsTheTransmitterIdle) {
  const std::vector<uint32_t> &Flags = GetParam().Flags;
  FakeRegisterFile Regs;
  Regs.Set(CONFIG_WORD, 8 << 2);
  Regs.OnRead(UARTFR, [&Flags](uint64_t Index) {
    return Flags[std::min<uint64_t>(Index, Flags.size() - 1)];
  });

  InitializeSerialUart();

  std::vector<RegisterAccess> Expected = {Rd64(CONFIG_WORD, 8 << 2), Rd32(UARTCR, 0)};
  for (uint32_t Value : Flags) {
    Expected.push_back(Rd32(UARTFR, Value));
  }
  for (const auto &Write : ProgramWrites(54, 16)) {
    Expected.push_back(Write);
  }
  EXPECT_THAT(Regs.Log, ElementsAreArray(Expected));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SerialTransmitWait,
    ::testing::Values(
        // Idle as the board shows it (TXFE|RXFE): one status read.
        PollCase{"Idle", {FR_TXFE | FR_RXFE}},
        // FIFO drained, last character still shifting out for one read: two reads.
        PollCase{"BusyAfterDrainOnce", {FR_TXFE | FR_BUSY, FR_TXFE}},
        // The same for five reads: N busy reads, then the one that ends the wait, N + 1 in all.
        PollCase{"BusyAfterDrainFiveTimes",
                 {FR_TXFE | FR_BUSY, FR_TXFE | FR_BUSY, FR_TXFE | FR_BUSY, FR_TXFE | FR_BUSY,
                  FR_TXFE | FR_BUSY, FR_TXFE | FR_RXFE}},
        // FIFO full, then draining, then shifting the last character out.
        PollCase{"FullThenDrainingThenBusy",
                 {FR_TXFF | FR_BUSY, FR_BUSY, FR_TXFE | FR_BUSY, FR_TXFE}},
        // BUSY clear alone is not enough: characters still queued (TXFE clear) keep it polling.
        PollCase{"NotBusyButQueued", {0, 0, 0, FR_TXFE}},
        // TXFE and BUSY clear seen in two different reads do not count: a new character was
        // queued in between, so only the third read shows the transmitter idle.
        PollCase{"TxfeAndBusyClearInDifferentReads", {FR_TXFE | FR_BUSY, 0, FR_TXFE}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct StuckCase {
  const char *Name;
  uint32_t Flags; // what every status read returns
};
void PrintTo(const StuckCase &C, std::ostream *Out) { *Out << C.Name; }

class SerialTransmitStuck : public ::testing::TestWithParam<StuckCase> {};

// A transmitter that never goes idle: the wait gives up after exactly a million status reads
// and the UART is programmed all the same.
TEST_P(SerialTransmitStuck, WaitEndsAfterTheBound) {
  FakeRegisterFile Regs;
  Regs.Set(CONFIG_WORD, 8 << 2);
  Regs.Set(UARTFR, GetParam().Flags);

  InitializeSerialUart();

  EXPECT_EQ(1000000u, Regs.ReadCount[UARTFR]);
  ASSERT_EQ(2u + 1000000u + 6u, Regs.Log.size());
  EXPECT_EQ(Rd32(UARTFR, GetParam().Flags), Regs.Log[Regs.Log.size() - 7]);
  const std::vector<RegisterAccess> Tail(Regs.Log.end() - 6, Regs.Log.end());
  EXPECT_THAT(Tail, ElementsAreArray(ProgramWrites(54, 16)));
  EXPECT_EQ(0x301u, Regs.Get(UARTCR));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SerialTransmitStuck,
    ::testing::Values(
        // Shifting out with characters queued, as a disabled transmitter shows it.
        StuckCase{"BusyNeverDrains", FR_BUSY | FR_RXFE},
        // FIFO empty, but the last character never leaves the shift register.
        StuckCase{"DrainedButBusy", FR_TXFE | FR_BUSY},
        // Characters queued, nothing shifting: TXFE never sets.
        StuckCase{"QueuedNotBusy", FR_TXFF}),
    [](const auto &Info) { return std::string(Info.param.Name); });

} // namespace
