// The boot's loads: each image laid out, its entry called through one guest call, and the
// image unloaded when its entry returned an error; then the driver model after dispatch, the
// files a driver serves, the boot manager, and the result assembled from what each module
// recorded.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/boot/GuestCall.h"
#include "board/boot/Modules.h"

namespace board {

// The facts the firmware's records of Image hold, laid out at Base as the load of Run.
ImageRecordFacts RecordFactsOf(const PeImage &Image, uint64_t Base, unsigned Run);

// The region an address falls in, for a problem's text.
std::string Where(const ImageTable &Images, const Pool &Memory, const PageMemory &Pages,
                  uint64_t Address);

// The boot's loads, one after the other: each laid out (the first one may already be, on a
// reused engine), its entry called, and the image unloaded when the entry returned an error.
// Run to its end by Boot and step by step by a debugger, the same way.
class LoadLoop {
public:
  // Images: loaded and started in order (the one image twice with LoadTwice).
  LoadLoop(const ImageList &Images, const BoardConfig &Config, Machine &Cpu, Modules &Boot,
           const LoadedImage *Preloaded = nullptr, const ImageRecords *PreRecords = nullptr)
      : Images(Images), Config(Config), Cpu(Cpu), Boot(Boot), Preloaded(Preloaded),
        PreRecords(PreRecords), Call(Cpu, Boot.Record, Config.InstructionBudget, Boot.Calls),
        GivenImages(Images.size()) {
    Cpu.WatchHandOver(false); // a reused engine's last boot may have exited boot services
    if (!Images.empty()) {
      Executed = Cpu.CleanCoverage(Images.front()->SizeOfImage / 4);
    } else {
      // No image laid out yet, which would name the return trap: the firmware's own calls into
      // the file systems before the boot manager's first load still return through it.
      Cpu.SetCode({}, RETURN_TRAP);
    }
    if (Images.size() > 1) {
      Span.assign(TrackedSpan(Images) / 4, 0);
    }
    InitialRegisters = Boot.Devices.Registers();
  }

  // Lays out the next load and readies the CPU at its entry; false when no load is left to
  // run (all ran, the last one did not return, or this one cannot be laid out).
  bool Begin();
  // Ends the load that ran with Stop; true when its entry returned.
  bool End(const StopReason &Stop);
  // Ends the boot in the middle of the load that runs, keeping what ran of it.
  void Interrupt();
  // Runs every load that is left to its end.
  void RunToEnd() {
    while (Begin() && End(Cpu.Run(Entry))) {
    }
    RunDriverModel();
  }
  // After dispatch, as a boot manager: every driver connected to every controller, and before
  // the boot ends every started driver stopped again.
  void RunDriverModel();
  BootResult Assemble();
  Journal &Record() { return Boot.Record; }
  // The load Begin laid out last.
  const RunResult &Current() const { return Runs.back(); }
  uint64_t Budget() const { return Config.InstructionBudget; }

private:
  ImageList Images; // the command line's, then each the boot manager loads
  const BoardConfig &Config;
  Machine &Cpu;
  Modules &Boot;
  const LoadedImage *Preloaded;
  const ImageRecords *PreRecords; // the first load's records, written with Preloaded
  GuestCall Call;
  // The command line's images; none when the boot manager boots from the disks alone (--boot).
  size_t GivenImages;
  std::vector<RunResult> Runs;
  std::vector<uint32_t> Executed;
  // With several images: the words of every room from the load base, counted whichever load
  // runs, for each image's share at the end (ExecutedByImage).
  std::vector<uint32_t> Span;
  std::map<uint64_t, uint64_t> InitialRegisters;
  uint64_t Entry = 0; // of the load that runs
  // The devices' count of accesses when the last load ended; nothing while the last load has
  // not ended (or the debugger ended it).
  std::optional<uint64_t> ChangesAtLastEnd;
  bool Stopped = false;     // a load did not return: no further load runs
  bool Interrupted = false; // the debugger ended the boot in the middle of a load

  std::string Where(uint64_t Address) const {
    return board::Where(Boot.Images, Boot.Memory, Boot.Services.PagesHandedOut(), Address);
  }
  // How a CPU fault ended Stop, in a problem's words; empty for any other stop.
  std::string FaultWords(const StopReason &Stop) const;
  std::vector<std::vector<uint32_t>> Shares(const std::vector<RunResult> &Ran) const;
  std::vector<LoadedImageReading> ReadLoadedImages(const std::vector<RunResult> &Runs) const;
  // Writes into another image's records since the last look, each a problem (Writer: the image
  // whose entry ran meanwhile, 0 for none).
  void ForeignWrites(uint64_t Writer) {
    for (std::string &Text : Boot.Images.ForeignWrites(Writer)) {
      Boot.Record.Problem(NoteKind::ServiceMisuse, std::nullopt, std::move(Text));
    }
  }
  std::optional<uint64_t> CallGuest(uint64_t Function, const std::vector<uint64_t> &Args,
                                    const std::string &What);
  bool RunBindingCalls();
  void LeftArmed(const PeImage &Image);
  bool WalkFiles();
  void StartLaid(RunResult &Info, const ImageEntry &Laid);
  bool BootManager();
  bool BootFile(BootAttempt &Tried, const std::vector<uint8_t> &DevicePath,
                const std::vector<uint8_t> &LoadOptions);
  bool BootFrom(BootAttempt &Tried, const DiskRecord &Disk, uint64_t FileSystem,
                const std::string &Path, const std::vector<uint8_t> &LoadOptions, bool &Found);
  std::vector<VolumeFiles> Volumes;
  std::optional<FileRead> Read;
  std::vector<std::unique_ptr<PeImage>> BootImages; // the files the boot manager loaded
  std::vector<BootAttempt> BootTried;
  std::vector<SataControllerStatus> SataAtStart; // the controllers as the running load found them
};

} // namespace board
