// A boot driven by a GDB remote-protocol client: the load loop advanced by the debugger's
// steps and continues, each problem a stop at the instruction that caused it, and the rest of
// the boot run as Boot runs it once the debugger lets go.
#include <algorithm>
#include <chrono>
#include <functional>

#include "board/base/Hex.h"
#include "board/boot/LoadLoop.h"
#include "board/boot/ProfileGate.h"
#include "board/debug/GdbServer.h"
#include "board/debug/UnicornDebugTarget.h"

namespace board {

namespace {

// After the debugger lets go, each slice runs to the end of a load at the latest (the budget
// bounds it): this many slices for each load (two at the least) always reach the boot's end.
constexpr unsigned SLICES_PER_LOAD = 4;

// A boot driven by a debugger: the target's run function advances the load loop by a number of
// instructions, crossing from one load to the next, and ends it with the exit status the
// program's policy gives the boot (0 without one).
class BootUnderDebugger : public DebugHooks {
public:
  BootUnderDebugger(Machine &Cpu, LoadLoop &Loads, unsigned Slices, const DebugOptions &Debug)
      : Cpu(Cpu), Loads(Loads), Slices(Slices), Debug(Debug),
        Target(Cpu.Engine(), [this](uint64_t Count) { return Advance(Count); }) {}
  bool BeforeInstruction(uint64_t Pc) override { return Target.BeforeInstruction(Pc); }
  bool OnMemoryAccess(uint64_t Address, unsigned Size, bool Write) override {
    return Target.OnMemoryAccess(Address, Size, Write);
  }
  DebugTarget &Debugged() { return Target; }
  bool Start() {
    Cpu.Debug(*this);
    return Begin();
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
  unsigned Slices; // to run the rest of the boot once the debugger lets go
  const DebugOptions &Debug;
  UnicornDebugTarget Target;
  std::optional<BootResult> Final;
  double Busy = 0;

  StopEvent End();
  std::optional<StopEvent> Step(uint64_t Count);
  // The next load laid out, and the program told where.
  bool Begin() {
    if (!Loads.Begin()) {
      return false;
    }
    if (Debug.Laid) {
      Debug.Laid(Loads.Current().Image, Loads.Current().LoadBase);
    }
    return true;
  }
};

StopEvent BootUnderDebugger::End() {
  if (!Final) {
    Final = Loads.Assemble();
  }
  StopEvent Event;
  Event.Reason = StopEvent::Exited;
  Event.ExitStatus = Debug.ExitStatus ? static_cast<uint64_t>(Debug.ExitStatus(*Final)) : 0;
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
    return Went && Begin() ? std::nullopt : std::optional<StopEvent>(End());
  }
  // A problem: the debugger sees the instruction that caused it.
  Cpu.SetPc(DriverPc(Cpu, *Stop));
  StopEvent Event;
  Event.Reason = StopEvent::Signal;
  Event.SignalNumber = Stop->Kind == StopKind::Budget        ? GDB_SIGNAL_XCPU
                       : Stop->Kind == StopKind::Engine      ? GDB_SIGNAL_ABRT
                       : Stop->Kind == StopKind::Instruction ? GDB_SIGNAL_ILL
                       : TRAP_REGION.Contains(Stop->Pc)      ? GDB_SIGNAL_SYS
                                                             : GDB_SIGNAL_SEGV;
  Final = Loads.Assemble();
  return Event;
}

// Without the debugger the rest of the boot runs as Boot would run it: the target forgets its
// breakpoints, watchpoints and the stop it was at, so nothing stops the run again.
void BootUnderDebugger::Finish() {
  Target.Release();
  for (unsigned Slice = 0; Slice < Slices && !Final; Slice++) {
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

// Nothing (and Error) when the port cannot be listened on.
std::optional<BootResult> BootWithDebugger(const ImageList &Images, const BoardConfig &Config,
                                           const DebugOptions &Debug,
                                           const std::vector<std::string> &RulesBroken,
                                           std::string &Error) {
  const auto Start = std::chrono::steady_clock::now();
  // A fresh engine of its own: the debugger's hooks stay on it.
  Machine Cpu;
  Modules Boot(Cpu, Images, Config, RulesBroken);
  std::string Failure;
  if (!SetUp(Cpu, Boot, Config, Images, Failure)) {
    return SetUpFailed(Failure);
  }
  LoadLoop Loads(Images, Config, Cpu, Boot);
  const size_t LoadCount = std::max<size_t>(2, Images.size());
  BootUnderDebugger Debugging(Cpu, Loads, static_cast<unsigned>(SLICES_PER_LOAD * LoadCount),
                              Debug);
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
    if (Debug.Listening) {
      Debug.Listening(Server.Port());
    }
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

} // namespace

std::optional<BootResult> DebugBoot(const PeImage &Image, const BoardConfig &Config,
                                    const DebugOptions &Debug, std::string &Error) {
  return DebugBoot(ImageList{&Image}, Config, Debug, Error);
}

std::optional<BootResult> DebugBoot(const ImageList &Images, const BoardConfig &Config,
                                    const DebugOptions &Debug, std::string &Error) {
  bool Listened = true;
  BootResult Result = UnderProfile(Images, Config, [&](const std::vector<std::string> &Rules) {
    std::optional<BootResult> Debugged = BootWithDebugger(Images, Config, Debug, Rules, Error);
    Listened = Debugged.has_value();
    return Debugged ? std::move(*Debugged) : BootResult{};
  });
  if (!Listened) {
    return std::nullopt;
  }
  return Result;
}

} // namespace board
