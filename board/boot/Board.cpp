// Orchestration of one boot: set-up (engine, memory map, devices, firmware), the loads one
// after the other, each entered through one guest call, and the result assembled from what
// each module recorded.
#include "board/boot/Board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "board/base/Hex.h"
#include "board/boot/AhciStack.h"
#include "board/debug/GdbServer.h"
#include "board/debug/UnicornDebugTarget.h"
#include "board/firmware/dispatch/CallLog.h"
#include "board/firmware/dispatch/Traps.h"
#include "board/firmware/drivermodel/DriverModel.h"
#include "board/firmware/handles/FirmwareProtocols.h"
#include "board/firmware/images/Images.h"
#include "board/firmware/images/LoadedImage.h"
#include "board/firmware/memory/Protection.h"
#include "board/firmware/runtime/LoadOption.h"
#include "board/firmware/tables/DeviceTree.h"
#include "board/firmware/tables/Firmware.h"
#include "board/loader/Loader.h"

namespace board {

namespace {

bool InTrapPage(uint64_t Pc) { return TRAP_REGION.Contains(Pc); }

// The stops that end a run as the program chose, not as a fault: a reset (ResetSystem, a
// capsule's), a wait for a keystroke when none was left.
bool EndsByChoice(NoteKind Kind) {
  return Kind == NoteKind::SystemReset || Kind == NoteKind::InputEnded;
}

// The driver's instruction a stop is about: a service call's trap is the firmware's, so the
// instruction is the call that entered it.
uint64_t DriverPc(const Machine &Cpu, const StopReason &Stop) {
  return InTrapPage(Stop.Pc) ? Cpu.CallSite() : Stop.Pc;
}

// The shape every image gnu-efi builds has (objcopy -O binary of an ELF linked at 0): the last
// section's FileAlignment padding left out of the file and SizeOfImage not rounded up to
// SectionAlignment, each laid out as firmware loaders lay it out, and nothing else to warn of.
bool GnuEfiShape(const PeImage &Image) {
  const size_t Lenient = size_t{Image.TailPaddingLeftOut} + size_t{Image.SizeOfImageRounded};
  return Image.ImageBase == 0 && Lenient != 0 && Lenient == Image.Warnings.size();
}

// Started with the profile not enforced, an image of that shape whose one broken rule is the
// NX_COMPAT objcopy never sets: the rule goes into the shape's line instead of a warning of its
// own.
bool FoldsNxCompat(const PeImage &Image, const BoardConfig &Config) {
  return Config.Protection != ProtectionMode::On && GnuEfiShape(Image) &&
         (Image.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) == 0 &&
         CheckProtectionProfile(Image).size() == 1;
}

// Each image's loader warnings; with several images each names its file. The warnings of the
// gnu-efi shape, which its author cannot act on one by one, are one line naming it.
void LoaderWarnings(Journal &Record, const ImageList &Images, const BoardConfig &Config) {
  for (const PeImage *Image : Images) {
    const std::string File = Images.size() > 1 ? Printable(Image->FileName) + ": " : "";
    if (GnuEfiShape(*Image)) {
      std::string Parts =
          Image->TailPaddingLeftOut
              ? "the last section's FileAlignment padding is not in the file (zeros)"
              : "";
      if (Image->SizeOfImageRounded) {
        Parts += (Parts.empty() ? "" : ", ") + std::string("SizeOfImage ") +
                 Hex(Image->DeclaredSizeOfImage) + " is rounded up to SectionAlignment (" +
                 Hex(Image->SizeOfImage) + ")";
      }
      if (FoldsNxCompat(*Image, Config)) {
        Parts += "; booted although it breaks the memory-protection profile (--protection on "
                 "refuses it): NX_COMPAT is not set in DllCharacteristics " +
                 Hex(Image->DllCharacteristics);
      }
      Record.Warning(NoteKind::Loader, std::nullopt,
                     "loader: " + File +
                         "the gnu-efi image shape (objcopy of an ELF linked at 0), laid out as "
                         "firmware loaders lay it out: " +
                         Parts);
      continue;
    }
    for (const auto &Text : Image->Warnings) {
      Record.Warning(NoteKind::Loader, std::nullopt, "loader: " + File + Text);
    }
  }
}

// The span above the load base where the machine keeps the exact pc from the start: the rooms
// The image table widens it for images laid out past it.
// of both --load-twice copies, or of every image of the command line.
uint64_t TrackedSpan(const ImageList &Images) {
  uint64_t Span = 0;
  for (const PeImage *Image : Images) {
    Span += LoadSlotSize(Image->SizeOfImage);
  }
  return std::max(Span, 2 * LoadSlotSize(Images.front()->SizeOfImage));
}

// The modules of one boot, each recording into the one journal.
struct Modules {
  Journal Record;
  FaultPlan Faults; // --fail, asked by every module that serves calls
  Soc Devices;
  Pool Memory;
  Handles Database;
  GuestCalls Calls; // the firmware's calls into the guest: notify functions
  EventTable Events;
  BootServices Services;
  RunningClock Clock; // the time of day on the events' clock
  VariableStore Variables;
  RuntimeServices Runtime;
  Console Consoles;
  DiskServices Disks;
  FatFileSystems Files;        // the firmware's own FAT driver, on every disk and partition
  AhciStack SataDriver;        // the firmware's AHCI bus driver, when a SATA disk is attached
  FirmwareProtocols Protocols; // device path utilities and to-text, decompress
  Connector Connect;
  ImageTable Images;   // every image of the boot, on the engine Cpu
  TrapDispatch Traps;  // the trap page's ranges, each to the module that serves it
  FirmwarePhase Phase; // boot services, their exit, runtime: what the services share
  GuestDma Dma;        // guest memory as the SATA controllers reach it
  TableWrites Patches; // the image's stores into the firmware's tables

