// Orchestration of one boot: set-up (engine, memory map, devices, firmware), load, run, read
// back, and the result assembled from what each module recorded.
#include "board/Board.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "board/Firmware.h"
#include "board/Hex.h"
#include "board/Loader.h"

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

  void Problem(std::string Text) { Problems.push_back({Clock.Take(), std::move(Text)}); }
  std::string Where(uint64_t Address) const;
  bool RunOnce(const LoadedImage &Loaded, RunResult &Info);
  void PrepareCpu();
  void Record(const StopReason &Stop);
  uint64_t StackUsed() const;
  void CheckPreserved();
};

SocPowerOn PowerOnOf(const BoardConfig &Config) {
  return {Config.PllWord, Config.UartRegisters, Config.Txfe, Config.TxfeAfterReads,
          Config.SataRegisters};
}

Session::Session(const PeImage &Image, const BoardConfig &Config, Machine &Cpu)
    : Image(Image), Config(Config), Cpu(Cpu), Devices(PowerOnOf(Config), Clock),
      Memory(Config.PoolAlignment, Clock),
      Services(Memory, Database, {Config.AllocFaults, Config.InstallStatuses}, Clock) {}

bool Session::SetUp(std::string &Error) {
  if (!Cpu.Open(Error) || !Devices.Attach(Cpu, Error) || !InstallFirmware(Cpu, Services, Error) ||
      !Memory.Attach(Cpu, Error) || !Cpu.Map(STACK_BASE, STACK_SIZE, true, true, false, Error)) {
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
  Cpu.Retarget(Previous.Memory, Memory);
  Cpu.SetTrapHandler(Services);
  Memory.Reset();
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
  if (Address >= STACK_BASE && Address < STACK_TOP)
    return "stack";
  if (Address >= FIRMWARE_BASE && Address < TRAP_BASE + TRAP_SIZE)
    return "firmware";
  if ((Address >= SOC_CONFIG_PAGE && Address < SOC_CONFIG_PAGE + SOC_CONFIG_PAGE_SIZE) ||
      (Address >= UART_BASE && Address < UART_BASE + UART_WINDOW) ||
      (Address >= SATA_LOWEST && Address < SATA_LOWEST + SATA_SPAN))
    return "device window";
  return "unmapped";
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
    if (Stop.Fault == "executing") {
      // No instruction of the image ran yet: the entry point itself is not code.
      const std::string From = Stop.Pc == 0 ? "as the entry point" : "from pc " + Hex(Stop.Pc);
      Problem("driver fault: executing at " + Hex(Stop.Address) + " (" + Where(Stop.Address) +
              ") " + From);
    } else if (Stop.Size == 0) {
      Problem("driver fault: " + Stop.Fault + " at pc " + Hex(Stop.Pc));
    } else {
      Problem("driver fault: " + Stop.Fault + " at " + Hex(Stop.Address) + " (" +
              std::to_string(Stop.Size) + " bytes, " + Where(Stop.Address) + ") from pc " +
              Hex(Stop.Pc));
    }
    return;
  case StopKind::Budget:
    Problem("driver ran past the instruction budget of " +
            std::to_string(Config.InstructionBudget) + " at pc " + Hex(Stop.Pc));
    return;
  case StopKind::Handler:
    Problem(Stop.Reason);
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
  static_assert((ENTRY_SP - STACK_BASE) % 8 == 0);
  static thread_local std::vector<uint64_t> Stack(SpOffset / 8);
  Cpu.Read(STACK_BASE, Stack.data(), SpOffset);
  constexpr uint64_t FILL_WORD = 0x0101010101010101ULL * STACK_FILL;
  // Eight bytes at a time to the first word that changed, then the byte inside it.
  for (uint64_t Word = 0; Word < Stack.size(); Word++) {
    if (Stack[Word] != FILL_WORD) {
      const auto *Bytes = reinterpret_cast<const uint8_t *>(&Stack[Word]);
      uint64_t Byte = 0;
      while (Bytes[Byte] == STACK_FILL) {
        Byte++;
      }
      return SpOffset - (Word * 8 + Byte);
    }
  }
  return 0;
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
}

std::optional<LoadedImage> Session::Load(uint64_t Base, RunResult &Info) {
  Info.LoadBase = Base;
  std::string Why;
  auto Loaded = LoadImage(Cpu, Image, Base, Why, Info.RelocationsApplied);
  if (!Loaded) {
    Problem("the image cannot be loaded: " + Why);
  }
  return Loaded;
}

// Runs the entry of the loaded image once; true when it returned.
bool Session::RunOnce(const LoadedImage &Loaded, RunResult &Info) {
  Info.LoadBase = Loaded.Base;
  Info.RelocationsApplied = Loaded.RelocationsApplied;
  Cpu.SetCode(Loaded.Code, RETURN_TRAP);
  Cpu.SetBudget(Config.InstructionBudget);
  Cpu.SetCoverage(Loaded.Base, Clock.Run == 0 ? &Executed : nullptr);
  Cpu.ResetCounters();
  PrepareCpu();
  const StopReason Stop = Cpu.Run(Loaded.Entry);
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
    if (IsError(Runs.back().Status)) {
      UnloadImage(Cpu, Image, Base);
      Runs.back().Unloaded = true;
    }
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

std::vector<std::string> InOrder(std::vector<Notes> Lists) {
  Notes All;
  for (auto &List : Lists) {
    All.insert(All.end(), List.begin(), List.end());
  }
  std::stable_sort(All.begin(), All.end(),
                   [](const Note &A, const Note &B) { return A.Seq < B.Seq; });
  std::vector<std::string> Texts;
  for (auto &Entry : All) {
    Texts.push_back(std::move(Entry.Text));
  }
  return Texts;
}

BootResult Session::Assemble() {
  BootResult R;
  R.Runs = Runs;
  R.Accesses = Devices.TakeAccesses();
  R.Allocations = Memory.Allocations();
  R.Stores = Memory.Stores();
  R.Calls = Services.Calls();
  R.Handles = Database.All();
  R.Devices = ReadBackDevices(Cpu, R.Handles, [this](uint64_t A) { return Where(A); });
  R.Problems = InOrder({Problems, Services.Problems()});
  R.Warnings = InOrder({Services.Warnings()});
  R.BoardFault = BoardFault;
  R.Executed = Executed;
  R.InitialRegisters = InitialRegisters;
  R.FinalRegisters = Devices.Registers();
  return R;
}

} // namespace

BootResult Boot(const PeImage &Image, const BoardConfig &Config) {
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

// One engine, set up once with the image laid out at its base; each boot puts back the
// registers and the pages the last one dirtied (pool, devices, stack, image data, an unloaded
// image's poison), and gets modules of its own. Translated code stays in the engine's cache.
struct BoardSession::Engine {
  Machine Cpu;
  LoadedImage Loaded;
  std::unique_ptr<Session> Last; // its modules hold the hooks until the next boot adopts them
};

BoardSession::BoardSession(const PeImage &Image, uint64_t LoadBase)
    : Image(Image), LoadBase(LoadBase) {}

BoardSession::~BoardSession() = default;

BootResult BoardSession::Boot(const BoardConfig &Config) {
  // A second load changes the memory map, and another base the relocated image: a fresh engine.
  if (Config.LoadTwice || Config.LoadBase != LoadBase) {
    return board::Boot(Image, Config);
  }
  const auto Start = std::chrono::steady_clock::now();
  BootResult Result;
  if (Current == nullptr) {
    Current = std::make_unique<Engine>();
    auto First = std::make_unique<Session>(Image, Config, Current->Cpu);
    std::string Error;
    RunResult Info;
    if (!First->SetUp(Error)) {
      Current.reset();
      Result = SetUpFailed(Error);
      Result.EmulationSeconds = SecondsSince(Start);
      return Result;
    }
    auto Loaded = First->Load(LoadBase, Info);
    if (!Loaded || !Current->Cpu.TakeSnapshot(Error)) {
      // An image that cannot be laid out gets the fresh boot's own report.
      Current.reset();
      return board::Boot(Image, Config);
    }
    Current->Cpu.TrackWrites(STACK_BASE, STACK_SIZE);
    Current->Cpu.TrackWrites(LoadBase, PageUp(Image.SizeOfImage));
    Current->Loaded = *Loaded;
    Current->Last = std::move(First);
    EnginesStarted++;
  } else {
    Current->Cpu.RestoreSnapshot();
    auto Next = std::make_unique<Session>(Image, Config, Current->Cpu);
    Next->Adopt(*Current->Last);
    Current->Last = std::move(Next);
  }
  Current->Last->Boot(&Current->Loaded);
  Result = Current->Last->Assemble();
  if (Current->Last->EngineFailed()) {
    Current.reset(); // the engine itself misbehaved: trust nothing of it again
  }
  Result.EmulationSeconds = SecondsSince(Start);
  return Result;
}

} // namespace board
