// Source lines from the debug copy: the trace names the function and line of each access, and
// the coverage counts the driver's own source lines and functions and nothing of the board.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "BoardFixture.h"
#include "board/report/Symbols.h"

namespace {

using namespace boardtest;

// Runs Argv; its standard output (with standard error, in order, when Merged), and its exit
// status in Exit.
std::string Capture(const std::vector<std::string> &Argv, int &Exit, bool Merged = false) {
  const Ran Result = Run(Argv, {nullptr, Merged});
  Exit = Result.Exit;
  return Result.Out;
}

std::string FirstLineWith(const std::string &Text, const std::string &A, const std::string &B) {
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) {
    if (Line.find(A) != std::string::npos && Line.find(B) != std::string::npos)
      return Line;
  }
  return {};
}

// The first device access of a default boot after the configuration word is the UARTCR read
// of the "already configured" test in InitializeSerialUart, serial/SerialUart.cpp line 38.
TEST(SourceLines, TraceNamesTheFunctionAndLineOfAnAccess) {
  int Exit = -1;
  const std::string Out =
      Capture({EFI_BOARD, "--trace", "--symbols", DEBUG_COPY, DRIVER_IMAGE}, Exit);
  EXPECT_EQ(0, Exit) << Out;
  const std::string Line = FirstLineWith(Out, "read32 0x21C0030", "UARTCR");
  EXPECT_NE(std::string::npos, Line.find("InitializeSerialUart serial/SerialUart.cpp:38)")) << Line;
  // Without a debug copy the trace names the pc alone.
  ScratchDir Scratch;
  const std::string Copy = Scratch.File("Alone.efi");
  std::ofstream(Copy, std::ios::binary)
      .write(reinterpret_cast<const char *>(DriverImage().File.data()),
             static_cast<std::streamsize>(DriverImage().File.size()));
  const std::string Bare = Capture({EFI_BOARD, "--trace", Copy}, Exit);
  EXPECT_EQ(0, Exit);
  const std::string BareLine = FirstLineWith(Bare, "read32 0x21C0030", "UARTCR");
  EXPECT_NE(std::string::npos, BareLine.find("(pc 0x")) << BareLine;
  EXPECT_EQ(std::string::npos, BareLine.find("SerialUart.cpp")) << BareLine;
}

// The debug copy beside the first image names that image's code alone: a second image in a room
// of its own has other code at the same offsets, so its calls are named by their pc only.
TEST(SourceLines, ASecondImageIsNotNamedFromTheFirstImagesDebugCopy) {
  int Exit = -1;
  const std::string Out = Capture(
      {EFI_BOARD, "--trace", DRIVER_IMAGE, std::string(MISBEHAVE_DIR) + "/mmio-consumer.efi"},
      Exit);
  EXPECT_EQ(0, Exit) << Out;
  // The driver publishes from PublishAhciDevice; the consumer, loaded one room (1 MiB) above
  // the driver at 0x200000000, installs its driver binding from its own entry.
  const std::string Driver =
      FirstLineWith(Out, "call InstallMultipleProtocolInterfaces", "(pc 0x2000");
  EXPECT_NE(std::string::npos, Driver.find("PublishAhciDevice publication/AhciDevice.cpp"))
      << Driver;
  const std::string Consumer =
      FirstLineWith(Out, "call InstallMultipleProtocolInterfaces", "(pc 0x2001");
  ASSERT_FALSE(Consumer.empty()) << Out;
  EXPECT_EQ(std::string::npos, Consumer.find(".cpp:")) << Consumer;
}

// The counts of one boot as board-coverage reads them: for every word of the image the times it
// ran, a 64-bit little-endian count.
void WriteCounts(const std::string &Path, const board::BootResult &R) {
  std::ofstream Out(Path, std::ios::binary);
  for (const uint32_t Count : R.Executed) {
    const char Bytes[8] = {static_cast<char>(Count), static_cast<char>(Count >> 8),
                           static_cast<char>(Count >> 16), static_cast<char>(Count >> 24)};
    Out.write(Bytes, sizeof Bytes);
  }
}

// The tracefile's records by the file they name (the path's end from the source root on).
struct Tracefile {
  std::map<std::string, std::vector<std::string>> Records; // "core/DriverEntry.cpp" -> lines
  bool Has(const std::string &File, const std::string &Line) const {
    const auto It = Records.find(File);
    return It != Records.end() &&
           std::find(It->second.begin(), It->second.end(), Line) != It->second.end();
  }
};

