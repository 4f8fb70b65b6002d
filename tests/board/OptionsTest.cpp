// The board's command line: strict values, one line and exit 2 for every refusal.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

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

// --sata names a controller by its place in the driver's table or by its base address; rw makes
// the disk writable. One disk per controller; an AHCI register takes no power-on value (the
// specification gives it one).
TEST(BoardOptions, SataDisks) {
  board::Options Out;
  std::string Error;
  ASSERT_TRUE(board::ParseOptions(
      {"--sata", "1=a.img", "--sata", "0x03200000=b,rw.img,rw", "x.efi"}, Out, Error))
      << Error;
  ASSERT_EQ(2u, Out.Config.Sata.size());
  EXPECT_EQ(1u, Out.Config.Sata[0].Controller);
  EXPECT_EQ("a.img", Out.Config.Sata[0].Disk.Path);
  EXPECT_FALSE(Out.Config.Sata[0].Disk.Writable);
  EXPECT_EQ(3u, Out.Config.Sata[1].Controller);
  EXPECT_EQ("b,rw.img", Out.Config.Sata[1].Disk.Path);
  EXPECT_TRUE(Out.Config.Sata[1].Disk.Writable);
  const std::pair<std::vector<std::string>, const char *> Bad[] = {
      {{"--sata", "0=a", "--sata", "0x03230000=b"}, "one disk per controller"},
      {{"--sata", "4=a"}, "N a controller 0 to 3 or its base address"},
      {{"--sata", "0=,rw"}, "N=FILE[,rw]"},
      {{"--reg", "0x118=1"}, "the offset is an AHCI 1.3.1 register"},
      {{"--reg", "0x0=1"}, "the offset is an AHCI 1.3.1 register"},
  };
  for (const auto &[Args, Message] : Bad) {
    board::Options Refused;
    std::vector<std::string> Line = Args;
    Line.push_back("x.efi");
    EXPECT_FALSE(board::ParseOptions(Line, Refused, Error)) << Args[1];
    EXPECT_THAT(Error, ::testing::HasSubstr(Message)) << Args[1];
  }
}

// --memory takes bytes or K, M or G (powers of 1024) after the number: whole 64 KiB granules
// (UEFI 2.10 2.3.6) from 1 MiB to the 2 GiB below 4 GiB; anything else is refused.
TEST(BoardOptions, MemorySizesAreWholeGranules) {
  struct Case {
    const char *Text;
    uint64_t Bytes; // 0: refused
  };
  for (const Case &C : {
           Case{"1G", 0x40000000},        // the default, spelled out
           Case{"2G", 0x80000000},        // the most below 4 GiB
           Case{"64m", 0x4000000},        // a suffix in either case
           Case{"1M", 0x100000},          // the least
           Case{"1088K", 0x110000},       // 17 granules
           Case{"0x200000", 0x200000},    // bytes in hex
           Case{"1048576", 0x100000},     // bytes in decimal
           Case{"3G", 0},                 // more than page memory spans
           Case{"512K", 0},               // less than 1 MiB
           Case{"1028K", 0},              // not a whole number of 64 KiB
           Case{"0x100001", 0},           // nor this
           Case{"1T", 0},                 // no other suffix
           Case{"G", 0},                  // a suffix without a number
           Case{"1GB", 0},                // nor a unit after it
           Case{"0G", 0},                 // nothing
           Case{"-1G", 0},                // no sign
           Case{"18014398509481984K", 0}, // overflows 64 bits once scaled
       }) {
    board::Options Out;
    std::string Error;
    const bool Parsed = board::ParseOptions({"--memory", C.Text, "x.efi"}, Out, Error);
    EXPECT_EQ(C.Bytes != 0, Parsed) << C.Text << ": " << Error;
    if (C.Bytes != 0) {
      EXPECT_EQ(C.Bytes, Out.Config.Memory) << C.Text;
    } else {
      EXPECT_THAT(Error, ::testing::HasSubstr("bad value for --memory")) << C.Text;
    }
  }
}

using Captured = boardtest::Ran;

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path);
  return {std::istreambuf_iterator<char>(In), {}};
}

// efi-board run with Args as they stand (no shell between: a path may hold any byte), in
// Scratch; a run that would hang is killed after a long bound instead of holding the suite.
Captured RunArgv(const ScratchDir &Scratch, const std::vector<std::string> &Args) {
  std::vector<std::string> Line = {EFI_BOARD};
  Line.insert(Line.end(), Args.begin(), Args.end());
  return boardtest::Run(Line, {&Scratch, false});
}

