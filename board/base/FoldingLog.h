// The one way the board's logs count repeats (the calls of each module, the device accesses, the
// pool stores): an event that repeats the log's last entry (the last event of the boot, from the
// same pc in the same run) counts on it; else, once KEPT_PER_PC entries are kept for its pc and
// kind (or the log is full), it folds into the last of them, which counts it; else it is a new
// entry with a sequence number of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/base/Events.h"

namespace board {

// Keeps one event of kind What from Pc in Log (entries with Seq, Run, Pc and Count) and returns
// the index of the entry that holds it. IsRepeat(Last) says whether the event repeats the last
// entry, and may update Last's own last-seen fields when it does; Fold(Entry) puts the event's
// last-seen fields into the entry it folds into; Fill(Entry) writes a new entry's own fields
// (Seq, Run and Pc are written here). Counts are counted here.
template <typename Entry, typename RepeatsLast, typename FoldInto, typename FillNew>
size_t KeepFolded(std::vector<Entry> &Log, Repeats &Keys, Journal &Record, uint64_t Pc,
                  unsigned What, RepeatsLast &&IsRepeat, FoldInto &&Fold, FillNew &&Fill) {
  if (!Log.empty()) {
    Entry &Last = Log.back();
    if (Last.Seq + 1 == Record.Next() && Last.Run == Record.Run && Last.Pc == Pc &&
        IsRepeat(Last)) {
      Last.Count++;
      return Log.size() - 1;
    }
  }
  if (const auto Into = Keys.Fold(Record.Run, Pc, What, Log.size())) {
    Entry &Folded = Log[*Into];
    Folded.Count++;
    Fold(Folded);
    return *Into;
  }
  // Field by field into the log's own memory: an entry moved in from a temporary costs its
  // strings and lists twice, and a device poll or a pool store is kept millions of times.
  Entry &New = Log.emplace_back();
  New.Seq = Record.Take();
  New.Run = Record.Run;
  New.Pc = Pc;
  Fill(New);
  return Log.size() - 1;
}

} // namespace board
