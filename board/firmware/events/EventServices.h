// The event, timer and task priority services of the boot-services table (UEFI 2.10 section
// 7.1) and its miscellaneous services (section 7.5): RaiseTPL and RestoreTPL, the events with
// their notify functions and timers, WaitForEvent, Stall and the monotonic count on the board's
// clock, the watchdog, CalculateCrc32, CopyMem and SetMem. Each slot's handler, as the
// dispatcher's table binds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "board/firmware/dispatch/BootCall.h"
#include "board/firmware/dispatch/GuestCalls.h"
#include "board/firmware/events/EventTable.h"
#include "board/firmware/handles/Handles.h"

namespace board {

class EventServices {
public:
  EventServices(BootCall &Call, Handles &Database, EventTable &Events, GuestCalls &Nested)
      : Call(Call), Memory(Call.Memory), Database(Database), Events(Events), Nested(Nested) {}

  // The watchdog's timeout in seconds and the SetWatchdogTimer call that armed it, while armed.
  std::optional<std::pair<uint64_t, unsigned>> ArmedWatchdog() const {
    if (Dog.Deadline == 0) {
      return std::nullopt;
    }
    return std::make_pair(Dog.Seconds, Dog.Call);
  }
  void DisarmWatchdog() { Dog = {}; }
  // Whether the watchdog ran out by the clock's time now: then the run stops (Call.Stopping).
  void CheckWatchdog();

  uint64_t RaiseTpl(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t RestoreTpl(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CreateEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CreateEventEx(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t SetTimer(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t WaitForEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t SignalEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CloseEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CheckEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t GetNextMonotonicCount(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Stall(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t SetWatchdogTimer(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CalculateCrc32(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CopyMem(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t SetMem(Machine &Cpu, std::vector<uint64_t> &Args);

private:
  BootCall &Call;
  Pool &Memory;
  Handles &Database;
  EventTable &Events;
  GuestCalls &Nested; // the calls into the guest the services make
  struct Watchdog {
    uint64_t Deadline = 0; // clock units; 0 while disarmed
    uint64_t Seconds = 0;
    unsigned Call = 0; // the SetWatchdogTimer call that armed it
  } Dog;
  // The clock the program's waits for a key with none left have run on: each of them held the
  // key event and only a timer ended it (a menu that re-arms its timer).
  uint64_t KeyWaited = 0;

  uint64_t MakeEvent(Machine &Cpu, const std::vector<uint64_t> &Args, uint64_t GroupPtr,
                     uint64_t EventPtr);
  // Runs the clock on to End (clock units), stopping at each timer due on the way for the
  // notify functions it lets run.
  void StallUntil(uint64_t End);
  // WaitForEvent's loop, as continuations: one pass over the events from From (Quiet: the
  // event whose notify function just ran, not to be called again in this pass).
  struct Wait;
  std::optional<uint64_t> WaitPass(Machine &Cpu, const std::shared_ptr<Wait> &W, size_t From,
                                   size_t Quiet);
  std::optional<uint64_t> WaitIdle(Machine &Cpu, const std::shared_ptr<Wait> &W);
};

} // namespace board
