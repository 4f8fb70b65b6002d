// Replays every input that ever crashed or hung a fuzz target through the same harness, in the
// normal test build (ASan and UBSan, no libFuzzer): fuzz_regressions TARGET DIR [IMAGE].
// An input that crashes aborts the run after its name is printed; one that takes longer than
// the target's limit fails it. `fuzz_regressions hostile COUNT IMAGE` boots the real image with
// each of the first COUNT hostile pieces of the boot mutator spliced in (see Hostile.h), so that
// every class of piece keeps being handled as the driver's problem, never as a board fault.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "AhciFuzz.h"
#include "Harness.h"
#include "Hostile.h"
#include "Media.h"

namespace {

std::vector<std::filesystem::path> Inputs(const std::string &Dir) {
  std::vector<std::filesystem::path> Files;
  for (const auto &Entry : std::filesystem::directory_iterator(Dir)) {
    if (Entry.is_regular_file() && Entry.path().filename() != "README.md") {
      Files.push_back(Entry.path());
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

constexpr unsigned PIECE_KINDS_SEEN = fuzz::PIECE_KINDS;

// Each piece spliced into the unchanged image's input, booted fresh and on a reused engine.
int ReplayHostile(const board::PeImage &Real, unsigned long Count) {
  unsigned Kinds[PIECE_KINDS_SEEN] = {};
  for (unsigned long Choice = 0; Choice < Count; Choice++) {
    std::vector<uint8_t> Input = fuzz::BootSeed(Real);
    const fuzz::Piece Piece = fuzz::HostilePiece(Choice);
    std::printf("%lu: %s\n", Choice, Piece.Name.c_str());
    std::fflush(stdout);
    const size_t Size = fuzz::SpliceHostile(Real, Input.data(), Input.size(), Input.size(), Choice);
    fuzz::RunBootInput(Real, Input.data(), Size);
    Kinds[static_cast<unsigned>(Piece.Kind)]++;
  }
  std::printf("%lu hostile pieces booted\n", Count);
  // Every kind of piece must have been among them.
  return std::count(std::begin(Kinds), std::end(Kinds), 0u) == 0 ? 0 : 1;
}

} // namespace

int main(int Argc, char **Argv) {
  const std::string Target = Argc > 2 ? Argv[1] : "";
  if (Target == "hostile" && Argc == 4) {
    std::string Error;
    const auto Real = board::LoadPeImage(Argv[3], Error);
    if (!Real) {
      std::fprintf(stderr, "fuzz_regressions: %s\n", Error.c_str());
      return 2;
    }
    return ReplayHostile(*Real, std::strtoul(Argv[2], nullptr, 10));
  }
  if ((Target != "loader" && Target != "boot" && Target != "media" && Target != "ahci") ||
      (Target == "boot" && Argc < 4)) {
    std::fprintf(stderr,
                 "usage: fuzz_regressions loader DIR | media DIR | ahci DIR | boot DIR IMAGE | "
                 "hostile COUNT IMAGE\n");
    return 2;
  }
  std::optional<board::PeImage> Real;
  if (Target == "boot") {
    std::string Error;
    Real = board::LoadPeImage(Argv[3], Error);
    if (!Real) {
      std::fprintf(stderr, "fuzz_regressions: %s\n", Error.c_str());
      return 2;
    }
  }
  // Far above what one input takes (milliseconds), far below the stalls the inputs once caused.
  const double Limit = Target == "boot" ? 5.0 : 1.0;
  const auto Files = Inputs(Argv[2]);
  unsigned Slow = 0;
  uint64_t Commands = 0; // ahci: what the inputs had the disk serve
  for (const auto &Path : Files) {
    std::printf("%s\n", Path.filename().c_str());
    std::fflush(stdout);
    std::ifstream In(Path, std::ios::binary);
    const std::vector<uint8_t> Bytes(std::istreambuf_iterator<char>(In), {});
    const auto Start = std::chrono::steady_clock::now();
    if (Real) {
      fuzz::RunBootInput(*Real, Bytes.data(), Bytes.size());
    } else if (Target == "media") {
      fuzz::RunMediaInput(Bytes.data(), Bytes.size());
    } else if (Target == "ahci") {
      Commands += fuzz::RunAhciInput(Bytes.data(), Bytes.size());
    } else {
      fuzz::RunLoaderInput(Bytes.data(), Bytes.size());
    }
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (Seconds > Limit) {
      std::printf("  took %.2f s, more than %.1f s\n", Seconds, Limit);
      Slow++;
    }
  }
  std::printf("%zu inputs replayed, %u too slow\n", Files.size(), Slow);
  // The AHCI inputs must reach the disk through the command list, not only the registers.
  const bool Idle = Target == "ahci" && Commands == 0;
  if (Idle) {
    std::printf("no AHCI input had a command served\n");
  }
  return Files.empty() || Slow != 0 || Idle ? 1 : 0;
}
