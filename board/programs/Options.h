// Command line of the board program.
#pragma once

#include <optional>
#include <span>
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

// One option of the command line, in the one table that parsing, --help, efi-board(1) and
// the hint for an unknown option are made from. Words and defaults come from the board's own
// tables and constants (SettingWords.h, MemoryMap.h, BoardConfig's initialisers), never a copy.
struct OptionSpec {
  const char *Name;     // "--json"
  const char *Alias;    // a short name ("-h"), or null
  std::string Argument; // "FILE"; empty for a flag
  bool Repeatable;      // every occurrence counts; else the option may be given once
  std::string Help;     // what it does
  std::string Words;    // the words its argument takes, as a sentence lists them; empty: none
  std::string Default;  // what holds without it; empty: nothing said
  // Takes the text of one occurrence into Out: null on success, else what the option wants.
  const char *(*Set)(const std::string &Value, Options &Out);
  bool AboutTheProgram = false; // --version, --help: listed apart, after the board's options
};
std::span<const OptionSpec> OptionTable();

// --help: the usage, every option of the table, the notes and the exit statuses.
std::string HelpText();
// efi-board(1) in man(7) markup: SYNOPSIS, DESCRIPTION, OPTIONS (the table), EXIT STATUS (the
// exit statuses' table), ENVIRONMENT, EXAMPLES, SEE ALSO.
std::string ManualPage(const std::string &Version, const std::string &Date);

} // namespace board
