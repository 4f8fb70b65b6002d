// The boot services against a hostile driver: out-pointers aimed where the driver itself cannot
// store, handles made and dropped, and more handles and protocols than firmware holds. Each case
// is an image built like the driver (tests/board/images/Misbehave.cpp).
#include <gmock/gmock.h>

#include <algorithm>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

board::BootResult BootMisbehaving(const std::string &Name) {
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi"), {});
}

std::vector<uint64_t> HandleValues(const board::BootResult &R) {
  std::vector<uint64_t> Values;
  for (const auto &Handle : R.Handles) {
    Values.push_back(Handle.Value);
  }
  return Values;
}

// A service stores through a pointer the driver passed only where the driver itself could have
// stored: anywhere else the call is EFI_INVALID_PARAMETER with one problem naming the call, the
// pointer and where it points, and nothing is written (the image reads each target it may read
// before and after, and returns EFI_SUCCESS only when every call was refused and every target
// kept; FreePool's trap still returns). The image loads at 0x200000000 with .text at RVA
// 0x1000 and .rdata at 0x2000. Its AllocatePool call 1 gives 0x500000FE8 (16 bytes, freed),
// call 2 gives 0x500002FE8 (24 bytes, ending at its guard page 0x500003000). FreePool's trap is
// slot 6 of the trap page at 0x600010000.
TEST(BootServices, OutPointersOnlyWhereTheDriverCouldStore) {
  const board::BootResult R = BootMisbehaving("bad-out-pointers");
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned) << ::testing::PrintToString(
      board::Texts(R, board::NoteLevel::Problem));
  EXPECT_EQ(0u, R.Runs[0].Status) << "a call was not refused or a target changed";
  const std::string Invalid = "\\): EFI_INVALID_PARAMETER";
  const std::string Alloc = "AllocatePool call ", Buffer = ": Buffer ";
  const std::string Protocol = "HandleProtocol call ";
  const std::string Install = "InstallMultipleProtocolInterfaces call ";
  const std::vector<std::string> Expected = {
      Alloc + "3" + Buffer + "0x600000000 is not writable \\(in the firmware tables" + Invalid,
      Alloc + "4" + Buffer + "0x600000100 is not writable \\(in the firmware tables" + Invalid,
      Alloc + "5" + Buffer + "0x600010018 is not writable \\(in the firmware traps" + Invalid,
      Alloc + "6" + Buffer + "0x200000000 is not writable \\(in read-only memory" + Invalid,
      Alloc + "7" + Buffer + "0x200001000 is not writable \\(in read-only memory" + Invalid,
      Alloc + "8" + Buffer + "0x200002[0-9A-F]{3} is not writable \\(in read-only memory" + Invalid,
      Alloc + "9" + Buffer + "0x32300A8 is not writable \\(in the SATA window" + Invalid,
      Alloc + "10" + Buffer + "0x1E00100 is not writable \\(in the configuration word page" +
          Invalid,
      Alloc + "11" + Buffer + "0x21C0000 is not writable \\(in the UART window" + Invalid,
      Alloc + "12" + Buffer + "0x500000FE8 is not writable \\(in freed pool memory" + Invalid,
      Alloc + "13" + Buffer + "0x500002FD8 is not writable \\(in pool memory outside any " +
          "allocation" + Invalid,
      Alloc + "14" + Buffer + "0x500002FFC is not writable \\(past the end of pool allocation 2" +
          Invalid,
      Alloc + "15" + Buffer + "0x500003000 is not writable \\(in a pool guard page" + Invalid,
      Alloc + "16" + Buffer + "0x6FFFFF800 is not writable \\(in the stack guard page" + Invalid,
      Alloc + "17" + Buffer + "0x800000000 is not writable \\(in unmapped memory" + Invalid,
      Alloc + "18" + Buffer + "0x10 is not writable \\(in the null page" + Invalid,
      Protocol + "1: Interface 0x600000000 is not writable \\(in the firmware tables" + Invalid,
      Protocol + "2: Interface 0x600010018 is not writable \\(in the firmware traps" + Invalid,
      Protocol + "3: Interface 0x500000FE8 is not writable \\(in freed pool memory" + Invalid,
      Protocol + "4: Interface 0x32300A8 is not writable \\(in the SATA window" + Invalid,
      Install + "2: Handle pointer 0x200002[0-9A-F]{3} is not writable \\(in read-only memory" +
          Invalid,
      Install + "3: Handle pointer 0x600000FF8 is not writable \\(in the firmware tables" + Invalid,
      Install + "4: Handle pointer 0x32300A8 is not readable \\(in the SATA window" + Invalid,
      Install + "5: Handle pointer 0x800000000 is not readable \\(in unmapped memory" + Invalid,
  };
  std::vector<::testing::Matcher<std::string>> Lines;
  for (const std::string &Line : Expected) {
    Lines.push_back(MatchesRegex(Line));
  }
  // The consumer's findings on the one handle (no MMIO device on it) are notes apart.
  EXPECT_THAT(RunProblems(R), ElementsAreArray(Lines));
  // Only the one good install made a handle, the first value there is.
  EXPECT_EQ(std::vector<uint64_t>{0x400000010}, HandleValues(R));
}