// Every refusal of a command line is one line on stderr, nothing on stdout, exit 2, before the
// board boots anything.
TEST(BoardOptions, BadCommandLinesAreRefusedInOneLine) {
  const ScratchDir Scratch;
  const std::string Image = DRIVER_IMAGE;
  const std::string Unwritable = Scratch.File("no-such-dir/run.json");
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  for (const Case &C : std::vector<Case>{
           {{"--base", " -1", Image}, "bad value for --base: ' -1'"},
           {{"--budget", "+5", Image}, "bad value for --budget: '+5'"},
           {{"--pool-align", "010", Image}, "bad value for --pool-align: '010'"},
           {{"--memory", "3G", Image}, "bad value for --memory: '3G'"},
           {{"--strict=yes", Image}, "--strict takes no value"},
           {{"--fail-alloc", "0x", Image}, "bad value for --fail-alloc: '0x'"},
           {{"--txfe", "after=-1", Image}, "bad value for --txfe: 'after=-1'"},
           {{"--install-status", " 2=EFI_ALREADY_STARTED", Image},
            "bad value for --install-status: ' 2=EFI_ALREADY_STARTED'"},
           {{"--install-status", "2=+9", Image}, "bad value for --install-status: '2=+9'"},
           {{"--json", "", Image}, "empty value for --json"},
           {{"--json=", Image}, "empty value for --json"},
           {{"--json", "--trace", Image}, "--json needs a value, not the option --trace"},
           {{"--json=--trace", Image}, "--json needs a value, not the option --trace"},
           {{Image, "--json"}, "--json needs a value"},
           {{"--budget", "100", "--budget", "200", Image}, "--budget given more than once"},
           {{"--trace", "--trace", Image}, "--trace given more than once"},
           {{"--uart", "configured", "--uart=reset", Image}, "--uart given more than once"},
           {{"--trace=yes", Image}, "--trace takes no value"},
           {{"--frobnicate", Image}, "unknown option --frobnicate"},
           // Several images boot one after the other; what is about one image takes one.
           {{"--load-twice", Image, Image}, "--load-twice takes one image, not 2"},
           // --symbols takes the first path as its value.
           {{"--symbols", Image, Image, Image}, "--symbols takes one image, not 2"},
           // Two rooms of 1 MiB and the third image's 0x4000 bytes, into the handles.
           {{"--base", "0x3FFE00000", Image, Image, Image},
            "bad value for --base: '0x3FFE00000' (the images would span 0x3FFE00000-0x400003FFF "
            "and overlap the board's handle range"},
           {{"--trace"}, "no image given"},
           // The image spans 0x4000 bytes; the image handle is at 0x3FFFFF000.
           {{"--base", "0x3FFFFE000", Image},
            "bad value for --base: '0x3FFFFE000' (the image would span 0x3FFFFE000-0x400001FFF "
            "and overlap the board's handle range"},
           // The second copy goes 1 MiB above the first, into the handles.
           {{"--load-twice", "--base", "0x3FFF00000", Image},
            "bad value for --base: '0x3FFF00000' (the image, loaded twice,"},
           {{"--json", Unwritable, Image}, "cannot write " + Unwritable},
           // Service names are those of the boot-services table, each one whole.
           {{"--services", "AllocatePool,Frobnicate", Image},
            "bad value for --services: 'Frobnicate' is no service"},
           {{"--services", "AllocatePool,,FreePool", Image},
            "bad value for --services: '' is no service"},
           {{"--services", "allocatepool", Image}, "bad value for --services: 'allocatepool'"},
           {{"--services", "Reserved", Image},
            "bad value for --services: 'Reserved' is no service"},
           {{"--services", "GetVariable,GetTimes", Image},
            "bad value for --services: 'GetTimes' is no service"},
       }) {
    const Captured R = RunArgv(Scratch, C.Args);
    EXPECT_EQ(2, R.Exit) << C.Message;
    EXPECT_EQ("", R.Out) << C.Message;
    EXPECT_THAT(R.Err, ::testing::StartsWith("efi-board: " + C.Message)) << C.Message;
    EXPECT_EQ(1, std::count(R.Err.begin(), R.Err.end(), '\n')) << C.Message << ": " << R.Err;
  }
}

// Every option the board takes, written out here: --help and efi-board(1) list exactly these,
// no fewer and no more.
const std::set<std::string> EVERY_OPTION = {
    "--trace",
    "--json",
    "--quiet",
    "--base",
    "--load-twice",
    "--pll-word",
    "--uart",
    "--txfe",
    "--busy-after-txfe",
    "--reg",
    "--fail-alloc",
    "--alloc-null",
    "--alloc-error-garbage",
    "--install-status",
    "--fail",
    "--pool-align",
    "--pool-guard",
    "--budget",
    "--services",
    "--protection",
    "--memory",
    "--strict",
    "--gdb",
    "--symbols",
    "--coverage",
    "--disk",
    "--sata",
    "--read",
    "--boot",
    "--boot-path",
    "--load-options",
    "--variables",
    "--keys",
    "--dtb",
    "--version",
    "--help",
};

