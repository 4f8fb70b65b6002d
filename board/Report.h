// The boot report: what a person reads after `make run`, and the same run as JSON for tools.
#pragma once

#include <ostream>
#include <string>

#include "board/Board.h"

namespace board {

struct ReportInput {
  std::string ImagePath;
  const PeImage *Image;
  const BoardConfig *Config;
  const BootResult *Result;
  bool Started = true; // false: refused before its entry ran (memory-protection profile)
};

void WriteReport(std::ostream &Out, const ReportInput &In, bool Trace);
void WriteJson(std::ostream &Out, const ReportInput &In);

// True when the board saw no misbehaviour: every run returned, no problem was recorded and
// every published device reads back well formed.
bool BootClean(const BootResult &Result);

} // namespace board