Tracefile ReadTracefile(const std::string &Path, std::set<std::string> &Files) {
  Tracefile Out;
  std::ifstream In(Path);
  std::string File;
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("SF:", 0) == 0) {
      Files.insert(Line.substr(3));
      File.clear();
      for (const char *Tree : {"/core/", "/serial/", "/publication/", "/platform/"}) {
        const size_t At = Line.find(Tree);
        if (At != std::string::npos && File.empty())
          File = Line.substr(At + 1);
      }
      continue;
    }
    Out.Records[File].push_back(Line);
  }
  return Out;
}

std::string RunCoverage(const ScratchDir &Scratch, const std::string &Lcov, int &Exit) {
  const std::string Map =
      std::string(DRIVER_IMAGE).replace(std::string(DRIVER_IMAGE).size() - 4, 4, ".map");
  return Capture({BOARD_COVERAGE, DRIVER_IMAGE, Map, Scratch.Path(), DEBUG_COPY, Lcov}, Exit, true);
}

// Two default boots, merged by board-coverage: the driver's files are named, also those whose
// code is all inlined into others; lines and functions count how often they ran, added over the
// boots; and no file of the board or of the tests appears.
TEST(SourceLines, LcovNamesTheDriversLinesOnly) {
  ScratchDir Scratch;
  const board::BootResult R = BootExpectingClean({});
  WriteCounts(Scratch.File("first.cov"), R);
  WriteCounts(Scratch.File("second.cov"), R);
  const std::string Lcov = Scratch.File("driver.lcov");
  int Exit = -1;
  const std::string Out = RunCoverage(Scratch, Lcov, Exit);
  ASSERT_EQ(0, Exit) << Out;
  EXPECT_NE(std::string::npos, Out.find("(2 runs merged)")) << Out;
  EXPECT_NE(std::string::npos, Out.find("source lines of the driver ran at least once")) << Out;
  std::set<std::string> Files;
  const Tracefile T = ReadTracefile(Lcov, Files);
  // Each row: file, a record the tracefile must hold, and the rule behind its count. A default
  // boot enters the driver once, brings the UART up once, and programs and publishes each of the
  // four controllers once; two boots double every count.
  const struct {
    const char *File, *Record, *Rule;
  } ROWS[] = {
      {"core/DriverEntry.cpp", "DA:12,2", "the entry's opening line, once a boot"},
      {"core/DriverEntry.cpp", "FNDA:2,DriverEntry", "the entry, once a boot"},
      {"serial/SerialUart.cpp", "FNDA:2,InitializeSerialUart", "the UART, once a boot"},
      {"serial/SerialUart.cpp", "DA:59,2", "UARTCR cleared before the divisors"},
      {"serial/SerialUart.cpp", "DA:60,2", "UARTIBRD written"},
      {"serial/SerialUart.cpp", "DA:61,2", "UARTFBRD written"},
      {"serial/SerialUart.cpp", "DA:62,2", "UARTLCR_H written"},
      {"serial/SerialUart.cpp", "DA:63,2", "UARTRSR cleared"},
      {"serial/SerialUart.cpp", "DA:64,2", "UARTCR enabled"},
      {"core/SataController.cpp", "FNDA:8,ConfigureSataController", "four controllers a boot"},
      {"core/SataController.cpp", "DA:22,8", "vendor register 0xA8 per controller"},
      {"core/SataController.cpp", "DA:25,8", "vendor register 0xBC per controller"},
      {"publication/AhciDevice.cpp", "FNDA:8,PublishAhciDevice", "four publications a boot"},
  };
  for (const auto &Row : ROWS) {
    EXPECT_TRUE(T.Has(Row.File, Row.Record))
        << Row.File << " lacks " << Row.Record << " (" << Row.Rule << ")";
  }
  for (const auto &[File, Records] : T.Records) {
    EXPECT_TRUE(std::find(Records.begin(), Records.end(), "FNF:0") == Records.end())
        << File << " counts no function";
  }
  for (const auto &Name : Files) {
    EXPECT_EQ(std::string::npos, Name.find("/board/")) << Name;
    EXPECT_EQ(std::string::npos, Name.find("/tests/")) << Name;
  }
}

// A coverage file of another size than the image's words is refused with one line, exit 2.
TEST(SourceLines, CoverageRefusesAFileOfTheWrongSize) {
  ScratchDir Scratch;
  std::ofstream(Scratch.File("short.cov"), std::ios::binary).write("\1\1\1", 3);
  int Exit = -1;
  const std::string Out = RunCoverage(Scratch, Scratch.File("driver.lcov"), Exit);
  EXPECT_EQ(2, Exit) << Out;
  EXPECT_NE(std::string::npos, Out.find("short.cov holds 3 bytes")) << Out;
  EXPECT_EQ(1, std::count(Out.begin(), Out.end(), '\n')) << Out;
}

