#include "board/firmware/dispatch/BootCall.h"

#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/memory/DriverMemory.h"

namespace board {

namespace {
// UEFI 7.2, EFI_MEMORY_TYPE: what the firmware allocates the buffers it returns from.
constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4;
} // namespace

void BootCall::Harmless(std::string Text) {
  if (Strict) {
    Misuse(std::move(Text));
  } else {
    Record.Warning(NoteKind::ServiceMisuse, Caller, std::move(Text));
  }
}

// A service the board does not model is the board's limit, not the image's fault: a warning
// and EFI_UNSUPPORTED, and the image goes on. The first eight arguments are kept as passed.
uint64_t BootCall::NotModelled(Machine &Cpu, std::vector<uint64_t> &Args) {
  for (unsigned Index = 0; Index < 8; Index++) {
    Args.push_back(Cpu.X(Index));
  }
  Record.Warning(NoteKind::BoardLimit, Caller,
                 WithStatus(Numbered() + "not modelled by the board", EFI_UNSUPPORTED));
  return EFI_UNSUPPORTED;
}

std::optional<uint64_t> BootCall::ReturnedBuffer(Machine &Cpu, const std::string &Prefix,
                                                 const std::vector<uint8_t> &Bytes) {
  const auto Address =
      Memory.Allocate(Cpu, EFI_BOOT_SERVICES_DATA, Bytes.size(), Counted[Serving], Name);
  if (!Address) {
    Limit(WithStatus(Prefix + "the pool cannot hold the " + std::to_string(Bytes.size()) +
                         "-byte buffer the service returns",
                     EFI_OUT_OF_RESOURCES));
    return std::nullopt;
  }
  Cpu.Write(*Address, Bytes.data(), Bytes.size());
  return Address;
}

std::optional<std::string> BootCall::OutRefusal(Machine &Cpu, const char *What, uint64_t Pointer,
                                                uint64_t Size) {
  if (Pointer == 0) {
    return std::string(What) + " is null";
  }
  DriverMemory Guest(Cpu, Memory);
  if (const auto Why = Guest.Refusal(Pointer, Size, true)) {
    return std::string(What) + " " + Hex(Pointer) + " is not writable (" + *Why + ")";
  }
  return std::nullopt;
}

// "AllocatePool call 3: " and the like: every broken call is named with its number.
std::string BootCall::Named(const char *Service, unsigned Call) {
  return std::string(Service) + " call " + std::to_string(Call) + ": ";
}

uint64_t BootCall::Answer(const std::string &Prefix, const ServiceAnswer &Reply) {
  if (!Reply.Problem.empty()) {
    Misuse(Prefix + Reply.Problem + ": " + StatusName(Reply.Status));
  }
  if (!Reply.Warning.empty()) {
    Record.Warning(Reply.WarningKind, Caller,
                   Prefix + Reply.Warning + ": " + StatusName(Reply.Status));
  }
  return Reply.Status;
}

uint64_t BootCall::Answer(const CallName &Call, const ServiceAnswer &Reply) {
  if (Reply.Problem.empty() && Reply.Warning.empty()) {
    return Reply.Status;
  }
  return Answer(Call.Text(), Reply);
}

// Whether the driver could itself store (load) Size bytes at Address; a problem naming the
// argument otherwise.
bool BootCall::Writable(Machine &Cpu, const char *What, uint64_t Address, uint64_t Size) {
  if (const auto Why = DriverMemory(Cpu, Memory).Refusal(Address, Size, true)) {
    Misuse(WithStatus(Numbered() + What + " " + Hex(Address) + " is not writable (" + *Why + ")",
                      EFI_INVALID_PARAMETER));
    return false;
  }
  return true;
}

bool BootCall::Readable(Machine &Cpu, const char *What, uint64_t Address, uint64_t Size) {
  if (const auto Why = DriverMemory(Cpu, Memory).Refusal(Address, Size, false)) {
    Misuse(WithStatus(Numbered() + What + " " + Hex(Address) + " is not readable (" + *Why + ")",
                      EFI_INVALID_PARAMETER));
    return false;
  }
  return true;
}

} // namespace board
