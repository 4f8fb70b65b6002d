// The board's command line: strict values, one line and exit 2 for every refusal.
#include <gmock/gmock.h>

#include <sys/wait.h>

#include <fstream>

#include "BoardFixture.h"
#include "board/programs/Options.h"

namespace {

using boardtest::ScratchDir;

// Numbers are decimal or 0x hexadecimal and nothing else; each case states the rule it checks.
TEST(BoardOptions, NumbersAreDecimalOrHex) {
  struct Case {
    const char *Text;
    bool Accepted;
    uint64_t Value;
  };
  for (const Case &C : {
           Case{"0", true, 0},
           Case{"4096", true, 4096},
           Case{"0x1000", true, 0x1000},
           Case{"0XfF", true, 0xFF},
           Case{"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX},   // the largest 64-bit value
           Case{"18446744073709551615", true, UINT64_MAX}, // the same in decimal
           Case{"18446744073709551616", false, 0},         // one more does not fit
           Case{"0x10000000000000000", false, 0},          // nor seventeen hex digits
           Case{"010", false, 0},                          // octal to strtoull: refused
           Case{"00", false, 0},                           // a leading zero, ambiguous
           Case{"+5", false, 0},                           // no sign
           Case{"-1", false, 0},                           // no sign
           Case{" 1", false, 0},                           // no blank before
           Case{"1 ", false, 0},                           // nor after
           Case{"", false, 0},                             // nothing is no number
           Case{"0x", false, 0},                           // a prefix without digits
           Case{"0b101", false, 0},                        // no other radix
           Case{"1e3", false, 0},                          // no exponent
           Case{"12abc", false, 0},                        // no trailing text
       }) {
    uint64_t Value = 0;
    EXPECT_EQ(C.Accepted, board::Number(C.Text, Value)) << "'" << C.Text << "'";
    if (C.Accepted) {
      EXPECT_EQ(C.Value, Value) << C.Text;
    }
  }
}

// Faults that add up by nature may be given many times, and every one counts.
TEST(BoardOptions, RepeatableOptionsAddUp) {
  board::Options Out;
  std::string Error;
  ASSERT_TRUE(board::ParseOptions({"--fail-alloc", "1", "--fail-alloc=3", "--alloc-null", "5",
                                   "--reg", "0xA8=1", "--reg", "0xBC=0x2", "--install-status",
                                   "2=EFI_ALREADY_STARTED", "--install-status", "4=0x1", "x.efi"},
                                  Out, Error))
      << Error;
  EXPECT_EQ((board::AllocFaultMap{{1, board::AllocFault::Fail},
                                  {3, board::AllocFault::Fail},
                                  {5, board::AllocFault::SucceedNull}}),
            Out.Config.AllocFaults);
  // Each --reg sets its offset in all four SATA blocks.
  EXPECT_EQ(8u, Out.Config.SataRegisters.size());
  EXPECT_EQ(1u, Out.Config.SataRegisters.at(0x032000A8));
  EXPECT_EQ(2u, Out.Config.SataRegisters.at(0x032300BC));
  // EFI_ALREADY_STARTED is error 20: the high bit and 20.
  EXPECT_EQ((board::InstallStatusMap{{2, 0x8000000000000014}, {4, 1}}), Out.Config.InstallStatuses);
  EXPECT_EQ("x.efi", Out.ImagePath);
}

struct Captured {
  int Exit = -1;
  std::string Out, Err;
};

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path);
  return {std::istreambuf_iterator<char>(In), {}};
}

Captured RunCommand(const ScratchDir &Scratch, const std::string &Args) {
  const std::string Out = Scratch.File("stdout"), Err = Scratch.File("stderr");
  const int Status =
      std::system((std::string(EFI_BOARD) + " " + Args + " >" + Out + " 2>" + Err).c_str());
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, Slurp(Out), Slurp(Err)};
}

// Every refusal of a command line is one line on stderr, nothing on stdout, exit 2, before the
// board boots anything.
TEST(BoardOptions, BadCommandLinesAreRefusedInOneLine) {
  const ScratchDir Scratch;
  const std::string Image = DRIVER_IMAGE;
  const std::string Unwritable = Scratch.File("no-such-dir/run.json");
  struct Case {
    std::string Args;
    std::string Message;
  };
  for (const Case &C : std::vector<Case>{
           {"--base ' -1' " + Image, "bad value for --base: ' -1'"},
           {"--budget +5 " + Image, "bad value for --budget: '+5'"},
           {"--pool-align 010 " + Image, "bad value for --pool-align: '010'"},
           {"--fail-alloc 0x " + Image, "bad value for --fail-alloc: '0x'"},
           {"--txfe after=-1 " + Image, "bad value for --txfe: 'after=-1'"},
           {"--install-status ' 2=EFI_ALREADY_STARTED' " + Image,
            "bad value for --install-status: ' 2=EFI_ALREADY_STARTED'"},
           {"--install-status 2=+9 " + Image, "bad value for --install-status: '2=+9'"},
           {"--json '' " + Image, "empty value for --json"},
           {"--json= " + Image, "empty value for --json"},
           {"--json --trace " + Image, "--json needs a value, not the option --trace"},
           {"--json=--trace " + Image, "--json needs a value, not the option --trace"},
           {Image + " --json", "--json needs a value"},
           {"--budget 100 --budget 200 " + Image, "--budget given more than once"},
           {"--trace --trace " + Image, "--trace given more than once"},
           {"--uart configured --uart=reset " + Image, "--uart given more than once"},
           {"--trace=yes " + Image, "--trace takes no value"},
           {"--frobnicate " + Image, "unknown option --frobnicate"},
           {Image + " " + Image, "more than one image given"},
           {"--trace", "no image given"},
           // The image spans 0x4000 bytes; the image handle is at 0x3FFFFF000.
           {"--base 0x3FFFFE000 " + Image,
            "bad value for --base: '0x3FFFFE000' (the image would span 0x3FFFFE000-0x400001FFF "
            "and overlap the board's handle range"},
           // The second copy goes 1 MiB above the first, into the handles.
           {"--load-twice --base 0x3FFF00000 " + Image,
            "bad value for --base: '0x3FFF00000' (the image, loaded twice,"},
           {"--json " + Unwritable + " " + Image, "cannot write " + Unwritable},
       }) {
    const Captured R = RunCommand(Scratch, C.Args);
    EXPECT_EQ(2, R.Exit) << C.Args;
    EXPECT_EQ("", R.Out) << C.Args;
    EXPECT_THAT(R.Err, ::testing::StartsWith("efi-board: " + C.Message)) << C.Args;
    EXPECT_EQ(1, std::count(R.Err.begin(), R.Err.end(), '\n')) << C.Args << ": " << R.Err;
  }
}

// --help is the one option without an image; it prints the usage and exits 0.
TEST(BoardOptions, HelpListsEveryOption) {
  const ScratchDir Scratch;
  const Captured R = RunCommand(Scratch, "--help");
  EXPECT_EQ(0, R.Exit);
  EXPECT_EQ("", R.Err);
  for (const char *Name :
       {"--trace", "--json", "--base", "--load-twice", "--pll-word", "--uart", "--txfe", "--reg",
        "--fail-alloc", "--alloc-null", "--alloc-error-garbage", "--install-status", "--pool-align",
        "--budget", "--protection"}) {
    EXPECT_THAT(R.Out, ::testing::HasSubstr(std::string("  ") + Name + " ")) << Name;
  }
}

} // namespace
