// efi-board's exit statuses, and the one a boot ends with: the programs' policy, not the board's
// (docs and efi-board(1), EXIT STATUS, list them).
#pragma once

#include "board/boot/Board.h"

namespace board {

constexpr int EXIT_CLEAN = 0;          // the driver ran cleanly
constexpr int EXIT_MISBEHAVED = 1;     // the driver misbehaved
constexpr int EXIT_USAGE = 2;          // a bad option or file; nothing booted
constexpr int EXIT_BOARD_FAULT = 3;    // the board itself failed: the boot proves nothing
constexpr int EXIT_KILLED = 5;         // the debugger killed the run before it ended
constexpr int EXIT_JSON_UNWRITTEN = 6; // reported, its --json (or a --coverage) file not written
constexpr int EXIT_INTERRUPTED = 130;  // SIGINT ended the boot: 128 + the signal, as shells do

// The exit status of efi-board for a boot: clean, misbehaved, board fault, killed or
// interrupted.
int ExitStatusOf(const BootResult &Result);

} // namespace board
