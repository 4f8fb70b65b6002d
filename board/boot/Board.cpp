// Orchestration of one boot: set-up (engine, memory map, devices, firmware), load, run, read
// back, and the result assembled from what each module recorded.
#include "board/boot/Board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "board/base/Hex.h"
#include "board/debug/GdbServer.h"
#include "board/debug/UnicornDebugTarget.h"
#include "board/firmware/Firmware.h"
#include "board/firmware/Protection.h"
#include "board/loader/Loader.h"

namespace board {

namespace {

// Callee-saved registers get recognisable values on entry so that corruption shows (AAPCS64
// 6.1.1: x19-x29 and the low halves of v8-v15 must be preserved).
constexpr uint64_t X_FILL = 0x1900000000000000ULL; // plus the register number
constexpr uint64_t FP_FILL = 0x2929292929292929ULL;
constexpr uint64_t D_FILL = 0xD8D8D8D800000000ULL; // plus the register number - 8

class Session {
public:
  Session(const PeImage &Image, const BoardConfig &Config, Machine &Cpu);
  // Maps every region and binds every hook on a new engine.
  bool SetUp(std::string &Error);
  // Takes over the engine Previous ran on, its hooks rebound to this boot's modules.
  void Adopt(Session &Previous);
  void ReuseLog(std::vector<DeviceAccess> Storage) { Devices.ReuseLog(std::move(Storage)); }
  // Lays the image out for the first run.
  std::optional<LoadedImage> Load(uint64_t Base, RunResult &Info);
  // Every run; Preloaded: the first run's image is already in place, as Load left it.
  void Boot(const LoadedImage *Preloaded = nullptr);
  BootResult Assemble();
  bool EngineFailed() const { return !BoardFault.empty(); }

private:
  const PeImage &Image;
  const BoardConfig Config;
  Machine &Cpu;
  EventClock Clock;
  Soc Devices;
  Pool Memory;
  Handles Database;
  BootServices Services;
  std::vector<RunResult> Runs;
  std::vector<uint32_t> Executed;
  Notes Problems;
  std::string BoardFault;
  std::map<uint64_t, uint64_t> InitialRegisters;
  SystemState Entry; // as the firmware hands the CPU to the entry

