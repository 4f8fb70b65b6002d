// The calls a firmware module served, as the report lists them: each call one entry in the
// boot's one sequence, identical calls in a row from one pc one entry with a count, and past
// KEPT_PER_PC calls of one function from one pc the last entry counting the rest. The modules
// that serve traps other than the boot services record through one of these each.
#pragma once

#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/firmware/dispatch/BootServices.h"

namespace board {

class CallLog {
public:
  explicit CallLog(Journal &Record) : Record(Record) {}

  // A call of Function (Name, its slot in its table) from Caller; with Cpu and Signature, what
  // its pointer arguments led to is kept with it (CaptureCall).
  void Keep(unsigned Function, const char *Name, uint64_t Caller, std::vector<uint64_t> Args,
            uint64_t Status, const Machine *Cpu = nullptr,
            const ServiceSignature *Signature = nullptr);
  const std::vector<ServiceCall> &Calls() const { return Log; }
  // The calls, moved out once the boot is over.
  std::vector<ServiceCall> TakeCalls() { return std::move(Log); }

private:
  Journal &Record;
  std::vector<ServiceCall> Log;
  Repeats Kept;
};

// A call of the function named Name (of kind What, its slot in the trap page) from Pc, kept in
// Log as every call log keeps its calls (KeepFolded): identical calls in a row one entry with a
// count, past KEPT_PER_PC from one pc the last entry counting the rest with the last arguments
// and status. The index of the entry that holds it.
size_t KeepCall(std::vector<ServiceCall> &Log, Repeats &Keys, Journal &Record, unsigned What,
                const char *Name, uint64_t Pc, std::vector<uint64_t> Args, uint64_t Status);

// Every list of calls as one, in sequence order.
std::vector<ServiceCall> MergeCalls(std::vector<std::vector<ServiceCall>> Lists);

} // namespace board