  static SocPowerOn PowerOnOf(const BoardConfig &Config) {
    return {Config.PllWord,        Config.UartRegisters, Config.Txfe,
            Config.TxfeAfterReads, Config.SataRegisters, Config.BusyAfterTxfe};
  }
  // The loader's warnings about the file, then RulesBroken: of the memory-protection profile, by
  // an image booted all the same; each is a warning before anything else happens.
  Modules(Machine &Cpu, const ImageList &Images, const BoardConfig &Config,
          const std::vector<std::string> &RulesBroken)
      : Faults(Config.Failures), Devices(PowerOnOf(Config), Record),
        Memory(Config.PoolAlignment, Config.PoolGuard, Record), Calls(Record),
        Events(Record, Calls),
        Services(Memory, Database, {Config.AllocFaults, Config.InstallStatuses}, Record, Calls,
                 Events, Config.Services),
        Clock(Events), Runtime(Memory, Clock, Variables, Record, Config.Services),
        Consoles(Memory, Record), Disks(Config.Disks, Memory, Record), Files(Memory, Record),
        SataDriver(Devices, Memory, Database, Disks, Record), Protocols(Memory, Record),
        Connect(Database, Memory, Record),
        Images(Cpu, Database, Services.PageMap(), Config.LoadBase,
               Config.LoadBase + TrackedSpan(Images)),
        Dma(Cpu, Memory), Patches(Record) {
    Devices.UseDma(Dma);
    Services.UseDriverModel(Connect);
    Services.UseImages(this->Images);
    this->Images.OnUnload([this](const ImageEntry &Image) { Services.CheckUnloaded(Image); });
    Services.UsePhase(Phase);
    Runtime.UsePhase(Phase);
    Runtime.UseEvents(Events, Calls);
    if (!Config.Failures.empty()) {
      Services.UseFaults(Faults);
      Runtime.UseFaults(Faults);
      Consoles.UseFaults(Faults);
      Disks.UseFaults(Faults);
    }
    Services.PageMap().Resize(Config.Memory);
    Services.SetStrict(Config.Strict);
    Traps.Route(BOOT_SERVICE_TRAPS, Services);
    Traps.Route(BOARD_RETURN_TRAPS, Calls);
    Traps.Route(RUNTIME_SERVICE_TRAPS, Runtime);
    Traps.Route(CONSOLE_TRAPS, Consoles);
    Traps.Route(DISK_TRAPS, Disks);
    Traps.Route(FILE_TRAPS, Files);
    Disks.UseFileSystems(Files);
    if (!Config.Sata.empty()) {
      Traps.Route(FIRMWARE_DRIVER_TRAPS, SataDriver);
      Disks.ExpectDrivenDisks();
    }
    Traps.Route(FIRMWARE_PROTOCOL_TRAPS, Protocols);
    Traps.HoldToTpl([this] { return Events.Tpl(); }, Record);
    // UEFI 4.3.1: the console handles carry the protocols the system table points at.
    // UEFI 2.6.1 and 4.3.1: ConsoleInHandle carries the extended text input protocol too.
    Database.AddFirmwareHandle(CONSOLE_IN_HANDLE,
                               {{EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID_BYTES, CONSOLE_IN},
                                {EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID_BYTES, CONSOLE_IN_EX}});
    Database.AddFirmwareHandle(FIRMWARE_PROTOCOLS_HANDLE, FirmwareProtocols::Interfaces());
    Consoles.Type(Config.Keys);
    Events.UseKeyboard([this] { return Consoles.KeyPending(); });
    Database.AddFirmwareHandle(CONSOLE_OUT_HANDLE,
                               {{EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID_BYTES, CONSOLE_OUT}});
    Database.AddFirmwareHandle(STANDARD_ERROR_HANDLE,
                               {{EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID_BYTES, STANDARD_ERROR}});
    // Checked when the options were read: each seeds as SetVariable would store it.
    for (const Variable &Seed : Config.Variables) {
      Variables.Set(Seed.Name, Seed.Vendor, Seed.Attributes, Seed.Data);
    }
    LoaderWarnings(Record, Images, Config);
    if (Config.Protection == ProtectionMode::Warn && !RulesBroken.empty()) {
      std::string Rules;
      for (const auto &Rule : RulesBroken) {
        Rules += (Rules.empty() ? "" : "; ") + Rule;
      }
      Record.Warning(NoteKind::Protection, std::nullopt,
                     "memory protection: booted although it breaks the profile firmware with "
                     "memory protection enforces (--protection on refuses it): " +
                         Rules);
      return;
    }
    for (const auto &Rule : RulesBroken) {
      Record.Warning(NoteKind::Protection, std::nullopt, "memory protection: " + Rule);
    }
  }
};

// Maps every region and binds every hook of a new engine to the boot's modules.
bool SetUp(Machine &Cpu, Modules &Boot, const BoardConfig &Config, const ImageList &Images,
           std::string &Error) {
  if (!Cpu.Open(Error) || !Boot.Devices.Attach(Cpu, Error) ||
      !InstallFirmware(Cpu, Boot.Traps, Error) || !Boot.Memory.Attach(Cpu, Error) ||
      !MapRegion(Cpu, IMAGE_RECORD_REGION, Error) || !MapRegion(Cpu, STACK_REGION, Error) ||
      !MapRegion(Cpu, CHILD_HANDLE_REGION, Error) || !MapRegion(Cpu, LOAD_SCRATCH_REGION, Error) ||
      ((!Config.Disks.empty() || !Config.Sata.empty()) && !Boot.Files.Attach(Cpu, Error)) ||
      !Boot.Disks.Install(Cpu, Boot.Database, Error) ||
      !AttachSataDisks(Boot.Devices, Config.Sata, Error) ||
      (!Config.DeviceTree.empty() &&
       !Boot.Services.InstallTable(Cpu, EFI_DTB_TABLE_GUID_BYTES, Config.DeviceTree, Error))) {
    return false;
  }
  Boot.Patches.Attach(Cpu);
  if (!Config.Sata.empty()) {
    Boot.SataDriver.Install(Cpu);
  }
  Cpu.SetInterruptHandler(Boot.Events);
  Cpu.Fill(STACK_BASE, STACK_FILL, STACK_SIZE);
  // Page allocations are filled when handed out and unmapped at the end of each boot.
  Cpu.Unsaved(PAGE_MEMORY_BASE, PAGE_MEMORY_SIZE);
  // The exact pc is kept over the images' rooms; elsewhere a block's start is close enough.
  Cpu.TrackPc(Config.LoadBase, Config.LoadBase + TrackedSpan(Images));
  return true;
}

// Hands an engine the last boot ran on to this boot's modules.
void Adopt(Machine &Cpu, Modules &Previous, Modules &Next) {
  Cpu.Retarget(Previous.Devices, Next.Devices);
  // The last boot's pool pages go before this boot's pool lays out its own at the same
  // addresses.
  Next.Memory.TakeOver(Cpu, Previous.Memory);
  Previous.Services.ReleasePages(Cpu);
  Next.Patches.TakeOver(Cpu, Previous.Patches);
  Cpu.SetTrapHandler(Next.Traps);
  Cpu.SetInterruptHandler(Next.Events);
}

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

// One call of guest code the way firmware makes it (UEFI 2.10 section 2.3.6: AAPCS64, the
// arguments in x0 and x1, the return address in x30): a fresh frame with the callee-saved
// registers filled, the instruction budget, and on return the state the callee had to
// preserve checked. The entry point is called through it; so is any other guest function.
class GuestCall {
public:
  // Nested: the calls the firmware makes into the guest from inside a service, which a stop
  // may come in.
  GuestCall(Machine &Cpu, Journal &Record, uint64_t Budget, GuestCalls &Nested)
      : Cpu(Cpu), Record(Record), Budget(Budget), Nested(Nested) {}

