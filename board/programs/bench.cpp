// board-bench: figures for the driver image on the board, one row per scenario, then the rates
// of default boots: a fresh engine each, one engine reused, and the bare emulator as the floor
// (side by side on one core), memory over a million boots of one engine, and every core at once.
//
// With --cpio-fs, also the project's cpio file-system driver connected to a 4 MiB disk and its
// root listed; with --sata-read, a FAT disk behind SATA controller 0 connected through the
// image's publication and a file read from it; with --long-run, a long loop booted on the board
// and on the bare emulator. Where valgrind is installed, the host instructions of a reused boot
// and of a floor boot are counted by callgrind (board-bench runs itself under it with --count),
// which the machine's load does not move as it moves the rates.
//
// usage: board-bench [OPTIONS] IMAGE.efi [BOOTS] [--cpio-fs DRIVER.efi] [--sata-read]
//        [--long-run LOOP.efi]
//        (OPTIONS: efi-board's, each scenario's starting point; BOOTS: length of the memory
//        run, default 1,000,000)
//
// Any image the board boots is benched: one the memory-protection profile refuses gets its rows
// (not started) and no rates; the bare emulator's floor, which serves AllocatePool, FreePool and
// InstallMultipleProtocolInterfaces alone at the image's preferred base, is measured only for
// an image that calls nothing else there.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/base/Version.h"
#include "board/boot/Board.h"
#include "board/machine/Machine.h"
#include "board/programs/BenchFloor.h"
#include "board/programs/Options.h"
#include "board/report/Report.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned ROUNDS = 5;         // the rates are the median of this many rounds
constexpr double ROUND_SECONDS = 0.3;  // each way, in each round
constexpr uint64_t FIRST_BOOTS = 1000; // memory is read after this many boots, and at the end
constexpr double CORE_SECONDS = 2.0;
constexpr unsigned COUNTED_BOOTS = 400; // each way, under callgrind
constexpr unsigned LONG_ROUNDS = 3;     // the long run's fastest of this many, each way
constexpr uint64_t LONG_BUDGET = 2000000000;
const char *const VALGRIND = "/usr/bin/valgrind"; // Debian's valgrind package

struct Scenario {
  const char *Name;
  board::BoardConfig Config;
};

// Each scenario starts from Base: the board's options as the command line gave them.
std::vector<Scenario> Scenarios(const board::BoardConfig &Base) {
  std::vector<Scenario> Out;
  auto Add = [&Out, &Base](const char *Name, auto Change) {
    board::BoardConfig Config = Base;
    Change(Config);
    Out.push_back({Name, Config});
  };
  bool Known;
  Add("default boot", [](auto &) {});
  Add("UART already configured",
      [&](auto &C) { C.UartRegisters = board::UartPreset("configured", C.PllWord, Known); });
  Add("PLL ratio 0", [](auto &C) { C.PllWord = 0x83; });
  Add("TXFE after 1000 reads", [](auto &C) {
    C.Txfe = board::TxfeMode::AfterReads;
    C.TxfeAfterReads = 1000;
  });
  Add("TXFE stuck", [](auto &C) { C.Txfe = board::TxfeMode::Stuck; });
  Add("pool alignment 1", [](auto &C) { C.PoolAlignment = 1; });
  Add("3rd allocation fails", [](auto &C) { C.AllocFaults[3] = board::AllocFault::Fail; });
  Add("2nd install EFI_ALREADY_STARTED",
      [](auto &C) { C.InstallStatuses[2] = board::EFI_ALREADY_STARTED; });
  Add("3rd install fails, copy fails", [](auto &C) {
    C.InstallStatuses[3] = board::EFI_ALREADY_STARTED;
    C.AllocFaults[7] = board::AllocFault::Fail;
  });
  Add("loaded twice", [](auto &C) { C.LoadTwice = true; });
  return Out;
}

