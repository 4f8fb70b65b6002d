// The boot report: what a person reads after `make run`, and the same run as JSON for tools.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "board/boot/Board.h"
#include "board/report/Symbols.h"

namespace board {

struct ReportInput {
  std::string ImagePath;
  const PeImage *Image;
  const BoardConfig *Config;
  const BootResult *Result;
  const SourceMap *Sources = nullptr; // source lines from the debug copy, when there is one
  bool Started = true; // false: refused before its entry ran (memory-protection profile)
};

// The line in force at the end, from the UART clock (PLL ratio x 12.5 MHz) and the latched
// divisors; no baud rate without a clock or with an invalid divisor.
struct LineFigures {
  uint64_t ClockHz;
  std::optional<double> Baud;
  std::string Error; // against 115200, in per cent with sign, two decimals
};
LineFigures LineFiguresOf(const ReportInput &In);

// Text with every pc inside the image followed by [Function file:line], when there are sources.
std::string Annotated(const SourceMap *Sources, const std::string &Text);

void WriteReport(std::ostream &Out, const ReportInput &In, bool Trace);
void WriteJson(std::ostream &Out, const ReportInput &In);

} // namespace board
