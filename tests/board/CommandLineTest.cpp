// The board as a command-line tool: faults by service name (--fail), the JSON alone on standard
// output, a quiet run, --version, Ctrl-C, and refusals that point at the fix. Every run is by
// argv, with no shell between (the fixture's Spawn).
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "BoardFixture.h"
#include "board/programs/Options.h"

namespace {

using boardtest::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string HELLO = std::string(GNUEFI_DIR) + "/HelloDriver.efi";
const std::string PROTOCOLS = std::string(GNUEFI_DIR) + "/gnuefi-statuses-protocols.efi";

using boardtest::Ran;

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path);
  return {std::istreambuf_iterator<char>(In), {}};
}

// efi-board with Args, in Scratch (a file the board wrongly made would show there), its output
// in files there too.
boardtest::Spawned Spawn(const ScratchDir &Scratch, const std::vector<std::string> &Args) {
  std::vector<std::string> Line = {EFI_BOARD};
  Line.insert(Line.end(), Args.begin(), Args.end());
  return boardtest::Spawn(Line, Scratch, {&Scratch, false});
}

Ran Board(const ScratchDir &Scratch, const std::vector<std::string> &Args) {
  return boardtest::Reap(Spawn(Scratch, Args));
}

// The --fail options given, as the board reads them.
board::ServiceFaultList Parsed(const std::vector<std::string> &Args, std::string &Error) {
  board::Options Out;
  std::vector<std::string> Line = Args;
  Line.push_back("x.efi");
  return board::ParseOptions(Line, Out, Error) ? Out.Config.Failures : board::ServiceFaultList{};
}

// SERVICE:N=STATUS and SERVICE:*=STATUS, by name or number; each --fail adds one, in order.
TEST(BoardTool, FailTakesServiceCallAndStatus) {
  std::string Error;
  const auto Faults = Parsed(
      {"--fail", "AllocatePages:2=EFI_OUT_OF_RESOURCES", "--fail", "SetVariable:*=0x1", "--fail",
       "ConOut.OutputString:1=EFI_DEVICE_ERROR", "--fail", "BlockIo.ReadBlocks:0x10=EFI_NO_MEDIA"},
      Error);
  // UEFI Appendix D: EFI_OUT_OF_RESOURCES is error 9, EFI_DEVICE_ERROR 7, EFI_NO_MEDIA 12; an
  // error has the high bit set. Call 0 stands for every call.
  EXPECT_EQ((board::ServiceFaultList{{"AllocatePages", 2, 0x8000000000000009},
                                     {"SetVariable", 0, 1},
                                     {"ConOut.OutputString", 1, 0x8000000000000007},
                                     {"BlockIo.ReadBlocks", 16, 0x800000000000000C}}),
            Faults)
      << Error;
}

// A --fail the board cannot carry out is exit 2, one line naming what is wrong and the way out.
TEST(BoardTool, BadFailIsRefusedWithAHint) {
  const ScratchDir Scratch;
  struct Case {
    std::string Value, Message;
  };
  for (const Case &C : std::vector<Case>{
           {"AllocPages:1=EFI_OUT_OF_RESOURCES",
            "bad value for --fail: 'AllocPages:1=EFI_OUT_OF_RESOURCES' ('AllocPages' is no service "
            "or protocol member the board serves; did you mean AllocatePages?"},
           {"OutputString:1=EFI_DEVICE_ERROR",
            "('OutputString' is no service or protocol member the board serves; did you mean "
            "ConOut.OutputString or StdErr.OutputString?"},
           {"Reserved:1=5", "('Reserved' is no service"},
           {"AllocatePages:1=EFI_NOPE",
            "('EFI_NOPE' is no status: a name such as EFI_OUT_OF_RESOURCES"},
           {"AllocatePages:1=-1", "('-1' is no status"},
           {"AllocatePages:0=5", "(a call number from 1, or * for every call, after the service)"},
           {"AllocatePages:x=5", "(a call number from 1, or * for every call"},
           {"AllocatePages=5", "(SERVICE:N=STATUS or SERVICE:*=STATUS"},
           {"AllocatePages:1", "(SERVICE:N=STATUS or SERVICE:*=STATUS"},
       }) {
    const Ran R = Board(Scratch, {"--fail", C.Value, HELLO});
    EXPECT_EQ(2, R.Exit) << C.Value;
    EXPECT_EQ("", R.Out) << C.Value;
    EXPECT_THAT(R.Err, HasSubstr(C.Message)) << C.Value;
    EXPECT_EQ(1, std::count(R.Err.begin(), R.Err.end(), '\n')) << R.Err;
  }
}

board::BootResult BootHello(const board::ServiceFaultList &Faults) {
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off; // gnu-efi sets no NX_COMPAT
  Config.Failures = Faults;
  return board::Boot(boardtest::ReadImage(HELLO), Config);
}