// A debug copy whose names hold escape and newline bytes (the shipped sections untouched, so it
// still belongs to the image): the trace prints them escaped, each function with its own file
// and line, and no raw control byte reaches the terminal.
TEST(SourceLines, HostileNamesAreEscapedAndKeepTheirPairs) {
  ScratchDir Scratch;
  std::string Copy;
  {
    std::ifstream In(DEBUG_COPY, std::ios::binary);
    Copy.assign(std::istreambuf_iterator<char>(In), {});
  }
  // Same lengths as the names they replace, so no offset in the DWARF moves.
  const std::pair<std::string, std::string> Renames[] = {
      {"InitializeSerialUart", "Init\x1b[2J\nSerialUartX"},
      {"SerialUart.cpp", "Se\x1b]0;\x07\nal.cpp"},
  };
  for (const auto &[Name, Evil] : Renames) {
    ASSERT_EQ(Name.size(), Evil.size());
    size_t Count = 0;
    for (size_t At = Copy.find(Name); At != std::string::npos;
         At = Copy.find(Name, At + 1), Count++)
      Copy.replace(At, Name.size(), Evil);
    ASSERT_GT(Count, 0u) << Name;
  }
  const std::string Hostile = Scratch.File("hostile.debug.efi");
  std::ofstream(Hostile, std::ios::binary) << Copy;
  int Exit = -1;
  const std::string Out =
      Capture({EFI_BOARD, "--trace", "--symbols", Hostile, DRIVER_IMAGE}, Exit, true);
  EXPECT_EQ(0, Exit) << Out;
  // The UARTCR write that disables the UART is serial/SerialUart.cpp line 59, in
  // InitializeSerialUart (addresses unpadded, as everywhere): both names escaped byte for byte,
  // the pair intact.
  const std::string Line = FirstLineWith(Out, "write32 0x21C0030 0x00000000", "UARTCR");
  EXPECT_NE(std::string::npos,
            Line.find(" Init\\x1b[2J\\x0aSerialUartX serial/Se\\x1b]0;\\x07\\x0aal.cpp:59)"))
      << Line;
  for (const char Byte : Out) {
    ASSERT_FALSE((Byte < 0x20 && Byte != '\n') || Byte == 0x7F)
        << "raw control byte " << int(Byte) << " in the output";
  }
}

// Any number of addresses is answered: 200,000 distinct RVAs, the two known ones last, each with
// its own line. RVA 0x1000 is the entry, DriverEntry's first instruction; an RVA far past the
// image has no line.
TEST(SourceLines, SymbolizesAnyNumberOfAddresses) {
  // The UARTCR write of 0 that disables the UART before the divisors change is
  // serial/SerialUart.cpp line 59; its RVA comes from a boot, so the test holds whatever the
  // compiler makes of the driver's layout.
  const board::BootResult Boot = BootDriver();
  uint64_t DisableRva = 0;
  for (const auto &A : Boot.Accesses) {
    if (A.Write && A.Address == 0x021C0030 && A.Value == 0) {
      DisableRva = A.Pc - Boot.Runs.at(0).LoadBase;
      break;
    }
  }
  ASSERT_NE(0u, DisableRva);
  std::vector<uint64_t> Rvas;
  for (uint64_t Index = 0; Index < 199998; Index++)
    Rvas.push_back(0x100000 + 4 * Index);
  Rvas.push_back(0x1000);
  Rvas.push_back(DisableRva);
  std::map<uint64_t, std::vector<board::SourceFrame>> Frames;
  std::string Error;
  ASSERT_TRUE(board::Symbolize(DEBUG_COPY, DriverImage().ImageBase, Rvas, Frames, Error)) << Error;
  ASSERT_EQ(1u, Frames.count(0x1000));
  EXPECT_EQ("DriverEntry", Frames[0x1000].front().Function);
  EXPECT_EQ("core/DriverEntry.cpp", Frames[0x1000].front().File);
  ASSERT_EQ(1u, Frames.count(DisableRva));
  const board::SourceFrame *Reader = board::ReaderFrame(Frames[DisableRva]);
  ASSERT_NE(nullptr, Reader);
  EXPECT_EQ("InitializeSerialUart", Reader->Function);
  EXPECT_EQ("serial/SerialUart.cpp", Reader->File);
  EXPECT_EQ(59u, Reader->Line);
  EXPECT_EQ(0u, Frames.count(0x100000));
  EXPECT_EQ(0u, Frames.count(0x100000 + 4 * 199997));
}

} // namespace
