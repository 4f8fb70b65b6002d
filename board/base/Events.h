// What the board's modules share to order what they record: one sequence counter for every
// event of a boot, and the run (load) the events belong to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

struct EventClock {
  uint64_t NextSeq = 0;
  unsigned Run = 0;
  uint64_t Take() { return NextSeq++; }
};

// A line for the report's Problems or Warnings, ordered with the other events.
struct Note {
  uint64_t Seq;
  std::string Text;
};
using Notes = std::vector<Note>;

} // namespace board
