// board-bench: figures for the driver image on the board, one row per scenario.
//
// usage: board-bench IMAGE.efi
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "board/boot/Board.h"
#include "board/report/Report.h"

namespace {

struct Scenario {
  const char *Name;
  board::BoardConfig Config;
};

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> Out;
  auto Add = [&Out](const char *Name, auto Change) {
    board::BoardConfig Config;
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
      [](auto &C) { C.InstallStatuses[2] = 0x8000000000000014ULL; });
  Add("3rd install fails, copy fails", [](auto &C) {
    C.InstallStatuses[3] = 0x8000000000000014ULL;
    C.AllocFaults[7] = board::AllocFault::Fail;
  });
  Add("loaded twice", [](auto &C) { C.LoadTwice = true; });
  return Out;
}

// Default boots for about Seconds each way, on this one thread: a fresh engine per boot, then
// one session reusing its engine.
bool BootsPerSecond(const board::PeImage &Image, double Seconds = 1.0) {
  using Clock = std::chrono::steady_clock;
  // Both ways on the one core this thread is on, so that neither gets a core the other lacks.
  cpu_set_t One;
  CPU_ZERO(&One);
  CPU_SET(sched_getcpu(), &One);
  sched_setaffinity(0, sizeof One, &One);
  const board::BoardConfig Config;
  auto Rate = [&](auto BootOnce) {
    unsigned Boots = 0;
    bool Clean = true;
    const auto Start = Clock::now();
    double Elapsed = 0;
    while (Elapsed < Seconds) {
      Clean &= board::BootClean(BootOnce());
      Boots++;
      Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
    }
    return std::make_pair(Boots / Elapsed, Clean);
  };
  const auto [Fresh, FreshClean] = Rate([&] { return board::Boot(Image, Config); });
  board::BoardSession Session(Image);
  const auto [Reused, ReusedClean] = Rate([&] { return Session.Boot(Config); });
  board::BoardConfig Stuck;
  Stuck.Txfe = board::TxfeMode::Stuck;
  const double StuckMs = Session.Boot(Stuck).EmulationSeconds * 1000;
  std::printf("\nstuck-TXFE boot, reused engine: %.1f ms\n", StuckMs);
  std::printf("boots per second: fresh %.0f, reused %.0f\n", Fresh, Reused);
  return FreshClean && ReusedClean;
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    std::cerr << "usage: board-bench IMAGE.efi\n";
    return 2;
  }
  std::string Error;
  auto Image = board::LoadPeImage(Argv[1], Error);
  if (!Image) {
    std::cerr << "board-bench: " << Error << "\n";
    return 2;
  }
  std::printf("Image %s: %zu bytes in the file, %u bytes in memory\n\n", Argv[1],
              Image->File.size(), Image->SizeOfImage);
  std::printf("| scenario | exit status | instructions | stack bytes | SATA accesses (program "
              "needs) | UART accesses | pool bytes | emulated boot |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
  bool Clean = true;
  for (const auto &S : Scenarios()) {
    // The fastest of five boots, to keep the host's noise out of the time.
    board::BootResult R;
    double Best = 1e9;
    for (int Round = 0; Round < 5; Round++) {
      R = board::Boot(*Image, S.Config);
      Best = std::min(Best, R.EmulationSeconds);
    }
    Clean &= board::BootClean(R);
    const board::RunResult &Run = R.Runs.back();
    unsigned Sata = 0, Uart = 0;
    std::vector<uint64_t> Programmed;
    for (const auto &A : R.Accesses) {
      if (A.Run != R.Runs.size() - 1)
        continue;
      const uint64_t Base = A.Address & ~(board::SATA_WINDOW - 1);
      if (Base >= board::SATA_LOWEST && Base < board::SATA_LOWEST + board::SATA_SPAN) {
        Sata++;
        if (std::find(Programmed.begin(), Programmed.end(), Base) == Programmed.end())
          Programmed.push_back(Base);
      } else if (board::UART_REGION.Contains(A.Address)) {
        Uart++;
      }
    }
    uint64_t PoolBytes = 0;
    for (const auto &A : R.Allocations) {
      if (A.Run == R.Runs.size() - 1)
        PoolBytes += A.Size;
    }
    std::printf("| %s%s | %s | %llu | %llu | %u (%zu) | %u | %llu | %.2f ms |\n", S.Name,
                R.Runs.size() > 1 ? " (2nd load)" : "", board::StatusName(Run.Status).c_str(),
                static_cast<unsigned long long>(Run.Instructions),
                static_cast<unsigned long long>(Run.StackUsed), Sata, 6 * Programmed.size(), Uart,
                static_cast<unsigned long long>(PoolBytes), Best * 1000);
  }
  Clean &= BootsPerSecond(*Image);
  return Clean ? 0 : 1;
}
