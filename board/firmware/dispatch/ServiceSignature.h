// A service's arguments as its section of the UEFI specification names them: the one
// descriptor per service (a boot or runtime service, a protocol member) that the calls list is
// decoded from, in the report, the trace and the JSON alike. A call keeps its raw arguments and,
// read once it has returned, the bytes its pointer arguments lead to (a GUID, a string, an
// out-value); the words are made from those when the report is.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

class Machine;

// What an argument is, for its decoding.
enum class ArgKind : uint8_t {
  None,           // no argument: the end of the list
  Hex,            // a number shown in hexadecimal (a key, a mask, an opaque value)
  Count,          // a number shown in decimal (pages, bytes, microseconds, a TPL's count)
  Pointer,        // an address the service reads or writes, shown as it is
  Handle,         // an EFI_HANDLE
  Event,          // an EFI_EVENT
  Function,       // a function pointer (a notify function)
  Guid,           // a pointer to an EFI_GUID, shown by the protocol's name or the GUID
  String,         // a pointer to a Null-terminated CHAR16 string, shown as text
  AsciiString,    // a pointer to a Null-terminated CHAR8 string, shown as text
  OutAddress,     // a pointer to a UINT64 the service writes (an address, a handle, a key)
  InOutAddress,   // the same, read by the service first (AllocatePages' Memory)
  OutCount,       // a pointer to a UINTN the service writes, shown in decimal
  MemoryType,     // EFI_MEMORY_TYPE (UEFI 7.2)
  AllocateType,   // EFI_ALLOCATE_TYPE (UEFI 7.2)
  Tpl,            // EFI_TPL (UEFI 7.1)
  EventType,      // CreateEvent's Type bits (UEFI 7.1)
  TimerDelay,     // EFI_TIMER_DELAY (UEFI 7.1)
  InterfaceType,  // EFI_INTERFACE_TYPE (UEFI 7.3)
  SearchType,     // EFI_LOCATE_SEARCH_TYPE (UEFI 7.3)
  OpenAttributes, // OpenProtocol's Attributes (UEFI 7.3)
  Attributes,     // a variable's attributes (UEFI 8.2)
  ResetType,      // EFI_RESET_TYPE (UEFI 8.5.1)
  Bool,           // a BOOLEAN
  Protocols,      // the variadic GUID and interface pairs up to a null GUID pointer
};

struct ArgSpec {
  const char *Name = nullptr;
  ArgKind Kind = ArgKind::None;
};

// A service's arguments in order; the first with no name ends them.
constexpr unsigned MAX_SERVICE_ARGS = 10;
struct ServiceSignature {
  std::array<ArgSpec, MAX_SERVICE_ARGS> Args{};
  // How many arguments the service has.
  constexpr unsigned Count() const {
    unsigned N = 0;
    while (N < MAX_SERVICE_ARGS && Args[N].Name != nullptr) {
      N++;
    }
    return N;
  }
};

// The descriptor of a service by the name the calls list gives it ("AllocatePages",
// "GetVariable", "ConOut.OutputString"); null for one without.
const ServiceSignature *SignatureOf(const std::string &Service);

// What a call's pointer arguments lead to, read once the call has returned, in argument order:
// for each argument whose kind reads memory, a byte saying whether it could be read, then its
// bytes (a GUID's 16; a string's length as 2 bytes, then its units; an out-value's 8; for the
// variadic pairs, their count and each pair's GUID). Empty for a call with none.
std::vector<uint8_t> CaptureCall(const Machine &Cpu, const ServiceSignature &Signature,
                                 const std::vector<uint64_t> &Args);

// The call decoded: each argument as "Name value", pointers followed by what they led to
// ("Memory 0x70000FEB8 -> 0x80000000"); the raw arguments as hex for a service without a
// descriptor.
struct DecodedArg {
  std::string Name;  // empty for a service without a descriptor
  uint64_t Raw = 0;  // as passed
  std::string Value; // the value in words: a name, a number, a string in quotes
};
std::vector<DecodedArg> DecodeCall(const std::string &Service, const std::vector<uint64_t> &Args,
                                   const std::vector<uint8_t> &Captured);
// "Name value, Name value": the decoded arguments as the report and the trace print them.
std::string ArgumentsText(const std::vector<DecodedArg> &Args);

} // namespace board