std::vector<std::string> WarningsOf(const board::BootResult &R, board::NoteKind Kind) {
  std::vector<std::string> Out;
  for (const board::Note &Entry : R.Notes) {
    if (Entry.Kind == Kind) {
      EXPECT_EQ(board::NoteLevel::Warning, Entry.Level) << Entry.Text;
      Out.push_back(Entry.Text);
    }
  }
  return Out;
}

// A faulted call returns the status without the service doing its work: the example driver
// returns the status GetVariable gave it (UEFI 7.4: an error exit unloads it), the variable
// store is never read, and a faulted OutputString shows nothing.
TEST(BoardTool, FailedCallReturnsTheStatusUnserved) {
  const board::BootResult R = BootHello(
      {{"GetVariable", 1, 0x8000000000000007}, {"ConOut.OutputString", 0, 0x8000000000000007}});
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(0x8000000000000007u, R.Runs[0].Status); // EFI_DEVICE_ERROR, from GetVariable
  EXPECT_TRUE(R.Runs[0].Unloaded);
  EXPECT_TRUE(R.VariableAccesses.empty());
  EXPECT_EQ(u"", R.Console[0].Text);
  unsigned Faulted = 0;
  for (const board::ServiceCall &Call : boardtest::EachCall(R)) {
    if (Call.Name == "GetVariable" || Call.Name == "ConOut.OutputString") {
      EXPECT_EQ(0x8000000000000007u, Call.LastStatus) << Call.Name;
      Faulted++;
    }
  }
  // "Hello", "Loaded at ", two numbers and two separators, then GetVariable.
  EXPECT_EQ(7u, Faulted);
  EXPECT_THAT(WarningsOf(R, board::NoteKind::FaultInjection), ::testing::IsEmpty());
}

// The N-th call alone: the first OutputString is shown, the second one is not.
TEST(BoardTool, FailCountsCallsOfItsService) {
  const board::BootResult R = BootHello({{"ConOut.OutputString", 2, 0x8000000000000007}});
  EXPECT_EQ(u"Hello from a gnu-efi driver\r\n0x200000000, 0xA000 bytes\r\nNo greeting set\r\n",
            R.Console[0].Text);
  EXPECT_EQ(0u, R.Runs[0].Status);
}

// A fault whose call never comes is a warning naming it and the calls there were; an
// --install-status the image's InstallProtocolInterface calls never reach says which option
// faults those.
TEST(BoardTool, FaultThatNeverFiredIsAWarning) {
  const board::BootResult R =
      BootHello({{"SetMem", 1, 0x8000000000000007}, {"GetVariable", 2, 0x8000000000000007}});
  EXPECT_EQ((std::vector<std::string>{
                "--fail SetMem:1=EFI_DEVICE_ERROR never fired: the image made no call of SetMem",
                "--fail GetVariable:2=EFI_DEVICE_ERROR never fired: the image made 1 call of "
                "GetVariable"}),
            WarningsOf(R, board::NoteKind::FaultInjection));
  EXPECT_TRUE(board::BootClean(R)); // a warning: the image did nothing wrong

  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off;
  Config.InstallStatuses[1] = 0x8000000000000014; // EFI_ALREADY_STARTED
  const board::BootResult Installs = board::Boot(boardtest::ReadImage(PROTOCOLS), Config);
  const auto Unfired = WarningsOf(Installs, board::NoteKind::FaultInjection);
  ASSERT_EQ(1u, Unfired.size());
  EXPECT_THAT(Unfired[0],
              HasSubstr("--install-status 1=EFI_ALREADY_STARTED never fired: the "
                        "image made 0 calls of InstallMultipleProtocolInterfaces and "));
  EXPECT_THAT(Unfired[0], HasSubstr(" calls of InstallProtocolInterface, which --fail "
                                    "InstallProtocolInterface:N=STATUS faults"));
}

