// Source lines of a gnu-efi driver from its ELF (NAME.so with DWARF), as the example's Makefile
// builds it: taken beside NAME.efi or by --symbols, refused when it is another build's, named in
// the trace, the problems and the JSON with the functions inlined code was inlined into, one
// ELF per image, and in the --gdb connect line.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "BoardFixture.h"

namespace {

using namespace boardtest;

std::string Gnuefi(const std::string &Name) { return std::string(GNUEFI_DIR) + "/" + Name; }

// Name.efi and, unless WithoutElf, Name.so copied into Scratch as Copy.efi and Copy.so.
std::string CopyDriver(const ScratchDir &Scratch, const std::string &Name, const std::string &Copy,
                       bool WithElf = true) {
  std::filesystem::copy_file(Gnuefi(Name + ".efi"), Scratch.File(Copy + ".efi"));
  if (WithElf)
    std::filesystem::copy_file(Gnuefi(Name + ".so"), Scratch.File(Copy + ".so"));
  return Scratch.File(Copy + ".efi");
}

std::string LineWith(const std::string &Text, const std::string &A) {
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) {
    if (Line.find(A) != std::string::npos)
      return Line;
  }
  return {};
}

// Faults.c (FAULT=3): FreePool at line 77, the write after it at line 78, both in efi_main.
TEST(GnuEfiSymbols, TheElfBesideTheImageNamesTheTraceAndTheProblem) {
  ScratchDir Scratch;
  const std::string Image = CopyDriver(Scratch, "gnuefi-faults-freed", "Mine");
  const Command Run = RunBoard({"--protection", "off", "--trace", Image});
  EXPECT_EQ(1, Run.Exit) << Run.Output;
  const std::string Free = LineWith(Run.Output, "call FreePool(");
  EXPECT_NE(std::string::npos, Free.find(" efi_main ")) << Free;
  EXPECT_NE(std::string::npos, Free.find("tests/board/gnuefi/Faults.c:77)")) << Free;
  const std::string Problem = LineWith(Run.Output, "in freed pool memory");
  EXPECT_NE(std::string::npos, Problem.find("Faults.c:78]")) << Problem;
}

// The same ELF given by --symbols, the image alone in its folder.
TEST(GnuEfiSymbols, SymbolsTakesTheElf) {
  ScratchDir Scratch;
  const std::string Image = CopyDriver(Scratch, "gnuefi-faults-freed", "Mine", false);
  const Command Run = RunBoard(
      {"--protection", "off", "--trace", "--symbols", Gnuefi("gnuefi-faults-freed.so"), Image});
  EXPECT_EQ(1, Run.Exit) << Run.Output;
  EXPECT_NE(std::string::npos, LineWith(Run.Output, "call FreePool(").find("Faults.c:77)"))
      << Run.Output;
}

// An ELF that is not the image's build, or no AArch64 ELF at all, is refused by --symbols with
// one line and exit 2 (a bad file), and beside the image it is not used, with a note.
TEST(GnuEfiSymbols, AnotherBuildsElfIsRefused) {
  const struct {
    const char *Scenario, *Elf, *Said;
  } ROWS[] = {
      // Faults.c with FAULT=2 has other code at the same addresses.
      {"another build", "gnuefi-faults-overrun.so", "is the debug copy of another image"},
      // The board's coverage tool: an ELF of the host (the board itself, built with the
      // sanitizers, may outgrow the 64 MiB an image file may have, refused before its header).
      {"another machine", BOARD_COVERAGE, "not a 64-bit little-endian AArch64 ELF file"},
  };
  for (const auto &Row : ROWS) {
    ScratchDir Scratch;
    const std::string Elf = Row.Elf[0] == '/' ? std::string(Row.Elf) : Gnuefi(Row.Elf);
    const std::string Image = CopyDriver(Scratch, "gnuefi-faults-freed", "Mine", false);
    const Command Refused = RunBoard({"--protection", "off", "--symbols", Elf, Image});
    EXPECT_EQ(2, Refused.Exit) << Row.Scenario << ": " << Refused.Output;
    EXPECT_NE(std::string::npos, Refused.Output.find(Row.Said)) << Row.Scenario;
    EXPECT_EQ(std::string::npos, Refused.Output.find("Boot report")) << Row.Scenario;
    std::filesystem::copy_file(Elf, Scratch.File("Mine.so"));
    const Command Beside = RunBoard({"--protection", "off", "--trace", Image});
    EXPECT_EQ(1, Beside.Exit) << Row.Scenario << ": " << Beside.Output;
    EXPECT_NE(std::string::npos, Beside.Output.find("no source lines: ")) << Row.Scenario;
    EXPECT_EQ(std::string::npos, Beside.Output.find("Faults.c:")) << Row.Scenario;
  }
}

