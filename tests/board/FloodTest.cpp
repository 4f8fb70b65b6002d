// Images that repeat one thing until the instruction budget runs out. The rule: whatever the
// budget, the boot's record stays the same size (a note repeated word for word from one pc is
// one note with a count, a run of identical events one entry with a count, and no pc keeps more
// than 64 notes or entries of one kind), so the report and the JSON stay small while the counts
// keep the truth.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "BoardFixture.h"
#include "board/report/Report.h"

namespace {

using boardtest::EachCall;
using boardtest::ReadImage;
using testing::HasSubstr;

struct FloodCase {
  const char *Image;
  const char *Repeated; // the note the image raises each time round, or "" for none
  unsigned Notes;       // notes holding it: 1 when each says the same, else the 64 kept
  size_t Accesses;      // device access entries, whatever the budget
  size_t Calls;         // service call entries, whatever the budget
};

void PrintTo(const FloodCase &C, std::ostream *Out) { *Out << C.Image; }

class Floods : public testing::TestWithParam<FloodCase> {};

// Entries of one log by pc: none may pass 64.
template <typename Log> unsigned MostFromOnePc(const Log &Entries) {
  std::map<uint64_t, unsigned> ByPc;
  unsigned Most = 0;
  for (const auto &Entry : Entries) {
    Most = std::max(Most, ++ByPc[Entry.Pc]);
  }
  return Most;
}

template <typename Log> uint64_t Counted(const Log &Entries) {
  uint64_t Total = 0;
  for (const auto &Entry : Entries) {
    Total += Entry.Count;
  }
  return Total;
}

TEST_P(Floods, RecordIsBoundedWhateverTheBudget) {
  const FloodCase &Case = GetParam();
  const auto Image = ReadImage(std::string(MISBEHAVE_DIR) + "/" + Case.Image + ".efi");
  board::BoardConfig Short, Long;
  Short.InstructionBudget = 300000;
  Long.InstructionBudget = 600000;
  const board::BootResult A = board::Boot(Image, Short);
  const board::BootResult B = board::Boot(Image, Long);

  // The same entries, whatever the budget; twice the budget, more repeats counted.
  EXPECT_EQ(Case.Accesses, A.Accesses.size());
  EXPECT_EQ(Case.Accesses, B.Accesses.size());
  EXPECT_EQ(Case.Calls, A.Calls.size());
  EXPECT_EQ(Case.Calls, B.Calls.size());
  EXPECT_EQ(A.Stores.size(), B.Stores.size());
  EXPECT_EQ(A.Notes.size(), B.Notes.size());
  EXPECT_LE(MostFromOnePc(B.Stores), 64u);
  EXPECT_LT(Counted(A.Accesses) + Counted(A.Calls) + Counted(A.Stores),
            Counted(B.Accesses) + Counted(B.Calls) + Counted(B.Stores));

  // Every run ends at the budget; a repeated note is there once, counting each time round.
  const auto Problems = board::Texts(B, board::NoteLevel::Problem);
  EXPECT_THAT(testing::PrintToString(Problems), HasSubstr("ran past the instruction budget"));
  if (*Case.Repeated != '\0') {
    // One note stands for each refused call, from the pc of the call.
    unsigned Found = 0;
    uint64_t Counted = 0, Refused = 0;
    for (const auto &Note : B.Notes) {
      if (Note.Text.find(Case.Repeated) != std::string::npos) {
        Found++;
        Counted += Note.Count;
        EXPECT_EQ(B.Calls.back().Pc, Note.Pc.value_or(0)) << Note.Text;
      }
    }
    for (const auto &Call : EachCall(B)) {
      Refused += Call.Status != 0;
    }
    EXPECT_EQ(Case.Notes, Found);
    EXPECT_EQ(Refused, Counted);
    EXPECT_GT(Refused, 1000u);
  }

  // What a person and a tool read stays small: well under 256 KiB, with --trace.
  std::ostringstream Report, Json;
  const board::ReportInput In{"flood.efi", &Image, &Long, &B};
  board::WriteReport(Report, In, true);
  board::WriteJson(Json, In);
  EXPECT_LT(Report.str().size(), 256u * 1024) << Report.str().substr(0, 4096);
  EXPECT_LT(Json.str().size(), 256u * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Images, Floods,
    testing::Values(
        // One call site, one bad pointer: every call identical, every problem from one pc.
        FloodCase{"free-loop", "FreePool of 0x1234, which AllocatePool never returned", 1, 0, 1},
        // 256 identical successes (one entry), then refusals, each with a warning from one pc
        // that names its call number: 64 warnings kept, so the refusals between them are calls
        // of their own, 63 of them, before the 64th entry from the pc counts the rest.
        FloodCase{"alloc-flood", "the pool already holds its 256 buffers", 64, 0, 64},
        // One allocation; the stores are a fill, again and again.
        FloodCase{"store-flood", "", 0, 0, 1},
        // Identical reads with nothing in between.
        FloodCase{"uart-read-flood", "", 0, 1, 0}),
    [](const auto &Info) {
      std::string Name = Info.param.Image;
      std::replace(Name.begin(), Name.end(), '-', '_');
      return Name;
    });

} // namespace