// The option names a text lists where a line starts with one (after Lead, the layout's indent).
std::set<std::string> Listed(const std::string &Text, const std::regex &Line) {
  std::set<std::string> Names;
  for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Line); It != std::sregex_iterator();
       ++It) {
    Names.insert((*It)[1].str());
  }
  return Names;
}

// --help is the one option without an image; it prints the usage and exits 0, and lists every
// option, each at the start of its line: "  --name ARG   help" ("  -h, --help").
TEST(BoardOptions, HelpListsEveryOption) {
  const ScratchDir Scratch;
  const Captured R = RunArgv(Scratch, {"--help"});
  EXPECT_EQ(0, R.Exit);
  EXPECT_EQ("", R.Err);
  EXPECT_EQ(EVERY_OPTION, Listed(R.Out, std::regex("\n  (?:-h, )?(--[a-z0-9-]+)")));
  // The defaults, as the board's constants give them (MemoryMap.h, BoardConfig).
  for (const char *Default :
       {"(default 0x200000000)", "(default 0x20: ratio 8)", "(default 20000000)", "(default 1G)",
        "(default 8)", "(default end)", "(default ready)", "(default reset)"}) {
    EXPECT_THAT(R.Out, ::testing::HasSubstr(Default)) << Default;
  }
}

// efi-board(1) has an entry for every option (".TP" and the name in bold, each hyphen "\-"),
// and for no other.
TEST(BoardOptions, ManualPageListsEveryOption) {
  std::ifstream In(BOARD_MANPAGE);
  const std::string Page{std::istreambuf_iterator<char>(In), {}};
  ASSERT_FALSE(Page.empty()) << BOARD_MANPAGE;
  std::set<std::string> Names;
  for (std::string Name :
       Listed(Page, std::regex(R"(\n\.TP\n(?:\\fB\\-h\\fR, )?\\fB((?:\\-)+[a-z0-9\\-]+)\\fR)"))) {
    Names.insert(std::regex_replace(Name, std::regex(R"(\\-)"), "-"));
  }
  EXPECT_EQ(EVERY_OPTION, Names);
}

std::string Copy(const std::string &From, const std::string &To) {
  std::filesystem::copy_file(From, To);
  return To;
}

std::string Fifo(const std::string &Path) {
  EXPECT_EQ(0, mkfifo(Path.c_str(), 0600)) << Path;
  return Path;
}