  void Problem(std::string Text) { Problems.push_back({Clock.Take(), std::move(Text)}); }
  std::string Where(uint64_t Address) const;
  bool RunOnce(const LoadedImage &Loaded, RunResult &Info);
  uint64_t BeginRun(const LoadedImage &Loaded, RunResult &Info);
  bool EndRun(const StopReason &Stop, RunResult &Info);
  void UnloadAfterError();
  friend class DebugSession;
  void PrepareCpu();
  void Record(const StopReason &Stop);
  uint64_t StackUsed() const;
  void CheckPreserved();
};

SocPowerOn PowerOnOf(const BoardConfig &Config) {
  return {Config.PllWord,        Config.UartRegisters, Config.Txfe,
          Config.TxfeAfterReads, Config.SataRegisters, Config.BusyAfterTxfe};
}

Session::Session(const PeImage &Image, const BoardConfig &Config, Machine &Cpu)
    : Image(Image), Config(Config), Cpu(Cpu), Devices(PowerOnOf(Config), Clock),
      Memory(Config.PoolAlignment, Config.PoolGuard, Clock),
      Services(Memory, Database, {Config.AllocFaults, Config.InstallStatuses}, Clock) {}

bool Session::SetUp(std::string &Error) {
  if (!Cpu.Open(Error) || !Devices.Attach(Cpu, Error) || !InstallFirmware(Cpu, Services, Error) ||
      !Memory.Attach(Cpu, Error) || !MapRegion(Cpu, STACK_REGION, Error)) {
    return false;
  }
  Cpu.Fill(STACK_BASE, STACK_FILL, STACK_SIZE);
  // The exact pc is kept over both load slots; elsewhere a block's start is close enough.
  Cpu.TrackPc(Config.LoadBase, Config.LoadBase + 2 * SECOND_LOAD_OFFSET);
  InitialRegisters = Devices.Registers();
  return true;
}

void Session::Adopt(Session &Previous) {
  Cpu.Retarget(Previous.Devices, Devices);
  // The last boot's pool pages go before this boot's pool lays out its own at the same
  // addresses.
  Memory.TakeOver(Cpu, Previous.Memory);
  Cpu.SetTrapHandler(Services);
  InitialRegisters = Devices.Registers();
}

std::string Session::Where(uint64_t Address) const {
  if (std::string Pool = Memory.Region(Address); !Pool.empty()) {
    return Pool;
  }
  const uint64_t Loads = Config.LoadTwice ? 2 : 1;
  if (Address >= Config.LoadBase &&
      Address - Config.LoadBase < (Loads - 1) * SECOND_LOAD_OFFSET + Image.SizeOfImage) {
    return "image";
  }
  const BoardRegion *Region = RegionOfAddress(Address);
  return Region != nullptr ? Region->Name : "unmapped";
}

// UEFI 2.3.6: AAPCS64, image handle in x0, system table in x1, the return address in x30.
void Session::PrepareCpu() {
  // The stack holds the fill (SetUp put it there, a reused engine's snapshot puts it back), so
  // the depth the driver used can be read off afterwards; a second load starts on a fresh one.
  if (Clock.Run > 0) {
    Cpu.Fill(STACK_BASE, STACK_FILL, STACK_SIZE);
  }
  for (unsigned Reg = 19; Reg <= 28; Reg++) {
    Cpu.SetX(Reg, X_FILL + Reg);
  }
  Cpu.SetX(29, FP_FILL);
  for (unsigned Reg = 8; Reg < 16; Reg++) {
    Cpu.SetD(Reg, D_FILL + (Reg - 8));
  }
  Cpu.SetSp(ENTRY_SP);
  Entry = Cpu.ReadSystemState();
  Cpu.SetX(0, IMAGE_HANDLE + Clock.Run);
  Cpu.SetX(1, SYSTEM_TABLE);
  Cpu.SetX(30, RETURN_TRAP);
}

// A run that ended any other way than by returning is named, with where and why.
void Session::Record(const StopReason &Stop) {
  switch (Stop.Kind) {
  case StopKind::Returned:
    return;
  case StopKind::Fault:
    if (auto Named = NameProtectionFault(Stop, Memory)) {
      Problem(std::move(*Named));
    } else if (Stop.Fault == "executing") {
      // No instruction of the image ran yet: the entry point itself is not code.
      const std::string From = Stop.Pc == 0 ? "as the entry point" : "from pc " + Hex(Stop.Pc);
      Problem("driver fault: executing at " + Hex(Stop.Address) + " (" + Where(Stop.Address) +
              ") " + From);
    } else if (Stop.Size == 0) {
      Problem("driver fault: " + Stop.Fault + " at pc " + Hex(Stop.Pc));
    } else {
      Problem("driver fault: " + Stop.Fault + " at " + Hex(Stop.Address) + " (" +
              ByteCount(Stop.Size) + ", " + Where(Stop.Address) + ") from pc " + Hex(Stop.Pc));
    }
    return;
  case StopKind::Budget:
    Problem("driver ran past the instruction budget of " +
            std::to_string(Config.InstructionBudget) + " at pc " + Hex(Stop.Pc));
    return;
  case StopKind::Handler:
    Problem(Stop.Reason);
    return;
  case StopKind::Instruction:
    Problem("driver fault: " + Stop.Reason);
    return;
  case StopKind::Engine:
    BoardFault = Stop.Reason + " at pc " + Hex(Stop.Pc);
    Problem("board fault: " + BoardFault);
    return;
  }
}

// The lowest byte below the entry's SP that no longer holds the fill.
uint64_t Session::StackUsed() const {
  const uint64_t SpOffset = ENTRY_SP - STACK_BASE;
  return SpOffset - Cpu.Filled(STACK_BASE, SpOffset, STACK_FILL);
}

void Session::CheckPreserved() {
  for (unsigned Reg = 19; Reg <= 28; Reg++) {
    if (Cpu.X(Reg) != X_FILL + Reg) {
      Problem("callee-saved register x" + std::to_string(Reg) + " not preserved");
    }
  }
  if (Cpu.X(29) != FP_FILL) {
    Problem("frame pointer x29 not preserved");
  }
  for (unsigned Reg = 8; Reg < 16; Reg++) {
    if (Cpu.D(Reg) != D_FILL + (Reg - 8)) {
      Problem("callee-saved register d" + std::to_string(Reg) + " not preserved");
    }
  }
  if (Cpu.Sp() != ENTRY_SP) {
    Problem("stack pointer not restored: " + Hex(Cpu.Sp()) + " instead of " + Hex(ENTRY_SP));
  }
  // UEFI 2.10 section 2.3.6: the driver returns at its exception level, with the firmware's
  // translation, vectors, interrupt masks and FP access as it found them.
  const SystemState Now = Cpu.ReadSystemState();
  for (unsigned Index = 0; Index < SystemState::COUNT; Index++) {
    if (Now.Values[Index] != Entry.Values[Index]) {
      Problem(std::string(SystemState::NAMES[Index]) + " not preserved: " +
              Hex(Entry.Values[Index]) + " on entry, " + Hex(Now.Values[Index]) + " on return");
    }
  }
}

std::optional<LoadedImage> Session::Load(uint64_t Base, RunResult &Info) {
  Info.LoadBase = Base;
  std::string Why;
  auto Loaded = LoadImage(Cpu, Image, Base, Why, Info.RelocationsApplied);
  if (!Loaded) {
    // The parser refuses every image the loader cannot lay out, naming the field: what fails
    // here is the board.
    BoardFault = "the loader cannot lay out an image the parser accepted: " + Why;
    Problem("board fault: " + BoardFault);
  }
  return Loaded;
}

// Readies the CPU for the entry of the loaded image; the entry.
uint64_t Session::BeginRun(const LoadedImage &Loaded, RunResult &Info) {
  Info.LoadBase = Loaded.Base;
  Info.RelocationsApplied = Loaded.RelocationsApplied;
  Cpu.SetCode(Loaded.Code, RETURN_TRAP);
  Cpu.SetBudget(Config.InstructionBudget);
  Cpu.SetCoverage(Loaded.Base, Clock.Run == 0 ? &Executed : nullptr);
  Cpu.ResetCounters();
  PrepareCpu();
  return Loaded.Entry;
}

// Runs the entry of the loaded image once; true when it returned.
bool Session::RunOnce(const LoadedImage &Loaded, RunResult &Info) {
  return EndRun(Cpu.Run(BeginRun(Loaded, Info)), Info);
}

// What a run that stopped leaves; true when the entry returned.
bool Session::EndRun(const StopReason &Stop, RunResult &Info) {
  Record(Stop);
  Info.Instructions = Cpu.CodeInstructions();
  Info.AllInstructions = Cpu.Instructions();
  Info.StackUsed = StackUsed();
  Info.Returned = Stop.Kind == StopKind::Returned;
  if (!Info.Returned) {
    return false;
  }
  Info.Status = Cpu.X(0);
  CheckPreserved();
  return true;
}

void Session::Boot(const LoadedImage *Preloaded) {
  Executed.assign(Image.SizeOfImage / 4, 0);
  const unsigned Loads = Config.LoadTwice ? 2 : 1;
  for (Clock.Run = 0; Clock.Run < Loads; Clock.Run++) {
    const uint64_t Base = Config.LoadBase + Clock.Run * SECOND_LOAD_OFFSET;
    Runs.emplace_back();
    std::optional<LoadedImage> Loaded;
    if (Clock.Run == 0 && Preloaded != nullptr) {
      Loaded = *Preloaded;
    } else {
      Loaded = Load(Base, Runs.back());
    }
    if (!Loaded || !RunOnce(*Loaded, Runs.back())) {
      break;
    }
    UnloadAfterError();
  }
}

// UEFI 7.4: the firmware unloads an image whose entry returned an error.
void Session::UnloadAfterError() {
  if (IsError(Runs.back().Status)) {
    UnloadImage(Cpu, Image, Runs.back().LoadBase);
    Runs.back().Unloaded = true;
  }
}

BootResult SetUpFailed(const std::string &Error) {
  BootResult Result;
  Result.BoardFault = Error;
  Result.Problems.push_back("board fault: " + Error);
  return Result;
}

double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

Notes Merged(std::vector<Notes> Lists) {
  Notes All;
  for (auto &List : Lists) {
    All.insert(All.end(), List.begin(), List.end());
  }
  std::stable_sort(All.begin(), All.end(),
                   [](const Note &A, const Note &B) { return A.Seq < B.Seq; });
  return All;
}

std::vector<std::string> Texts(const Notes &List) {
  std::vector<std::string> Out;
  for (const auto &Entry : List) {
    Out.push_back(Entry.Text);
  }
  return Out;
}

BootResult Session::Assemble() {
  BootResult R;
  R.Runs = Runs;
  R.Accesses = Devices.TakeAccesses();
  R.Allocations = Memory.Allocations();
  R.Stores = Memory.TakeStores();
  R.Calls = Services.Calls();
  R.Handles = Database.All();
  R.Devices = ReadBackDevices(
      Cpu, R.Handles, [this](uint64_t A) { return Where(A); },
      [this](uint64_t A) { return ExtentIn(Memory, A); });
  R.ProblemNotes = Merged({Problems, Services.Problems()});
  R.WarningNotes = Merged({Services.Warnings()});
  R.Problems = Texts(R.ProblemNotes);
  R.Warnings = Texts(R.WarningNotes);
  R.BoardFault = BoardFault;
  R.Executed = Executed;
  R.InitialRegisters = InitialRegisters;
  R.FinalRegisters = Devices.Registers();
  R.UartLine = Devices.UartLine();
  return R;
}

// After the debugger lets go, each slice runs to the end of a load at the latest (the budget
// bounds it); a boot has at most two loads, so this many slices always reach its end.
constexpr unsigned SLICES_TO_FINISH = 8;

// A boot driven by a debugger: the target's run function advances the boot by a number of
// instructions, crossing from one load to the next, and ends it with the board's exit status.
class DebugSession : public DebugHooks {
public:
  explicit DebugSession(Session &Board)
      : Board(Board),
        Target(Board.Cpu.Engine(), [this](uint64_t Count) { return Advance(Count); }) {}
  bool BeforeInstruction(uint64_t Pc) override { return Target.BeforeInstruction(Pc); }
  bool OnMemoryAccess(uint64_t Address, unsigned Size, bool Write) override {
    return Target.OnMemoryAccess(Address, Size, Write);
  }
  DebugTarget &Debugged() { return Target; }
  bool Start();
  std::optional<StopEvent> Advance(uint64_t Count);
  void Finish();
  void Kill();
  void Abandon() { Final = Board.Assemble(); }
  BootResult Take() { return std::move(*Final); }

private:
  Session &Board;
  UnicornDebugTarget Target;
  unsigned Loads = 1;
  std::optional<BootResult> Final;

