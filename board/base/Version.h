// The board's version, as --version and board-bench name it. Raised with every release: the
// minor number when an option, a report section or a JSON field is added, the major one when one
// changes meaning.
#pragma once

namespace board {

inline constexpr char BOARD_VERSION[] = "0.1.0";

} // namespace board
