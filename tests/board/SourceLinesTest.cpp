// Source lines from the debug copy: the trace names the function and line of each access, and
// the line coverage counts the driver's own source lines and nothing of the board.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "BoardFixture.h"
#include "board/report/Symbols.h"

namespace {

using namespace boardtest;

// Runs Line through the shell; its standard output, and its exit status in Exit.
std::string Capture(const std::string &Line, int &Exit) {
  std::string Output;
  FILE *Pipe = popen(Line.c_str(), "r");
  if (Pipe == nullptr) {
    Exit = -1;
    return Output;
  }
  char Buffer[4096];
  for (size_t Got; (Got = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0;)
    Output.append(Buffer, Got);
  const int Status = pclose(Pipe);
  Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Output;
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
  const std::string Out = Capture(
      std::string(EFI_BOARD) + " --trace --symbols " + DEBUG_COPY + " " + DRIVER_IMAGE, Exit);
  EXPECT_EQ(0, Exit) << Out;
  const std::string Line = FirstLineWith(Out, "read32 0x21C0030", "UARTCR");
  EXPECT_NE(std::string::npos, Line.find("InitializeSerialUart serial/SerialUart.cpp:38)")) << Line;
  // Without a debug copy the trace names the pc alone.
  ScratchDir Scratch;
  const std::string Copy = Scratch.File("Alone.efi");
  std::ofstream(Copy, std::ios::binary)
      .write(reinterpret_cast<const char *>(DriverImage().File.data()),
             static_cast<std::streamsize>(DriverImage().File.size()));
  const std::string Bare = Capture(std::string(EFI_BOARD) + " --trace " + Copy, Exit);
  EXPECT_EQ(0, Exit);
  const std::string BareLine = FirstLineWith(Bare, "read32 0x21C0030", "UARTCR");
  EXPECT_NE(std::string::npos, BareLine.find("(pc 0x")) << BareLine;
  EXPECT_EQ(std::string::npos, BareLine.find("SerialUart.cpp")) << BareLine;
}

// One default boot, merged by board-coverage: the driver's files are named, the entry's first
// line (DriverEntry's opening line, core/DriverEntry.cpp:12, where its first instruction lies)
// ran once, and no file of the board or of the tests appears.
TEST(SourceLines, LcovNamesTheDriversLinesOnly) {
  ScratchDir Scratch;
  const board::BootResult R = BootExpectingClean({});
  std::vector<char> Ran(R.Executed.size());
  for (size_t Word = 0; Word < Ran.size(); Word++)
    Ran[Word] = R.Executed[Word] != 0;
  std::ofstream(Scratch.File("boot.cov"), std::ios::binary)
      .write(Ran.data(), static_cast<std::streamsize>(Ran.size()));
  const std::string Lcov = Scratch.File("driver.lcov");
  const std::string Map =
      std::string(DRIVER_IMAGE).replace(std::string(DRIVER_IMAGE).size() - 4, 4, ".map");
  int Exit = -1;
  const std::string Out = Capture(std::string(BOARD_COVERAGE) + " " + DRIVER_IMAGE + " " + Map +
                                      " " + Scratch.Path() + " " + DEBUG_COPY + " " + Lcov,
                                  Exit);
  ASSERT_EQ(0, Exit) << Out;
  EXPECT_NE(std::string::npos, Out.find("source lines of the driver ran at least once")) << Out;

  std::ifstream In(Lcov);
  std::string File;
  std::set<std::string> Files;
  bool EntryLine = false;
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("SF:", 0) == 0) {
      File = Line.substr(3);
      Files.insert(File);
    }
    if (Line == "DA:12,1" && File.size() > 20 &&
        File.compare(File.size() - 20, 20, "core/DriverEntry.cpp") == 0)
      EntryLine = true;
  }
  EXPECT_TRUE(EntryLine) << "core/DriverEntry.cpp line 12 not counted once";
  for (const char *Wanted :
       {"/core/DriverEntry.cpp", "/serial/SerialUart.cpp", "/publication/AhciDevice.cpp"}) {
    bool Found = false;
    for (const auto &Name : Files)
      Found |= Name.find(Wanted) != std::string::npos;
    EXPECT_TRUE(Found) << Wanted << " missing from the tracefile";
  }
  for (const auto &Name : Files) {
    EXPECT_EQ(std::string::npos, Name.find("/board/")) << Name;
    EXPECT_EQ(std::string::npos, Name.find("/tests/")) << Name;
  }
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
  const std::string Out = Capture(std::string(EFI_BOARD) + " --trace --symbols " + Hostile + " " +
                                      DRIVER_IMAGE + " 2>&1",
                                  Exit);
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

// Any number of addresses is answered, in runs that each stay within the kernel's limit on a
// command line: 200,000 distinct RVAs, the two known ones last (the last run), each with its own
// line. RVA 0x1000 is the entry, DriverEntry's first instruction; RVA 0x10D0 is the UARTCR write
// of serial/SerialUart.cpp line 59; an RVA far past the image has no line.
TEST(SourceLines, SymbolizesAnyNumberOfAddresses) {
  std::vector<uint64_t> Rvas;
  for (uint64_t Index = 0; Index < 199998; Index++)
    Rvas.push_back(0x100000 + 4 * Index);
  Rvas.push_back(0x1000);
  Rvas.push_back(0x10D0);
  std::map<uint64_t, std::vector<board::SourceFrame>> Frames;
  std::string Error;
  ASSERT_TRUE(board::Symbolize(DEBUG_COPY, DriverImage().ImageBase, Rvas, Frames, Error)) << Error;
  ASSERT_EQ(1u, Frames.count(0x1000));
  EXPECT_EQ("DriverEntry", Frames[0x1000].front().Function);
  EXPECT_EQ("core/DriverEntry.cpp", Frames[0x1000].front().File);
  ASSERT_EQ(1u, Frames.count(0x10D0));
  const board::SourceFrame *Reader = board::ReaderFrame(Frames[0x10D0]);
  ASSERT_NE(nullptr, Reader);
  EXPECT_EQ("InitializeSerialUart", Reader->Function);
  EXPECT_EQ("serial/SerialUart.cpp", Reader->File);
  EXPECT_EQ(59u, Reader->Line);
  EXPECT_EQ(0u, Frames.count(0x100000));
  EXPECT_EQ(0u, Frames.count(0x100000 + 4 * 199997));
}

} // namespace
