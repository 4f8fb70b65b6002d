// Source lines from the debug copy: the trace names the function and line of each access, and
// the line coverage counts the driver's own source lines and nothing of the board.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "BoardFixture.h"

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

} // namespace