  bool StartLoad();
  StopEvent End();
};

bool DebugSession::Start() {
  Board.Cpu.Debug(*this);
  Board.Executed.assign(Board.Image.SizeOfImage / 4, 0);
  Loads = Board.Config.LoadTwice ? 2 : 1;
  Board.Clock.Run = 0;
  return StartLoad();
}

bool DebugSession::StartLoad() {
  Board.Runs.emplace_back();
  const uint64_t Base = Board.Config.LoadBase + Board.Clock.Run * SECOND_LOAD_OFFSET;
  const auto Loaded = Board.Load(Base, Board.Runs.back());
  if (!Loaded) {
    return false;
  }
  Board.Cpu.SetPc(Board.BeginRun(*Loaded, Board.Runs.back()));
  return true;
}

StopEvent DebugSession::End() {
  if (!Final) {
    Final = Board.Assemble();
  }
  StopEvent Event;
  Event.Reason = StopEvent::Exited;
  Event.ExitStatus = static_cast<uint64_t>(ExitStatusOf(*Final));
  return Event;
}

std::optional<StopEvent> DebugSession::Advance(uint64_t Count) {
  if (Final) {
    return End();
  }
  const auto Stop = Board.Cpu.RunFor(Count);
  if (!Stop) {
    return std::nullopt;
  }
  if (Board.EndRun(*Stop, Board.Runs.back())) {
    Board.UnloadAfterError();
    if (++Board.Clock.Run < Loads && StartLoad()) {
      return std::nullopt;
    }
    return End();
  }
  // A problem: the debugger sees the instruction that caused it. A service call's trap is the
  // firmware's; the driver's instruction is the call before the return address.
  const bool Trap = TRAP_REGION.Contains(Stop->Pc);
  Board.Cpu.SetPc(Trap ? Board.Cpu.CallSite() : Stop->Pc);
  StopEvent Event;
  Event.Reason = StopEvent::Signal;
  Event.SignalNumber = Stop->Kind == StopKind::Budget        ? GDB_SIGNAL_XCPU
                       : Stop->Kind == StopKind::Engine      ? GDB_SIGNAL_ABRT
                       : Stop->Kind == StopKind::Instruction ? GDB_SIGNAL_ILL
                       : Trap                                ? GDB_SIGNAL_SYS
                                                             : GDB_SIGNAL_SEGV;
  Final = Board.Assemble();
  return Event;
}

// Without the debugger the rest of the boot runs as Boot would run it: the target forgets its
// breakpoints, watchpoints and the stop it was at, so nothing stops the run again.
void DebugSession::Finish() {
  Target.Release();
  for (unsigned Slice = 0; Slice < SLICES_TO_FINISH && !Final; Slice++) {
    Advance(Board.Config.InstructionBudget + 1);
  }
  if (!Final) {
    Board.Problem("the boot did not end after the debugger let go");
    Final = Board.Assemble();
  }
}

// The run ends where it stopped, with the counts of what ran; the debugger's doing, not the
// driver's.
void DebugSession::Kill() {
  if (Final) {
    return;
  }
  RunResult &Info = Board.Runs.back();
  Info.Instructions = Board.Cpu.CodeInstructions();
  Info.AllInstructions = Board.Cpu.Instructions();
  Info.StackUsed = Board.StackUsed();
  Final = Board.Assemble();
  Final->Killed = true;
  Final->Warnings.push_back("the debugger killed the run at pc " + Hex(Board.Cpu.Pc()) +
                            ": the boot did not end");
}

// A firmware with memory protection checks the profile before it starts an image: On, it
// refuses a breaking image, each broken rule a problem; Off, it boots it, each broken rule the
// first of the run's warnings.
template <typename Booting>
BootResult UnderProfile(const PeImage &Image, const BoardConfig &Config, Booting &&Boot) {
  const std::vector<std::string> Violations = CheckProtectionProfile(Image);
  std::vector<std::string> Rules;
  Rules.reserve(Violations.size());
  for (const auto &Rule : Violations) {
    Rules.push_back("memory protection: " + Rule);
  }
  if (!Rules.empty() && Config.Protection == ProtectionMode::On) {
    BootResult Refused;
    Refused.Started = false;
    Refused.Problems = std::move(Rules);
    return Refused;
  }
  BootResult Result = Boot();
  Result.Warnings.insert(Result.Warnings.begin(), Rules.begin(), Rules.end());
  return Result;
}

BootResult FreshBoot(const PeImage &Image, const BoardConfig &Config) {
  const auto Start = std::chrono::steady_clock::now();
  Machine Cpu;
  Session Board(Image, Config, Cpu);
  std::string Error;
  BootResult Result;
  if (Board.SetUp(Error)) {
    Board.Boot();
    Result = Board.Assemble();
  } else {
    Result = SetUpFailed(Error);
  }
  Result.EmulationSeconds = SecondsSince(Start);
  return Result;
}

// The gdb command line that connects and loads the symbols at the load base; symbol-file -o adds
// the offset to every address of the file: load base - ImageBase.
void PrintConnectLine(uint16_t Port, uint64_t Offset, const std::string &SymbolFile) {
  const std::string Symbols = SymbolFile.empty() ? "IMAGE.debug.efi" : Printable(SymbolFile);
  std::fprintf(stderr,
               "efi-board: connect with: gdb-multiarch -ex 'set architecture aarch64' -ex "
               "'target remote 127.0.0.1:%u' -ex 'symbol-file -o 0x%llx %s'\n",
               Port, static_cast<unsigned long long>(Offset), Symbols.c_str());
  std::fflush(stderr);
}

// Nothing (and Error) when the port cannot be listened on.
std::optional<BootResult> DebuggedBoot(const PeImage &Image, const BoardConfig &Config,
                                       const DebugOptions &Debug, std::string &Error) {
  const auto Start = std::chrono::steady_clock::now();
  // A fresh engine of its own: the debugger's hooks stay on it.
  Machine Cpu;
  Session Board(Image, Config, Cpu);
  std::string Failure;
  if (!Board.SetUp(Failure)) {
    return SetUpFailed(Failure);
  }
  DebugSession Debugging(Board);
  GdbServerOptions ServerOptions;
  ServerOptions.Port = Debug.Port;
  ServerOptions.AcceptTimeoutMs = Debug.AcceptTimeoutMs;
  GdbServer Server(Debugging.Debugged(), ServerOptions);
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
      Debugging.Abandon();
    } else if (Server.Serve() == SessionEnd::Killed) {
      Debugging.Kill();
    } else {
      Debugging.Finish();
    }
  }
  BootResult Result = Debugging.Take();
  if (!Failure.empty()) {
    Result.BoardFault = "debugger: " + Failure;
    Result.Problems.push_back("board fault: " + Result.BoardFault);
  }
  Result.EmulationSeconds = SecondsSince(Start);
  return Result;
}

} // namespace

