// Task priority levels, events and timers (UEFI 2.10 section 7.1) and the board's one clock.
// The TPL the image runs at, the events it created with their notify functions, signalled
// state, groups and timers, and the queue of notify functions waiting for the TPL to fall below
// their own. Notify functions run in the guest through GuestCalls, one at a time, highest TPL
// first, each at its own TPL. Other firmware modules create and signal events through it (the
// console's WaitForKey, RegisterProtocolNotify's event).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Guids.h"
#include "board/firmware/dispatch/GuestCalls.h"
#include "board/firmware/handles/Handles.h"
#include "board/machine/Machine.h"

namespace board {

// UEFI 7.1, EFI_TPL values.
constexpr uint64_t TPL_APPLICATION = 4;
constexpr uint64_t TPL_CALLBACK = 8;
constexpr uint64_t TPL_NOTIFY = 16;
constexpr uint64_t TPL_HIGH_LEVEL = 31;
// "TPL_NOTIFY", or the number for a level between the named ones.
std::string TplName(uint64_t Tpl);

// UEFI 7.1, CreateEvent: the event types.
constexpr uint32_t EVT_TIMER = 0x80000000;
constexpr uint32_t EVT_RUNTIME = 0x40000000;
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr uint32_t EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
constexpr uint32_t EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// UEFI 7.1, SetTimer: EFI_TIMER_DELAY.
constexpr uint64_t TIMER_CANCEL = 0, TIMER_PERIODIC = 1, TIMER_RELATIVE = 2;

// The board's clock counts in the 100 ns units of SetTimer. It advances by Stall's microseconds
// and by the instructions the CPU executes, at one instruction per nanosecond (a 1 GHz core
// retiring one instruction a cycle): read from the machine's instruction count at each service
// call, never by a hook per instruction.
constexpr uint64_t INSTRUCTIONS_PER_CLOCK_UNIT = 100;
constexpr uint64_t CLOCK_UNITS_PER_MICROSECOND = 10;
constexpr uint64_t INSTRUCTIONS_PER_SECOND = INSTRUCTIONS_PER_CLOCK_UNIT * 10000000;
// The period of the board's timer tick: a TriggerTime of 0 means the next tick (UEFI 7.1).
constexpr uint64_t TIMER_TICK = 10000; // 1 ms
// Between service calls the timer interrupts the CPU (UEFI 7.1): the machine asks at the first
// block boundary once the instructions run reach the next deadline, and the notify functions
// the TPL lets run are called there as an interrupt calls them.
//
// Every notify function the firmware calls (after a service, at an interrupt, for CheckEvent
// and WaitForEvent) is charged to the boot's notify budget; the one past it ends the run.
// Their instructions are charged to the run's instruction budget besides.
constexpr unsigned MAX_NOTIFY_CALLS = 65536;

// Event handles are opaque values in a range of their own, never mapped, 0x10 apart, never
// reused within a boot.
constexpr uint64_t EVENT_STRIDE = 0x10;
constexpr size_t MAX_EVENTS = EVENT_RANGE / EVENT_STRIDE; // made in one boot
constexpr size_t MAX_LIVE_EVENTS = 1024;

// EFI_EVENT_GROUP_EXIT_BOOT_SERVICES {27ABF055-B1B8-4C26-8048-748F37BAA2DF}, UEFI 7.1.
inline constexpr GuidBytes EFI_EVENT_GROUP_EXIT_BOOT_SERVICES_BYTES = {
    0x55, 0xF0, 0xAB, 0x27, 0xB8, 0xB1, 0x26, 0x4C, 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF};

// EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES {8BE0E274-3970-4B44-80C5-1AB9502F3BFC}, UEFI 7.1:
// signalled by ExitBootServices right before the exit-boot-services group.
inline constexpr GuidBytes EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES_BYTES = {
    0x74, 0xE2, 0xE0, 0x8B, 0x70, 0x39, 0x44, 0x4B, 0x80, 0xC5, 0x1A, 0xB9, 0x50, 0x2F, 0x3B, 0xFC};

struct EventRecord {
  uint64_t Handle = 0;
  uint32_t Type = 0;
  uint64_t NotifyTpl = 0;
  uint64_t NotifyFunction = 0;
  uint64_t NotifyContext = 0;
  std::optional<GuidBytes> Group;
  bool Closed = false;
  bool Signaled = false;
  bool Queued = false;   // its notify function waits in the queue
  uint64_t Deadline = 0; // clock units; 0 while no timer is set
  uint64_t Period = 0;   // clock units, for a periodic timer
  unsigned Notified = 0; // times its notify function was called
  unsigned Signals = 0;  // times it was signalled: SignalEvent, its group, its timer
};

// One run of a notify function, in the boot's one sequence: the event, the function, the TPL it
// ran at and the TPL it interrupted, and whether it returned.
struct NotifyRun {
  uint64_t Seq;
  unsigned Run;
  uint64_t Event;
  uint64_t Function;
  uint64_t Tpl;
  uint64_t Interrupted;
  bool Returned = false;
};

class EventTable : public InterruptHandler {
public:
  EventTable(Journal &Record, GuestCalls &Calls);

