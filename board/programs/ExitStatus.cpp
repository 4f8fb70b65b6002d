#include "board/programs/ExitStatus.h"

namespace board {

// A board fault wins over everything: the boot proves nothing of the driver then.
int ExitStatusOf(const BootResult &Result) {
  if (!BoardFaultOf(Result).empty()) {
    return EXIT_BOARD_FAULT;
  }
  if (Result.Killed) {
    return EXIT_KILLED;
  }
  if (Result.Interrupted) {
    return EXIT_INTERRUPTED;
  }
  // Booted from the disks alone, none of them held anything to start: the input is at fault.
  if (Result.Runs.empty() && !Result.BootTried.empty()) {
    return EXIT_USAGE;
  }
  return BootClean(Result) ? EXIT_CLEAN : EXIT_MISBEHAVED;
}

} // namespace board
