// What real firmware lets a program do and the board allows with it (tests/board/images/
// Lenient.cpp): reads inside the 16-byte granules of a live pool buffer, harmless misuse as a
// warning (a problem under --strict), and patches of the service tables.
#include <gmock/gmock.h>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

board::PeImage Lenient(const char *Name) {
  return ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi");
}

struct GranuleCase {
  board::GuardPlacement Guard;
  unsigned Alignment;
  const char *Leaving; // how the read from the next granule is named
};
void PrintTo(const GranuleCase &C, std::ostream *Out) {
  *Out << (C.Guard == board::GuardPlacement::End ? "end" : "start") << C.Alignment;
}
class Granules : public ::testing::TestWithParam<GranuleCase> {};

// A read inside aligned 16-byte granules each holding a byte of a live buffer is no fault, at
// every alignment and with the guard page on either side: no page or heap guard of real
// firmware can see it. A read of the next granule holds no byte of any buffer and is stopped,
// named: with the guard page at the end, a 1-byte buffer ends at the page's end, 0x500001000,
// and the next granule is the guard page; with the guard at the start, the buffer is in the
// granule at 0x500001000 and the next one, 0x500001010, is the rest of its page, for the watch.
TEST_P(Granules, ReadsInsideThemAreNoFault) {
  board::BoardConfig Config;
  Config.PoolGuard = GetParam().Guard;
  Config.PoolAlignment = GetParam().Alignment;
  const board::BootResult Inside = board::Boot(Lenient("lenient-granule-reads"), Config);
  ASSERT_TRUE(Inside.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(Inside));
  EXPECT_EQ(0u, Inside.Runs[0].Status);
  EXPECT_TRUE(RunProblems(Inside).empty()) << ::testing::PrintToString(RunProblems(Inside));
  const board::BootResult Leaving = board::Boot(Lenient("lenient-granule-leaves"), Config);
  ASSERT_FALSE(Leaving.Runs.at(0).Returned);
  EXPECT_THAT(RunProblems(Leaving), ElementsAre(MatchesRegex(GetParam().Leaving)));
}
constexpr const char *PAST_THE_GUARD =
    "pool overrun: read of 8 bytes at 0x500001000 \\(guard page after pool allocation 1\\) "
    "from pc .*";
constexpr const char *PAST_THE_GRANULE =
    "driver read of 8 bytes at 0x500001010 outside any pool allocation from pc .*";
INSTANTIATE_TEST_SUITE_P(
    Layouts, Granules,
    ::testing::Values(GranuleCase{board::GuardPlacement::End, 8, PAST_THE_GUARD},
                      GranuleCase{board::GuardPlacement::End, 1, PAST_THE_GUARD},
                      GranuleCase{board::GuardPlacement::End, 16, PAST_THE_GUARD},
                      GranuleCase{board::GuardPlacement::Start, 8, PAST_THE_GRANULE},
                      GranuleCase{board::GuardPlacement::Start, 1, PAST_THE_GRANULE},
                      GranuleCase{board::GuardPlacement::Start, 16, PAST_THE_GRANULE}));

// FreePool(NULL) and UnloadImage of an image unloaded already (the first image's entry failed,
// so the firmware unloaded it: UEFI 7.4) get EFI_INVALID_PARAMETER (7.2, 7.4) and do no harm: a
// warning each, a clean exit; with --strict each is a problem and the boot misbehaved.
TEST(FirmwareAllows, HarmlessMisuseIsAWarningUnlessStrict) {
  const board::PeImage Fails = Lenient("dispatch-fails");
  const board::PeImage Misuse = Lenient("lenient-misuse");
  const std::vector<std::string> Texts = {
      "FreePool of NULL from pc 0x[0-9A-F]+: EFI_INVALID_PARAMETER",
      "UnloadImage call 1: image 0x3FFFFF000 was unloaded already: EFI_INVALID_PARAMETER"};
  for (const bool Strict : {false, true}) {
    board::BoardConfig Config;
    Config.Strict = Strict;
    const board::BootResult R = board::Boot(board::ImageList{&Fails, &Misuse}, Config);
    ASSERT_EQ(2u, R.Runs.size());
    EXPECT_EQ(0u, R.Runs[1].Status) << "the image saw another status";
    const auto Problems = board::Texts(R, board::NoteLevel::Problem);
    const auto Warnings = board::Texts(R, board::NoteLevel::Warning);
    EXPECT_THAT(Strict ? Problems : Warnings,
                ElementsAre(MatchesRegex(Texts[0]), MatchesRegex(Texts[1])))
        << "strict " << Strict;
    EXPECT_TRUE((Strict ? Warnings : Problems).empty()) << "strict " << Strict;
    EXPECT_EQ(Strict ? 1 : 0, board::ExitStatusOf(R));
  }
}

// A store into a service table is let through and named (UEFI 4.2.1: the tables are the
// firmware's memory, and a patcher fixes the CRC, which is no warning); the call through the
// patched slot runs the image's function, which calls the firmware's (the image returns 0x11:
// its function ran once, and the allocation gave a buffer). AllocatePool is slot 5 of the
// boot-services table, at 0x600000100 + 24 + 5 * 8 = 0x600000140, and its trap is the 6th,
// 0x600010014. A reused engine puts the table back: its next boot patches it anew.
TEST(FirmwareAllows, ServiceTablePatchesRunTheImagesCode) {
  const board::PeImage Image = Lenient("lenient-patches-table");
  board::BoardSession Session(Image);
  for (unsigned Boot = 0; Boot < 2; Boot++) {
    const board::BootResult R = Session.Boot({});
    ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
    EXPECT_EQ(0x11u, R.Runs[0].Status) << "boot " << Boot;
    EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
    EXPECT_THAT(
        board::Texts(R, board::NoteLevel::Warning),
        ElementsAre(MatchesRegex("boot services table slot AllocatePool at 0x600000140 written "
                                 "from pc 0x2000010[0-9A-F]{2}: 0x600010014 becomes "
                                 "0x2000010[0-9A-F]{2}"),
                    MatchesRegex("boot services table slot AllocatePool at 0x600000140 written "
                                 "from pc 0x2000010[0-9A-F]{2}: 0x2000010[0-9A-F]{2} becomes "
                                 "0x600010014")))
        << "boot " << Boot;
  }
}

// The rest of the firmware's page is no table a program may patch: a store into ConIn's
// protocol (at 0x600000310) stops the run as a write to read-only memory.
TEST(FirmwareAllows, OtherFirmwareDataStaysReadOnly) {
  const board::BootResult R = board::Boot(Lenient("lenient-writes-conin"), {});
  ASSERT_FALSE(R.Runs.at(0).Returned);
  EXPECT_THAT(RunProblems(R), ElementsAre(MatchesRegex(
                                  "driver fault: write to read-only memory at 0x600000310 \\(8 "
                                  "bytes, firmware tables\\) from pc 0x200001[0-9A-F]{3}")));
}

} // namespace
