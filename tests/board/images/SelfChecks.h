// The checks a test image makes itself on what services hand back through pointers: each is
// numbered in the order made, and the entry's status names the first that failed.
#pragma once

#include "tests/UefiProtocols.h"

namespace selfchecks {

inline UINTN Failed; // the first check that failed, 0 for none
inline UINTN Checks;

inline void Check(bool Holds) {
  Checks++;
  if (!Holds && Failed == 0) {
    Failed = Checks;
  }
}

// EFI_SUCCESS when every check held, else an error whose low bits number the first that failed.
inline EFI_STATUS Outcome() { return Failed == 0 ? EFI_SUCCESS : EFIERR(0x100 + Failed); }

} // namespace selfchecks