// One row: the last run's figures, the fastest of five boots on a fresh engine each.
bool PrintRow(const board::PeImage &Image, const Scenario &S) {
  board::BootResult R;
  double Best = 1e9;
  for (int Round = 0; Round < 5; Round++) {
    R = board::Boot(Image, S.Config);
    Best = std::min(Best, R.EmulationSeconds);
  }
  if (R.Runs.empty()) { // refused before its entry (the memory-protection profile), or no board
    const auto Problems = board::Texts(R, board::NoteLevel::Problem);
    std::printf("| %s | not started: %s | | | | | | |\n", S.Name,
                Problems.empty() ? "no run" : Problems.front().c_str());
    return false;
  }
  const board::RunResult &Run = R.Runs.back();
  const unsigned Last = static_cast<unsigned>(R.Runs.size() - 1);
  // A run of identical reads is one record with a count: the table counts accesses.
  uint64_t Sata = 0, Uart = 0;
  std::vector<uint64_t> Programmed;
  for (const auto &A : R.Accesses) {
    const uint64_t Base = A.Address & ~(board::SATA_WINDOW - 1);
    if (A.Run != Last) {
      continue;
    }
    if (Base >= board::SATA_LOWEST && Base < board::SATA_LOWEST + board::SATA_SPAN) {
      Sata += A.Count;
      if (std::find(Programmed.begin(), Programmed.end(), Base) == Programmed.end())
        Programmed.push_back(Base);
    } else if (board::UART_REGION.Contains(A.Address)) {
      Uart += A.Count;
    }
  }
  uint64_t PoolBytes = 0;
  for (const auto &A : R.Allocations) {
    PoolBytes += A.Run == Last ? A.Size : 0;
  }
  std::printf("| %s%s | %s | %llu | %llu | %llu (%zu) | %llu | %llu | %.2f ms |\n", S.Name,
              R.Runs.size() > 1 ? " (2nd load)" : "", board::StatusName(Run.Status).c_str(),
              static_cast<unsigned long long>(Run.Instructions),
              static_cast<unsigned long long>(Run.StackUsed), static_cast<unsigned long long>(Sata),
              6 * Programmed.size(), static_cast<unsigned long long>(Uart),
              static_cast<unsigned long long>(PoolBytes), Best * 1000);
  return board::BootClean(R);
}

