#include "board/boot/GuestCall.h"

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"

namespace board {

bool EndsByChoice(NoteKind Kind) {
  return Kind == NoteKind::SystemReset || Kind == NoteKind::InputEnded;
}

uint64_t DriverPc(const Machine &Cpu, const StopReason &Stop) {
  return TRAP_REGION.Contains(Stop.Pc) ? Cpu.CallSite() : Stop.Pc;
}

void GuestCall::Prepare(uint64_t Function, const uint64_t *Args, size_t Count, bool FreshStack) {
  // The stack holds the fill (set-up put it there, a reused engine's snapshot puts it back), so
  // the depth the callee used can be read off afterwards.
  if (FreshStack) {
    Cpu.Fill(STACK_BASE, STACK_FILL, STACK_SIZE);
    // Page allocations are filled when handed out and unmapped at the end of each boot.
    Cpu.Unsaved(PAGE_MEMORY_BASE, PAGE_MEMORY_SIZE);
  }
  Cpu.SetBudget(Budget);
  Cpu.ResetCounters();
  Entry = EnterGuest(Cpu, {Function, ENTRY_SP, RETURN_TRAP, Args, Count});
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

} // namespace board
