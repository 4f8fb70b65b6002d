/*
 * Boots the board in-process or runs its program as a child, and turns the outcome into forms
 * tests can compare. BootDriver runs the driver image under a configuration, adds its instruction
 * counts to a process-wide total written at exit, and returns the result that the helpers below
 * flatten, filter or check. For the command line, Spawn starts a child with its output sent to
 * files in a scratch folder, and Reap waits for it and reads them back. The scratch folder must
 * therefore outlive Reap, which Run arranges by holding it on its own stack.
 */
#include "BoardFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <thread>

#include "board/report/Report.h"
#include "tests/SocFacts.h"

namespace boardtest {

// A load failure is recorded as a test failure and an empty image is returned, so the calling test
// keeps running.
board::PeImage ReadImage(const std::string &Path) {
  std::string Error;
  auto Image = board::LoadPeImage(Path, Error);
  if (!Image) {
    ADD_FAILURE() << Error;
    return {};
  }
  return *Image;
}

// The file is read at the first call only; later boots in the same process share that image.
const board::PeImage &DriverImage() {
  static const board::PeImage Image = ReadImage(DRIVER_IMAGE);
  return Image;
}

namespace {

// Instruction counts of the driver image over every boot of this process. With
// BOARD_COVERAGE_DIR set, they are written there at exit, for every 4-byte word of the image the
// times it ran as a 64-bit little-endian count, for `make coverage` to merge.
std::vector<uint64_t> &Coverage() {
  static std::vector<uint64_t> Executed;
  return Executed;
}

void WriteCoverage() {
  const char *Dir = std::getenv("BOARD_COVERAGE_DIR");
  if (Dir == nullptr) {
    return;
  }
  // The process id in the name keeps test processes that share the folder from overwriting each
  // other's counts.
  const std::string Path = std::string(Dir) + "/board-" + std::to_string(getpid()) + ".cov";
  std::ofstream Out(Path, std::ios::binary);
  for (const uint64_t Count : Coverage()) {
    char Bytes[8];
    for (unsigned Byte = 0; Byte < sizeof Bytes; Byte++) {
      // Low byte first whatever the host's order: a count of 0x0102 is written as 02 01 and six
      // zero bytes.
      Bytes[Byte] = static_cast<char>(Count >> (8 * Byte));
    }
    Out.write(Bytes, sizeof Bytes);
  }
}

void Record(const board::BootResult &R) {
  if (std::getenv("BOARD_COVERAGE_DIR") == nullptr) {
    return;
  }
  // The first recorded boot fixes the size of the total. Coverage() has built its static vector
  // before atexit is called, so the vector is destroyed only after WriteCoverage has run.
  if (Coverage().empty()) {
    Coverage().assign(R.Executed.size(), 0);
    std::atexit(WriteCoverage);
  }
  for (size_t Word = 0; Word < R.Executed.size() && Word < Coverage().size(); Word++) {
    Coverage()[Word] += R.Executed[Word];
  }
}

} // namespace

board::BootResult BootDriver(const board::BoardConfig &Config) {
  // The driver is held to the services it is designed to call, unless a test says otherwise.
  board::BoardConfig Held = Config;
  if (!Held.Services) {
    Held.Services = board::DriverServices();
  }
  board::BootResult R = board::Boot(DriverImage(), Held);
  Record(R);
  return R;
}

// Each problem becomes a failure of its own, so the log shows its text and not just that the boot
// was unclean. The result is returned either way.
board::BootResult BootExpectingClean(const board::BoardConfig &Config) {
  board::BootResult R = BootDriver(Config);
  for (const auto &Problem : board::Texts(R, board::NoteLevel::Problem)) {
    ADD_FAILURE() << "board problem: " << Problem;
  }
  EXPECT_TRUE(board::BootClean(R));
  return R;
}

void PrintTo(const Access &A, std::ostream *Out) {
  char Text[80];
  std::snprintf(Text, sizeof Text, "%s%u 0x%08llx = 0x%llx", A.Write ? "write" : "read",
                A.Width * 8, static_cast<unsigned long long>(A.Address),
                static_cast<unsigned long long>(A.Value));
  *Out << Text;
}

// Expands counted entries for one run into single accesses. An entry with Count 3 gives Address
// and Value twice, then LastAddress and LastValue once; with Count 1 the last pair is used.
std::vector<Access> AccessesOf(const board::BootResult &R, unsigned Run) {
  std::vector<Access> Out;
  for (const auto &A : R.Accesses) {
    // A counted entry stands for that many identical accesses in a row.
    for (uint64_t Repeat = 0; A.Run == Run && Repeat < A.Count; Repeat++) {
      const bool Last = Repeat + 1 == A.Count;
      Out.push_back(
          {A.Write, Last ? A.LastAddress : A.Address, A.Width, Last ? A.LastValue : A.Value});
    }
  }
  return Out;
}

// Same expansion for service calls: the final repeat takes LastArgs and LastStatus. Each copy is
// then made consistent as a call of Count 1, its last fields equal to its own.
std::vector<board::ServiceCall> EachCall(const board::BootResult &R) {
  std::vector<board::ServiceCall> Out;
  for (const auto &C : R.Calls) {
    for (uint64_t Repeat = 0; Repeat < C.Count; Repeat++) {
      board::ServiceCall One = C;
      One.Count = 1;
      if (Repeat + 1 == C.Count) {
        One.Args = C.LastArgs;
        One.Status = C.LastStatus;
      }
      One.LastArgs = One.Args;
      One.LastStatus = One.Status;
      Out.push_back(One);
    }
  }
  return Out;
}

std::vector<std::string> RunProblems(const board::BootResult &R) {
  std::vector<std::string> Out;
  for (const auto &N : R.Notes) {
    // What a consumer reads back and what the firmware finds left at an unload come after the
    // runs, and are checked apart.
    if (N.Level == board::NoteLevel::Problem && N.Kind != board::NoteKind::Consumer &&
        N.Kind != board::NoteKind::UnloadedImage) {
      Out.push_back(board::NoteLine(N));
    }
  }
  return Out;
}

// Gives the Call of the first allocation recorded at Address, or 0 if there is none, which
// FreedCalls passes on for a freed address that matches no allocation.
unsigned AllocationCall(const board::BootResult &R, uint64_t Address) {
  for (const auto &Allocation : R.Allocations) {
    if (Allocation.Address == Address) {
      return Allocation.Call;
    }
  }
  return 0;
}

std::vector<unsigned> FreedCalls(const board::BootResult &R) {
  std::vector<unsigned> Out;
  for (const auto &Call : R.Calls) {
    if (Call.Name == "FreePool") {
      Out.push_back(AllocationCall(R, Call.Args[0]));
    }
  }
  return Out;
}

std::vector<uint64_t> ProgrammedControllers(const board::BootResult &R, unsigned Run) {
  std::vector<uint64_t> Out;
  for (const auto &A : R.Accesses) {
    // Clearing the low 16 bits turns a register address into its window's base: 0x032300A8 becomes
    // 0x03230000. Only neighbouring repeats are dropped, so a controller returned to after another
    // is listed again.
    const uint64_t Base = A.Address & ~0xFFFFULL;
    if (A.Run == Run && socfacts::InSataWindow(A.Address) && (Out.empty() || Out.back() != Base)) {
      Out.push_back(Base);
    }
  }
  return Out;
}

std::vector<uint64_t> PublishedControllers(const board::BootResult &R) {
  std::vector<uint64_t> Out;
  for (const auto &Device : R.Devices) {
    if (!Device.Windows.empty()) {
      Out.push_back(Device.Windows[0].Minimum);
    }
  }
  return Out;
}

// Compares the sets in both directions: an unfreed allocation that no device refers to fails, and
// so does a device that refers to memory already freed. The device type counts only when it lies
// in the pool.
void ExpectOwnershipClean(const board::BootResult &R) {
  std::set<uint64_t> Reachable;
  for (const auto &Device : R.Devices) {
    Reachable.insert({Device.Record, Device.Path});
    if (Device.DeviceTypeLocation == "pool") {
      Reachable.insert(Device.DeviceTypePointer);
    }
  }
  std::set<uint64_t> Live;
  for (const auto &Allocation : R.Allocations) {
    if (!Allocation.Freed) {
      Live.insert(Allocation.Address);
    }
  }
  EXPECT_EQ(Reachable, Live) << "live pool memory that no installed interface owns";
}

// The order is part of the expectation: the registers at 0xC8 and 0xC0 are each read, as 0, before
// they are written.
std::vector<Access> ControllerProgram(uint64_t Base) {
  return {{true, Base + 0xA8, 4, 0xA003FFFE}, {false, Base + 0xC8, 4, 0},
          {true, Base + 0xC8, 4, 0x08000029}, {false, Base + 0xC0, 4, 0},
          {true, Base + 0xC0, 4, 0x10000000}, {true, Base + 0xBC, 4, 0x3FFFFFFF}};
}

ScratchDir::ScratchDir() {
  std::string Template = ::testing::TempDir() + "board-test-XXXXXX";
  // mkdtemp replaces the X's in place, so Template then holds the real folder name. On failure Dir
  // stays empty and the destructor removes nothing.
  if (mkdtemp(Template.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << Template << " failed";
    return;
  }
  Dir = Template;
}

ScratchDir::~ScratchDir() {
  if (!Dir.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(Dir, Ignored);
  }
}

Spawned Spawn(const std::vector<std::string> &Argv, const ScratchDir &Output, const RunIn &In) {
  // posix_spawnp wants mutable, null-terminated argument pointers. They point into this copy,
  // which must not change size once they are taken.
  std::vector<std::string> Line = Argv;
  std::vector<char *> Pointers;
  for (auto &Arg : Line) {
    Pointers.push_back(Arg.data());
  }
  Pointers.push_back(nullptr);
  Spawned Child{-1, Output.File("stdout"), Output.File("stderr")};
  posix_spawn_file_actions_t Files;
  posix_spawn_file_actions_init(&Files);
  posix_spawn_file_actions_addopen(&Files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (In.Dir != nullptr) {
    // In a folder of the test's own: a file the program wrongly made would show there.
    posix_spawn_file_actions_addchdir_np(&Files, In.Dir->Path().c_str());
  }
  posix_spawn_file_actions_addopen(&Files, STDOUT_FILENO, Child.OutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (In.Merged) {
    // One open file for both, as 2>&1 makes it: the lines stay in the order written.
    posix_spawn_file_actions_adddup2(&Files, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&Files, STDERR_FILENO, Child.ErrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t Attributes;
  posix_spawnattr_init(&Attributes);
  sigset_t Default;
  sigemptyset(&Default);
  // An ignored signal stays ignored across exec; resetting SIGINT lets the child respond to it
  // even if the test process was started with it ignored.
  sigaddset(&Default, SIGINT);
  posix_spawnattr_setsigdefault(&Attributes, &Default);
  posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETSIGDEF);
  const int Failed =
      posix_spawnp(&Child.Pid, Line.front().c_str(), &Files, &Attributes, Pointers.data(), environ);
  EXPECT_EQ(0, Failed) << "cannot start " << Line.front() << ": " << std::strerror(Failed);
  if (Failed != 0) {
    Child.Pid = -1;
  }
  posix_spawnattr_destroy(&Attributes);
  posix_spawn_file_actions_destroy(&Files);
  return Child;
}

namespace {

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}

} // namespace

Ran Reap(const Spawned &Child) {
  if (Child.Pid < 0) {
    return {};
  }
  int Status = -1;
  // WNOHANG makes waitpid return 0 while the child still runs, so this polls every 10 ms. After
  // the kill, the second waitpid collects the child so that no zombie remains.
  for (int Tries = 0; waitpid(Child.Pid, &Status, WNOHANG) == 0; Tries++) {
    if (Tries == 12000) { // 120 s
      kill(Child.Pid, SIGKILL);
      waitpid(Child.Pid, &Status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An exit of -1 means the child did not end normally, for instance because a signal or the time
  // limit killed it.
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, Slurp(Child.OutPath), Slurp(Child.ErrPath)};
}

Ran Run(const std::vector<std::string> &Argv, const RunIn &In) {
  const ScratchDir Output;
  return Reap(Spawn(Argv, Output, In));
}

Command RunBoard(const std::vector<std::string> &Args) {
  // Protection is switched on by default only when an argument contains the driver image's path
  // and none mentions --protection, so a test can still choose its own setting.
  const bool Driver = std::any_of(Args.begin(), Args.end(),
                                  [](const std::string &Arg) {
                                    return Arg.find(DRIVER_IMAGE) != std::string::npos;
                                  }) &&
                      std::none_of(Args.begin(), Args.end(), [](const std::string &Arg) {
                        return Arg.find("--protection") != std::string::npos;
                      });
  std::vector<std::string> Line = {EFI_BOARD};
  if (Driver) {
    Line.insert(Line.end(), {"--protection", "on"});
  }
  Line.insert(Line.end(), Args.begin(), Args.end());
  const Ran Result = Run(Line, {nullptr, true});
  return {Result.Exit, Result.Out};
}

// Gives the offsets of the COFF header, the optional header and the section table. With PeOffset
// 0x80 and OptionalSize 0xF0 they are 0x84, 0x98 and 0x188. File must be long enough to hold the
// fields read here.
Headers Locate(const std::vector<uint8_t> &File) {
  uint32_t PeOffset;
  std::memcpy(&PeOffset, File.data() + 0x3C, 4);
  uint16_t OptionalSize;
  std::memcpy(&OptionalSize, File.data() + PeOffset + 4 + 16, 2);
  return {PeOffset + 4, PeOffset + 24, PeOffset + 24 + OptionalSize};
}

} // namespace boardtest
