// The one vocabulary of injected boot-service faults, shared by the board, its options and the
// host fakes. Calls are numbered from 1 in the order the driver makes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// --fail SERVICE:N=STATUS: call Call of the boot or runtime service or protocol member Service
// (named as the calls list names it) returns Status without doing its work or writing its
// out-values; Call 0 stands for every call.
struct ServiceFault {
  std::string Service;
  unsigned Call = 0;
  uint64_t Status = 0;
  bool operator==(const ServiceFault &) const = default;
};
using ServiceFaultList = std::vector<ServiceFault>;

} // namespace board
