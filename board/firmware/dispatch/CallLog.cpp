/*
 * Records served calls in a list that folds repeats, and joins several such lists by sequence
 * number. CallLog::Keep goes through KeepCall, which hands KeepFolded the three steps that know a
 * ServiceCall: compare, update, fill.
 */
#include "board/firmware/dispatch/CallLog.h"

#include <algorithm>

#include "board/base/FoldingLog.h"

namespace board {

size_t KeepCall(std::vector<ServiceCall> &Log, Repeats &Keys, Journal &Record, unsigned What,
                const char *Name, uint64_t Pc, std::vector<uint64_t> Args, uint64_t Status) {
  return KeepFolded(
      Log, Keys, Record, Pc, What,
      [&](const ServiceCall &Last) {
        // Both ends must match: an entry with first {1} and last {2} has folded differing calls,
        // so another {2} is not identical to it.
        return Last.Name == Name && Last.Args == Args && Last.LastArgs == Args &&
               Last.Status == Status && Last.LastStatus == Status;
      },
      [&](ServiceCall &Entry) {
        // Args is moved from here and in the filling step below, so one call may run only one of
        // them.
        Entry.LastArgs = std::move(Args);
        Entry.LastStatus = Status;
      },
      [&](ServiceCall &Entry) {
        Entry.Name = Name;
        Entry.Args = std::move(Args);
        Entry.Status = Entry.LastStatus = Status;
        Entry.LastArgs = Entry.Args;
      });
}

void CallLog::Keep(unsigned Function, const char *Name, uint64_t Caller, std::vector<uint64_t> Args,
                   uint64_t Status, const Machine *Cpu, const ServiceSignature *Signature) {
  const size_t Before = Log.size();
  KeepCall(Log, Kept, Record, Function, Name, Caller, std::move(Args), Status);
  // Only a new entry grows the log; a folded call leaves the first call's capture alone.
  if (Log.size() != Before && Cpu != nullptr && Signature != nullptr) {
    Log.back().Captured = CaptureCall(*Cpu, *Signature, Log.back().Args);
  }
}

std::vector<ServiceCall> MergeCalls(std::vector<std::vector<ServiceCall>> Lists) {
  std::vector<ServiceCall> All;
  for (auto &List : Lists) {
    if (All.empty()) {
      All = std::move(List);
      continue;
    }
    All.insert(All.end(), std::make_move_iterator(List.begin()),
               std::make_move_iterator(List.end()));
  }
  // Each list is in sequence order already: with the calls of one module only (a driver that
  // calls boot services alone), so is the whole, and there is nothing to sort.
  const auto BySeq = [](const ServiceCall &A, const ServiceCall &B) { return A.Seq < B.Seq; };
  if (!std::is_sorted(All.begin(), All.end(), BySeq)) {
    // Stable: calls with equal Seq keep the order of Lists.
    std::stable_sort(All.begin(), All.end(), BySeq);
  }
  return All;
}

} // namespace board
