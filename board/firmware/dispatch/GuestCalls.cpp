#include "board/firmware/dispatch/GuestCalls.h"

#include "board/base/Hex.h"
#include "board/firmware/dispatch/ServiceNames.h"

namespace board {

namespace {
// AAPCS64 passes the first eight arguments in x0..x7; the firmware's calls need no more.
constexpr unsigned MAX_ARGS = 8;
// Calls whose broken return state is listed one register at a time; a notify function run by a
// periodic timer for the whole budget must not fill the record.
constexpr unsigned MAX_BROKEN_CALLS_LISTED = 16;

// Where a function pointer that is no image's code points, in a problem's words.
std::string FunctionPlace(uint64_t Address) {
  if (TRAP_REGION.Contains(Address) && (Address - TRAP_BASE) % TRAP_STRIDE == 0) {
    return TrapSlotName(static_cast<unsigned>((Address - TRAP_BASE) / TRAP_STRIDE)) + " at " +
           Hex(Address);
  }
  const BoardRegion *Region = RegionOfAddress(Address);
  return Hex(Address) + ", " + (Region != nullptr ? Region->Name : "unmapped");
}

// A member of a protocol the firmware serves itself: its FAT driver's file system and file
// protocols, its disks' block and disk I/O. That is the firmware's own code, and a service may
// call it as it calls a driver's (UEFI 2.10 section 7.4: LoadImage reads a file through
// whichever simple file system the device has).
bool FirmwareMember(uint64_t Address) {
  if (!TRAP_REGION.Contains(Address) || (Address - TRAP_BASE) % TRAP_STRIDE != 0) {
    return false;
  }
  const auto Slot = static_cast<unsigned>((Address - TRAP_BASE) / TRAP_STRIDE);
  return FILE_TRAPS.Contains(Slot) || DISK_TRAPS.Contains(Slot);
}
} // namespace

void GuestCalls::Reset() {
  Staged.clear();
  Frames.clear();
  Calls = 0;
  BrokenCalls = 0;
  TopImage = 0;
  TopExited = false;
}

void GuestCalls::SetStatus(uint64_t Status) {
  if (!Frames.empty()) {
    Frames.back().Status = Status;
  }
}

// Notify functions the TPL lets run come first, as an interrupt would run them; then what the
// service and its continuations asked for, in order.
std::optional<GuestRequest> GuestCalls::Next(Frame &Top) {
  if (Pending) {
    if (auto Notify = Pending()) {
      return Notify;
    }
  }
  if (!Top.Queue.empty()) {
    GuestRequest Request = std::move(Top.Queue.front());
    Top.Queue.pop_front();
    return Request;
  }
  return std::nullopt;
}

Verdict GuestCalls::AfterService(Machine &Cpu, uint64_t CallerPc,
                                 std::function<void(uint64_t Status)> Settled) {
  // What is pending is taken only when it is called: a call that runs first may change the
  // TPL, and with it which notify function comes next.
  if (Staged.empty() && (!PendingReady || !PendingReady())) {
    return Verdict::Continue(); // nothing to call: the service returns as it is
  }
  if (Frames.size() >= MAX_DEPTH) {
    return Verdict::Halt(NoteKind::ServiceMisuse,
                         "calls into the guest nested " + std::to_string(MAX_DEPTH) +
                             " deep, the most the board makes (from pc " + Hex(CallerPc) + ")");
  }
  Frame &Top = Frames.emplace_back();
  for (unsigned Reg = 0; Reg < Top.X.size(); Reg++) {
    Top.X[Reg] = Cpu.X(Reg);
  }
  for (unsigned Reg = 8; Reg < 16; Reg++) {
    Top.D[Reg - 8] = Cpu.D(Reg);
  }
  Top.Sp = Cpu.Sp();
  Top.Status = Top.X[0];
  Top.Caller = CallerPc;
  Top.Settled = std::move(Settled);
  TakeStaged(Top);
  return Proceed(Cpu);
}

Verdict GuestCalls::Interrupt(Machine &Cpu, uint64_t Pc) {
  if (!PendingReady || !PendingReady()) {
    return Verdict::Continue();
  }
  if (Frames.size() >= MAX_DEPTH) {
    return Verdict::Halt(NoteKind::ServiceMisuse,
                         "calls into the guest nested " + std::to_string(MAX_DEPTH) +
                             " deep, the most the board makes (at a timer interrupt at " + Hex(Pc) +
                             ")");
  }
  std::shared_ptr<uc_context> Saved = Cpu.SaveCpu();
  if (!Saved) {
    return Verdict::Halt(NoteKind::BoardFault,
                         "board fault: the emulator cannot save the CPU for a timer interrupt");
  }
  Frame &Top = Frames.emplace_back();
  Top.Interrupted = std::move(Saved);
  Top.Sp = Cpu.Sp();
  Top.Caller = Pc;
  TakeStaged(Top);
  return Proceed(Cpu);
}

std::string GuestCalls::Frame::From() const {
  return Interrupted ? "called at the timer interrupt before pc " + Hex(Caller)
                     : "called after the service called from pc " + Hex(Caller);
}

// What was asked for last runs next, before anything queued earlier.
void GuestCalls::TakeStaged(Frame &Top) {
  Top.Queue.insert(Top.Queue.begin(), std::make_move_iterator(Staged.begin()),
                   std::make_move_iterator(Staged.end()));
  Staged.clear();
}

// Runs the firmware's steps until a call goes into the guest, or resumes the caller when
// nothing is left.
Verdict GuestCalls::Proceed(Machine &Cpu) {
  for (;;) {
    Frame &Top = Frames.back();
    std::optional<GuestRequest> Request = Next(Top);
    if (!Request) {
      Resume(Cpu);
      return Verdict::Continue();
    }
    if (Request->Function != 0) {
      if (Request->Args.size() > MAX_ARGS) {
        return Verdict::Halt(NoteKind::BoardFault,
                             "board fault: a call into the guest with more than 8 arguments");
      }
      if (!Cpu.IsCode(Request->Function) && !FirmwareMember(Request->Function)) {
        // The stop names the call (Inside), so the request becomes the frame's current one.
        const uint64_t Function = Request->Function;
        Top.Current = std::move(*Request);
        return Verdict::Halt(NoteKind::ServiceMisuse,
                             "the firmware calls only code of a loaded image, and " +
                                 FunctionPlace(Function) + " is none; not called");
      }
      Start(Cpu, Top, std::move(*Request));
      return Verdict::Continue();
    }
    Verdict Step = Request->Returned ? Request->Returned(Cpu, 0) : Verdict::Continue();
    TakeStaged(Frames.back());
    if (Step.Stop) {
      return Step;
    }
  }
}

// A fresh frame below the caller's, the callee-saved registers filled, the arguments in x0..x7
// and the return address at the trap of this depth.
void GuestCalls::Start(Machine &Cpu, Frame &Top, GuestRequest Request) {
  Top.Current = std::move(Request);
  if (Top.Current.Starting) {
    Top.Current.Starting();
  }
  Top.CalleeSp = (Top.Sp & ~uint64_t{15}) - GUEST_CALL_GAP;
  const auto Depth = static_cast<unsigned>(Frames.size() - 1);
  // Written from inside the trap's hook, the pc makes the CPU leave the trap for the callee.
  Top.Entry = EnterGuest(Cpu, {Top.Current.Function, Top.CalleeSp,
                               TrapAddress(BOARD_RETURN_TRAPS.First + Depth),
                               Top.Current.Args.data(), Top.Current.Args.size()});
  Calls++;
}

SystemState EnterGuest(Machine &Cpu, const GuestFrame &Frame) {
  // The marker values every call into the guest gives the callee-saved registers (AAPCS64
  // 6.1.1), so that corruption shows.
  for (unsigned Reg = 19; Reg <= 28; Reg++) {
    Cpu.SetX(Reg, GUEST_X_FILL + Reg);
  }
  Cpu.SetX(29, GUEST_FP_FILL);
  for (unsigned Reg = 8; Reg < 16; Reg++) {
    Cpu.SetD(Reg, GUEST_D_FILL + (Reg - 8));
  }
  Cpu.SetSp(Frame.Sp);
  for (unsigned Index = 0; Index < MAX_ARGS; Index++) {
    Cpu.SetX(Index, Index < Frame.Count ? Frame.Args[Index] : 0);
  }
  Cpu.SetX(30, Frame.ReturnAddress);
  const SystemState Entry = Cpu.ReadSystemState();
  Cpu.SetPc(Frame.Function);
  return Entry;
}

std::vector<std::string> BrokenOnReturn(const Machine &Cpu, uint64_t CalleeSp,
                                        const SystemState &Entry, bool Registers) {
  std::vector<std::string> Broken;
  for (unsigned Reg = 19; Registers && Reg <= 28; Reg++) {
    if (Cpu.X(Reg) != GUEST_X_FILL + Reg) {
      Broken.push_back("callee-saved register x" + std::to_string(Reg) + " not preserved");
    }
  }
  if (Registers && Cpu.X(29) != GUEST_FP_FILL) {
    Broken.push_back("frame pointer x29 not preserved");
  }
  for (unsigned Reg = 8; Registers && Reg < 16; Reg++) {
    if (Cpu.D(Reg) != GUEST_D_FILL + (Reg - 8)) {
      Broken.push_back("callee-saved register d" + std::to_string(Reg) + " not preserved");
    }
  }
  if (Registers && Cpu.Sp() != CalleeSp) {
    Broken.push_back("stack pointer not restored: " + Hex(Cpu.Sp()) + " instead of " +
                     Hex(CalleeSp));
  }
  const SystemState Now = Cpu.ReadSystemState();
  for (unsigned Index = 0; Index < SystemState::COUNT; Index++) {
    if (Now.Values[Index] != Entry.Values[Index]) {
      Broken.push_back(std::string(SystemState::NAMES[Index]) +
                       " not preserved: " + Hex(Entry.Values[Index]) + " on entry, " +
                       Hex(Now.Values[Index]) + " on return");
    }
  }
  return Broken;
}

void GuestCalls::CheckPreserved(Machine &Cpu, const Frame &Top, uint64_t ReturnPc, bool Registers) {
  const std::vector<std::string> Broken = BrokenOnReturn(Cpu, Top.CalleeSp, Top.Entry, Registers);
  if (Broken.empty() || ++BrokenCalls > MAX_BROKEN_CALLS_LISTED) {
    return;
  }
  for (const std::string &Text : Broken) {
    Record.Problem(NoteKind::ReturnState, ReturnPc,
                   Top.Current.What + ", " + Top.From() + ": " + Text);
  }
}

// The caller as it was when its service returned, with the status the calls left.
void GuestCalls::Resume(Machine &Cpu) {
  const Frame &Top = Frames.back();
  if (Top.Interrupted) {
    // Written from inside a hook, the pc sends the CPU back to the interrupted instruction.
    Cpu.RestoreCpu(*Top.Interrupted);
    const uint64_t Pc = Top.Caller;
    Frames.pop_back();
    Cpu.SetPc(Pc);
    return;
  }
  for (unsigned Reg = 0; Reg < Top.X.size(); Reg++) {
    Cpu.SetX(Reg, Top.X[Reg]);
  }
  for (unsigned Reg = 8; Reg < 16; Reg++) {
    Cpu.SetD(Reg, Top.D[Reg - 8]);
  }
  Cpu.SetSp(Top.Sp);
  Cpu.SetX(0, Top.Status);
  if (Top.Settled && Top.Status != Top.X[0]) {
    Top.Settled(Top.Status);
  }
  Frames.pop_back();
  // The trap's RET now runs with the caller's x30: back to the caller, as from the service.
}

Verdict GuestCalls::OnTrap(unsigned Slot, Machine &Cpu) {
  if (Frames.empty() || Slot != Frames.size() - 1) {
    return Verdict::Halt(NoteKind::DriverFault,
                         "driver fault: branch to the board's return trap " +
                             Hex(TrapAddress(BOARD_RETURN_TRAPS.First + Slot)) + " from pc " +
                             Hex(Cpu.CallSite()) + ", which no call of the board's returns to");
  }
  CheckPreserved(Cpu, Frames.back(), Cpu.CallSite());
  return Finish(Cpu, Cpu.X(0));
}

Verdict GuestCalls::Unwind(Machine &Cpu, uint64_t Status) {
  if (Frames.empty()) {
    // The board's own call: its return address ends the run, as a return would.
    TopImage = 0;
    TopExited = true;
    Cpu.SetX(0, Status);
    Cpu.SetPc(RETURN_TRAP);
    return Verdict::Continue();
  }
  CheckPreserved(Cpu, Frames.back(), Cpu.CallSite(), false);
  return Finish(Cpu, Status);
}

// The innermost call ended with Result: what the firmware wanted done with it, then the next
// call or the caller.
Verdict GuestCalls::Finish(Machine &Cpu, uint64_t Result) {
  Frame &Top = Frames.back();
  GuestRequest Done = std::move(Top.Current);
  Top.Current = {};
  Verdict After = Done.Returned ? Done.Returned(Cpu, Result) : Verdict::Continue();
  TakeStaged(Frames.back());
  if (After.Stop) {
    return After;
  }
  return Proceed(Cpu);
}

bool GuestCalls::Running(uint64_t Image) const {
  if (Image == 0) {
    return false;
  }
  for (const Frame &F : Frames) {
    if (F.Current.Image == Image) {
      return true;
    }
  }
  return TopImage == Image;
}

std::string GuestCalls::Inside() const {
  std::string Text;
  for (size_t Index = Frames.size(); Index-- > 0;) {
    const Frame &F = Frames[Index];
    const std::string In = F.Current.What.empty() ? "the firmware's steps" : F.Current.What;
    Text += (Text.empty() ? " (in " : ", in ") + In + " " + F.From();
  }
  return Text.empty() ? Text : Text + ")";
}

} // namespace board