// The report lists each --fail under Faults; the JSON's fault plan keeps them in order.
TEST(BoardTool, FaultsAreListedInReportAndJson) {
  const ScratchDir Scratch;
  const Ran R = Board(Scratch, {"--protection", "off", "--fail", "GetVariable:1=EFI_DEVICE_ERROR",
                                "--fail", "SetMem:*=5", "--json", "-", HELLO});
  EXPECT_EQ(0, R.Exit) << R.Err;
  EXPECT_THAT(R.Err, HasSubstr("Faults    GetVariable call 1 EFI_DEVICE_ERROR; SetMem every call "
                               "EFI_WARN_STALE_DATA;"));
  // UEFI Appendix D: EFI_DEVICE_ERROR is error 7, EFI_WARN_STALE_DATA warning 5.
  EXPECT_NE(std::string::npos, R.Out.find(R"("services": [
    {
      "service": "GetVariable",
      "call": 1,
      "status": "0x8000000000000007",
      "statusName": "EFI_DEVICE_ERROR"
    },
    {
      "service": "SetMem",
      "call": null,)"));
}

// --json - writes the JSON alone to standard output and the report to standard error; --quiet
// leaves the report out; both keep the exit status.
TEST(BoardTool, JsonToStandardOutputAndQuiet) {
  const ScratchDir Scratch;
  const Ran Json = Board(Scratch, {"--protection", "off", "--json", "-", HELLO});
  EXPECT_EQ(0, Json.Exit);
  ASSERT_FALSE(Json.Out.empty());
  EXPECT_EQ('{', Json.Out.front());
  EXPECT_EQ("}\n", Json.Out.substr(Json.Out.size() - 2));
  EXPECT_THAT(Json.Out, Not(HasSubstr("Boot report for")));
  EXPECT_THAT(Json.Err, HasSubstr("Boot report for " + HELLO));
  EXPECT_FALSE(std::filesystem::exists(Scratch.File("-")));

  const Ran Quiet = Board(Scratch, {"--protection", "off", "--quiet", HELLO});
  EXPECT_EQ(0, Quiet.Exit);
  EXPECT_EQ("", Quiet.Out);
  EXPECT_EQ("", Quiet.Err);
  const Ran Both = Board(Scratch, {"--protection", "off", "--quiet", "--json", "-", HELLO});
  EXPECT_EQ(0, Both.Exit);
  EXPECT_EQ(0u, Both.Out.rfind("{\n  \"image\": {", 0));
  EXPECT_EQ("", Both.Err);
  // A refused image still sets the exit status when quiet: misbehaved.
  const Ran Refused = Board(Scratch, {"--protection", "on", "--quiet", HELLO});
  EXPECT_EQ(1, Refused.Exit);
  EXPECT_EQ("", Refused.Out);
}

// --version names the board and the emulator library it runs on, and boots nothing.
TEST(BoardTool, VersionNamesBoardAndEmulator) {
  const ScratchDir Scratch;
  const Ran R = Board(Scratch, {"--version"});
  EXPECT_EQ(0, R.Exit);
  EXPECT_EQ("", R.Err);
  EXPECT_TRUE(std::regex_match(R.Out, std::regex("efi-board [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                 "emulator: Unicorn [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << R.Out;
}

// A refusal points at the fix: the option meant, and --help.
TEST(BoardTool, UnknownOptionPointsAtHelp) {
  const ScratchDir Scratch;
  struct Case {
    std::string Arg, Message;
  };
  for (const Case &C : std::vector<Case>{
           {"--jsn", "unknown option --jsn (did you mean --json?); efi-board --help lists every "
                     "option\n"},
           {"--protecton=off", "unknown option --protecton=off (did you mean --protection?); "
                               "efi-board --help lists every option\n"},
           {"--zzzzzzzzzzzzzz", "unknown option --zzzzzzzzzzzzzz; efi-board --help lists every "
                                "option\n"},
       }) {
    const Ran R = Board(Scratch, {C.Arg, HELLO});
    EXPECT_EQ(2, R.Exit) << C.Arg;
    EXPECT_EQ("efi-board: " + C.Message, R.Err);
  }
}

// Whether Pid catches SIGINT yet (SigCgt in its status, bit 1 for signal 2).
bool CatchesInterrupt(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(Status, Line);) {
    if (Line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(Line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) != 0;
    }
  }
  return false;
}

// Ctrl-C ends a boot that would run for ever where it is: the report so far, the run named as
// interrupted, exit 130 (128 + SIGINT, as shells report it).
TEST(BoardTool, InterruptEndsTheBootWithItsReport) {
  const ScratchDir Scratch;
  const boardtest::Spawned Started =
      Spawn(Scratch, {"--budget", "1000000000000", "--json", Scratch.File("run.json"),
                      std::string(MISBEHAVE_DIR) + "/runaway.efi"});
  const pid_t Child = Started.Pid;
  ASSERT_GT(Child, 0);
  for (int Tries = 0; Tries < 12000 && !CatchesInterrupt(Child); Tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // well inside the loop by now
  kill(Child, SIGINT);
  const Ran R = boardtest::Reap(Started);
  EXPECT_EQ(130, R.Exit) << R.Err;
  EXPECT_THAT(R.Out, HasSubstr("Entry 1   interrupted (SIGINT)"));
  EXPECT_THAT(R.Out, HasSubstr("Warnings  interrupted (SIGINT) at pc 0x"));
  EXPECT_THAT(Slurp(Scratch.File("run.json")), HasSubstr(R"("class":"interrupted")"));
}

} // namespace

namespace {

// A disk property the board does not know is named, not taken into the file's name; a name with
// a comma that is no property word stays a file name.
TEST(BoardTool, BadDiskPropertyIsNamed) {
  const ScratchDir Scratch;
  struct Case {
    std::string Value, Message;
  };
  for (const Case &C : std::vector<Case>{
           {"disk.cpio,rw,foo", "bad value for --disk: 'disk.cpio,rw,foo' ('foo' is no disk "
                                "property: block=N, align=N or rw, as in "
                                "FILE[,block=N][,align=N][,rw])"},
           {"disk.cpio,blocks=1024", "('blocks=1024' is no disk property"},
           {"disk.cpio,ro", "('ro' is no disk property"},
           {"a,b.img", "cannot open disk a,b.img"},
       }) {
    const Ran R = Board(Scratch, {"--disk", C.Value, HELLO});
    EXPECT_EQ(2, R.Exit) << C.Value;
    EXPECT_THAT(R.Err, HasSubstr(C.Message)) << C.Value;
  }
  // After the name of a file that exists, any text is a property.
  std::ofstream(Scratch.File("disk.img")) << std::string(512, '\0');
  const Ran Existing = Board(Scratch, {"--disk", "disk.img,rw,x.1", HELLO});
  EXPECT_EQ(2, Existing.Exit);
  EXPECT_THAT(Existing.Err, HasSubstr("('x.1' is no disk property"));
}

// The three warnings every gnu-efi image raises (the tail padding left out, SizeOfImage not
// rounded, no NX_COMPAT) are one line naming that shape.
TEST(BoardTool, GnuEfiShapeIsOneWarning) {
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off;
  const board::BootResult R = board::Boot(boardtest::ReadImage(HELLO), Config);
  EXPECT_EQ((std::vector<std::string>{
                "loader: the gnu-efi image shape (objcopy of an ELF linked at 0), laid out as "
                "firmware loaders lay it out: the last section's FileAlignment padding is not in "
                "the file (zeros), SizeOfImage 0x9C00 is rounded up to SectionAlignment (0xA000); "
                "booted although it breaks the memory-protection profile (--protection on refuses "
                "it): NX_COMPAT is not set in DllCharacteristics 0x0"}),
            board::Texts(R, board::NoteLevel::Warning));
  // The same when the profile is only warned of (the default).
  EXPECT_EQ(board::Texts(R, board::NoteLevel::Warning),
            board::Texts(board::Boot(boardtest::ReadImage(HELLO), board::BoardConfig{}),
                         board::NoteLevel::Warning));
  // With the profile on the rule still refuses the image, as a problem of its own.
  board::BoardConfig On;
  On.Protection = board::ProtectionMode::On;
  const board::BootResult Refused = board::Boot(boardtest::ReadImage(HELLO), On);
  EXPECT_FALSE(Refused.Started);
  EXPECT_THAT(
      board::Texts(Refused, board::NoteLevel::Problem),
      ::testing::ElementsAre("memory protection: NX_COMPAT is not set in DllCharacteristics 0x0"));
}

// Every EFI_STATUS in the JSON keeps its 16 digits, as the text report writes it.
TEST(BoardTool, JsonStatusesKeepTheirWidth) {
  const ScratchDir Scratch;
  const Ran R = Board(Scratch, {"--protection", "off", "--json", "-", HELLO});
  EXPECT_THAT(R.Out, HasSubstr(R"("status": "0x0000000000000000",
    "statusName": "EFI_SUCCESS")"));
  EXPECT_THAT(R.Out, HasSubstr(R"("status":"0x0000000000000000","statusName":"EFI_SUCCESS")"));
  EXPECT_THAT(R.Out, Not(HasSubstr(R"("status": "0x0")")));
  EXPECT_THAT(R.Out, Not(HasSubstr(R"("status":"0x0")")));
  EXPECT_THAT(R.Err, HasSubstr("Entry 1   returned EFI_SUCCESS (0x0000000000000000)"));
}

} // namespace

namespace {

// --help lists the options of the tool's conventions, so the manual page made from it does too.
TEST(BoardTool, HelpListsTheConventionOptions) {
  const ScratchDir Scratch;
  const Ran R = Board(Scratch, {"--help"});
  EXPECT_EQ(0, R.Exit);
  for (const char *Line : {"  --fail SERVICE:N=STATUS ", "  --quiet ", "  --version ",
                           "  --json FILE              write the whole run as JSON to FILE; - "
                           "writes it alone to\n"}) {
    EXPECT_THAT(R.Out, HasSubstr(Line)) << Line;
  }
  EXPECT_THAT(R.Out, HasSubstr("130 interrupted (SIGINT)"));
}

} // namespace