// HelloDriver.c: Say's OutputString (line 12) is inlined into efi_main, whose first call of Say
// is line 37; the trace and the JSON name both.
TEST(GnuEfiSymbols, InlinedFramesAppearInTheTraceAndTheJson) {
  ScratchDir Scratch;
  const std::string Image = CopyDriver(Scratch, "HelloDriver", "Hello");
  const std::string Json = Scratch.File("boot.json");
  const Command Run = RunBoard({"--protection", "off", "--trace", "--json", Json, Image});
  EXPECT_EQ(0, Run.Exit) << Run.Output;
  const std::string First = LineWith(Run.Output, "call ConOut.OutputString(");
  EXPECT_NE(std::string::npos, First.find(" Say ")) << First;
  EXPECT_NE(std::string::npos, First.find("HelloDriver.c:12) inlined in efi_main ")) << First;
  EXPECT_NE(std::string::npos, First.find("HelloDriver.c:37")) << First;
  std::ifstream In(Json);
  const nlohmann::json Boot = nlohmann::json::parse(In);
  bool Seen = false;
  for (const auto &Event : Boot["events"]) {
    if (Event["kind"] != "call" || Event["service"] != "ConOut.OutputString" || Seen)
      continue;
    Seen = true;
    const std::string Source = Event["source"];
    EXPECT_NE(std::string::npos, Source.find("HelloDriver.c:12")) << Source;
    ASSERT_TRUE(Event.contains("inlined")) << Event.dump();
    const std::string Outer = Event["inlined"][0];
    EXPECT_EQ(0u, Outer.rfind("efi_main ", 0)) << Outer;
    EXPECT_NE(std::string::npos, Outer.find("HelloDriver.c:37")) << Outer;
  }
  EXPECT_TRUE(Seen);
}

// Two images, each with its ELF beside it: each image's calls are named from its own ELF.
TEST(GnuEfiSymbols, EveryImageIsNamedFromItsOwnElf) {
  ScratchDir Scratch;
  const std::string First = CopyDriver(Scratch, "HelloDriver", "Hello");
  const std::string Second = CopyDriver(Scratch, "gnuefi-faults-freed", "Mine");
  const Command Run = RunBoard({"--protection", "off", "--trace", First, Second});
  EXPECT_NE(std::string::npos,
            LineWith(Run.Output, "call HandleProtocol(").find("HelloDriver.c:40)"))
      << Run.Output;
  EXPECT_NE(std::string::npos, LineWith(Run.Output, "call FreePool(").find("Faults.c:77)"))
      << Run.Output;
}

// The file's text, whole.
std::string Slurp(const std::string &Path) {
  std::ifstream In(Path);
  return std::string((std::istreambuf_iterator<char>(In)), {});
}

// Two drivers with a fault each and their ELFs beside them: DoubleFree.c frees one buffer twice
// at line 23, which its run survives, and then Faults.c (FAULT=3) writes after its FreePool at
// line 78. Each problem is named at its own image's line, in the report and in the JSON.
TEST(GnuEfiSymbols, EachImagesFaultIsNamedAtItsOwnLine) {
  ScratchDir Scratch;
  const std::string First = CopyDriver(Scratch, "gnuefi-double-free", "Twice");
  const std::string Second = CopyDriver(Scratch, "gnuefi-faults-freed", "Mine");
  const std::string Json = Scratch.File("boot.json");
  const Command Run = RunBoard({"--protection", "off", "--json", Json, First, Second});
  EXPECT_EQ(1, Run.Exit) << Run.Output;
  EXPECT_NE(std::string::npos, LineWith(Run.Output, "double FreePool of").find("DoubleFree.c:23]"))
      << Run.Output;
  EXPECT_NE(std::string::npos, LineWith(Run.Output, "in freed pool memory").find("Faults.c:78]"))
      << Run.Output;
  const nlohmann::json Boot = nlohmann::json::parse(Slurp(Json));
  std::vector<std::string> Sources;
  for (const auto &Event : Boot["events"]) {
    if (Event["kind"] == "problem") {
      Sources.push_back(Event.value("source", ""));
    }
  }
  ASSERT_EQ(2u, Sources.size()) << Boot["events"].dump();
  EXPECT_NE(std::string::npos, Sources[0].find("DoubleFree.c:23")) << Sources[0];
  EXPECT_NE(std::string::npos, Sources[1].find("Faults.c:78")) << Sources[1];
}