  uint64_t Tpl() const { return Current; }
  // The clock now, in 100 ns units, after Sync.
  uint64_t Now() const { return Clock; }
  // At each service call: the clock takes up the instructions run since the last, and every
  // timer whose time has come signals its event (not at TPL_HIGH_LEVEL: interrupts are off).
  void Sync(const Machine &Cpu);
  void Advance(uint64_t Units); // Stall, and a wait for the next timer; the clock saturates
  // Arms the machine's interrupt for the first timer deadline, when the TPL lets timers
  // interrupt (below TPL_HIGH_LEVEL); after every change of the TPL or the timers.
  void Arm(Machine &Cpu) const;
  // The machine's count started again (a new guest call of the board's own): the clock goes on
  // from it.
  void Rebase(Machine &Cpu);
  // The timer's interrupt: the clock catches up, timers due signal, and the notify functions
  // the TPL now lets run are called.
  Verdict OnInterrupt(uint64_t Pc, Machine &Cpu) override;
  // Whether a queued notify function may run at the current TPL.
  bool Runnable() const;
  unsigned NotifyCalls() const { return Notifies; }
  // The deadline of the first timer set, if any.
  std::optional<uint64_t> NextDeadline() const;
  // The same among the timers whose notify functions could run at the current TPL (signal
  // events above it), when timers interrupt at all (below TPL_HIGH_LEVEL).
  std::optional<uint64_t> NextNotifyingDeadline() const;

  // UEFI 7.1, the services' rules; the caller names the call and writes what is returned.
  ServiceAnswer Raise(uint64_t NewTpl, uint64_t &OldTpl);
  ServiceAnswer Restore(uint64_t OldTpl);
  // Checks CreateEvent's or CreateEventEx's arguments (Group: the EventGroup GUID, if any) and
  // makes the event: its handle in Made.
  ServiceAnswer Create(uint32_t Type, uint64_t NotifyTpl, uint64_t NotifyFunction,
                       uint64_t NotifyContext, std::optional<GuidBytes> Group, uint64_t &Made);
  ServiceAnswer Close(uint64_t Event);
  ServiceAnswer Signal(uint64_t Event);
  ServiceAnswer SetTimer(uint64_t Event, uint64_t Type, uint64_t TriggerTime);
  // The live event of Handle, or null.
  EventRecord *Find(uint64_t Handle);
  // Queues Event's notify function to run once the TPL falls below its own (a wait event
  // checked at or above that level).
  void QueueNotify(EventRecord &Event);
  // Signals every event of a group (ExitBootServices signals its group).
  void SignalGroup(const GuidBytes &Group);
  // The next notify function to run now: the queued one of the highest TPL above the current,
  // with the TPL raised to its level while it runs and put back when it returns.
  std::optional<GuestRequest> NextNotify();
  // A request that runs Event's notify function now at its TPL (a wait event's check), calling
  // Then when it returned.
  GuestRequest NotifyCall(EventRecord &Event, std::function<Verdict(Machine &)> Then);
  const std::vector<EventRecord> &All() const { return Events; }
  // Every notify function's run, in order.
  const std::vector<NotifyRun> &Runs() const { return NotifyRuns; }
  void Reset();
  // ConIn's keyboard: WaitForKey is signalled whenever Pending says a keystroke waits, as the
  // wait-notify function of UEFI 12.3's WaitForKey signals it.
  void UseKeyboard(std::function<bool()> Pending) { KeyWaiting = std::move(Pending); }
  bool KeyPending() const { return KeyWaiting && KeyWaiting(); }

private:
  Journal &Record;
  GuestCalls &Calls;
  uint64_t Current = TPL_APPLICATION; // the image's entry runs at TPL_APPLICATION (UEFI 7.1)
  // The level the innermost running notify function was called at: it must not go below it.
  uint64_t Floor = TPL_APPLICATION;
  unsigned Notifies = 0; // notify functions called in this boot
  uint64_t Clock = 0;
  uint64_t SeenInstructions = 0;
  unsigned Timers = 0; // events with a timer set
  size_t Live = 0;
  std::vector<EventRecord> Events; // by handle index
  // ConIn's WaitForKey (UEFI 12.3): the firmware's own event, of no notify type, signalled
  // while the keyboard holds a keystroke. Not counted among the image's events.
  EventRecord KeyEvent;
  std::function<bool()> KeyWaiting;
  std::vector<size_t> Queue; // indices of events whose notify function waits
  std::vector<NotifyRun> NotifyRuns;

  void SignalOne(EventRecord &Event);
  void FireTimers();
};

} // namespace board
