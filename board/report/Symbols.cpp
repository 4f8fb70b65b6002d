#include "board/report/Symbols.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "board/loader/PeImage.h"

#include "board/base/Hex.h"

namespace board {

namespace {

constexpr const char *SYMBOLIZER = "llvm-symbolizer";
constexpr const char *PRIMITIVES = "platform/Registers.h";
constexpr size_t READ_CHUNK = 65536;
// The debug copy, opened and checked here, is the symbolizer's descriptor 3: it reads the very
// file that was checked to be a regular one.
constexpr int OBJECT_FD = 3;
constexpr int FIRST_PRIVATE_FD = 10; // where the board keeps it, never equal to OBJECT_FD

// The symbolizer's path as the compiler recorded it ("././core/DriverEntry.cpp").
std::string Relative(std::string Path) {
  while (Path.rfind("./", 0) == 0) {
    Path.erase(0, 2);
  }
  return Path;
}

// Runs Argv with InputFd as its stdin, ObjectFd as its OBJECT_FD and stderr on /dev/null (what it
// would say about a hostile file does not reach the terminal); each line of its stdout goes to
// OnLine. False when it cannot be started or fails.
bool Capture(const std::vector<std::string> &Argv, int InputFd, int ObjectFd,
             const std::function<void(const std::string &)> &OnLine, std::string &Error) {
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0) {
    Error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&Actions, InputFd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, ObjectFd, OBJECT_FD);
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
  std::string Pending;
  // Each pass reads some output; the child's exit closes the pipe and ends the loop.
  for (ssize_t Got; (Got = read(Pipe[0], Chunk.data(), Chunk.size())) != 0;) {
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0)
      break;
    Pending.append(Chunk.data(), static_cast<size_t>(Got));
    size_t Done = 0;
    for (size_t End; (End = Pending.find('\n', Done)) != std::string::npos; Done = End + 1)
      OnLine(Pending.substr(Done, End - Done));
    Pending.erase(0, Done);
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

namespace {

// The debug copy opened for the symbolizer, or -1 with Error when it is not a regular file.
int OpenDebugCopy(const std::string &DebugCopy, std::string &Error) {
  // O_NONBLOCK: a FIFO must not wait for a writer; it is refused below as not regular.
  const int Fd = open(DebugCopy.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) {
    Error = "cannot open " + Printable(DebugCopy) + ": " + std::strerror(errno);
    return -1;
  }
  struct stat Info {};
  if (fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    Error = Printable(DebugCopy) + " is not a regular file";
    close(Fd);
    return -1;
  }
  const int Kept = fcntl(Fd, F_DUPFD_CLOEXEC, FIRST_PRIVATE_FD);
  close(Fd);
  if (Kept < 0) {
    Error = std::string("cannot keep the debug copy open: ") + std::strerror(errno);
  }
  return Kept;
}

// One frame of llvm-symbolizer's JSON output; false for an address it has no line for.
bool FrameOf(const nlohmann::json &Symbol, SourceFrame &Frame) {
  const auto File = Symbol.find("FileName");
  const auto Function = Symbol.find("FunctionName");
  const auto Line = Symbol.find("Line");
  if (File == Symbol.end() || !File->is_string() || File->get_ref<const std::string &>().empty())
    return false;
  Frame.File = Relative(File->get<std::string>());
  Frame.Function = Function != Symbol.end() && Function->is_string() &&
                           !Function->get_ref<const std::string &>().empty()
                       ? Function->get<std::string>()
                       : "??";
  Frame.Line = Line != Symbol.end() && Line->is_number_unsigned() ? Line->get<unsigned>() : 0;
  return true;
}

// The addresses, one per line, in a file of memory only: the symbolizer reads them from its stdin
// at its own pace, however many there are (no command line to outgrow, no pipe to deadlock on).
int AddressList(uint64_t ImageBase, const std::vector<uint64_t> &Rvas, std::string &Error) {
  const int Fd = memfd_create("addresses", MFD_CLOEXEC);
  std::string Text;
  for (const uint64_t Rva : Rvas)
    Text += Hex(ImageBase + Rva) + "\n";
  size_t Done = 0;
  // Each pass writes at least one byte or gives up.
  while (Fd >= 0 && Done < Text.size()) {
    const ssize_t Wrote = write(Fd, Text.data() + Done, Text.size() - Done);
    if (Wrote <= 0 && errno != EINTR)
      break;
    Done += Wrote > 0 ? static_cast<size_t>(Wrote) : 0;
  }
  if (Fd < 0 || Done != Text.size() || lseek(Fd, 0, SEEK_SET) != 0) {
    Error = std::string("cannot list the addresses: ") + std::strerror(errno);
    if (Fd >= 0)
      close(Fd);
    return -1;
  }
  return Fd;
}

// An address without a line has only empty file names, and most are: parsing is the cost. The
// marker cannot occur inside a name, where a quote is escaped.
bool NamesAFile(const std::string &Line) {
  constexpr std::string_view MARK = "\"FileName\":\"";
  for (size_t At = Line.find(MARK); At != std::string::npos; At = Line.find(MARK, At + 1)) {
    if (At + MARK.size() < Line.size() && Line[At + MARK.size()] != '"')
      return true;
  }
  return false;
}

// One answer line of llvm-symbolizer's JSON output: {"Address":"0x...","Symbol":[frames]}. Each
// answer names its address, so one the symbolizer leaves out or garbles cannot shift the others.
void TakeAnswer(const std::string &Line, uint64_t ImageBase,
                std::map<uint64_t, std::vector<SourceFrame>> &Frames) {
  if (!NamesAFile(Line))
    return;
  const nlohmann::json Answer = nlohmann::json::parse(Line, nullptr, false);
  if (!Answer.is_object())
    return;
  const auto Address = Answer.find("Address");
  const auto Symbols = Answer.find("Symbol");
  if (Address == Answer.end() || !Address->is_string() || Symbols == Answer.end() ||
      !Symbols->is_array())
    return;
  const uint64_t Absolute = std::strtoull(Address->get<std::string>().c_str(), nullptr, 16);
  std::vector<SourceFrame> Stack;
  for (const auto &Symbol : *Symbols) {
    SourceFrame Frame;
    if (Symbol.is_object() && FrameOf(Symbol, Frame))
      Stack.push_back(std::move(Frame));
  }
  if (!Stack.empty() && Absolute >= ImageBase)
    Frames[Absolute - ImageBase] = std::move(Stack);
}

} // namespace

bool Symbolize(const std::string &DebugCopy, uint64_t ImageBase, const std::vector<uint64_t> &Rvas,
               std::map<uint64_t, std::vector<SourceFrame>> &Frames, std::string &Error) {
  if (Rvas.empty())
    return true;
  const int ObjectFd = OpenDebugCopy(DebugCopy, Error);
  if (ObjectFd < 0)
    return false;
  const int Input = AddressList(ImageBase, Rvas, Error);
  const std::set<uint64_t> Asked(Rvas.begin(), Rvas.end());
  std::map<uint64_t, std::vector<SourceFrame>> Answered;
  const bool Ran =
      Input >= 0 &&
      Capture(
          {SYMBOLIZER, "--obj=/dev/fd/" + std::to_string(OBJECT_FD), "--inlining",
           "--functions=short", "--output-style=JSON"},
          Input, ObjectFd, [&](const std::string &Line) { TakeAnswer(Line, ImageBase, Answered); },
          Error);
  if (Input >= 0)
    close(Input);
  close(ObjectFd);
  for (auto &[Rva, Stack] : Answered) {
    if (Asked.count(Rva) != 0)
      Frames[Rva] = std::move(Stack);
  }
  return Ran;
}

namespace {

// The section of Copy with Section's name and RVA, or null.
const PeSection *SameSection(const PeImage &Copy, const PeSection &Section) {
  for (const PeSection &Candidate : Copy.Sections) {
    if (Candidate.RawName == Section.RawName && Candidate.VirtualAddress == Section.VirtualAddress)
      return &Candidate;
  }
  return nullptr;
}

bool SameBytes(const PeImage &A, const PeSection &InA, const PeImage &B, const PeSection &InB) {
  // The parser keeps every section's raw data inside its file.
  return InA.RawSize == InB.RawSize &&
         std::equal(A.File.begin() + InA.RawOffset, A.File.begin() + InA.RawOffset + InA.RawSize,
                    B.File.begin() + InB.RawOffset);
}

} // namespace

bool DebugCopyMatches(const std::string &DebugCopy, const PeImage &Image, std::string &Error) {
  const std::string Shown = Printable(DebugCopy);
  std::string Why;
  auto File = ReadFile(DebugCopy, Why);
  auto Copy = File ? ParsePeImage(std::move(*File), Why) : std::nullopt;
  if (!Copy) {
    Error = File ? Shown + " is not a debug copy: " + Why : Why;
    return false;
  }
  if (Copy->ImageBase != Image.ImageBase || Copy->EntryRva != Image.EntryRva) {
    Error = Shown + " is the debug copy of another image: its ImageBase or entry point differs";
    return false;
  }
  for (const PeSection &Section : Image.Sections) {
    const PeSection *Same = SameSection(*Copy, Section);
    if (Same == nullptr || Same->VirtualSize != Section.VirtualSize ||
        !SameBytes(Image, Section, *Copy, *Same)) {
      Error = Shown + " is the debug copy of another image: its " + Section.Name +
              " section differs from the image's";
      return false;
    }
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
  // The debug copy is the first image's: the other images' code lies in rooms of their own.
  for (const auto &Run : Result.Runs) {
    if (Run.Image == 0)
      Bases.push_back(Run.LoadBase);
  }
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
      // Names from the file: escaped, as everything else from a file is before it is shown.
      Lines[R] = Printable(Frame->Function) + " " + Printable(Frame->File) + ":" +
                 std::to_string(Frame->Line);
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
