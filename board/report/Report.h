// The boot report: what a person reads after `make run`, and the same run as JSON for tools.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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
  // Every image of the boot with its path, in load order, when there are several; empty: Image
  // at ImagePath alone.
  std::vector<std::pair<std::string, const PeImage *>> Images{};
};

// The images of a report: Images, or ImagePath and Image alone.
std::vector<std::pair<std::string, const PeImage *>> ImagesOf(const ReportInput &In);

// A line in force, from the UART clock (PLL ratio x 12.5 MHz) and the latched divisors; no
// baud rate without a clock or with an invalid divisor.
struct LineFigures {
  uint64_t ClockHz;
  std::optional<double> Baud;
  std::string Error; // against 115200, in per cent with sign, two decimals
};
LineFigures LineFiguresOf(const BoardConfig &Config, const Pl011Line &Line);

// The note's line, followed by [Function file:line] of its pc when there are sources.
std::string NoteText(const SourceMap *Sources, const Note &Entry);
// " inlined in Function file:line, in ..." for code inlined into other functions, else empty.
std::string InlinedText(const SourceMap *Sources, uint64_t Pc);

// Every setting of the board in force, by name, as the report lists them.
struct Setting {
  const char *Key;  // in the JSON
  const char *Name; // in the report
  std::string Value;
};
// Images: how many the command line named (the loads count them, or the --load-twice copies).
std::vector<Setting> SettingsOf(const BoardConfig &Config, size_t Images = 1);
// The injected faults, one line each ("AllocatePool call 3 fail"); empty for none.
std::vector<std::string> FaultsOf(const BoardConfig &Config);
// "fail", "null", "error-garbage": the words of the options that inject them.
const char *AllocFaultName(AllocFault Fault);

// Why an image the memory-protection profile refused was not started, and the option that boots
// it anyway: the report and the JSON say both.
constexpr const char *PROTECTION_REFUSAL = "the image breaks the memory-protection profile";
constexpr const char *PROTECTION_OVERRIDE = "--protection off";

// The guest's instructions per second of host time over the whole boot (0 when no time was
// measured): what a long program's run costs.
double GuestInstructionsPerSecond(const BootResult &Result);

void WriteReport(std::ostream &Out, const ReportInput &In, bool Trace);
void WriteJson(std::ostream &Out, const ReportInput &In);

} // namespace board
