// The board's version, as --version and board-bench name it: the project's VERSION in the
// top-level CMakeLists.txt, which the man page takes too.
#pragma once

#ifndef BOARD_VERSION_TEXT
#error "the build names the board's version (BOARD_VERSION_TEXT, from the project's VERSION)"
#endif

namespace board {

inline constexpr char BOARD_VERSION[] = BOARD_VERSION_TEXT;

} // namespace board
