// The bound on what a boot records per pc (board::Repeats): the first KEPT_PER_PC events of one
// kind from one pc in one run each get an entry of their own, and every later one is counted on
// the last of those entries.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "board/base/Events.h"

namespace {

using board::KEPT_PER_PC;
using board::Repeats;

struct Key {
  unsigned Run;
  uint64_t Pc;
  unsigned What;
};

// Events from one key, numbered from First on as the log would number their entries: Fold's
// answer for each (nothing for an entry of its own, else the entry it counts on).
std::vector<std::optional<size_t>> FoldAll(Repeats &Kept, const Key &K, size_t Events,
                                           size_t First = 0) {
  std::vector<std::optional<size_t>> Out;
  for (size_t Index = First; Index < First + Events; Index++) {
    Out.push_back(Kept.Fold(K.Run, K.Pc, K.What, Index));
  }
  return Out;
}

TEST(Repeats, KeepsSixtyFourThenCountsOnTheLast) {
  static_assert(KEPT_PER_PC == 64, "the expected answers below are written for 64");
  Repeats Kept;
  const auto Answers = FoldAll(Kept, {0, 0x200001000, 0}, 70);
  for (size_t Index = 0; Index < 64; Index++) {
    EXPECT_EQ(std::nullopt, Answers[Index]) << "event " << Index << " is kept in full";
  }
  for (size_t Index = 64; Index < 70; Index++) {
    EXPECT_EQ(std::optional<size_t>(63), Answers[Index]) << "event " << Index << " counts on 63";
  }
}

TEST(Repeats, RunPcAndKindEachMakeAKeyOfTheirOwn) {
  // One key full (64 events), then each neighbour that differs in one part: a new entry each.
  const Key Full{0, 0x200001000, 0};
  const Key Others[] = {
      {1, 0x200001000, 0}, // another run (the second load)
      {0, 0x200001004, 0}, // the next instruction
      {0, 0x200001000, 1}, // another kind (a write after reads)
  };
  for (const Key &Other : Others) {
    Repeats Kept;
    FoldAll(Kept, Full, 64);
    EXPECT_EQ(std::nullopt, Kept.Fold(Other.Run, Other.Pc, Other.What, 64));
    EXPECT_EQ(std::optional<size_t>(63), Kept.Fold(Full.Run, Full.Pc, Full.What, 65));
  }
}

TEST(Repeats, HundredsOfPcsEachCountApart) {
  // More keys than any first table holds, within the entries a log keeps (16,384): 250 pcs, 65
  // events each, key after key. The 65th event of pc N counts on that pc's 64th, numbered
  // 65 * N + 63.
  Repeats Kept;
  for (uint64_t N = 0; N < 250; N++) {
    const uint64_t Pc = 0x200000000 + 4 * N;
    for (const auto &Answer : FoldAll(Kept, {0, Pc, 0}, 64, 65 * N)) {
      ASSERT_EQ(std::nullopt, Answer) << "pc " << N;
    }
    ASSERT_EQ(std::optional<size_t>(65 * N + 63), Kept.Fold(0, Pc, 0, 65 * N + 64)) << "pc " << N;
  }
}

TEST(Repeats, ALogIsBoundedInTotalWhateverThePcs) {
  // A log keeps 16,384 entries whatever their pcs: past them an event of a new pc counts on the
  // last entry kept (16,383), one of a pc kept already on that pc's own last entry.
  Repeats Kept;
  for (uint64_t N = 0; N < 16384; N++) {
    ASSERT_EQ(std::nullopt, Kept.Fold(0, 0x200000000 + 4 * N, 0, N)) << "pc " << N;
  }
  EXPECT_EQ(std::optional<size_t>(16383), Kept.Fold(0, 0x300000000, 0, 16384));
  EXPECT_EQ(std::optional<size_t>(16383), Kept.Fold(0, 0x300000004, 0, 16384));
  EXPECT_EQ(std::optional<size_t>(7), Kept.Fold(0, 0x200000000 + 4 * 7, 0, 16384));
}

TEST(Repeats, ClearForgetsEveryKey) {
  Repeats Kept;
  FoldAll(Kept, {0, 0x200001000, 0}, 64);
  Kept.Clear();
  EXPECT_EQ(std::nullopt, Kept.Fold(0, 0x200001000, 0, 0)) << "a new boot keeps its first again";
}

} // namespace
