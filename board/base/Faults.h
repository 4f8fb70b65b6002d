// The one vocabulary of injected boot-service faults, shared by the board, its options and the
// host fakes. Calls are numbered from 1 in the order the driver makes them.
#pragma once

#include <cstdint>
#include <map>

namespace board {

// How one AllocatePool call ends.
enum class AllocFault {
  None,            // pool memory, as usual
  Fail,            // EFI_OUT_OF_RESOURCES, Buffer left as it was
  FailLeavingJunk, // EFI_OUT_OF_RESOURCES with a non-null junk pointer left in Buffer
  SucceedNull,     // EFI_SUCCESS with a null Buffer
};

// By 1-based AllocatePool call; calls not listed succeed.
using AllocFaultMap = std::map<unsigned, AllocFault>;
// Status of the 1-based InstallMultipleProtocolInterfaces call; calls not listed succeed.
// An error status refuses the install; a warning installs and returns the warning.
using InstallStatusMap = std::map<unsigned, uint64_t>;

} // namespace board
