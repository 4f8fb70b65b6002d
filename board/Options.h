// Command line of the board program.
#pragma once

#include <string>
#include <vector>

#include "board/Board.h"

namespace board {

struct Options {
  std::string ImagePath;
  std::string JsonPath;
  bool Trace = false;
  bool Help = false;
  // Refuse to start an image that breaks the memory-protection profile, as such firmware does.
  bool Protection = true;
  BoardConfig Config;
  int GdbPort = -1;       // --gdb: wait for a debugger on this port (0: any free one)
  std::string SymbolFile; // --symbols: the debug copy; empty: IMAGE.debug.efi beside the image
};

// Parses Args (without the program name). On a bad option or value returns false with Error
// set to one line naming it.
bool ParseOptions(const std::vector<std::string> &Args, Options &Out, std::string &Error);

extern const char *const USAGE;

} // namespace board