bool BootClean(const BootResult &Result) {
  if (!Result.Problems.empty() || Result.Runs.empty()) {
    return false;
  }
  for (const auto &Run : Result.Runs) {
    if (!Run.Returned)
      return false;
  }
  for (const auto &Device : Result.Devices) {
    if (!Device.Problems.empty())
      return false;
  }
  return true;
}

int ExitStatusOf(const BootResult &Result) {
  if (!Result.BoardFault.empty()) {
    return EXIT_BOARD_FAULT;
  }
  if (Result.Killed) {
    return EXIT_KILLED;
  }
  return BootClean(Result) ? EXIT_CLEAN : EXIT_MISBEHAVED;
}

std::optional<BootResult> DebugBoot(const PeImage &Image, const BoardConfig &Config,
                                    const DebugOptions &Debug, std::string &Error) {
  bool Listened = true;
  BootResult Result = UnderProfile(Image, Config, [&] {
    std::optional<BootResult> Debugged = DebuggedBoot(Image, Config, Debug, Error);
    Listened = Debugged.has_value();
    return Debugged ? std::move(*Debugged) : BootResult{};
  });
  if (!Listened) {
    return std::nullopt;
  }
  return Result;
}

BootResult Boot(const PeImage &Image, const BoardConfig &Config) {
  return UnderProfile(Image, Config, [&] { return FreshBoot(Image, Config); });
}

