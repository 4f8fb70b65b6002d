// What an unloaded image left pointing into itself is named, one problem each (UEFI 2.10
// section 7.4: an image whose entry fails is unloaded and its memory freed), against drivers
// that leave one pointer each (tests/board/images/LeftInside.cpp).
#include <gmock/gmock.h>

#include <algorithm>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::MatchesRegex;

constexpr uint64_t DEVICE_ERROR = 0x8000000000000007;

struct Left {
  const char *Image;
  std::vector<const char *> Problems; // patterns, in order, after "... (handle 0x3FFFFF000) left "
};
class LeftInside : public ::testing::TestWithParam<Left> {};

TEST_P(LeftInside, EachPointerIsOneProblem) {
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off; // test images are not NX-compatible
  const std::string Name = GetParam().Image;
  const board::BootResult R =
      board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi"), Config);
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_EQ(DEVICE_ERROR, R.Runs[0].Status);
  EXPECT_TRUE(R.Runs[0].Unloaded);
  std::vector<Matcher<std::string>> Want;
  for (const char *Pattern : GetParam().Problems) {
    Want.push_back(MatchesRegex("unloaded image " + Name + "\\.efi \\(handle 0x3FFFFF000\\) left " +
                                Pattern + " inside the image"));
  }
  EXPECT_THAT(board::Texts(R, board::NoteLevel::Problem), ElementsAreArray(Want));
  EXPECT_EQ(Want.empty() ? 0 : 1, board::ExitStatusOf(R));
}
void PrintTo(const Left &L, std::ostream *Out) { *Out << L.Image; }

// The image is laid out at 0x200000000, its code at 0x200001000 and its data at 0x200003000;
// the system table is at 0x600000000, the boot-services table at 0x600000100 and the
// runtime-services table at 0x600000280 (UEFI 4.3-4.5: each slot 8 bytes after a 24-byte
// header).
INSTANTIATE_TEST_SUITE_P(
    Images, LeftInside,
    ::testing::Values(
        // CalculateCrc32 is the boot-services table's 41st slot: 0x600000100 + 24 + 40 * 8.
        Left{"left-boot-slot",
             {"boot services table slot CalculateCrc32 at 0x600000258 pointing to 0x200001000"}},
        // GetTime is the runtime-services table's first slot: 0x600000280 + 24.
        Left{"left-runtime-slot",
             {"runtime services table slot GetTime at 0x600000298 pointing to 0x200001000"}},
        // ConOut is at offset 64 of the system table.
        Left{"left-system-slot", {"system table ConOut at 0x600000040 pointing to 0x200003000"}},
        // Each slot patched and put back: nothing is left.
        Left{"left-nothing", {}},
        Left{"left-interface",
             {"protocol 6C2B1A7E-3D4F-4E5A-8B9C-0D1E2F304152 installed on handle 0x400000010, its "
              "interface at 0x200003000"}},
        // The firmware's event handles start at 0x401000010.
        Left{"left-notify",
             {"event 0x401000010 open, its notify function at 0x2000010[0-9A-F]{2}"}},
        // The event, and the registration that signals it.
        Left{"left-notification",
             {"event 0x401000010 open, its notify function at 0x2000010[0-9A-F]{2}",
              "a protocol notification for 6C2B1A7E-3D4F-4E5A-8B9C-0D1E2F304152 "
              "\\(RegisterProtocolNotify\\) signalling event 0x401000010, whose notify function "
              "is at 0x2000010[0-9A-F]{2}"}},
        Left{"left-table",
             {"configuration table 6C2B1A7E-3D4F-4E5A-8B9C-0D1E2F304152 at 0x200003000"}}),
    [](const auto &Info) {
      std::string Name = Info.param.Image;
      std::replace(Name.begin(), Name.end(), '-', '_');
      return Name;
    });

} // namespace
