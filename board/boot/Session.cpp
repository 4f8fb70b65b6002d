// A reused engine: one image booted again and again at one base, each boot from the snapshot a
// fresh engine would start in.
#include <chrono>

#include "board/boot/LoadLoop.h"
#include "board/boot/ProfileGate.h"

namespace board {

// One engine, set up once with the image laid out at its base; each boot puts back the
// registers and the pages the last one dirtied (devices, stack, image data, an unloaded image's
// poison), and gets modules of its own. Translated code stays in the engine's cache, and the
// last boot's pool pages stay mapped, hidden, for this boot's pool to take back.
struct BoardSession::Engine {
  Machine Cpu;
  LoadedImage Loaded;
  ImageRecords Records;            // the firmware's records of it, in the snapshot too
  std::unique_ptr<Modules> Last;   // they hold the hooks until the next boot adopts them
  std::unique_ptr<LoadLoop> Loads; // the boot that runs, on Last
};

BoardSession::BoardSession(const PeImage &Image, uint64_t LoadBase)
    : Image(Image), LoadBase(LoadBase) {}

BoardSession::~BoardSession() = default;

// Sets the engine up with the image laid out and takes the snapshot every boot starts from;
// false (and no engine) when that fails. The first boot runs on the modules it set up.
bool BoardSession::StartEngine(const BoardConfig &Config,
                               const std::vector<std::string> &RulesBroken, std::string &Error) {
  Current = std::make_unique<Engine>();
  auto First = std::make_unique<Modules>(Current->Cpu, ImageList{&Image}, Config, RulesBroken);
  unsigned Relocations = 0;
  std::optional<LoadedImage> Loaded;
  if (!SetUp(Current->Cpu, *First, Config, {&Image}, Error) ||
      !(Loaded = LoadImage(Current->Cpu, Image, LoadBase, Error, Relocations))) {
    Current.reset();
    return false;
  }
  const auto Records = WriteImageRecords(Current->Cpu, RecordFactsOf(Image, LoadBase, 0));
  if (!Records || !Current->Cpu.TakeSnapshot(Error)) {
    Current.reset();
    return false;
  }
  Current->Cpu.TrackWrites(STACK_BASE, STACK_SIZE);
  Current->Cpu.TrackWrites(IMAGE_RECORD_BASE, IMAGE_RECORD_SIZE);
  Current->Cpu.TrackWrites(LoadBase, PageUp(Image.SizeOfImage));
  Current->Loaded = *Loaded;
  Current->Records = *Records;
  Current->Last = std::move(First);
  EnginesStarted++;
  return true;
}

// The next boot's modules take the hooks over, the last boot's pool pages are kept, and the
// snapshot puts back the rest. Without kept pages (Strict) the engine is in the state a fresh
// one boots in, exactly.
void BoardSession::Begin(const BoardConfig &Config, const std::vector<std::string> &RulesBroken,
                         bool Strict, LogStorage &Storage) {
  auto Next = std::make_unique<Modules>(Current->Cpu, ImageList{&Image}, Config, RulesBroken);
  Next->Devices.ReuseLog(std::move(Storage.Accesses));
  Next->Memory.ReuseStores(std::move(Storage.Stores));
  Current->Cpu.GiveBackCoverage(std::move(Storage.Executed));
  Current->Loads.reset();
  Adopt(Current->Cpu, *Current->Last, *Next);
  if (Strict) {
    Current->Cpu.DropAllKept();
  }
  Current->Cpu.ClearStray();
  Current->Cpu.RestoreSnapshot();
  Current->Last = std::move(Next);
}

void BoardSession::RunLoads(const BoardConfig &Config) {
  Current->Loads = std::make_unique<LoadLoop>(ImageList{&Image}, Config, Current->Cpu,
                                              *Current->Last, &Current->Loaded, &Current->Records);
  Current->Loads->RunToEnd();
}

BootResult BoardSession::Boot(const BoardConfig &Config) {
  BootResult Result;
  Boot(Config, Result);
  return Result;
}

void BoardSession::Boot(const BoardConfig &Config, BootResult &Result) {
  LogStorage Storage{std::move(Result.Accesses), std::move(Result.Stores),
                     std::move(Result.Executed)};
  Result = UnderProfile({&Image}, Config, [&](const std::vector<std::string> &RulesBroken) {
    return BootReused(Config, RulesBroken, Storage);
  });
}

BootResult BoardSession::BootReused(const BoardConfig &Config,
                                    const std::vector<std::string> &RulesBroken,
                                    LogStorage &Storage) {
  // A second load changes the memory map, another base the relocated image, and disks add
  // their region and handles: a fresh engine.
  if (Config.LoadTwice || Config.LoadBase != LoadBase || !Config.Disks.empty() ||
      !Config.Sata.empty()) {
    return FreshBoot({&Image}, Config, RulesBroken);
  }
  const auto Start = std::chrono::steady_clock::now();
  std::string Error;
  if (Current == nullptr) {
    if (!StartEngine(Config, RulesBroken, Error)) {
      // An image that cannot be laid out gets the fresh boot's own report, as does a failed set-up.
      return FreshBoot({&Image}, Config, RulesBroken);
    }
    RunLoads(Config);
  } else {
    Begin(Config, RulesBroken, false, Storage);
    RunLoads(Config);
    if (Current->Cpu.Strayed()) {
      // Something touched a kept page, which a fresh engine would not have mapped: the boot
      // runs again without any, so that the access faults as it would there. It records in
      // the memory the first try's log took.
      Storage = {Current->Last->Devices.TakeAccesses(), Current->Last->Memory.TakeStores(), {}};
      Begin(Config, RulesBroken, true, Storage);
      RunLoads(Config);
      RerunBoots++;
    }
  }
  BootResult Result = Current->Loads->Assemble();
  Current->Loads.reset(); // it holds this boot's Config
  if (Current->Last->Record.Has(NoteKind::BoardFault)) {
    Current.reset(); // the engine itself misbehaved: trust nothing of it again
  }
  Result.EmulationSeconds = SecondsSince(Start);
  return Result;
}

SessionFootprint BoardSession::Footprint() const {
  if (Current == nullptr) {
    return {};
  }
  return {Current->Cpu.SnapshotPages(), Current->Cpu.MappedRegions(), Current->Cpu.KeptRegions()};
}

} // namespace board