// One engine, set up once with the image laid out at its base; each boot puts back the
// registers and the pages the last one dirtied (devices, stack, image data, an unloaded image's
// poison), and gets modules of its own. Translated code stays in the engine's cache, and the
// last boot's pool pages stay mapped, hidden, for this boot's pool to take back.
struct BoardSession::Engine {
  Machine Cpu;
  LoadedImage Loaded;
  std::unique_ptr<Session> Last; // its modules hold the hooks until the next boot adopts them
};

BoardSession::BoardSession(const PeImage &Image, uint64_t LoadBase)
    : Image(Image), LoadBase(LoadBase) {}

BoardSession::~BoardSession() = default;

// Sets the engine up with the image laid out and takes the snapshot every boot starts from;
// false (and no engine) when that fails.
bool BoardSession::StartEngine(const BoardConfig &Config, std::string &Error) {
  Current = std::make_unique<Engine>();
  auto First = std::make_unique<Session>(Image, Config, Current->Cpu);
  RunResult Info;
  std::optional<LoadedImage> Loaded;
  if (!First->SetUp(Error) || !(Loaded = First->Load(LoadBase, Info)) ||
      !Current->Cpu.TakeSnapshot(Error)) {
    Current.reset();
    return false;
  }
  Current->Cpu.TrackWrites(STACK_BASE, STACK_SIZE);
  Current->Cpu.TrackWrites(LoadBase, PageUp(Image.SizeOfImage));
  Current->Loaded = *Loaded;
  Current->Last = std::move(First);
  EnginesStarted++;
  return true;
}