  // Readies the CPU to run Function(Arg0, Arg1) on a stack filled afresh when FreshStack.
  void Prepare(uint64_t Function, uint64_t Arg0, uint64_t Arg1, bool FreshStack) {
    const uint64_t Args[] = {Arg0, Arg1};
    Prepare(Function, Args, 2, FreshStack);
  }
  // The same with up to eight arguments, x0 to x7.
  void Prepare(uint64_t Function, const std::vector<uint64_t> &Args, bool FreshStack) {
    Prepare(Function, Args.data(), Args.size(), FreshStack);
  }
  // The call the next one is, for its problems ("Start of driver binding 0x..."); empty for
  // an entry point.
  void Within(std::string What) { Context = std::move(What); }
  // What a call that stopped leaves: its problem when it did not return (Fault: how a CPU fault
  // is worded), the callee-saved checks when it did.
  struct Outcome {
    bool Returned = false;
    uint64_t Status = 0; // x0 on return
    uint64_t Instructions = 0, AllInstructions = 0, StackUsed = 0;
  };
  Outcome End(const StopReason &Stop, const std::string &Fault);
  // What ran of a call that has not ended (the debugger ended it).
  Outcome SoFar() const;

private:
  Machine &Cpu;
  Journal &Record;
  uint64_t Budget;
  GuestCalls &Nested;
  SystemState Entry; // as the firmware hands the CPU to the callee
  std::string Context;

