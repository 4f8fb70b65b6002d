// efi-board's exit statuses, each written once, and the one a boot ends with: the programs'
// policy, not the board's. The program returns them, --help and efi-board(1) list them, the
// ./efi-board front door and the build (scripts/build.sh) read the build's own status from
// here, docs/command-line.md gives the table.
#pragma once

#include "board/boot/Board.h"

namespace board {

constexpr int EXIT_CLEAN = 0;          // the driver ran cleanly
constexpr int EXIT_MISBEHAVED = 1;     // the driver misbehaved
constexpr int EXIT_USAGE = 2;          // a bad option or file; nothing booted
constexpr int EXIT_BOARD_FAULT = 3;    // the board itself failed: the boot proves nothing
constexpr int EXIT_BUILD_FAILED = 4;   // ./efi-board and make: the packages or the build failed
constexpr int EXIT_KILLED = 5;         // the debugger killed the run before it ended
constexpr int EXIT_JSON_UNWRITTEN = 6; // reported, its --json (or a --coverage) file not written
constexpr int EXIT_INTERRUPTED = 130;  // SIGINT ended the boot: 128 + the signal, as shells do

struct ExitCode {
  int Code;
  const char *Name;    // a few words, for --help's one line
  const char *Meaning; // in full, for efi-board(1) and the documentation
};

inline constexpr ExitCode EXIT_STATUSES[] = {
    {EXIT_CLEAN, "clean", "every image ran cleanly, whatever status it returned"},
    {EXIT_MISBEHAVED, "misbehaved",
     "an image misbehaved: a fault, an access it has no right to, a service it must not call, a "
     "system register or instruction the environment does not allow (an exception it raises, "
     "WFI, ERET, a misaligned branch), a broken record or path, a register not preserved, the "
     "instruction budget exceeded, or an image that firmware with memory protection would not "
     "start"},
    {EXIT_USAGE, "bad usage or file",
     "a bad option, or a file that is not a PE32+ AArch64 UEFI image or that no loader can lay "
     "out (the field and its value are named); nothing was booted (with --boot and no image: "
     "the disks hold nothing the boot manager could start, the report says what was tried)"},
    {EXIT_BOARD_FAULT, "board fault",
     "the board itself failed (a host exception, an emulator error it did not expect, a "
     "sanitizer report): the boot proves nothing"},
    {EXIT_BUILD_FAILED, "build failed (./efi-board and make)",
     "the packages or the build failed, and nothing was booted (the ./efi-board front door and "
     "make only)"},
    {EXIT_KILLED, "killed from the debugger",
     "the debugger killed the run (kill in gdb): the report shows what ran until then"},
    {EXIT_JSON_UNWRITTEN, "the boot was reported but the --json file could not be written",
     "the boot ran and was reported, but the --json file (or a --coverage file) could not be "
     "written (the line on standard error gives the boot's own status)"},
    {EXIT_INTERRUPTED, "interrupted (SIGINT)",
     "Ctrl-C (SIGINT) ended the boot: the report so far was printed"},
};

// The exit status of efi-board for a boot: clean, misbehaved, board fault, killed or
// interrupted.
int ExitStatusOf(const BootResult &Result);

} // namespace board
