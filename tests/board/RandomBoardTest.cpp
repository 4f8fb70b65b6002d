// A thousand random boards: random vendor register contents, configuration words across all 32
// PLL ratios, every UART state and TXFE behaviour. A reference model gives the exact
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
#include "board/Report.h"

namespace {

using namespace boardtest;

constexpr uint64_t CONFIG = 0x01E00100;
constexpr uint64_t UARTRSR = 0x021C0004, UARTFR = 0x021C0018, UARTIBRD = 0x021C0024,
                   UARTFBRD = 0x021C0028, UARTLCR_H = 0x021C002C, UARTCR = 0x021C0030;
constexpr uint64_t BASES[] = {0x03230000, 0x03220000, 0x03210000, 0x03200000};
constexpr unsigned BOARDS_PER_SHARD = 100;
constexpr unsigned SHARDS = 10;
constexpr uint64_t TXFE_POLL_LIMIT = 1000000;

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

// PL011 TRM 3.3.6 divisors for 115200 baud: the UART clock is ratio x 100 MHz / 8 = ratio x
// 12.5 MHz, and the 16.6 fixed-point divisor is clock x 4 / 115200.
std::pair<uint32_t, uint32_t> Divisors(uint64_t Ratio) {
  const uint64_t Divisor = Ratio * 12500000 * 4 / 115200;
  return {static_cast<uint32_t>(Divisor >> 6), static_cast<uint32_t>(Divisor & 0x3F)};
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
  if (Index % 250 == 17) {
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
  std::vector<Access> Out = {{false, CONFIG, 8, B.Word}};
  const uint64_t Ratio = (B.Word >> 2) & 0x1F;
  if (Ratio != 0) {
    const auto [I, F] = Divisors(Ratio);
    bool AlreadySet = false;
    Out.push_back({false, UARTCR, 4, B.Cr});
    if (B.Cr & 1) {
      Out.push_back({false, UARTLCR_H, 4, B.LcrH});
      if (B.LcrH == 0x70) {
        Out.push_back({false, UARTIBRD, 4, B.Ibrd});
        if (B.Ibrd == I) {
          Out.push_back({false, UARTFBRD, 4, B.Fbrd});
          AlreadySet = B.Fbrd == F;
        }
      }
    }
    if (!AlreadySet) {
      // UARTFR (PL011 TRM 3.3.3, RXFE always set): BUSY alone (0x18) while characters are
      // queued, TXFE and BUSY (0x98) while the last one shifts out, TXFE alone (0x90) when
      // idle. A stuck FIFO shows 0x18 until the driver's bound runs out.
      const uint64_t Queued = B.Txfe == board::TxfeMode::Stuck        ? TXFE_POLL_LIMIT
                              : B.Txfe == board::TxfeMode::AfterReads ? B.TxfeAfter
                                                                      : 0;
      for (uint64_t Poll = 0; Poll < Queued; Poll++) {
        Out.push_back({false, UARTFR, 4, 0x18});
      }
      if (B.Txfe != board::TxfeMode::Stuck) {
        for (uint64_t Poll = 0; Poll < B.BusyAfter; Poll++) {
          Out.push_back({false, UARTFR, 4, 0x98});
        }
        Out.push_back({false, UARTFR, 4, 0x90});
      }
      Out.insert(Out.end(), {{true, UARTCR, 4, 0},
                             {true, UARTIBRD, 4, I},
                             {true, UARTFBRD, 4, F},
                             {true, UARTLCR_H, 4, 0x70},
                             {true, UARTRSR, 4, 0},
                             {true, UARTCR, 4, 0x301}});
    }
  }
  for (unsigned C = 0; C < 4; C++) {
    const uint64_t Base = BASES[C];
    const uint32_t C0 = B.Vendor[C][2], C8 = B.Vendor[C][3];
    Out.insert(Out.end(), {{true, Base + 0xA8, 4, 0xA003FFFE},
                           {false, Base + 0xC8, 4, C8},
                           {true, Base + 0xC8, 4, C8 | 0x08000029u},
                           {false, Base + 0xC0, 4, C0},
                           {true, Base + 0xC0, 4, C0 | 0x10000000u},
                           {true, Base + 0xBC, 4, 0x3FFFFFFF}});
  }
  return Out;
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
      Config.SataRegisters[BASES[C] + Offsets[R]] = B.Vendor[C][R];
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
  for (unsigned N = 0; N < BOARDS_PER_SHARD; N++) {
    const unsigned Index = GetParam() * BOARDS_PER_SHARD + N;
    const RandomBoard B = MakeBoard(Rng, Index);
    SCOPED_TRACE("seed " + std::to_string(Seed) + " board " + std::to_string(N) + ": " +
                 Describe(B));
    const auto R = BootDriver(ConfigFor(B));

    ASSERT_TRUE(board::BootClean(R)) << (R.Problems.empty() ? "" : R.Problems.front());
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
