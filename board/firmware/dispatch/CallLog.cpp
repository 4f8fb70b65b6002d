#include "board/firmware/dispatch/CallLog.h"

#include <algorithm>

namespace board {

void CallLog::Keep(unsigned Function, const char *Name, uint64_t Caller, std::vector<uint64_t> Args,
                   uint64_t Status, const Machine *Cpu, const ServiceSignature *Signature) {
  if (!Log.empty()) {
    ServiceCall &Last = Log.back();
    if (Last.Seq + 1 == Record.Next() && Last.Run == Record.Run && Last.Pc == Caller &&
        Last.Name == Name && Last.Args == Args && Last.LastArgs == Args && Last.Status == Status &&
        Last.LastStatus == Status) {
      Last.Count++;
      return;
    }
  }
  if (const auto Into = Kept.Fold(Record.Run, Caller, Function, Log.size())) {
    ServiceCall &Entry = Log[*Into];
    Entry.Count++;
    Entry.LastArgs = std::move(Args);
    Entry.LastStatus = Status;
    return;
  }
  Log.push_back({Record.Take(), Record.Run, Name, std::move(Args), Status, Caller});
  if (Cpu != nullptr && Signature != nullptr) {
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
    std::stable_sort(All.begin(), All.end(), BySeq);
  }
  return All;
}

} // namespace board
