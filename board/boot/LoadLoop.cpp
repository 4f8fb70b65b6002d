#include "board/boot/LoadLoop.h"

#include <algorithm>

#include "board/base/Hex.h"
#include "board/firmware/memory/Protection.h"

namespace board {

namespace {

// A CPU fault as a problem: where and why.
std::string FaultText(const StopReason &Stop, const std::string &Region) {
  if (Stop.Fault == FaultKind::Fetch) {
    // No instruction of the image ran yet: the entry point itself is not code.
    const std::string From = Stop.Pc == 0 ? "as the entry point" : "from pc " + Hex(Stop.Pc);
    return "driver fault: executing at " + Hex(Stop.Address) + " (" + Region + ") " + From;
  }
  if (Stop.Size == 0) {
    return std::string("driver fault: ") + FaultText(Stop.Fault) + " at pc " + Hex(Stop.Pc);
  }
  return std::string("driver fault: ") + FaultText(Stop.Fault) + " at " + Hex(Stop.Address) + " (" +
         std::to_string(Stop.Size) + " bytes, " + Region + ") from pc " + Hex(Stop.Pc);
}

} // namespace

// The region an address falls in, for a problem's text.
std::string Where(const ImageTable &Images, const Pool &Memory, const PageMemory &Pages,
                  uint64_t Address) {
  if (std::string Pool = Memory.Region(Address); !Pool.empty()) {
    return Pool;
  }
  if (std::string Allocated = Pages.Region(Address); !Allocated.empty()) {
    return Allocated;
  }
  if (Images.ByAddress(Address) != nullptr) {
    return "image";
  }
  const BoardRegion *Region = RegionOfAddress(Address);
  return Region != nullptr ? Region->Name : "unmapped";
}

ImageRecordFacts RecordFactsOf(const PeImage &Image, uint64_t Base, unsigned Run) {
  ImageRecordFacts Facts;
  Facts.Run = Run;
  Facts.ImageBase = Base;
  Facts.ImageSize = Image.SizeOfImage;
  Facts.Subsystem = Image.Subsystem;
  Facts.FileName = Image.FileName;
  return Facts;
}

std::string LoadLoop::FaultWords(const StopReason &Stop) const {
  if (Stop.Kind != StopKind::Fault) {
    return {};
  }
  auto Named = NameProtectionFault(Stop, Boot.Memory);
  return Named ? std::move(*Named) : FaultText(Stop, Where(Stop.Address));
}

// UEFI 2.10 section 2.1.2: the images are loaded and started one after the other, each a run.
bool LoadLoop::Begin() {
  const size_t Loads = Config.LoadTwice ? 2 : Images.size();
  if (Stopped || Runs.size() >= Loads) {
    return false;
  }
  Boot.Record.Run = static_cast<unsigned>(Runs.size());
  const size_t Index = Images.size() == 1 ? 0 : Runs.size();
  const PeImage &Image = *Images[Index];
  RunResult &Info = Runs.emplace_back();
  ChangesAtLastEnd.reset();
  Info.Image = static_cast<unsigned>(Index);
  Info.FileName = Image.FileName;
  Info.PreferredBase = Image.ImageBase;
  Info.LoadBase = Boot.Images.NextBase();
  const ImageEntry *Laid = nullptr;
  if (Runs.size() == 1 && Preloaded != nullptr) {
    Laid = Boot.Images.Adopt(Image, *Preloaded, *PreRecords);
  } else {
    std::string Why;
    Laid = Boot.Images.Load(Image, {}, Why);
    if (Laid == nullptr) {
      // The parser refuses every image the loader cannot lay out, naming the field, and the
      // options every base without room: what fails here is the board.
      Boot.Record.Problem(NoteKind::BoardFault, std::nullopt,
                          "board fault: the loader cannot lay out an image the parser accepted: " +
                              Why);
      Stopped = true;
      return false;
    }
  }
  StartLaid(Info, *Laid);
  return true;
}

// Readies the CPU at the entry of the image Laid, the load Info records.
void LoadLoop::StartLaid(RunResult &Info, const ImageEntry &Laid) {
  ForeignWrites(0); // what ran before this entry is no doing of this image
  Info.LoadBase = Laid.Base;
  Info.RelocationsApplied = Laid.RelocationsApplied;
  Info.ImageHandle = Laid.Handle;
  Info.LoadedImage = Laid.Records.LoadedImage;
  // The command line's first image is the boot's first guest call; any other load comes after
  // one (an earlier load, or the driver model's and the boot manager's file calls).
  const bool First = Runs.size() == 1 && GivenImages != 0;
  // One image: its first load's words. Several: every room's, so that a call into an image's
  // code from another's load counts for it too.
  if (Span.empty()) {
    Cpu.SetCoverage(Laid.Base, First ? &Executed : nullptr);
  } else {
    Cpu.SetCoverage(Config.LoadBase, &Span);
  }
  Entry = Laid.Entry;
  Boot.Images.Started(Laid.Handle);
  SataAtStart =
      Boot.Devices.SataInUse() ? Boot.Devices.Sata() : std::vector<SataControllerStatus>{};
  // A later load starts on a fresh stack. The clock takes up what the last call ran first: the
  // machine's count starts again with the call.
  if (!First) {
    Boot.Events.Sync(Cpu); // the first load's count is the boot's first
  }
  Call.Prepare(Entry, Info.ImageHandle, SYSTEM_TABLE, !First);
  Boot.Events.Rebase(Cpu);
  Boot.Calls.EnterTop(Info.ImageHandle);
}

// UEFI 7.5, SetWatchdogTimer: "If control is returned to the firmware's boot manager, the
// watchdog timer must be disabled." An application is a boot option the boot manager started:
// the boot manager disables what it left armed, so the watchdog resets nothing and leaving it
// is a warning. Nothing disables it for a driver the dispatcher started: it goes on running and
// resets the platform under whatever runs when it expires, a problem.
void LoadLoop::LeftArmed(const PeImage &Image) {
  const auto Dog = Boot.Services.ArmedWatchdog();
  if (!Dog) {
    return;
  }
  const std::string Armed = "the entry returned with the watchdog armed for " +
                            std::to_string(Dog->first) + " s by SetWatchdogTimer call " +
                            std::to_string(Dog->second);
  if (Image.Subsystem == IMAGE_SUBSYSTEM_EFI_APPLICATION) {
    Boot.Record.Warning(NoteKind::ServiceMisuse, std::nullopt,
                        Armed + ": the boot manager disables it when an application returns " +
                            "(UEFI 7.5)");
    Boot.Services.DisarmWatchdog();
    return;
  }
  Boot.Record.Problem(NoteKind::ServiceMisuse, std::nullopt,
                      Armed + ": nothing disables it when a driver returns, and it resets the " +
                          "platform when it expires (UEFI 7.5)");
}

bool LoadLoop::End(const StopReason &Stop) {
  RunResult &Info = Runs.back();
  const auto Outcome = Call.End(Stop, FaultWords(Stop));
  Boot.Calls.EnterTop(0);
  ForeignWrites(Info.ImageHandle);
  Info.Instructions = Outcome.Instructions;
  Info.AllInstructions = Outcome.AllInstructions;
  Info.StackUsed = Outcome.StackUsed;
  Info.Returned = Outcome.Returned;
  Info.Status = Outcome.Status;
  if (Stop.Kind == StopKind::Handler && EndsByChoice(Stop.Blame)) {
    Info.Reset = Stop.Reason;
  }
  if (Stop.Kind == StopKind::HandOver) {
    // What an OS does once it owns the machine: the boot ends there, as the program meant.
    Info.HandOver = "handed over to the OS at pc " + Hex(Stop.Pc) + ", " +
                    std::to_string(Cpu.Instructions() - Boot.Phase.ExitInstructions) +
                    " instructions after ExitBootServices: " + Stop.Reason;
    Boot.Record.Warning(NoteKind::HandOver, Stop.Pc, Info.HandOver);
  }
  // UEFI 7.1: the entry is called at TPL_APPLICATION and must return at it.
  if (Info.Returned && Boot.Events.Tpl() != TPL_APPLICATION) {
    Boot.Record.Problem(NoteKind::ReturnState, Cpu.Pc(),
                        "the entry returned at " + TplName(Boot.Events.Tpl()) +
                            ", not at the TPL_APPLICATION it was called at");
    Boot.Events.Restore(TPL_APPLICATION);
  }
  if (Info.Returned) {
    LeftArmed(*Images[Info.Image]);
  }
  // UEFI 7.4: the firmware unloads an image whose entry returned an error.
  if (Info.Returned && IsError(Info.Status) && !Boot.Phase.AtRuntime()) {
    Info.Unloaded = Boot.Images.Unload(Info.ImageHandle);
  }
  Info.RegistersAfter = Boot.Devices.Registers();
  if (Boot.Devices.SataInUse()) {
    Info.Sata = SataSince(SataAtStart, Boot.Devices.Sata());
  }
  ChangesAtLastEnd = Boot.Devices.Changes();
  Info.UartLine = Boot.Devices.UartLine();
  Info.UartSent = Boot.Devices.TakeUartSent();
  // After ExitBootServices no further image can be started: the boot services are gone.
  Stopped = !Info.Returned || Boot.Phase.AtRuntime();
  return !Stopped;
}

// Function(Args) in the guest as a call of the firmware's own after dispatch: its status, or
// nothing when it did not return (the boot ends there).
std::optional<uint64_t> LoadLoop::CallGuest(uint64_t Function, const std::vector<uint64_t> &Args,
                                            const std::string &What) {
  Call.Within(What);
  Boot.Events.Sync(Cpu);
  Call.Prepare(Function, Args, false);
  Boot.Events.Rebase(Cpu);
  const StopReason Stop = Cpu.Run(Function);
  const auto Outcome = Call.End(Stop, FaultWords(Stop));
  Call.Within({});
  if (!Outcome.Returned) {
    Stopped = true;
    return std::nullopt;
  }
  return Outcome.Status;
}

// Makes each call the connector asks for, one guest call each; false when one did not return.
bool LoadLoop::RunBindingCalls() {
  while (const auto Wanted = Boot.Connect.Next(Cpu)) {
    const auto Status =
        CallGuest(BindingFunction(*Wanted), BindingArguments(Cpu, *Wanted, 0), Wanted->What);
    Boot.Connect.Returned(Cpu, Status.value_or(0), Status.has_value());
    if (!Status) {
      return false;
    }
  }
  return true;
}

// Each disk that now carries a simple file system is listed, and the file asked for read from
// the first one that has it; false when a call did not return.
bool LoadLoop::WalkFiles() {
  const std::vector<DiskRecord> Disks = Boot.Disks.Records();
  if (Disks.empty()) {
    return true; // no disk, so no volume to list: the handles need not be copied to see that
  }
  FileWalk Walk(Cpu, [this](uint64_t Function, const std::vector<uint64_t> &Args,
                            const std::string &What) { return CallGuest(Function, Args, What); });
  const std::vector<HandleEntry> Now = Boot.Database.All();
  for (const DiskRecord &Disk : Disks) {
    for (const HandleEntry &Handle : Now) {
      for (const Protocol &Entry : Handle.Protocols) {
        if (Handle.Value != Disk.Handle ||
            Entry.Guid != EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID_BYTES) {
          continue;
        }
        VolumeFiles &Listed = Volumes.emplace_back();
        Listed.Disk = Disk.Number;
        Listed.Handle = Disk.Handle;
        Listed.FileSystem = Entry.Interface;
        if (!Walk.List(Listed)) {
          return false;
        }
        if (!Config.ReadPath.empty() && (!Read || !Read->Found)) {
          Read = FileRead{};
          Read->Path = Config.ReadPath;
          Read->Disk = Disk.Number;
          if (!Walk.Read(Entry.Interface, *Read)) {
            return false;
          }
        }
      }
    }
  }
  return true;
}

void LoadLoop::RunDriverModel() {
  // With no image on the command line the boot manager boots from the disks alone.
  if (Stopped || Interrupted || (Runs.empty() && !(GivenImages == 0 && Config.Boot))) {
    return;
  }
  Boot.Connect.ConnectAll();
  if (!RunBindingCalls() || !WalkFiles() || (Config.Boot && !BootManager())) {
    return;
  }
  if (Runs.empty()) {
    Boot.Record.Warning(NoteKind::BootManager, std::nullopt,
                        "boot manager: nothing booted: no image on the command line, and no "
                        "boot option or removable medium started one");
  }
  Boot.Connect.DisconnectAll();
  RunBindingCalls();
}

void LoadLoop::Interrupt() {
  Interrupted = true;
  if (Runs.empty() || Stopped) {
    return;
  }
  RunResult &Info = Runs.back();
  const auto SoFar = Call.SoFar();
  Info.Instructions = SoFar.Instructions;
  Info.AllInstructions = SoFar.AllInstructions;
  Info.StackUsed = SoFar.StackUsed;
  Stopped = true;
}

// The loaded image protocol of every image still loaded, as the image left it, and its device
// path, read as a consumer would read them.
std::vector<LoadedImageReading>
LoadLoop::ReadLoadedImages(const std::vector<RunResult> &Runs) const {
  std::vector<LoadedImageReading> Out;
  for (unsigned Run = 0; Run < Runs.size(); Run++) {
    const RunResult &Info = Runs[Run];
    if (Info.Unloaded || Info.LoadedImage == 0) {
      continue;
    }
    LoadedImageReading Reading{Run, Info.ImageHandle, Info.LoadedImage, {}, {}};
    Cpu.Read(Info.LoadedImage, &Reading.Fields, sizeof Reading.Fields);
    const PathReading Path = ReadDevicePath(
        Cpu, Reading.Fields.FilePath, [this](uint64_t A) { return ExtentIn(Boot.Memory, A); });
    Reading.FilePathText = Path.Problem.empty() ? DevicePathText(Path.Bytes) : Path.Problem;
    Out.push_back(std::move(Reading));
  }
  return Out;
}

// Each image of the command line's words out of the span, from the room its first load took;
// all zero for an image that never ran.
std::vector<std::vector<uint32_t>> LoadLoop::Shares(const std::vector<RunResult> &Ran) const {
  std::vector<std::vector<uint32_t>> Out;
  for (size_t Index = 0; Index < GivenImages; Index++) {
    std::vector<uint32_t> &Words = Out.emplace_back(Images[Index]->SizeOfImage / 4, 0);
    const auto Run = std::find_if(Ran.begin(), Ran.end(),
                                  [Index](const RunResult &R) { return R.Image == Index; });
    if (Run == Ran.end() || Run->LoadBase < Config.LoadBase) {
      continue;
    }
    const uint64_t First = (Run->LoadBase - Config.LoadBase) / 4;
    for (size_t Word = 0; Word < Words.size() && First + Word < Span.size(); Word++) {
      Words[Word] = Span[First + Word];
    }
  }
  return Out;
}

// Called once, at the end of the boot: what the loop kept moves into the result.
BootResult LoadLoop::Assemble() {
  BootResult R;
  R.Runs = std::move(Runs);
  // The driver model's calls run after the last load: what they sent is that load's.
  if (UartText Later = Boot.Devices.TakeUartSent(); !R.Runs.empty()) {
    UartText &Last = R.Runs.back().UartSent;
    const size_t Room = MAX_UART_TEXT - std::min(MAX_UART_TEXT, Last.Bytes.size());
    Last.Bytes += Later.Bytes.substr(0, Room);
    Last.Dropped += Later.Dropped + (Later.Bytes.size() - std::min(Room, Later.Bytes.size()));
  }
  R.Accesses = Boot.Devices.TakeAccesses();
  R.Allocations = Boot.Memory.Allocations();
  R.Stores = Boot.Memory.TakeStores();
  std::vector<std::vector<ServiceCall>> Lists;
  Lists.reserve(4);
  Lists.push_back(Boot.Services.TakeCalls());
  Lists.push_back(Boot.Runtime.TakeCalls());
  Lists.push_back(Boot.Consoles.TakeCalls());
  Lists.push_back(Boot.Disks.TakeCalls());
  Lists.push_back(Boot.Files.TakeCalls());
  Lists.push_back(Boot.Protocols.TakeCalls());
  Lists.push_back(Boot.SataDriver.TakeCalls());
  // A full log kept its first entries whole and counted every later event on its last ones.
  bool Full = R.Accesses.size() >= MAX_LOG_ENTRIES || R.Stores.size() >= MAX_LOG_ENTRIES;
  for (const auto &List : Lists) {
    Full |= List.size() >= MAX_LOG_ENTRIES;
  }
  if (Full) {
    Boot.Record.Notice(NoteLevel::Warning, NoteKind::BoardLimit,
                       "the board keeps " + std::to_string(MAX_LOG_ENTRIES) +
                           " entries of each event log: later events are counted on the last "
                           "ones kept");
  }
  R.Calls = MergeCalls(std::move(Lists));
  R.Console = Boot.Consoles.Streams();
  R.VariableAccesses = Boot.Runtime.Accesses();
  R.Capsules = Boot.Runtime.Capsules();
  R.VariableAccessesDropped = Boot.Runtime.AccessesDropped();
  R.Variables = Boot.Variables.All();
  R.Disks = Boot.Disks.Records();
  R.Sata = Boot.Devices.Sata();
  R.Bindings = Boot.Connect.Events();
  R.Pages = Boot.Services.PagesHandedOut().Allocations();
  R.Events = Boot.Events.All();
  R.NotifyRuns = Boot.Events.Runs();
  R.Stops = Boot.Connect.Stops();
  R.Volumes = std::move(Volumes);
  R.Read = std::move(Read);
  R.BootTried = std::move(BootTried);
  // The handles the image made; the firmware's own apart, and a disk's handle is the board's
  // own, listed with its disk.
  R.FirmwareHandles = Boot.Database.Firmware();
  for (HandleEntry &Handle : Boot.Database.All()) {
    if (std::none_of(R.Disks.begin(), R.Disks.end(),
                     [&Handle](const DiskRecord &Disk) { return Disk.Handle == Handle.Value; })) {
      R.Handles.push_back(std::move(Handle));
    }
  }
  ForeignWrites(0);
  R.LoadedImages = ReadLoadedImages(R.Runs);
  // The firmware's handles, then the image's, as one list would give them.
  const RegionOf InBoot = [this](uint64_t A) { return Where(A); };
  const PoolExtentOf InPool = [this](uint64_t A) { return ExtentIn(Boot.Memory, A); };
  for (const auto *List : {&R.FirmwareHandles, &R.Handles}) {
    for (const HandleEntry &Handle : *List) {
      ReadBackDevice(Cpu, Handle, InBoot, InPool, R.Devices);
    }
  }
  // What a consumer finds reading the published devices back, after the runs.
  for (const auto &Device : R.Devices) {
    for (const auto &Text : Device.Problems) {
      Boot.Record.Problem(NoteKind::Consumer, std::nullopt,
                          "handle " + Hex(Device.Handle) + ": " + Text);
    }
  }
  // A fault asked for whose call never came proves nothing about the image: said, not hidden.
  for (std::string &Text : Boot.Services.UnfiredFaults()) {
    Boot.Record.Warning(NoteKind::FaultInjection, std::nullopt, std::move(Text));
  }
  for (std::string &Text : Boot.Faults.Unfired()) {
    Boot.Record.Warning(NoteKind::FaultInjection, std::nullopt, std::move(Text));
  }
  R.Notes = Boot.Record.Notes();
  R.Killed = Interrupted;
  R.Interrupted = Boot.Record.Has(NoteKind::Interrupted);
  if (!Span.empty()) {
    R.ExecutedByImage = Shares(R.Runs);
    R.Executed = R.ExecutedByImage.front();
  } else {
    R.Executed = std::move(Executed);
  }
  R.InitialRegisters = std::move(InitialRegisters);
  // No device access since the last load ended (the driver model made none) leaves the
  // registers as that load's end recorded them.
  const bool Unchanged = ChangesAtLastEnd && *ChangesAtLastEnd == Boot.Devices.Changes();
  R.FinalRegisters = Unchanged ? R.Runs.back().RegistersAfter : Boot.Devices.Registers();
  R.UartLine = Boot.Devices.UartLine();
  return R;
}

} // namespace board