  void Prepare(uint64_t Function, const uint64_t *Args, size_t Count, bool FreshStack);
  uint64_t StackUsed() const;
  // Registers false: the entry ended through Exit, a legal way out from any depth of its stack,
  // so only the system state is checked.
  void CheckPreserved(uint64_t ReturnPc, bool Registers);
  void NameStop(const StopReason &Stop, const std::string &Fault);
};

void GuestCall::Prepare(uint64_t Function, const uint64_t *Args, size_t Count, bool FreshStack) {
  // The stack holds the fill (set-up put it there, a reused engine's snapshot puts it back), so
  // the depth the callee used can be read off afterwards.
  if (FreshStack) {
    Cpu.Fill(STACK_BASE, STACK_FILL, STACK_SIZE);
    // Page allocations are filled when handed out and unmapped at the end of each boot.
    Cpu.Unsaved(PAGE_MEMORY_BASE, PAGE_MEMORY_SIZE);
  }
  // The marker values every call into the guest gives the callee-saved registers (AAPCS64
  // 6.1.1), so that corruption shows.
  for (unsigned Reg = 19; Reg <= 28; Reg++) {
    Cpu.SetX(Reg, GUEST_X_FILL + Reg);
  }
  Cpu.SetX(29, GUEST_FP_FILL);
  for (unsigned Reg = 8; Reg < 16; Reg++) {
    Cpu.SetD(Reg, GUEST_D_FILL + (Reg - 8));
  }
  Cpu.SetSp(ENTRY_SP);
  Entry = Cpu.ReadSystemState();
  for (unsigned Index = 0; Index < 8; Index++) {
    Cpu.SetX(Index, Index < Count ? Args[Index] : 0);
  }
  Cpu.SetX(30, RETURN_TRAP);
  Cpu.SetBudget(Budget);
  Cpu.ResetCounters();
  Cpu.SetPc(Function);
}

// A run that ended any other way than by returning is named, with where and why, and the call
// it was in when that was not an entry point.
void GuestCall::NameStop(const StopReason &Stop, const std::string &Fault) {
  if (Stop.Kind == StopKind::Returned) {
    return; // nothing to name, so no words to make
  }
  // A stop inside a notify function (or another call the firmware made) says which; so does
  // one in a call the firmware made after dispatch.
  const std::string Inner = Nested.Inside();
  const std::string In =
      Context.empty()
          ? Inner
          : (Inner.empty() ? " (in " + Context + ")"
                           : Inner.substr(0, Inner.size() - 1) + ", in " + Context + ")");
  switch (Stop.Kind) {
  case StopKind::Returned:
    return;
  case StopKind::Fault:
    Record.Problem(NoteKind::DriverFault, Stop.Pc, Fault + In);
    return;
  case StopKind::Budget:
    Record.Problem(NoteKind::Budget, Stop.Pc,
                   "driver ran past the instruction budget of " + std::to_string(Budget) +
                       " at pc " + Hex(Stop.Pc) + In);
    return;
  case StopKind::Handler:
    if (Stop.Blame == NoteKind::Interrupted) { // the user's choice: no fault of the image
      Record.Warning(Stop.Blame, DriverPc(Cpu, Stop),
                     "interrupted (SIGINT) at pc " + Hex(DriverPc(Cpu, Stop)) +
                         ": the boot did not end" + In);
      return;
    }
    if (EndsByChoice(Stop.Blame)) {
      Record.Warning(Stop.Blame, DriverPc(Cpu, Stop), Stop.Reason + In); // the driver's choice
      return;
    }
    Record.Problem(Stop.Blame, DriverPc(Cpu, Stop), Stop.Reason + In);
    return;
  case StopKind::Instruction:
    Record.Problem(NoteKind::DriverFault, Stop.Pc, "driver fault: " + Stop.Reason + In);
    return;
  case StopKind::Engine:
    Record.Problem(NoteKind::BoardFault, Stop.Pc,
                   "board fault: " + Stop.Reason + " at pc " + Hex(Stop.Pc) + In);
    return;
  case StopKind::HandOver:
    return; // the boot's own end, named by the load loop, which knows when boot services ended
  }
}

// The lowest byte below the entry's SP that no longer holds the fill.
uint64_t GuestCall::StackUsed() const {
  const uint64_t SpOffset = ENTRY_SP - STACK_BASE;
  return SpOffset - Cpu.Filled(STACK_BASE, SpOffset, STACK_FILL);
}

// ReturnPc: the callee's last instruction, the return.
void GuestCall::CheckPreserved(uint64_t ReturnPc, bool Registers) {
  for (std::string &Text : BrokenOnReturn(Cpu, ENTRY_SP, Entry, Registers)) {
    Record.Problem(NoteKind::ReturnState, ReturnPc,
                   Context.empty() ? std::move(Text) : Context + ": " + Text);
  }
}

GuestCall::Outcome GuestCall::SoFar() const {
  Outcome Out;
  Out.Instructions = Cpu.CodeInstructions();
  Out.AllInstructions = Cpu.Instructions();
  Out.StackUsed = StackUsed();
  return Out;
}

GuestCall::Outcome GuestCall::End(const StopReason &Stop, const std::string &Fault) {
  NameStop(Stop, Fault);
  Outcome Out = SoFar();
  Out.Returned = Stop.Kind == StopKind::Returned;
  const bool Exited = Nested.TakeTopExit(); // UEFI 7.4: Exit ends the entry as a return does
  if (Out.Returned) {
    Out.Status = Cpu.X(0);
    CheckPreserved(Cpu.Pc(), !Exited);
  }
  return Out;
}

// The boot's loads, one after the other: each laid out (the first one may already be, on a
// reused engine), its entry called, and the image unloaded when the entry returned an error.
// Run to its end by Boot and step by step by a debugger, the same way.
class LoadLoop {
public:
  // Images: loaded and started in order (the one image twice with LoadTwice).
  LoadLoop(const ImageList &Images, const BoardConfig &Config, Machine &Cpu, Modules &Boot,
           const LoadedImage *Preloaded = nullptr, const ImageRecords *PreRecords = nullptr)
      : Images(Images), Config(Config), Cpu(Cpu), Boot(Boot), Preloaded(Preloaded),
        PreRecords(PreRecords), Call(Cpu, Boot.Record, Config.InstructionBudget, Boot.Calls) {
    Cpu.WatchHandOver(false); // a reused engine's last boot may have exited boot services
    Executed.assign(Images.front()->SizeOfImage / 4, 0);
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
  uint64_t Budget() const { return Config.InstructionBudget; }

private:
  ImageList Images; // the command line's, then each the boot manager loads
  const BoardConfig &Config;
  Machine &Cpu;
  Modules &Boot;
  const LoadedImage *Preloaded;
  const ImageRecords *PreRecords; // the first load's records, written with Preloaded
  GuestCall Call;
  std::vector<RunResult> Runs;
  std::vector<uint32_t> Executed;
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
  std::string FaultWords(const StopReason &Stop) const {
    if (Stop.Kind != StopKind::Fault) {
      return {};
    }
    auto Named = NameProtectionFault(Stop, Boot.Memory);
    return Named ? std::move(*Named) : FaultText(Stop, Where(Stop.Address));
  }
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
};

ImageRecordFacts RecordFactsOf(const PeImage &Image, uint64_t Base, unsigned Run) {
  ImageRecordFacts Facts;
  Facts.Run = Run;
  Facts.ImageBase = Base;
  Facts.ImageSize = Image.SizeOfImage;
  Facts.Subsystem = Image.Subsystem;
  Facts.FileName = Image.FileName;
  return Facts;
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
  Cpu.SetCoverage(Laid.Base, Runs.size() == 1 ? &Executed : nullptr);
  Entry = Laid.Entry;
  Boot.Images.Started(Laid.Handle);
  // A second load starts on a fresh stack. The clock takes up what the last call ran first: the
  // machine's count starts again with the call.
  if (Runs.size() > 1) {
    Boot.Events.Sync(Cpu); // the first load's count is the boot's first
  }
  Call.Prepare(Entry, Info.ImageHandle, SYSTEM_TABLE, Runs.size() > 1);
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
  if (Stopped || Interrupted || Runs.empty()) {
    return;
  }
  Boot.Connect.ConnectAll();
  if (!RunBindingCalls() || !WalkFiles() || (Config.Boot && !BootManager())) {
    return;
  }
  Boot.Connect.DisconnectAll();
  RunBindingCalls();
}

// UEFI 2.10 section 3.5.1.1: the file a removable medium (or a disk with no boot option of its
// own) boots, for AArch64.
constexpr char REMOVABLE_MEDIA_FILE[] = "\\EFI\\BOOT\\BOOTAA64.EFI";
constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4; // UEFI 7.2: the LoadOptions buffer's type

// A CHAR16 text for the report: each character outside printable ASCII as '?'.
std::string AsciiOf(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    Out.push_back(C >= 0x20 && C <= 0x7E ? static_cast<char>(C) : '?');
  }
  return Out;
}

// Section 10.3.5.1, the hard drive media node: type 4, sub-type 1.
bool HardDriveNode(const std::vector<uint8_t> &Path) {
  return Path.size() >= 4 && Path[0] == 0x04 && Path[1] == 0x01;
}

bool EndsWith(const std::vector<uint8_t> &Bytes, const std::vector<uint8_t> &Tail) {
  return Tail.size() <= Bytes.size() &&
         std::equal(Tail.begin(), Tail.end(), Bytes.end() - static_cast<ptrdiff_t>(Tail.size()));
}

// One file from one volume, as LoadImage would take it: read through the volume's simple file
// system, laid out with the volume's handle as DeviceHandle and the media file path as FilePath
// (sections 7.4 and 9.1), its LoadOptions written, then started and run to its end. Found: the
// volume holds Path. False when the run did not return (the boot ends there).
bool LoadLoop::BootFrom(BootAttempt &Tried, const DiskRecord &Disk, uint64_t FileSystem,
                        const std::string &Path, const std::vector<uint8_t> &LoadOptions,
                        bool &Found) {
  FileWalk Walk(Cpu, [this](uint64_t Function, const std::vector<uint64_t> &Args,
                            const std::string &What) { return CallGuest(Function, Args, What); });
  FileRead File;
  File.Path = Path;
  File.Disk = Disk.Number;
  std::vector<uint8_t> Bytes;
  if (!Walk.Read(FileSystem, File, &Bytes)) {
    Tried.Outcome = "the file system's call did not return: " + File.Problem;
    return false;
  }
  Found = File.Found && File.Problem.empty() && !IsError(File.Status);
  if (!Found) {
    return true;
  }
  Tried.Disk = Disk.Number;
  std::string Error;
  auto Parsed = ParsePeImage(std::move(Bytes), Error);
  if (!Parsed) {
    Tried.Outcome = "the loader refuses it: " + Error;
    return true;
  }
  auto &Image = BootImages.emplace_back(std::make_unique<PeImage>(std::move(*Parsed)));
  Image->FileName = Path.substr(Path.rfind('\\') + 1);
  ImageOrigin Origin;
  Origin.DeviceHandle = Disk.Handle;
  Origin.FilePath = MediaFilePath(Path);
  Origin.DevicePath = WithoutEnd(Disk.PathBytes);
  Origin.DevicePath.insert(Origin.DevicePath.end(), Origin.FilePath.begin(), Origin.FilePath.end());
  std::string Why;
  const ImageEntry *Laid = Boot.Images.Load(*Image, Origin, Why);
  if (Laid == nullptr) {
    Tried.Outcome = "cannot be laid out: " + Why;
    return true;
  }
  // Section 9.1: LoadOptions points at LoadOptionsSize bytes the image may read, in memory the
  // firmware allocated for it.
  if (!LoadOptions.empty()) {
    const auto Buffer = Boot.Memory.Allocate(Cpu, EFI_BOOT_SERVICES_DATA, LoadOptions.size(), 0);
    if (!Buffer) {
      Tried.Outcome = "no pool memory left for its LoadOptions";
      Boot.Images.Unload(Laid->Handle);
      return true;
    }
    Cpu.Write(*Buffer, LoadOptions.data(), LoadOptions.size());
    const auto Size = static_cast<uint32_t>(LoadOptions.size());
    Cpu.Write(Laid->Records.LoadedImage + offsetof(efi::LoadedImageProtocol, LoadOptionsSize),
              &Size, sizeof Size);
    Cpu.Write64(Laid->Records.LoadedImage + offsetof(efi::LoadedImageProtocol, LoadOptions),
                *Buffer);
  }
  Images.push_back(Image.get());
  Boot.Record.Run = static_cast<unsigned>(Runs.size());
  RunResult &Info = Runs.emplace_back();
  ChangesAtLastEnd.reset();
  Info.Image = static_cast<unsigned>(Images.size() - 1);
  Info.FileName = Image->FileName;
  Info.PreferredBase = Image->ImageBase;
  Tried.Run = static_cast<unsigned>(Runs.size() - 1);
  StartLaid(Info, *Laid);
  const bool Returned = End(Cpu.Run(Entry));
  const RunResult &Ran = Runs.back();
  if (Ran.Returned) {
    Tried.Outcome = "returned " + StatusName(Ran.Status) + " (" + Hex(Ran.Status) + ")";
  } else {
    Tried.Outcome = "did not return: the boot ended in it";
  }
  return Returned;
}

// The file DevicePath names (section 3.1.2): a whole path from a volume's device, a short form
// that begins with the volume's HD() node, or a file path alone, looked for on every volume in
// turn. False when a run did not return.
bool LoadLoop::BootFile(BootAttempt &Tried, const std::vector<uint8_t> &DevicePath,
                        const std::vector<uint8_t> &LoadOptions) {
  const std::vector<DiskRecord> Disks = Boot.Disks.Records();
  const std::vector<uint8_t> Path = WithoutEnd(DevicePath);
  for (const VolumeFiles &Volume : Volumes) {
    const auto Disk = std::find_if(Disks.begin(), Disks.end(),
                                   [&](const DiskRecord &D) { return D.Number == Volume.Disk; });
    if (Disk == Disks.end()) {
      continue;
    }
    const std::vector<uint8_t> Device = WithoutEnd(Disk->PathBytes);
    std::vector<uint8_t> Rest;
    if (Tried.Path.empty() || !DevicePath.empty()) {
      size_t Skip = 0;
      if (Path.size() >= Device.size() && std::equal(Device.begin(), Device.end(), Path.begin())) {
        Skip = Device.size(); // the whole path from the device
      } else if (HardDriveNode(Path)) {
        const size_t Length = Path[2] | (Path[3] << 8);
        const std::vector<uint8_t> Node(
            Path.begin(), Path.begin() + static_cast<ptrdiff_t>(std::min(Length, Path.size())));
        if (!EndsWith(Device, Node)) {
          continue; // another partition's short form
        }
        Skip = Node.size();
      } else if (FilePathName(DevicePath) == std::nullopt) {
        continue; // a device path that is not this volume's
      }
      Rest.assign(DevicePath.begin() + static_cast<ptrdiff_t>(Skip), DevicePath.end());
      const auto Name = FilePathName(Rest);
      if (!Name) {
        continue;
      }
      Tried.Path = *Name;
    }
    bool Found = false;
    if (!BootFrom(Tried, *Disk, Volume.FileSystem, Tried.Path, LoadOptions, Found)) {
      return false;
    }
    if (Found) {
      return true;
    }
  }
  if (Tried.Outcome.empty()) {
    Tried.Outcome = Tried.Path.empty() ? "no volume's device path begins FilePathList " +
                                             DevicePathText(DevicePath)
                                       : "no volume holds it";
  }
  return true;
}

// The boot manager (UEFI 2.10 section 3.1.1), once every controller is connected: the path
// --boot-path names, else each option of BootOrder in turn (section 3.3), else the
// removable-media file on every volume (section 3.5.1.1). An image that returns passes the boot
// on to the next. False when a run did not return.
bool LoadLoop::BootManager() {
  std::vector<uint8_t> Given;
  if (!Config.LoadOptions.empty()) {
    for (char16_t C : Config.LoadOptions) {
      Given.push_back(static_cast<uint8_t>(C & 0xFF));
      Given.push_back(static_cast<uint8_t>(C >> 8));
    }
    Given.insert(Given.end(), {0, 0});
  }
  const auto Note = [this](const std::string &Text) {
    Boot.Record.Warning(NoteKind::BootManager, std::nullopt, "boot manager: " + Text);
  };
  if (!Config.BootPath.empty()) {
    BootAttempt &Tried = BootTried.emplace_back();
    Tried.Option = "--boot-path";
    Tried.Path = Config.BootPath;
    return BootFile(Tried, {}, Given);
  }
  bool Started = false;
  const Variable *Order = Boot.Variables.Find(u"BootOrder", EFI_GLOBAL_VARIABLE_GUID_BYTES);
  std::optional<std::vector<uint16_t>> Numbers;
  if (Order != nullptr) {
    Numbers = ParseBootOrder(Order->Data);
    if (!Numbers) {
      Note("BootOrder holds " + std::to_string(Order->Data.size()) +
           " bytes, no array of UINT16 (UEFI 2.10 section 3.3): its options are not tried");
    }
  }
  for (uint16_t Number : Numbers.value_or(std::vector<uint16_t>{})) {
    BootAttempt &Tried = BootTried.emplace_back();
    const std::u16string Name = BootOptionName(Number);
    Tried.Option = std::string(Name.begin(), Name.end());
    const Variable *Option = Boot.Variables.Find(Name, EFI_GLOBAL_VARIABLE_GUID_BYTES);
    if (Option == nullptr) {
      Tried.Outcome = "no such variable";
      Note("BootOrder names " + Tried.Option + ", which the variable store does not hold");
      continue;
    }
    std::string Problem;
    const auto Parsed = ParseLoadOption(Option->Data, Problem);
    if (!Parsed) {
      Tried.Outcome = "malformed EFI_LOAD_OPTION: " + Problem;
      Note(Tried.Option + " is no EFI_LOAD_OPTION (UEFI 2.10 section 3.1.3): " + Problem);
      continue;
    }
    Tried.Option += " \"" + AsciiOf(Parsed->Description) + "\"";
    if ((Parsed->Attributes & load_option::ACTIVE) == 0) {
      Tried.Outcome = "skipped: LOAD_OPTION_ACTIVE is clear";
      continue;
    }
    // Section 3.3, BootCurrent: the option selected for the current boot.
    Boot.Variables.Set(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID_BYTES,
                       EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       {static_cast<uint8_t>(Number & 0xFF), static_cast<uint8_t>(Number >> 8)});
    if (!BootFile(Tried, Parsed->FilePath, Given.empty() ? Parsed->OptionalData : Given)) {
      return false;
    }
    Started = Started || Tried.Run.has_value();
  }
  if (Started) {
    return true;
  }
  BootAttempt &Tried = BootTried.emplace_back();
  Tried.Option = "removable media";
  Tried.Path = REMOVABLE_MEDIA_FILE;
  return BootFile(Tried, {}, Given);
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
  R.Executed = std::move(Executed);
  R.InitialRegisters = std::move(InitialRegisters);
  // No device access since the last load ended (the driver model made none) leaves the
  // registers as that load's end recorded them.
  const bool Unchanged = ChangesAtLastEnd && *ChangesAtLastEnd == Boot.Devices.Changes();
  R.FinalRegisters = Unchanged ? R.Runs.back().RegistersAfter : Boot.Devices.Registers();
  R.UartLine = Boot.Devices.UartLine();
  return R;
}

// A firmware with memory protection checks the profile before it starts an image: On, it
// refuses a breaking image, each broken rule a problem; else it boots it, Boot given the rules.
template <typename Booting>
BootResult UnderProfile(const ImageList &Images, const BoardConfig &Config, Booting &&Boot) {
  std::vector<std::string> RulesBroken;
  for (const PeImage *Image : Images) {
    const std::string File = Images.size() > 1 ? Printable(Image->FileName) + ": " : "";
    if (FoldsNxCompat(*Image, Config)) {
      continue; // said in the image's loader line
    }
    for (const std::string &Rule : CheckProtectionProfile(*Image)) {
      RulesBroken.push_back(File + Rule);
    }
  }
  if (RulesBroken.empty() || Config.Protection != ProtectionMode::On) {
    return Boot(RulesBroken);
  }
  Journal Record;
  LoaderWarnings(Record, Images, Config);
  for (const auto &Rule : RulesBroken) {
    Record.Problem(NoteKind::Protection, std::nullopt, "memory protection: " + Rule);
  }
  BootResult Refused;
  Refused.Started = false;
  Refused.Notes = Record.Notes();
  return Refused;
}

BootResult SetUpFailed(const std::string &Error) {
  Journal Record;
  Record.Problem(NoteKind::BoardFault, std::nullopt, "board fault: " + Error);
  BootResult Result;
  Result.Notes = Record.Notes();
  return Result;
}

double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// After the debugger lets go, each slice runs to the end of a load at the latest (the budget
// bounds it); a boot has at most two loads, so this many slices always reach its end.
constexpr unsigned SLICES_TO_FINISH = 8;

// A boot driven by a debugger: the target's run function advances the load loop by a number of
// instructions, crossing from one load to the next, and ends it with the board's exit status.
class BootUnderDebugger : public DebugHooks {
public:
  BootUnderDebugger(Machine &Cpu, LoadLoop &Loads)
      : Cpu(Cpu), Loads(Loads),
        Target(Cpu.Engine(), [this](uint64_t Count) { return Advance(Count); }) {}
  bool BeforeInstruction(uint64_t Pc) override { return Target.BeforeInstruction(Pc); }
  bool OnMemoryAccess(uint64_t Address, unsigned Size, bool Write) override {
    return Target.OnMemoryAccess(Address, Size, Write);
  }
  DebugTarget &Debugged() { return Target; }
  bool Start() {
    Cpu.Debug(*this);
    return Loads.Begin();
  }
  std::optional<StopEvent> Advance(uint64_t Count);
  // The seconds Advance ran the boot: the emulation, without the debugger's waits between.
  double BusySeconds() const { return Busy; }
  void Finish();
  void Kill();
  // The debugger could not be served: the board's fault, and the boot ends where it is.
  void Abandon(const std::string &Error);
  BootResult Take() { return std::move(*Final); }

private:
  Machine &Cpu;
  LoadLoop &Loads;
  UnicornDebugTarget Target;
  std::optional<BootResult> Final;
  double Busy = 0;

