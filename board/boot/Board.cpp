// One boot on an engine of its own: the images checked against what the board holds, the
// engine set up, the loads run to their end, and the result assembled from what each module
// recorded.
#include "board/boot/Board.h"

#include <chrono>

#include "board/boot/LoadLoop.h"
#include "board/boot/ProfileGate.h"

namespace board {

namespace {

// What the board cannot hold of the images given, before any of them boots: more images than it
// has handles and records for, or more headers and sections than it maps. Empty when they fit.
std::string ImagesPastLimits(const ImageList &Images, const BoardConfig &Config) {
  const size_t Loads = Config.LoadTwice && Images.size() == 1 ? 2 : Images.size();
  uint64_t Mappings = 0;
  for (size_t Index = 0; Index < Loads; Index++) {
    Mappings += MappingsOf(*Images[Images.size() == 1 ? 0 : Index]);
  }
  if (Loads > MAX_IMAGES) {
    return std::to_string(Loads) + " images given: the board holds " + std::to_string(MAX_IMAGES) +
           " at most";
  }
  if (Mappings > MAX_IMAGE_MAPPINGS) {
    return "the images have " + std::to_string(Mappings) +
           " headers and sections to map: the board maps " + std::to_string(MAX_IMAGE_MAPPINGS) +
           " at most";
  }
  return {};
}

} // namespace

BootResult FreshBoot(const ImageList &Image, const BoardConfig &Config,
                     const std::vector<std::string> &RulesBroken) {
  if (const std::string Past = ImagesPastLimits(Image, Config); !Past.empty()) {
    Journal Record;
    Record.Problem(NoteKind::BoardLimit, std::nullopt, "not booted: " + Past);
    BootResult Result;
    Result.Notes = Record.Notes();
    return Result;
  }
  const auto Start = std::chrono::steady_clock::now();
  Machine Cpu;
  Modules Boot(Cpu, Image, Config, RulesBroken);
  std::string Error;
  BootResult Result;
  if (SetUp(Cpu, Boot, Config, Image, Error)) {
    LoadLoop Loads(Image, Config, Cpu, Boot);
    Loads.RunToEnd();
    Result = Loads.Assemble();
  } else {
    Result = SetUpFailed(Error);
  }
  Result.EmulationSeconds = SecondsSince(Start);
  return Result;
}

bool BootClean(const BootResult &Result) {
  if (Result.Runs.empty()) {
    return false;
  }
  for (const auto &Entry : Result.Notes) {
    if (Entry.Level == NoteLevel::Problem)
      return false;
  }
  for (const auto &Run : Result.Runs) {
    if (!Run.Returned && Run.Reset.empty() && Run.HandOver.empty())
      return false;
  }
  return true;
}

std::vector<std::string> Texts(const BootResult &Result, NoteLevel Level) {
  std::vector<std::string> Out;
  for (const auto &Entry : Result.Notes) {
    if (Entry.Level == Level) {
      Out.push_back(NoteLine(Entry));
    }
  }
  return Out;
}

std::string BoardFaultOf(const BootResult &Result) {
  for (const auto &Entry : Result.Notes) {
    if (Entry.Kind == NoteKind::BoardFault) {
      return Entry.Text;
    }
  }
  return {};
}

BootResult Boot(const PeImage &Image, const BoardConfig &Config) { return Boot({&Image}, Config); }

BootResult Boot(const ImageList &Images, const BoardConfig &Config) {
  return UnderProfile(Images, Config, [&](const std::vector<std::string> &RulesBroken) {
    return FreshBoot(Images, Config, RulesBroken);
  });
}

} // namespace board