bool PrintFigures(const board::PeImage &Image, const board::BoardConfig &Base) {
  std::printf("| scenario | exit status | instructions | stack bytes | SATA accesses (program "
              "needs) | UART accesses | pool bytes | emulated boot |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
  bool Clean = true;
  for (const auto &S : Scenarios(Base)) {
    Clean &= PrintRow(Image, S);
  }
  return Clean;
}

// The disk of the file-system row: 4 MiB, a cpio "newc" volume made by Debian's cpio of a root
// of FS_FILES files and one directory, zeros after its trailer.
constexpr uint64_t FS_DISK_BYTES = 4ULL * 1024 * 1024;
constexpr unsigned FS_FILES = 30;
constexpr uint64_t FS_FILE_BYTES = 128ULL * 1024;

// Writes the tree under Folder and the volume cpio makes of it to Folder/volume.cpio; its path,
// or empty when cpio failed.
std::string MakeFsDisk(const std::filesystem::path &Folder) {
  const std::filesystem::path Root = Folder / "root";
  std::filesystem::create_directories(Root / "dir");
  const std::string Bytes(FS_FILE_BYTES, 'f');
  for (unsigned File = 0; File < FS_FILES; File++) {
    std::ofstream(Root / ("file" + std::to_string(File) + ".bin"), std::ios::binary) << Bytes;
  }
  std::ofstream(Root / "dir" / "inner.txt") << "one level down\n";
  const std::filesystem::path Disk = Folder / "volume.cpio";
  const std::string Command = "cd '" + Root.string() + "' && find . | LC_ALL=C sort | cpio -o -H " +
                              "newc --quiet > '" + Disk.string() + "'";
  if (std::system(Command.c_str()) != 0 || std::filesystem::file_size(Disk) > FS_DISK_BYTES) {
    return {};
  }
  std::filesystem::resize_file(Disk, FS_DISK_BYTES);
  return Disk.string();
}

// The project's cpio file-system driver connected to the disk and the root listed (the board
// lists each directory one level down too): the fastest of five boots on a fresh engine each,
// the emulation alone and the whole boot.
bool PrintFileSystemRow(const std::string &Driver) {
  std::string Error;
  const auto Image = board::LoadPeImage(Driver, Error);
  char Template[] = "/tmp/board-bench-XXXXXX";
  if (!Image || mkdtemp(Template) == nullptr) {
    std::fprintf(stderr, "board-bench: %s\n", Image ? "no temporary folder" : Error.c_str());
    return false;
  }
  const std::filesystem::path Folder = Template;
  board::BoardConfig Config;
  Config.Disks = {{MakeFsDisk(Folder)}};
  bool Clean = !Config.Disks[0].Path.empty();
  double Emulated = 1e9, Whole = 1e9;
  size_t Listed = 0;
  for (int Round = 0; Clean && Round < 5; Round++) {
    const auto Start = Clock::now();
    const board::BootResult R = board::Boot(*Image, Config);
    Whole = std::min(Whole, std::chrono::duration<double>(Clock::now() - Start).count());
    Emulated = std::min(Emulated, R.EmulationSeconds);
    Clean &= board::BootClean(R) && R.Volumes.size() == 1 && R.Volumes[0].Problem.empty();
    Listed = R.Volumes.empty() ? 0 : R.Volumes[0].Files.size();
  }
  std::filesystem::remove_all(Folder);
  std::printf("\ncpio file system on a 4 MiB disk, connected and its root listed (%zu entries): "
              "%.2f ms emulated, %.2f ms the whole boot%s\n",
              Listed, Emulated * 1000, Whole * 1000, Clean ? "" : " (NOT CLEAN)");
  return Clean;
}

// The disk of the SATA row: 16 MiB, one FAT16 volume over the whole disk (mkfs.fat) holding
// SATA_FILE_BYTES in \DATA.BIN (mcopy), in Folder; its path, or empty when a tool failed.
constexpr uint64_t SATA_DISK_BYTES = 16ULL * 1024 * 1024;
constexpr uint64_t SATA_FILE_BYTES = 1024ULL * 1024;

std::string MakeSataDisk(const std::filesystem::path &Folder) {
  const std::filesystem::path Disk = Folder / "sata.img", File = Folder / "data.bin";
  std::ofstream(File, std::ios::binary) << std::string(SATA_FILE_BYTES, 's');
  std::ofstream(Disk, std::ios::binary).close();
  std::filesystem::resize_file(Disk, SATA_DISK_BYTES);
  const std::string Command = "mkfs.fat -F 16 -n SATA '" + Disk.string() + "' >/dev/null && " +
                              "mcopy -i '" + Disk.string() + "' '" + File.string() +
                              "' ::/DATA.BIN";
  return std::system(Command.c_str()) == 0 ? Disk.string() : std::string();
}

// The image publishes the controllers, the firmware's AHCI driver binds controller 0, the FAT
// driver mounts the disk behind it and \DATA.BIN is read whole through its file protocol: the
// fastest of five boots on a fresh engine each, the emulation alone and the whole boot.
bool PrintSataRow(const board::PeImage &Image, const board::BoardConfig &Base) {
  char Template[] = "/tmp/board-bench-XXXXXX";
  if (mkdtemp(Template) == nullptr) {
    std::fprintf(stderr, "board-bench: no temporary folder\n");
    return false;
  }
  const std::filesystem::path Folder = Template;
  board::BoardConfig Config = Base;
  Config.Sata = {{0, {MakeSataDisk(Folder)}}};
  Config.ReadPath = "\\DATA.BIN";
  bool Clean = !Config.Sata[0].Disk.Path.empty();
  double Emulated = 1e9, Whole = 1e9;
  uint64_t Commands = 0;
  for (int Round = 0; Clean && Round < 5; Round++) {
    const auto Start = Clock::now();
    const board::BootResult R = board::Boot(Image, Config);
    Whole = std::min(Whole, std::chrono::duration<double>(Clock::now() - Start).count());
    Emulated = std::min(Emulated, R.EmulationSeconds);
    Clean &= board::BootClean(R) && R.Read && R.Read->Found && R.Read->Size == SATA_FILE_BYTES;
    Commands = 0;
    for (const auto &[Command, Count] : R.Sata.at(0).Ports.at(0).Served) {
      Commands += Count;
    }
  }
  std::filesystem::remove_all(Folder);
  std::printf("\nSATA disk on controller 0 (16 MiB FAT16), connected and \\DATA.BIN read "
              "(%llu bytes, %llu ATA commands): %.2f ms emulated, %.2f ms the whole boot%s\n",
              static_cast<unsigned long long>(SATA_FILE_BYTES),
              static_cast<unsigned long long>(Commands), Emulated * 1000, Whole * 1000,
              Clean ? "" : " (NOT CLEAN)");
  return Clean;
}

// The CPUs the bench may run on: its affinity mask (taskset, a cgroup's cpuset), lowest first.
std::vector<unsigned> AllowedCpus() {
  std::vector<unsigned> Cpus;
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (sched_getaffinity(0, sizeof Set, &Set) == 0) {
    for (unsigned Cpu = 0; Cpu < CPU_SETSIZE; Cpu++) {
      if (CPU_ISSET(Cpu, &Set)) {
        Cpus.push_back(Cpu);
      }
    }
  }
  if (Cpus.empty()) {
    Cpus.push_back(static_cast<unsigned>(std::max(0, sched_getcpu())));
  }
  return Cpus;
}

void PinTo(unsigned Core) {
  cpu_set_t One;
  CPU_ZERO(&One);
  CPU_SET(Core, &One);
  sched_setaffinity(0, sizeof One, &One);
}

// Boots a second as BootOnce does them, for Seconds; false in Clean when one was not clean.
template <typename F> double Rate(F BootOnce, double Seconds, bool &Clean) {
  unsigned Boots = 0;
  const auto Start = Clock::now();
  double Elapsed = 0;
  while (Elapsed < Seconds) {
    Clean &= BootOnce();
    Boots++;
    Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
  }
  return Boots / Elapsed;
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

struct Rates {
  double Fresh = 0, Reused = 0, Floor = 0, StuckMin = 0, StuckMedian = 0; // StuckX in ms
  std::string NoFloor; // why the floor was not measured; empty when it was
  bool Clean = true;
};

// The services the bare emulator answers (BenchFloor.cpp).
bool FloorServes(const std::string &Name) {
  return Name == "AllocatePool" || Name == "FreePool" ||
         Name == "InstallMultipleProtocolInterfaces";
}

// Why the bare emulator cannot boot Image as the board does with Config; empty when it can: one
// load that returns, with nothing to relocate from a preferred base in the board's load range,
// calling only the services the floor answers.
std::string FloorRefusal(const board::PeImage &Image, const board::BoardConfig &Config) {
  const board::BootResult R = board::Boot(Image, Config);
  if (R.Runs.size() != 1 || !R.Runs[0].Returned) {
    return "the image does not make one load that returns";
  }
  if (Image.ImageBase < board::LOAD_BASE_LOWEST || Image.ImageBase >= board::LOAD_BASE_LIMIT ||
      R.Runs[0].RelocationsApplied != 0) {
    return "the floor lays the image out at its preferred base " + board::Hex(Image.ImageBase) +
           ", outside the board's load range or with relocations to apply";
  }
  for (const board::ServiceCall &Call : R.Calls) {
    if (!FloorServes(Call.Name)) {
      return "the image calls " + Call.Name +
             ", and the floor answers AllocatePool, FreePool and "
             "InstallMultipleProtocolInterfaces alone";
    }
  }
  return {};
}

// The three ways in turn, round after round on this one core, so that each sees the same host.
Rates MeasureRates(const board::PeImage &Image, const board::BoardConfig &Config) {
  Rates Out;
  board::BoardSession Session(Image, Config.LoadBase);
  board::BareEngine Bare;
  std::string Error;
  Out.NoFloor = FloorRefusal(Image, Config);
  if (Out.NoFloor.empty() && !Bare.SetUp(Image, Error)) {
    std::fprintf(stderr, "board-bench: the bare engine: %s\n", Error.c_str());
    Out.Clean = false;
    return Out;
  }
  std::vector<double> Fresh, Reused, Floor;
  bool &Clean = Out.Clean;
  for (unsigned Round = 0; Round < ROUNDS; Round++) {
    Fresh.push_back(
        Rate([&] { return board::BootClean(board::Boot(Image, Config)); }, ROUND_SECONDS, Clean));
    Reused.push_back(
        Rate([&] { return board::BootClean(Session.Boot(Config)); }, ROUND_SECONDS, Clean));
    if (!Out.NoFloor.empty()) {
      continue;
    }
    Floor.push_back(Rate(
        [&] {
          const board::FloorBoot Boot = Bare.Boot();
          return Boot.Returned && Boot.Status == 0;
        },
        ROUND_SECONDS, Clean));
  }
  Out.Fresh = Median(Fresh);
  Out.Reused = Median(Reused);
  Out.Floor = Out.NoFloor.empty() ? Median(Floor) : 0;
  board::BoardConfig Stuck = Config;
  Stuck.Txfe = board::TxfeMode::Stuck;
  board::BootResult Result;
  Session.Boot(Stuck, Result); // the engine's code translated and the access log grown once
  std::vector<double> StuckMs;
  for (unsigned Round = 0; Round < ROUNDS; Round++) {
    Session.Boot(Stuck, Result);
    Clean &= board::BootClean(Result);
    StuckMs.push_back(Result.EmulationSeconds * 1000);
  }
  Out.StuckMin = *std::min_element(StuckMs.begin(), StuckMs.end());
  Out.StuckMedian = Median(StuckMs);
  return Out;
}

double ResidentMb() {
  std::ifstream Statm("/proc/self/statm");
  unsigned long long Size = 0, Resident = 0;
  Statm >> Size >> Resident;
  return static_cast<double>(Resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::string Thousands(uint64_t Value) {
  std::string Digits = std::to_string(Value), Out;
  for (size_t Index = 0; Index < Digits.size(); Index++) {
    if (Index != 0 && (Digits.size() - Index) % 3 == 0) {
      Out += ',';
    }
    Out += Digits[Index];
  }
  return Out;
}

struct Memory {
  double First = 0, Last = 0;
  board::SessionFootprint FirstFootprint, LastFootprint;
  bool Clean = true;
};

// One engine booted Boots times, its resident memory read after the first thousand and at the end.
Memory MeasureMemory(const board::PeImage &Image, const board::BoardConfig &Config,
                     uint64_t Boots) {
  Memory Out;
  board::BoardSession Session(Image, Config.LoadBase);
  for (uint64_t Boot = 1; Boot <= Boots; Boot++) {
    Out.Clean &= board::BootClean(Session.Boot(Config));
    if (Boot == FIRST_BOOTS) {
      Out.First = ResidentMb();
      Out.FirstFootprint = Session.Footprint();
    }
  }
  Out.Last = ResidentMb();
  Out.LastFootprint = Session.Footprint();
  return Out;
}

// One engine per allowed CPU, each thread pinned to its own, all booting for the same seconds.
double AllCores(const board::PeImage &Image, const board::BoardConfig &Config,
                const std::vector<unsigned> &Cpus, bool &Clean) {
  const auto Cores = static_cast<unsigned>(Cpus.size());
  std::atomic<unsigned> Ready{0};
  std::atomic<bool> Go{false}, AllClean{true};
  std::vector<uint64_t> Boots(Cores, 0);
  std::vector<std::thread> Threads;
  for (unsigned Core = 0; Core < Cores; Core++) {
    Threads.emplace_back([&, Core] {
      PinTo(Cpus[Core]);
      board::BoardSession Session(Image, Config.LoadBase);
      bool Mine = board::BootClean(Session.Boot(Config)); // the engine set up before the clock
      Ready++;
      while (!Go) {
        std::this_thread::yield();
      }
      const auto Start = Clock::now();
      while (std::chrono::duration<double>(Clock::now() - Start).count() < CORE_SECONDS) {
        Mine &= board::BootClean(Session.Boot(Config));
        Boots[Core]++;
      }
      AllClean = AllClean && Mine;
    });
  }
  while (Ready < Cores) {
    std::this_thread::yield();
  }
  Go = true;
  for (auto &Thread : Threads) {
    Thread.join();
  }
  Clean &= AllClean;
  uint64_t Total = 0;
  for (uint64_t Count : Boots) {
    Total += Count;
  }
  return static_cast<double>(Total) / CORE_SECONDS;
}

// --count: the boots callgrind counts, in a function of their own that its --toggle-collect
// names, after a few uncounted ones have translated the code and grown the logs.
// noipa: a copy of its own, never inlined nor folded into another loop like it.
template <typename F> [[gnu::noipa]] bool CountedBoots(F &&BootOnce, unsigned Boots) {
  bool Clean = true;
  for (unsigned Boot = 0; Boot < Boots; Boot++) {
    Clean &= BootOnce();
  }
  return Clean;
}

// A few boots outside the count, that the code is translated and the logs grown.
template <typename F> bool Warm(F &&BootOnce) {
  bool Clean = true;
  for (unsigned Boot = 0; Boot < 20; Boot++) {
    Clean &= BootOnce();
  }
  return Clean;
}

int CountBoots(const std::string &Way, const board::PeImage &Image,
               const board::BoardConfig &Config) {
  if (Way == "floor") {
    board::BareEngine Bare;
    std::string Error;
    if (!Bare.SetUp(Image, Error)) {
      std::fprintf(stderr, "board-bench: the bare engine: %s\n", Error.c_str());
      return 1;
    }
    const auto Once = [&Bare] {
      const board::FloorBoot Boot = Bare.Boot();
      return Boot.Returned && Boot.Status == 0;
    };
    return Warm(Once) && CountedBoots(Once, COUNTED_BOOTS) ? 0 : 1;
  }
  board::BoardSession Session(Image, Config.LoadBase);
  board::BootResult Result;
  const auto Once = [&] {
    Session.Boot(Config, Result);
    return board::BootClean(Result);
  };
  return Warm(Once) && CountedBoots(Once, COUNTED_BOOTS) ? 0 : 1;
}

// Host instructions of one boot done Way (reused or floor), counted by callgrind running this
// program with --count; 0 when it could not be counted.
double HostInstructions(const std::vector<std::string> &Args, const std::string &Way) {
  char Self[4096];
  const ssize_t Length = readlink("/proc/self/exe", Self, sizeof Self - 1);
  const char *Temporary = std::getenv("TMPDIR");
  std::string Folder =
      std::string(Temporary != nullptr && *Temporary != '\0' ? Temporary : "/tmp") +
      "/board-bench-callgrind-XXXXXX";
  if (Length <= 0 || mkdtemp(Folder.data()) == nullptr) {
    return 0;
  }
  const char *Template = Folder.c_str();
  Self[Length] = '\0';
  const std::string Out = std::string(Template) + "/counts";
  // The emulator writes the code it translates into memory valgrind must watch for changes.
  std::vector<std::string> Command = {VALGRIND,
                                      "--tool=callgrind",
                                      "--smc-check=all-non-file",
                                      "--toggle-collect=*CountedBoots*",
                                      "--callgrind-out-file=" + Out,
                                      "--log-file=" + std::string(Template) + "/log",
                                      Self};
  Command.insert(Command.end(), Args.begin(), Args.end());
  Command.insert(Command.end(), {"--count", Way});
  std::vector<char *> Argv;
  Argv.reserve(Command.size() + 1);
  for (std::string &Word : Command) {
    Argv.push_back(Word.data());
  }
  Argv.push_back(nullptr);
  pid_t Child = 0;
  int Status = 0;
  double Each = 0;
  if (posix_spawn(&Child, VALGRIND, nullptr, nullptr, Argv.data(), environ) == 0 &&
      waitpid(Child, &Status, 0) == Child && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) {
    std::ifstream Counts(Out);
    std::string Line;
    while (std::getline(Counts, Line)) {
      if (Line.rfind("totals: ", 0) == 0 || Line.rfind("summary: ", 0) == 0) {
        Each = std::stod(Line.substr(Line.find(' ') + 1)) / COUNTED_BOOTS;
        break;
      }
    }
  }
  std::filesystem::remove_all(Template);
  return Each;
}

struct LongRun {
  double Board = 0, Bare = 0; // guest instructions a second, the fastest of LONG_ROUNDS
  uint64_t Instructions = 0;
  std::string Problem; // why it was not measured; empty when it was
};

// The long loop booted on one engine of the board, reused, and on the bare emulator, in turn.
LongRun MeasureLongRun(const std::string &Path) {
  LongRun Out;
  std::string Error;
  const auto Image = board::LoadPeImage(Path, Error);
  if (!Image) {
    Out.Problem = Error;
    return Out;
  }
  board::BoardConfig Config;
  Config.InstructionBudget = LONG_BUDGET;
  board::BoardSession Session(*Image, Config.LoadBase);
  board::BareEngine Bare;
  Bare.SetBudget(LONG_BUDGET);
  if (!Bare.SetUp(*Image, Error)) {
    Out.Problem = "the bare engine: " + Error;
    return Out;
  }
  for (unsigned Round = 0; Round < LONG_ROUNDS; Round++) {
    const board::BootResult R = Session.Boot(Config);
    if (!board::BootClean(R) || R.Runs.size() != 1 || !R.Runs[0].Returned) {
      Out.Problem = "the loop did not return cleanly on the board";
      return Out;
    }
    Out.Instructions = R.Runs[0].AllInstructions;
    Out.Board = std::max(Out.Board, static_cast<double>(Out.Instructions) / R.EmulationSeconds);
    const auto Start = Clock::now();
    const board::FloorBoot Boot = Bare.Boot();
    const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    if (!Boot.Returned || Boot.Status != 0) {
      Out.Problem = "the loop did not return on the bare emulator";
      return Out;
    }
    Out.Bare = std::max(Out.Bare, static_cast<double>(Boot.Instructions) / Seconds);
  }
  return Out;
}

struct Counts {
  double Reused = 0, Floor = 0; // host instructions a boot; 0: not counted
};

void PrintSummary(const Rates &R, const Memory &M, uint64_t Boots, unsigned Cores, double All,
                  const Counts &C, const LongRun &Long) {
  std::printf("\nstuck-TXFE boot, reused engine: %.1f ms (min), %.1f ms (median of %u)\n",
              R.StuckMin, R.StuckMedian, ROUNDS);
  std::printf("engine after %s boots: %zu snapshot pages, %zu regions (%zu kept); after %s: %zu, "
              "%zu (%zu)\n",
              Thousands(FIRST_BOOTS).c_str(), M.FirstFootprint.SnapshotPages,
              M.FirstFootprint.Regions, M.FirstFootprint.Kept, Thousands(Boots).c_str(),
              M.LastFootprint.SnapshotPages, M.LastFootprint.Regions, M.LastFootprint.Kept);
  if (R.NoFloor.empty()) {
    std::printf("floor: %.0f boots per second on the bare emulator; reused boots reach %.2f of "
                "it\n",
                R.Floor, R.Reused / R.Floor);
    if (C.Reused > 0 && C.Floor > 0) {
      std::printf("floor by callgrind: %.0f host instructions a boot, reused %.0f: reused boots "
                  "reach %.2f of it\n",
                  C.Floor, C.Reused, C.Floor / C.Reused);
    } else {
      std::printf("floor by callgrind: not counted (%s)\n",
                  access(VALGRIND, X_OK) == 0 ? "callgrind failed" : "no valgrind installed");
    }
  } else {
    std::printf("floor: not measured: %s\n", R.NoFloor.c_str());
  }
  std::printf("boots per second: fresh %.0f, reused %.0f\n", R.Fresh, R.Reused);
  std::printf("memory: %.1f MB after %s boots, %.1f MB after %s boots\n", M.First,
              Thousands(FIRST_BOOTS).c_str(), M.Last, Thousands(Boots).c_str());
  std::printf("boots per second on %u cores: %.0f (%.2f of %u times one core)\n", Cores, All,
              R.Reused > 0 ? All / (Cores * R.Reused) : 0.0, Cores);
  if (!Long.Problem.empty()) {
    std::printf("long run: not measured: %s\n", Long.Problem.c_str());
  } else if (Long.Instructions != 0) {
    std::printf("long run: %.1f million guest instructions per second, %.2f of the bare emulator "
                "with the same hooks (%.1f; a loop of %.0f million instructions)\n",
                Long.Board / 1e6, Long.Board / Long.Bare, Long.Bare / 1e6,
                static_cast<double>(Long.Instructions) / 1e6);
  }
}

struct BenchOptions {
  std::string FileSystemDriver, LongLoop;
  std::string Count; // --count: reused or floor, the boots callgrind counts
  bool SataRead = false;
  uint64_t Boots = 1000000;
};

// The value of option Name taken out of Args, when it is there.
void TakeValue(std::vector<std::string> &Args, const char *Name, std::string &Value) {
  for (size_t Index = 0; Index + 1 < Args.size(); Index++) {
    if (Args[Index] == Name) {
      Value = Args[Index + 1];
      Args.erase(Args.begin() + static_cast<std::ptrdiff_t>(Index),
                 Args.begin() + static_cast<std::ptrdiff_t>(Index) + 2);
      return;
    }
  }
}

// Takes the bench's own options (--cpio-fs DRIVER, --sata-read, --long-run LOOP, --count WAY)
// and a trailing BOOTS out of Args; what is left is efi-board's command line. False (and Error)
// when BOOTS is no number of at least FIRST_BOOTS.
bool BenchArguments(std::vector<std::string> &Args, BenchOptions &Bench, std::string &Error) {
  if (const auto At = std::find(Args.begin(), Args.end(), "--sata-read"); At != Args.end()) {
    Bench.SataRead = true;
    Args.erase(At);
  }
  TakeValue(Args, "--cpio-fs", Bench.FileSystemDriver);
  TakeValue(Args, "--long-run", Bench.LongLoop);
  TakeValue(Args, "--count", Bench.Count);
  if (!Bench.Count.empty() && Bench.Count != "reused" && Bench.Count != "floor") {
    Error = "--count takes reused or floor";
    return false;
  }
  uint64_t &Boots = Bench.Boots;
  // BOOTS follows the image: a last argument of digits that is no option's value.
  const bool Trailing = Args.size() >= 2 && !Args.back().empty() &&
                        Args.back().find_first_not_of("0123456789") == std::string::npos &&
                        Args[Args.size() - 2].rfind('-', 0) != 0;
  if (Trailing) {
    if (!board::Number(Args.back(), Boots) || Boots < FIRST_BOOTS) {
      Error = "BOOTS must be a number of at least 1000";
      return false;
    }
    Args.pop_back();
  }
  return true;
}

} // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  std::string Error;
  BenchOptions Bench;
  board::Options Opts;
  const bool Parsed = BenchArguments(Args, Bench, Error);
  const std::vector<std::string> BoardArgs = Args; // for the counted runs under callgrind
  if (!Parsed || !board::ParseOptions(Args, Opts, Error) || Opts.ImagePaths.size() > 1) {
    std::cerr << "board-bench: " << (Error.empty() ? "one image" : Error) << "\n"
              << "usage: board-bench [efi-board options] IMAGE.efi [BOOTS of at least 1000] "
                 "[--cpio-fs DRIVER.efi] [--sata-read] [--long-run LOOP.efi]\n";
    return 2;
  }
  if (Opts.Help) {
    std::cout << "usage: board-bench [efi-board options] IMAGE.efi [BOOTS of at least 1000] "
                 "[--cpio-fs DRIVER.efi] [--sata-read] [--long-run LOOP.efi]\n";
    return 0;
  }
  auto Image = board::LoadPeImage(Opts.ImagePath, Error);
  if (!Image || !board::CheckLoadBase(Opts.Config, Image->SizeOfImage, Error)) {
    std::cerr << "board-bench: " << Error << "\n";
    return 2;
  }
  const board::BoardConfig &Base = Opts.Config;
  if (!Bench.Count.empty()) {
    return CountBoots(Bench.Count, *Image, Base);
  }
  std::printf("board-bench %s on %s\n", board::BOARD_VERSION, board::EmulatorLibrary().c_str());
  std::printf("Image %s: %zu bytes in the file, %u bytes in memory\n\n",
              board::Printable(Opts.ImagePath).c_str(), Image->File.size(), Image->SizeOfImage);
  bool Clean = PrintFigures(*Image, Base);
  if (!Bench.FileSystemDriver.empty()) {
    Clean &= PrintFileSystemRow(Bench.FileSystemDriver);
  }
  if (Bench.SataRead) {
    Clean &= PrintSataRow(*Image, Base);
  }
  if (!board::Boot(*Image, Base).Started) {
    std::printf("\nno rates: the image is not started with these options (--protection off "
                "boots it)\n");
    return 1;
  }
  const std::vector<unsigned> Cpus = AllowedCpus();
  const auto Cores = static_cast<unsigned>(Cpus.size());
  std::thread([&] {
    // Pinned, so that the three ways and the long run see one core and the host's placement
    // stays out of the figures; the main thread stays free to use every core afterwards.
    PinTo(static_cast<unsigned>(sched_getcpu()));
    const Rates R = MeasureRates(*Image, Base);
    const LongRun Long = Bench.LongLoop.empty() ? LongRun{} : MeasureLongRun(Bench.LongLoop);
    std::printf("\nbooting one engine %s times...\n", Thousands(Bench.Boots).c_str());
    std::fflush(stdout);
    const Memory M = MeasureMemory(*Image, Base, Bench.Boots);
    const double All = AllCores(*Image, Base, Cpus, Clean);
    Counts C;
    if (R.NoFloor.empty() && access(VALGRIND, X_OK) == 0) {
      C.Reused = HostInstructions(BoardArgs, "reused");
      C.Floor = HostInstructions(BoardArgs, "floor");
    }
    Clean &= R.Clean && M.Clean;
    PrintSummary(R, M, Bench.Boots, Cores, All, C, Long);
  }).join();
  return Clean ? 0 : 1;
}