// The front door: only regular files are read (image, debug copy), --json opens without
// blocking and never overwrites the image or its debug copy (the same file by any name), and
// every byte of a path or a value reaches the terminal escaped. No case may hang: the runner's
// bound would kill it (exit -1). Each refusal is one line on stderr and nothing on stdout.
TEST(BoardOptions, FrontDoorNeitherHangsNorDestroys) {
  const std::string Image = DRIVER_IMAGE;
  const std::string Other = std::string(MISBEHAVE_DIR) + "/relocated.efi";
  struct Case {
    const char *Scenario;
    std::function<std::vector<std::string>(const ScratchDir &)> Args;
    int Exit;
    std::string Err; // on stderr
    std::string Out; // on stdout; empty: nothing at all
  };
  const std::vector<Case> Cases = {
      {"the image is a FIFO",
       [](const ScratchDir &S) { return std::vector<std::string>{Fifo(S.File("fifo.efi"))}; }, 2,
       "fifo.efi is not a regular file", ""},
      {"a FIFO named like the debug copy beside the image is no debug copy: the boot runs, and "
       "one line says why it has no source lines",
       [&](const ScratchDir &S) {
         Fifo(S.File("driver.debug.efi"));
         return std::vector<std::string>{Copy(Image, S.File("driver.efi"))};
       },
       0, "driver.debug.efi is not a regular file", "Problems  none"},
      {"--symbols names a FIFO",
       [&](const ScratchDir &S) {
         return std::vector<std::string>{"--symbols", Fifo(S.File("symbols")), Image};
       },
       2, "symbols is not a regular file", ""},
      {"--symbols names a device that never ends",
       [&](const ScratchDir &) {
         return std::vector<std::string>{"--symbols", "/dev/zero", Image};
       },
       2, "/dev/zero is not a regular file", ""},
      {"--symbols names the debug copy of another image",
       [&](const ScratchDir &) {
         return std::vector<std::string>{"--symbols", DEBUG_COPY, Other};
       },
       2, "is the debug copy of another image", ""},
      {"--coverage names a file, not a folder: nothing boots",
       [&](const ScratchDir &S) {
         return std::vector<std::string>{"--coverage", Copy(Image, S.File("counts")), Image};
       },
       2, "bad value for --coverage: ", ""},
      {"--json names a FIFO with no reader",
       [&](const ScratchDir &S) {
         return std::vector<std::string>{"--json", Fifo(S.File("out.json")), Image};
       },
       2, "out.json: a FIFO with no reader", ""},
      {"--json names the image by another name (a hard link)",
       [&](const ScratchDir &S) {
         const std::string Kept = Copy(Image, S.File("kept.efi"));
         std::filesystem::create_hard_link(Kept, S.File("alias.json"));
         return std::vector<std::string>{"--json", S.File("alias.json"), Kept};
       },
       2, "it is the image itself", ""},
      {"--json names the debug copy beside the image (through a symbolic link)",
       [&](const ScratchDir &S) {
         const std::string Kept = Copy(Image, S.File("kept.efi"));
         Copy(DEBUG_COPY, S.File("kept.debug.efi"));
         std::filesystem::create_symlink(S.File("kept.debug.efi"), S.File("link.json"));
         return std::vector<std::string>{"--json", S.File("link.json"), Kept};
       },
       2, "it is the debug copy itself", ""},
      {"--json names a debug copy beside the image that belongs to another image",
       [&](const ScratchDir &S) {
         const std::string Kept = Copy(Image, S.File("kept.efi"));
         Copy(Other, S.File("kept.debug.efi"));
         return std::vector<std::string>{"--json", S.File("kept.debug.efi"), Kept};
       },
       2, "it is the debug copy itself", ""},
      {"a JSON that cannot be written is said after the report, which stays, with exit 6",
       [&](const ScratchDir &) {
         return std::vector<std::string>{"--json", "/dev/full", Image};
       },
       6,
       "cannot write the JSON to /dev/full: No space left on device (the boot's own exit "
       "status: 0)",
       "Problems  none"},
      {"a newline and an escape in the image path are printed escaped",
       [](const ScratchDir &S) { return std::vector<std::string>{S.File("a\nb\x1b[31m.efi")}; }, 2,
       "a\\x0ab\\x1b[31m.efi: No such file or directory", ""},
      {"an escape in an option value is printed escaped",
       [&](const ScratchDir &) {
         return std::vector<std::string>{"--budget", "\x1b]0;pwned\x07", Image};
       },
       2, "bad value for --budget: '\\x1b]0;pwned\\x07'", ""},
      {"an escape in an unknown option is printed escaped",
       [&](const ScratchDir &) {
         return std::vector<std::string>{"--\x1b[2J", Image};
       },
       2, "unknown option --\\x1b[2J", ""},
  };
  for (const Case &C : Cases) {
    const ScratchDir Scratch;
    const Captured R = RunArgv(Scratch, C.Args(Scratch));
    EXPECT_EQ(C.Exit, R.Exit) << C.Scenario << ": " << R.Err;
    EXPECT_THAT(R.Err, ::testing::HasSubstr(C.Err)) << C.Scenario;
    if (C.Out.empty()) {
      EXPECT_EQ("", R.Out) << C.Scenario;
    } else {
      EXPECT_THAT(R.Out, ::testing::HasSubstr(C.Out)) << C.Scenario;
    }
    if (C.Exit == 2) {
      EXPECT_EQ(1, std::count(R.Err.begin(), R.Err.end(), '\n')) << C.Scenario << ": " << R.Err;
    }
    // Nothing but printable text and line ends reaches the terminal.
    for (const std::string *Text : {&R.Out, &R.Err}) {
      EXPECT_EQ(Text->end(), std::find_if(Text->begin(), Text->end(),
                                          [](char Byte) {
                                            return (Byte < 0x20 && Byte != '\n') || Byte == 0x7F;
                                          }))
          << C.Scenario;
    }
  }
}

// A refused --json leaves the file it names as it was: the image and its debug copy by any name.
TEST(BoardOptions, RefusedJsonLeavesTheImageAndDebugCopyAlone) {
  const ScratchDir Scratch;
  const std::string Kept = Copy(DRIVER_IMAGE, Scratch.File("kept.efi"));
  const std::string Debug = Copy(DEBUG_COPY, Scratch.File("kept.debug.efi"));
  std::filesystem::create_hard_link(Kept, Scratch.File("image.json"));
  std::filesystem::create_symlink(Debug, Scratch.File("debug.json"));
  for (const char *Json : {"image.json", "debug.json", "kept.efi", "kept.debug.efi"}) {
    EXPECT_EQ(2, RunArgv(Scratch, {"--json", Scratch.File(Json), Kept}).Exit) << Json;
  }
  EXPECT_EQ(Slurp(DRIVER_IMAGE), Slurp(Kept));
  EXPECT_EQ(Slurp(DEBUG_COPY), Slurp(Debug));
}

} // namespace