// The next boot's modules take the hooks over, the last boot's pool pages are kept, and the
// snapshot puts back the rest. Without kept pages (Strict) the engine is in the state a fresh
// one boots in, exactly.
void BoardSession::Begin(const BoardConfig &Config, bool Strict,
                         std::vector<DeviceAccess> &Storage) {
  auto Next = std::make_unique<Session>(Image, Config, Current->Cpu);
  Next->ReuseLog(std::move(Storage));
  Next->Adopt(*Current->Last);
  if (Strict) {
    Current->Cpu.DropAllKept();
  }
  Current->Cpu.ClearStray();
  Current->Cpu.RestoreSnapshot();
  Current->Last = std::move(Next);
  Current->Last->Boot(&Current->Loaded);
}

BootResult BoardSession::Boot(const BoardConfig &Config) {
  BootResult Result;
  Boot(Config, Result);
  return Result;
}

void BoardSession::Boot(const BoardConfig &Config, BootResult &Result) {
  std::vector<DeviceAccess> Storage = std::move(Result.Accesses);
  Result = UnderProfile(Image, Config, [&] { return BootReused(Config, Storage); });
}

BootResult BoardSession::BootReused(const BoardConfig &Config, std::vector<DeviceAccess> &Storage) {
  // A second load changes the memory map, and another base the relocated image: a fresh engine.
  if (Config.LoadTwice || Config.LoadBase != LoadBase) {
    return FreshBoot(Image, Config);
  }
  const auto Start = std::chrono::steady_clock::now();
  std::string Error;
  if (Current == nullptr) {
    if (!StartEngine(Config, Error)) {
      // An image that cannot be laid out gets the fresh boot's own report, as does a failed set-up.
      return FreshBoot(Image, Config);
    }
    Current->Last->Boot(&Current->Loaded);
  } else {
    Begin(Config, false, Storage);
    if (Current->Cpu.Strayed()) {
      // Something touched a kept page, which a fresh engine would not have mapped: the boot
      // runs again without any, so that the access faults as it would there.
      Begin(Config, true, Storage);
      RerunBoots++;
    }
  }
  BootResult Result = Current->Last->Assemble();
  if (Current->Last->EngineFailed()) {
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
