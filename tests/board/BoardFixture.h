// Shared helpers for the tests that boot images on the board.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/boot/Board.h"
#include "board/programs/ExitStatus.h"

namespace boardtest {

// The real driver image, parsed once.
const board::PeImage &DriverImage();
board::PeImage ReadImage(const std::string &Path);

board::BootResult BootDriver(const board::BoardConfig &Config = {});

// Device accesses of one run as (write?, address, width in bytes, value).
struct Access {
  bool Write;
  uint64_t Address;
  unsigned Width;
  uint64_t Value;
  bool operator==(const Access &) const = default;
};
void PrintTo(const Access &A, std::ostream *Out);
std::vector<Access> AccessesOf(const board::BootResult &R, unsigned Run = 0);
// Every service call one by one: a counted entry stands for that many calls in a row, the last
// of them with its own arguments and status.
std::vector<board::ServiceCall> EachCall(const board::BootResult &R);
// The problems the runs raised, without what the consumer found reading the handles back.
std::vector<std::string> RunProblems(const board::BootResult &R);

// The 1-based AllocatePool call that returned Address, 0 for none.
unsigned AllocationCall(const board::BootResult &R, uint64_t Address);

// The 1-based AllocatePool call numbers of the buffers FreePool was given, in order.
std::vector<unsigned> FreedCalls(const board::BootResult &R);

// Controller bases that saw any register access, and those with a published device, in order.
std::vector<uint64_t> ProgrammedControllers(const board::BootResult &R, unsigned Run = 0);
std::vector<uint64_t> PublishedControllers(const board::BootResult &R);

// Every live pool allocation is a record, a path or a type GUID copy of an installed device,
// and every one of those is live.
void ExpectOwnershipClean(const board::BootResult &R);

// Expected register program of one controller on fresh (zero) registers.
std::vector<Access> ControllerProgram(uint64_t Base);

// Boots Config and requires that the board saw nothing wrong.
board::BootResult BootExpectingClean(const board::BoardConfig &Config = {});

// A folder of one test's own, made with mkdtemp under the test temporary directory and removed
// with everything in it when the object goes, so runs on one machine never share a file.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &Path() const { return Dir; }
  std::string File(const std::string &Name) const { return Dir + "/" + Name; }

private:
  std::string Dir;
};

// A program run by argv, with no shell between (a path or a value may hold any byte, and
// nothing is quoted by hand): its exit status (-1 when a signal ended it) and what it printed.
struct Ran {
  int Exit = -1;
  std::string Out, Err; // with Merged, both streams in the order written, in Out
};
struct RunIn {
  const ScratchDir *Dir = nullptr; // the folder it runs in; null: the test's own working folder
  bool Merged = false;             // stdout and stderr one stream, as 2>&1 makes them
};
// A program started: its pid and the files its output goes to.
struct Spawned {
  pid_t Pid = -1;
  std::string OutPath, ErrPath;
};
// Starts Argv[0] (a path, or a program found on PATH) with Argv, standard input /dev/null and
// SIGINT at its default action whatever the test runner set; its output goes to files of a folder
// of its own (Output).
Spawned Spawn(const std::vector<std::string> &Argv, const ScratchDir &Output, const RunIn &In = {});
// Waits for Child; one still running after a long bound (120 s) is killed, so that no case
// holds the suite (Exit -1 then).
Ran Reap(const Spawned &Child);
// Spawn and Reap.
Ran Run(const std::vector<std::string> &Argv, const RunIn &In = {});

// efi-board run with Args; its exit status and what it printed, stdout and stderr together.
// The project's image is held to the memory-protection profile, as `make run` holds it, unless
// Args say otherwise.
struct Command {
  int Exit;
  std::string Output;
};
Command RunBoard(const std::vector<std::string> &Args);

// Offsets into a PE32+ file's headers (PE/COFF 3.2 to 4), for patching copies of an image: the
// COFF header after the signature at e_lfanew, the optional header after it, the section table
// after that.
struct Headers {
  size_t Coff, Optional, Sections;
  size_t Field(unsigned Section, size_t Offset) const { return Sections + 40 * Section + Offset; }
};
Headers Locate(const std::vector<uint8_t> &File);

template <typename T> void Patch(std::vector<uint8_t> &File, size_t Offset, T Value) {
  std::memcpy(File.data() + Offset, &Value, sizeof Value);
}

} // namespace boardtest
