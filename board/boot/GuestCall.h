// The board's own calls into the guest: an image's entry point, and the firmware's calls after
// dispatch (a driver-binding member, a file protocol member). Each is one AAPCS64 call (UEFI 2.10
// section 2.3.6) run to its end on the machine, with the instruction budget, and named when it
// stops any other way than by returning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/firmware/dispatch/GuestCalls.h"
#include "board/machine/Machine.h"

namespace board {

// The stops that end a run as the program chose, not as a fault: a reset (ResetSystem, a
// capsule's), a wait for a keystroke when none was left.
bool EndsByChoice(NoteKind Kind);

// The driver's instruction a stop is about: a service call's trap is the firmware's, so the
// instruction is the call that entered it.
uint64_t DriverPc(const Machine &Cpu, const StopReason &Stop);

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

} // namespace board
