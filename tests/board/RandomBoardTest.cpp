// Random boards (a thousand in the sanitizer build, twenty thousand in the optimised one):
// random vendor register contents, configuration words across all 32 PLL ratios, every UART
// state and TXFE behaviour. A reference model gives the exact
// device-access sequence each board must see: the configuration word read; at PLL ratio 0 no
// UART access; otherwise UARTCR.UARTEN, UARTLCR_H == 0x70, UARTIBRD and UARTFBRD compared in that
// order, each read only while the ones before it matched, and unless all match the UARTFR poll
// (until one read shows TXFE set and BUSY clear) and the six writes; then each controller's A8
// write, C8 and C0 read-OR-write, BC write.
//
// Reproducible: the seed is printed with every failure; RANDOM_BOARD_SEED=N reruns with seed N.
#include <gmock/gmock.h>

#include <cstdlib>
#include <random>

#include "BoardFixture.h"
#include "ReferenceModel.h"
#include "board/report/Report.h"

namespace {

using namespace boardtest;

// The optimised build boots twenty times as many boards as the sanitizer build.
#ifndef RANDOM_BOARDS_PER_SHARD
#define RANDOM_BOARDS_PER_SHARD 100
#endif
constexpr unsigned BOARDS_PER_SHARD = RANDOM_BOARDS_PER_SHARD;
// A stuck transmitter costs a million polls and shows nothing a few of them do not.
constexpr unsigned STUCK_BOARDS_BELOW = 1000;
constexpr unsigned SHARDS = 10;

struct RandomBoard {
  uint64_t Word;
  uint32_t Cr, LcrH, Ibrd, Fbrd;
  board::TxfeMode Txfe;
  uint64_t TxfeAfter;
  uint64_t BusyAfter;    // status reads with BUSY set once TXFE has set
  uint32_t Vendor[4][4]; // per controller: 0xA8, 0xBC, 0xC0, 0xC8
};

std::string Describe(const RandomBoard &B) {
  char Text[160];
  std::snprintf(Text, sizeof Text,
                "word 0x%llx, UARTCR 0x%x UARTLCR_H 0x%x UARTIBRD %u UARTFBRD %u, txfe %d/%llu, "
                "busy %llu",
                static_cast<unsigned long long>(B.Word), B.Cr, B.LcrH, B.Ibrd, B.Fbrd,
                static_cast<int>(B.Txfe), static_cast<unsigned long long>(B.TxfeAfter),
                static_cast<unsigned long long>(B.BusyAfter));
  return Text;
}

RandomBoard MakeBoard(std::mt19937_64 &Rng, unsigned Index) {
  RandomBoard B{};
  const uint64_t Ratio = Index % 32;
  B.Word = (Rng() & ~0x7CULL) | (Ratio << 2);
  const auto [I, F] = Divisors(Ratio);
  const uint32_t Any = static_cast<uint32_t>(Rng());
  auto Uart = [&B](uint32_t Cr, uint32_t LcrH, uint32_t Ibrd, uint32_t Fbrd) {
    B.Cr = Cr;
    B.LcrH = LcrH;
    B.Ibrd = Ibrd;
    B.Fbrd = Fbrd;
  };
  switch (Rng() % 7) {
  case 0:
    Uart(0x300, 0, 0, 0);
    break; // reset
  case 1:
    Uart(0x301, 0x70, I, F);
    break; // configured
  case 2:
    Uart(Any & ~1U, 0x70, I, F);
    break; // disabled
  case 3:
    Uart(Any | 1U, (Any >> 8) | 0x1, I, F);
    break; // other line control
  case 4:
    Uart(0x301, 0x70, I + 1 + (Any & 0xFF), F);
    break; // other integer divisor
  case 5:
    Uart(0x301, 0x70, I, (F + 1 + (Any & 0x3E)) & 0x3F);
    break; // other fraction
  default: // anything at all
    Uart(Any, static_cast<uint32_t>(Rng()), static_cast<uint32_t>(Rng()),
         static_cast<uint32_t>(Rng()));
  }
  // A stuck transmitter costs a million polls, so only a few boards get one.
  if (Index % 250 == 17 && Index < STUCK_BOARDS_BELOW) {
    B.Txfe = board::TxfeMode::Stuck;
  } else if (Rng() % 2 == 0) {
    B.Txfe = board::TxfeMode::AfterReads;
    B.TxfeAfter = 1 + Rng() % 64;
  }
  if (Rng() % 2 == 0) {
    B.BusyAfter = 1 + Rng() % 16;
  }
  for (auto &Controller : B.Vendor) {
    for (auto &Value : Controller) {
      Value = static_cast<uint32_t>(Rng());
    }
  }
  return B;
}

std::vector<Access> Reference(const RandomBoard &B) {
  return ExpectedAccesses(B.Word, {B.Cr, B.LcrH, B.Ibrd, B.Fbrd},
                          {B.Txfe, B.TxfeAfter, B.BusyAfter}, B.Vendor);
}

board::BoardConfig ConfigFor(const RandomBoard &B) {
  board::BoardConfig Config;
  Config.PllWord = B.Word;
  Config.UartRegisters = {{0x30, B.Cr}, {0x2C, B.LcrH}, {0x24, B.Ibrd}, {0x28, B.Fbrd}};
  Config.Txfe = B.Txfe;
  Config.TxfeAfterReads = B.TxfeAfter;
  Config.BusyAfterTxfe = B.BusyAfter;
  const uint64_t Offsets[] = {0xA8, 0xBC, 0xC0, 0xC8};
  for (unsigned C = 0; C < 4; C++) {
    for (unsigned R = 0; R < 4; R++) {
      Config.SataRegisters[CONTROLLERS[C] + Offsets[R]] = B.Vendor[C][R];
    }
  }
  return Config;
}

uint64_t BaseSeed() {
  const char *Text = std::getenv("RANDOM_BOARD_SEED");
  return Text != nullptr ? std::strtoull(Text, nullptr, 0) : 20261218;
}

class RandomBoards : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomBoards, AccessSequenceMatchesTheReference) {
  const uint64_t Seed = BaseSeed() + GetParam();
  std::mt19937_64 Rng(Seed);
  board::BoardSession Session(DriverImage());
  for (unsigned N = 0; N < BOARDS_PER_SHARD; N++) {
    const unsigned Index = GetParam() * BOARDS_PER_SHARD + N;
    const RandomBoard B = MakeBoard(Rng, Index);
    SCOPED_TRACE("seed " + std::to_string(Seed) + " board " + std::to_string(N) + ": " +
                 Describe(B));
    const auto R = Session.Boot(ConfigFor(B));

    ASSERT_TRUE(board::BootClean(R))
        << testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
    ASSERT_EQ(0u, R.Runs[0].Status);
    const auto Got = AccessesOf(R);
    const auto Want = Reference(B);
    const size_t Common = std::min(Got.size(), Want.size());
    size_t First = 0;
    while (First < Common && Got[First] == Want[First]) {
      First++;
    }
    if (First < Common) {
      ASSERT_EQ(Want[First], Got[First]) << "first difference at access " << First;
    }
    ASSERT_EQ(Want.size(), Got.size());
    ASSERT_EQ(4u, R.Devices.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomBoards, ::testing::Range(0u, SHARDS));

} // namespace
