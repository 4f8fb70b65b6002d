// Command line of the board program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/boot/Board.h"

namespace board {

struct Options {
  std::string ImagePath;               // the first image
  std::vector<std::string> ImagePaths; // every image, in the order given
  std::string JsonPath;
  bool Trace = false;
  bool Help = false;
  bool Version = false; // --version
  bool Quiet = false;   // --quiet: no report, only the exit status (and the JSON if asked)
  std::string UartPresetName = "reset"; // --uart, resolved against the configuration word
  BoardConfig Config;
  int GdbPort = -1;       // --gdb: wait for a debugger on this port (0: any free one)
  std::string SymbolFile; // --symbols: the debug copy; empty: IMAGE.debug.efi beside the image
  std::optional<std::string> ServicesText; // --services as given, checked once all are read
  std::string VariablesPath;               // --variables, read once all are read
  std::optional<std::string> KeysText;     // --keys as given, parsed once all are read
  std::string DeviceTreePath;              // --dtb, read and checked once all are read
  std::string CoverageDir; // --coverage: each image's instruction counts go into DIR/FILE/
};

// Parses Args (without the program name). On a bad option or value returns false with Error
// set to one line naming it, every byte of what was given escaped (see Printable).
bool ParseOptions(const std::vector<std::string> &Args, Options &Out, std::string &Error);

// A number as every numeric option takes it: decimal without a leading zero, or 0x
// hexadecimal; no sign, no blank, no octal, nothing that does not fit in 64 bits.
bool Number(const std::string &Text, uint64_t &Value);

// Refuses a load address whose image (both copies with --load-twice) would overlap any of the
// board's regions (BOARD_REGIONS); Error is one line naming it.
bool CheckLoadBase(const BoardConfig &Config, uint64_t SizeOfImage, std::string &Error);
// The same for several images, each in its room (LoadSlotSize) above the one before.
bool CheckLoadBase(const BoardConfig &Config, const std::vector<uint64_t> &SizesOfImages,
                   std::string &Error);

extern const char *const USAGE;

} // namespace board