// Handle values only ever grow: after the first of two handles is uninstalled, the next handle
// made is 0x400000030, not the 0x400000020 the second already has (HANDLE_BASE 0x400000000,
// 0x10 apart, the first at 0x400000010).
TEST(BootServices, HandleValuesAreNeverReused) {
  const board::BootResult R = BootMisbehaving("handle-reuse");
  ASSERT_TRUE(R.Runs.at(0).Returned)
      << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
  EXPECT_EQ(0u, R.Runs[0].Status) << "the third handle repeats one of the others";
  EXPECT_EQ((std::vector<uint64_t>{0x400000020, 0x400000030}), HandleValues(R));
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

struct BoundCase {
  const char *Image;
  size_t Installed;    // successful installs before the refusal
  std::string Warning; // the refused call, named
  size_t Handles;      // live at the end
};
void PrintTo(const BoundCase &C, std::ostream *Out) { *Out << C.Image; }

class DatabaseBounds : public ::testing::TestWithParam<BoundCase> {};

// The handle database holds 1024 handles and 64 protocols on a handle; past either bound an
// install is EFI_OUT_OF_RESOURCES (0x8000000000000009), as firmware out of pool answers, with a
// warning: asking is legitimate, and the driver must cope with the answer.
TEST_P(DatabaseBounds, InstallPastTheBoundIsOutOfResources) {
  const BoundCase &C = GetParam();
  const board::BootResult R = BootMisbehaving(C.Image);
  ASSERT_TRUE(R.Runs.at(0).Returned)
      << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
  EXPECT_EQ(0x8000000000000009u, R.Runs[0].Status);
  const auto Calls = EachCall(R);
  ASSERT_EQ(C.Installed + 1, Calls.size());
  for (size_t Index = 0; Index < C.Installed; Index++) {
    ASSERT_EQ(0u, Calls[Index].Status) << "install " << Index + 1;
  }
  EXPECT_EQ(0x8000000000000009u, Calls.back().Status);
  EXPECT_EQ(std::vector<std::string>{C.Warning}, board::Texts(R, board::NoteLevel::Warning));
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(C.Handles, R.Handles.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseBounds,
    ::testing::Values(BoundCase{"many-protocols", 64,
                                "InstallMultipleProtocolInterfaces call 65: a handle holds at "
                                "most 64 protocols: EFI_OUT_OF_RESOURCES",
                                1},
                      BoundCase{"many-handles", 1024,
                                "InstallMultipleProtocolInterfaces call 1025: the handle database "
                                "already holds its 1024 handles: EFI_OUT_OF_RESOURCES",
                                1024}),
    [](const auto &Info) {
      std::string Name = Info.param.Image;
      Name.erase(std::remove(Name.begin(), Name.end(), '-'), Name.end());
      return Name;
    });

} // namespace