// --coverage writes each image's counts into a folder of its own; board-coverage then gives each
// image's source lines from its own ELF: the lines each driver's run went through counted, the
// second FreePool (DoubleFree.c:23) and the FreePool before the fault (Faults.c:77) among them.
TEST(GnuEfiSymbols, CoverageCoversEveryImageWithSymbols) {
  ScratchDir Scratch;
  const std::string First = CopyDriver(Scratch, "gnuefi-double-free", "Twice");
  const std::string Second = CopyDriver(Scratch, "gnuefi-faults-freed", "Mine");
  const std::string Counts = Scratch.File("counts");
  std::filesystem::create_directory(Counts);
  const Command Booted =
      RunBoard({"--quiet", "--protection", "off", "--coverage", Counts, First, Second});
  EXPECT_EQ(1, Booted.Exit) << Booted.Output;
  const struct {
    const char *Image, *Source, *Line;
  } ROWS[] = {{"Twice", "DoubleFree.c", "DA:23,1"}, {"Mine", "Faults.c", "DA:77,1"}};
  for (const auto &Row : ROWS) {
    const std::string Image = Scratch.File(std::string(Row.Image) + ".efi");
    const std::string Lcov = Scratch.File(std::string(Row.Image) + ".lcov");
    const Ran Tool = boardtest::Run({BOARD_COVERAGE, Image, "-", Counts + "/" + Row.Image + ".efi",
                                     Scratch.File(std::string(Row.Image) + ".so"), Lcov},
                                    {nullptr, true});
    ASSERT_EQ(0, Tool.Exit) << Row.Image << ": " << Tool.Out;
    const std::string Trace = Slurp(Lcov);
    // One source file each, its own (gnu-efi's crt0 and the system's headers are not).
    const std::string Record = LineWith(Trace, "SF:");
    EXPECT_EQ(Trace.find("SF:"), Trace.rfind("SF:")) << Trace;
    EXPECT_EQ(Record.size() - std::strlen(Row.Source), Record.rfind(Row.Source)) << Record;
    EXPECT_NE(std::string::npos, Trace.find(std::string("\n") + Row.Line + "\n")) << Trace;
  }
}

// The board waits for gdb; its connect line loads the ELF found beside the image at the load
// base (ImageBase 0: the offset is the load base itself, 0x200000000 by default).
TEST(GnuEfiSymbols, TheGdbLineNamesTheElfAndItsOffset) {
  ScratchDir Scratch;
  const std::string Image = CopyDriver(Scratch, "HelloDriver", "Hello");
  // The board is ended once it has said its line, or after 200 looks at what it said; its
  // status is the kill's: what it said is the test.
  const ScratchDir Output;
  const Spawned Board =
      Spawn({EFI_BOARD, "--protection", "off", "--gdb", "0", Image}, Output, {&Scratch, false});
  std::string Text;
  for (int Look = 0; Look < 200 && Text.find("connect with") == std::string::npos; Look++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream In(Board.ErrPath);
    Text.assign(std::istreambuf_iterator<char>(In), {});
  }
  if (Board.Pid > 0) {
    kill(Board.Pid, SIGTERM);
  }
  Text = Reap(Board).Err;
  EXPECT_NE(std::string::npos,
            Text.find("-ex 'symbol-file -o 0x200000000 " + Scratch.File("Hello.so") + "'"))
      << Text;
  EXPECT_EQ(std::string::npos, Text.find("IMAGE.debug.efi")) << Text;
}

} // namespace