  StopEvent End();
  std::optional<StopEvent> Step(uint64_t Count);
};

StopEvent BootUnderDebugger::End() {
  if (!Final) {
    Final = Loads.Assemble();
  }
  StopEvent Event;
  Event.Reason = StopEvent::Exited;
  Event.ExitStatus = static_cast<uint64_t>(ExitStatusOf(*Final));
  return Event;
}

std::optional<StopEvent> BootUnderDebugger::Advance(uint64_t Count) {
  const auto Start = std::chrono::steady_clock::now();
  auto Event = Step(Count);
  Busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return Event;
}

std::optional<StopEvent> BootUnderDebugger::Step(uint64_t Count) {
  if (Final) {
    return End();
  }
  const auto Stop = Cpu.RunFor(Count);
  if (!Stop) {
    return std::nullopt;
  }
  // A load that returned, or handed the machine over after ExitBootServices, ends as the boot
  // meant it; the next load starts when there is one.
  if (const bool Went = Loads.End(*Stop);
      Went || Stop->Kind == StopKind::Returned || Stop->Kind == StopKind::HandOver) {
    return Went && Loads.Begin() ? std::nullopt : std::optional<StopEvent>(End());
  }
  // A problem: the debugger sees the instruction that caused it.
  Cpu.SetPc(DriverPc(Cpu, *Stop));
  StopEvent Event;
  Event.Reason = StopEvent::Signal;
  Event.SignalNumber = Stop->Kind == StopKind::Budget        ? GDB_SIGNAL_XCPU
                       : Stop->Kind == StopKind::Engine      ? GDB_SIGNAL_ABRT
                       : Stop->Kind == StopKind::Instruction ? GDB_SIGNAL_ILL
                       : InTrapPage(Stop->Pc)                ? GDB_SIGNAL_SYS
                                                             : GDB_SIGNAL_SEGV;
  Final = Loads.Assemble();
  return Event;
}

// Without the debugger the rest of the boot runs as Boot would run it: the target forgets its
// breakpoints, watchpoints and the stop it was at, so nothing stops the run again.
void BootUnderDebugger::Finish() {
  Target.Release();
  for (unsigned Slice = 0; Slice < SLICES_TO_FINISH && !Final; Slice++) {
    Advance(Loads.Budget() + 1);
  }
  if (!Final) {
    Loads.Record().Problem(NoteKind::Debugger, Cpu.Pc(),
                           "the boot did not end after the debugger let go");
    Final = Loads.Assemble();
  }
}

// The run ends where it stopped, with the counts of what ran; the debugger's doing, not the
// driver's.
void BootUnderDebugger::Kill() {
  if (Final) {
    return;
  }
  Loads.Interrupt();
  Loads.Record().Warning(NoteKind::Debugger, Cpu.Pc(),
                         "the debugger killed the run at pc " + Hex(Cpu.Pc()) +
                             ": the boot did not end");
  Final = Loads.Assemble();
}

void BootUnderDebugger::Abandon(const std::string &Error) {
  if (!Final) {
    Loads.Record().Problem(NoteKind::BoardFault, std::nullopt, "board fault: debugger: " + Error);
    Final = Loads.Assemble();
  }
}

// The gdb command line that connects and loads the symbols at the load base; symbol-file -o adds
// the offset to every address of the file: load base - ImageBase (a PE debug copy's addresses
// and a gnu-efi ELF's are both ImageBase + RVA). Without a debug copy the line only connects,
// and the next says where one comes from.
void PrintConnectLine(uint16_t Port, uint64_t Offset, const std::string &SymbolFile) {
  char Symbols[64] = "";
  if (!SymbolFile.empty()) {
    std::snprintf(Symbols, sizeof Symbols, " -ex 'symbol-file -o 0x%llx ",
                  static_cast<unsigned long long>(Offset));
  }
  std::fprintf(stderr,
               "efi-board: connect with: gdb-multiarch -ex 'set architecture aarch64' -ex "
               "'target remote 127.0.0.1:%u'%s%s%s\n",
               Port, Symbols, SymbolFile.empty() ? "" : Printable(SymbolFile).c_str(),
               SymbolFile.empty() ? "" : "'");
  if (SymbolFile.empty()) {
    std::fprintf(stderr, "efi-board: no debug copy, so no symbols: build with -g and give "
                         "--symbols FILE (IMAGE.debug.efi or a gnu-efi IMAGE.so beside the "
                         "image is taken by itself)\n");
  }
  std::fflush(stderr);
}

// Nothing (and Error) when the port cannot be listened on.
std::optional<BootResult> BootWithDebugger(const PeImage &Image, const BoardConfig &Config,
                                           const DebugOptions &Debug,
                                           const std::vector<std::string> &RulesBroken,
                                           std::string &Error) {
  const auto Start = std::chrono::steady_clock::now();
  // A fresh engine of its own: the debugger's hooks stay on it.
  Machine Cpu;
  Modules Boot(Cpu, {&Image}, Config, RulesBroken);
  std::string Failure;
  if (!SetUp(Cpu, Boot, Config, {&Image}, Failure)) {
    return SetUpFailed(Failure);
  }
  LoadLoop Loads({&Image}, Config, Cpu, Boot);
  BootUnderDebugger Debugging(Cpu, Loads);
  GdbServerOptions ServerOptions;
  ServerOptions.Port = Debug.Port;
  ServerOptions.AcceptTimeoutMs = Debug.AcceptTimeoutMs;
  GdbServer Server(Debugging.Debugged(), ServerOptions);
  // The emulation time leaves out the waits for the debugger: set-up, then Advance's runs.
  const double SetUpSeconds = SecondsSince(Start);
  // The port before the image is loaded: one that is taken is a bad option, said before any of
  // the driver runs.
  if (!Server.Listen(Error)) {
    return std::nullopt;
  }
  if (!Debugging.Start()) {
    Debugging.Finish(); // the image could not be loaded: nothing to debug
  } else {
    PrintConnectLine(Server.Port(), Config.LoadBase - Image.ImageBase, Debug.SymbolFile);
    if (!Server.Accept(Failure)) {
      Debugging.Abandon(Failure);
    } else if (Server.Serve() == DebugEnd::Killed) {
      Debugging.Kill();
    } else {
      Debugging.Finish();
    }
  }
  BootResult Result = Debugging.Take();
  Result.EmulationSeconds = SetUpSeconds + Debugging.BusySeconds();
  return Result;
}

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

} // namespace

const std::set<std::string> &DriverServices() {
  // README, "Published records stay valid after an error exit": the uninstall withdraws
  // earlier publications when an error exit cannot keep them valid.
  static const std::set<std::string> Names = {"AllocatePool", "FreePool",
                                              "InstallMultipleProtocolInterfaces",
                                              "UninstallMultipleProtocolInterfaces"};
  return Names;
}

BoardConfig DriverConfig() {
  BoardConfig Config;
  Config.Services = DriverServices();
  Config.Protection = ProtectionMode::On; // the project's image is held to the profile
  return Config;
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

int ExitStatusOf(const BootResult &Result) {
  if (!BoardFaultOf(Result).empty()) {
    return EXIT_BOARD_FAULT;
  }
  if (Result.Killed) {
    return EXIT_KILLED;
  }
  if (Result.Interrupted) {
    return EXIT_INTERRUPTED;
  }
  return BootClean(Result) ? EXIT_CLEAN : EXIT_MISBEHAVED;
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

std::optional<BootResult> DebugBoot(const PeImage &Image, const BoardConfig &Config,
                                    const DebugOptions &Debug, std::string &Error) {
  bool Listened = true;
  BootResult Result = UnderProfile({&Image}, Config, [&](const std::vector<std::string> &Rules) {
    std::optional<BootResult> Debugged = BootWithDebugger(Image, Config, Debug, Rules, Error);
    Listened = Debugged.has_value();
    return Debugged ? std::move(*Debugged) : BootResult{};
  });
  if (!Listened) {
    return std::nullopt;
  }
  return Result;
}

BootResult Boot(const PeImage &Image, const BoardConfig &Config) { return Boot({&Image}, Config); }

BootResult Boot(const ImageList &Images, const BoardConfig &Config) {
  return UnderProfile(Images, Config, [&](const std::vector<std::string> &RulesBroken) {
    return FreshBoot(Images, Config, RulesBroken);
  });
}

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
  LogStorage Storage{std::move(Result.Accesses), std::move(Result.Stores)};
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
      Storage = {Current->Last->Devices.TakeAccesses(), Current->Last->Memory.TakeStores()};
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
