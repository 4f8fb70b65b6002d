#include "board/report/Symbols.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "board/base/Hex.h"

namespace board {

namespace {

constexpr const char *SYMBOLIZER = "llvm-symbolizer";
constexpr const char *PRIMITIVES = "platform/Registers.h";
constexpr size_t READ_CHUNK = 65536;

// The symbolizer's path as the compiler recorded it ("././core/DriverEntry.cpp").
std::string Relative(std::string Path) {
  while (Path.rfind("./", 0) == 0) {
    Path.erase(0, 2);
  }
  return Path;
}

// "file:line:column" -> frame; false for "??:0:0".
bool ParseLocation(const std::string &Text, SourceFrame &Frame) {
  const size_t Column = Text.rfind(':');
  if (Column == std::string::npos || Column == 0)
    return false;
  const size_t Line = Text.rfind(':', Column - 1);
  if (Line == std::string::npos)
    return false;
  Frame.File = Relative(Text.substr(0, Line));
  Frame.Line = static_cast<unsigned>(std::strtoul(Text.c_str() + Line + 1, nullptr, 10));
  return Frame.File != "??";
}

// Runs Argv with stdout into Output; false when it cannot be started or fails.
bool Capture(const std::vector<std::string> &Argv, std::string &Output, std::string &Error) {
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0) {
    Error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char *> Args;
  Args.reserve(Argv.size() + 1);
  for (const auto &Arg : Argv)
    Args.push_back(const_cast<char *>(Arg.c_str()));
  Args.push_back(nullptr);
  pid_t Child = 0;
  const int Spawned =
      posix_spawnp(&Child, Argv[0].c_str(), &Actions, nullptr, Args.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  close(Pipe[1]);
  if (Spawned != 0) {
    close(Pipe[0]);
    Error = "cannot run " + Argv[0];
    return false;
  }
  std::vector<char> Chunk(READ_CHUNK);
  // Each pass reads some output; the child's exit closes the pipe and ends the loop.
  for (ssize_t Got; (Got = read(Pipe[0], Chunk.data(), Chunk.size())) != 0;) {
    if (Got < 0)
      break;
    Output.append(Chunk.data(), static_cast<size_t>(Got));
  }
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    Error = Argv[0] + " failed";
    return false;
  }
  return true;
}

} // namespace

bool Symbolize(const std::string &DebugCopy, uint64_t ImageBase, const std::vector<uint64_t> &Rvas,
               std::map<uint64_t, std::vector<SourceFrame>> &Frames, std::string &Error) {
  if (Rvas.empty())
    return true;
  std::vector<std::string> Argv = {SYMBOLIZER, "--obj=" + DebugCopy, "--inlining",
                                   "--functions=short"};
  for (const uint64_t Rva : Rvas)
    Argv.push_back(Hex(ImageBase + Rva));
  std::string Output;
  if (!Capture(Argv, Output, Error))
    return false;
  // Per address, in the order given: a function line and a location line per frame, then an
  // empty line.
  std::istringstream In(Output);
  std::string Function, Location;
  size_t Index = 0;
  std::vector<SourceFrame> Stack;
  while (Index < Rvas.size() && std::getline(In, Function)) {
    if (Function.empty()) {
      if (!Stack.empty())
        Frames[Rvas[Index]] = std::move(Stack);
      Stack.clear();
      Index++;
      continue;
    }
    SourceFrame Frame;
    Frame.Function = Function;
    if (std::getline(In, Location) && ParseLocation(Location, Frame))
      Stack.push_back(std::move(Frame));
  }
  return true;
}

const SourceFrame *ReaderFrame(const std::vector<SourceFrame> &Frames) {
  for (const auto &Frame : Frames) {
    if (Frame.Line != 0 && Frame.File != PRIMITIVES)
      return &Frame;
  }
  return Frames.empty() ? nullptr : &Frames.front();
}

bool SourceMap::Rva(uint64_t Address, uint64_t &Out) const {
  for (const uint64_t Base : Bases) {
    if (Address >= Base && Address - Base < SizeOfImage) {
      Out = Address - Base;
      return true;
    }
  }
  return false;
}

bool SourceMap::Load(const std::string &DebugCopy, const PeImage &Image, const BootResult &Result,
                     std::string &Error) {
  SizeOfImage = Image.SizeOfImage;
  for (const auto &Run : Result.Runs)
    Bases.push_back(Run.LoadBase);
  std::vector<uint64_t> Pcs;
  for (const auto &A : Result.Accesses)
    Pcs.push_back(A.Pc);
  for (const auto &C : Result.Calls)
    Pcs.push_back(C.Pc);
  for (const auto &S : Result.Stores)
    Pcs.push_back(S.Pc);
  std::set<uint64_t> Rvas;
  for (const uint64_t Pc : Pcs) {
    uint64_t R = 0;
    if (Rva(Pc, R))
      Rvas.insert(R);
  }
  for (const auto &Entry : Result.Notes) {
    uint64_t R = 0;
    if (Entry.Pc && Rva(*Entry.Pc, R))
      Rvas.insert(R);
  }
  std::map<uint64_t, std::vector<SourceFrame>> Frames;
  if (!Symbolize(DebugCopy, Image.ImageBase, {Rvas.begin(), Rvas.end()}, Frames, Error))
    return false;
  for (const auto &[R, Stack] : Frames) {
    if (const SourceFrame *Frame = ReaderFrame(Stack))
      Lines[R] = Frame->Function + " " + Frame->File + ":" + std::to_string(Frame->Line);
  }
  return true;
}

std::string SourceMap::Describe(uint64_t Address) const {
  uint64_t R = 0;
  if (!Rva(Address, R))
    return {};
  const auto Found = Lines.find(R);
  return Found == Lines.end() ? std::string() : Found->second;
}

} // namespace board
