// The boot service being served, as each room of the boot services sees it (memory, events,
// protocols, images, the driver model, the configuration table): which slot is served and its
// call's number, the pc that called it, the journal its problems go to, the stage of the boot,
// and a verdict that ends the run once the service returns. The dispatcher (BootServices) keeps
// it; the rooms name a broken call and check the driver's pointers through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/firmware/handles/Handles.h"
#include "board/firmware/memory/Pool.h"
#include "board/firmware/tables/FirmwarePhase.h"
#include "board/firmware/tables/FirmwareTables.h"
#include "board/machine/Machine.h"

namespace board {

class BootCall {
public:
  BootCall(Pool &Memory, Journal &Record) : Memory(Memory), Record(Record) {}

  Pool &Memory; // the pool the driver's pointers are checked against
  Journal &Record;
  uint64_t Caller = 0;   // the driver's call into the service being served
  unsigned Serving = 0;  // the slot of the service being served
  const char *Name = ""; // its name (UEFI 4.4.1)
  std::array<unsigned, efi::BOOT_SERVICE_SLOTS> Counted{}; // calls of each service so far, by slot
  // Set by a service (or a continuation of one) that ends the run: the watchdog's expiry, a
  // wait that can never end.
  std::optional<Verdict> Stopping;
  bool Strict = false; // harmless misuse is a problem, as other misuse is
  FirmwarePhase OwnPhase;
  FirmwarePhase *Phase = &OwnPhase;

  // A call against the service's section, and one refused for want of resources, from Caller.
  void Misuse(std::string Text) {
    Record.Problem(NoteKind::ServiceMisuse, Caller, std::move(Text));
  }
  // A misuse the section answers with an error status and that can do no harm (FreePool(NULL),
  // UnloadImage of an image unloaded already): programs from elsewhere make them and real
  // firmware lets them pass, so they are warnings, unless the board is strict.
  void Harmless(std::string Text);
  void Limit(std::string Text) { Record.Warning(NoteKind::ServiceLimit, Caller, std::move(Text)); }

  // "AllocatePool call 3: " and the like: every broken call is named with its number.
  static std::string Named(const char *Service, unsigned Call);
  // A numbered call of a service, put in words (Named) only when a problem or a warning is
  // about it: most calls are fine, and their names would be made for nothing.
  struct CallName {
    const char *Service;
    unsigned Call;
    std::string Text() const { return Named(Service, Call); }
  };
  // The service being served and its number.
  CallName Current() const { return {Name, Counted[Serving]}; }
  // "RaiseTPL call 2: ": the service being served and its number, in words.
  std::string Numbered() const { return Current().Text(); }
  // The reply's status, with its problem or warning named after Prefix (or the call).
  uint64_t Answer(const std::string &Prefix, const ServiceAnswer &Reply);
  uint64_t Answer(const CallName &Call, const ServiceAnswer &Reply);

  // Whether the driver could itself store (load) Size bytes at Address; a problem naming the
  // argument What otherwise.
  bool Writable(Machine &Cpu, const char *What, uint64_t Address, uint64_t Size);
  bool Readable(Machine &Cpu, const char *What, uint64_t Address, uint64_t Size);
  // Why a pointer argument is no place the service may store Size bytes: null, or where the
  // driver could not store; nothing when it is.
  std::optional<std::string> OutRefusal(Machine &Cpu, const char *What, uint64_t Pointer,
                                        uint64_t Size);
  // A service the board does not model is the board's limit, not the image's fault: a warning
  // and EFI_UNSUPPORTED, and the image goes on. The first eight arguments are kept as passed.
  uint64_t NotModelled(Machine &Cpu, std::vector<uint64_t> &Args);
  // A buffer from the pool the caller frees with FreePool, filled with Bytes; nothing when the
  // pool cannot hold it (a warning named by Prefix).
  std::optional<uint64_t> ReturnedBuffer(Machine &Cpu, const std::string &Prefix,
                                         const std::vector<uint8_t> &Bytes);
};

} // namespace board
