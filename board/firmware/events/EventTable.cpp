#include "board/firmware/events/EventTable.h"

#include "board/base/Hex.h"
#include "board/base/Status.h"

#include <memory>

namespace board {

namespace {
// Every type bit CreateEvent knows (UEFI 7.1); any other bit is EFI_INVALID_PARAMETER.
constexpr uint32_t KNOWN_TYPE_BITS = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                     EVT_SIGNAL_EXIT_BOOT_SERVICES |
                                     EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;

bool IsNotifying(uint32_t Type) { return (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0; }

// The clock stops at the end of its count rather than wrapping round to the start.
uint64_t SaturatingAdd(uint64_t A, uint64_t B) {
  return B > ~uint64_t{0} - A ? ~uint64_t{0} : A + B;
}
} // namespace

std::string TplName(uint64_t Tpl) {
  switch (Tpl) {
  case TPL_APPLICATION:
    return "TPL_APPLICATION";
  case TPL_CALLBACK:
    return "TPL_CALLBACK";
  case TPL_NOTIFY:
    return "TPL_NOTIFY";
  case TPL_HIGH_LEVEL:
    return "TPL_HIGH_LEVEL";
  default:
    return "TPL " + std::to_string(Tpl);
  }
}

EventTable::EventTable(Journal &Record, GuestCalls &Calls) : Record(Record), Calls(Calls) {
  Reset();
  Calls.SetPending([this] { return NextNotify(); }, [this] { return Runnable(); });
}

void EventTable::Reset() {
  Current = TPL_APPLICATION;
  Floor = TPL_APPLICATION;
  Notifies = 0;
  Clock = 0;
  SeenInstructions = 0;
  Timers = 0;
  Live = 0;
  Events.clear();
  Queue.clear();
  NotifyRuns.clear();
  KeyEvent = {};
  KeyEvent.Handle = WAIT_FOR_KEY_EVENT;
}

void EventTable::Sync(const Machine &Cpu) {
  const uint64_t Ran = Cpu.Instructions();
  // The machine's count starts again with each load's entry.
  const uint64_t Since = Ran >= SeenInstructions ? Ran - SeenInstructions : Ran;
  SeenInstructions = Ran;
  Clock = SaturatingAdd(Clock, Since / INSTRUCTIONS_PER_CLOCK_UNIT);
  SeenInstructions -= Since % INSTRUCTIONS_PER_CLOCK_UNIT; // the rest counts next time
  if (Timers != 0 && Current < TPL_HIGH_LEVEL) {
    FireTimers();
  }
}

void EventTable::Advance(uint64_t Units) {
  Clock = SaturatingAdd(Clock, Units);
  if (Timers != 0 && Current < TPL_HIGH_LEVEL) {
    FireTimers();
  }
}

void EventTable::Arm(Machine &Cpu) const {
  // Only a timer whose notify function could run needs the CPU interrupted: any other is
  // seen at the next service call, which signals what is due.
  const auto Next = NextNotifyingDeadline();
  if (!Next) {
    Cpu.SetInterrupt(Machine::NO_INTERRUPT);
    return;
  }
  // SeenInstructions stands for the clock's count now, so the deadline is that many units on.
  const uint64_t Units = *Next > Clock ? *Next - Clock : 0;
  const uint64_t Most = (Machine::NO_INTERRUPT - SeenInstructions) / INSTRUCTIONS_PER_CLOCK_UNIT;
  Cpu.SetInterrupt(Units >= Most ? Machine::NO_INTERRUPT
                                 : SeenInstructions + Units * INSTRUCTIONS_PER_CLOCK_UNIT);
}

void EventTable::Rebase(Machine &Cpu) {
  SeenInstructions = Cpu.Instructions();
  Arm(Cpu);
}

Verdict EventTable::OnInterrupt(uint64_t Pc, Machine &Cpu) {
  Sync(Cpu);
  Verdict Answer = Calls.Interrupt(Cpu, Pc);
  Arm(Cpu);
  return Answer;
}

bool EventTable::Runnable() const {
  for (const size_t Index : Queue) {
    if (Events[Index].NotifyTpl > Current && !Events[Index].Closed) {
      return true;
    }
  }
  return false;
}

std::optional<uint64_t> EventTable::NextDeadline() const {
  std::optional<uint64_t> First;
  if (Timers == 0) {
    return First;
  }
  for (const EventRecord &Event : Events) {
    if (!Event.Closed && Event.Deadline != 0 && (!First || Event.Deadline < *First)) {
      First = Event.Deadline;
    }
  }
  return First;
}

std::optional<uint64_t> EventTable::NextNotifyingDeadline() const {
  std::optional<uint64_t> First;
  if (Timers == 0 || Current >= TPL_HIGH_LEVEL) {
    return First;
  }
  for (const EventRecord &Event : Events) {
    if (!Event.Closed && Event.Deadline != 0 && (Event.Type & EVT_NOTIFY_SIGNAL) != 0 &&
        Event.NotifyTpl > Current && (!First || Event.Deadline < *First)) {
      First = Event.Deadline;
    }
  }
  return First;
}

// UEFI 7.1, SetTimer: a periodic timer goes on from its deadline, a relative one is done.
void EventTable::FireTimers() {
  for (EventRecord &Event : Events) {
    if (Event.Closed || Event.Deadline == 0 || Event.Deadline > Clock) {
      continue;
    }
    if (Event.Period != 0) {
      // Missed periods are not made up: the next deadline is the first one after now.
      Event.Deadline += ((Clock - Event.Deadline) / Event.Period + 1) * Event.Period;
    } else {
      Event.Deadline = 0;
      Timers--;
    }
    SignalOne(Event);
  }
}

// UEFI 7.1, RaiseTPL: a level below the current one, or above TPL_HIGH_LEVEL, is the caller's
// error; the board keeps the current level then.
ServiceAnswer EventTable::Raise(uint64_t NewTpl, uint64_t &OldTpl) {
  OldTpl = Current;
  if (NewTpl > TPL_HIGH_LEVEL) {
    return {Current, "NewTpl " + std::to_string(NewTpl) + " is above TPL_HIGH_LEVEL (31)"};
  }
  if (NewTpl < Current) {
    return {Current, "NewTpl " + TplName(NewTpl) + " is below the current " + TplName(Current)};
  }
  Current = NewTpl;
  return {Current, {}};
}

// UEFI 7.1, RestoreTPL: OldTpl must not be above the current level. Notify functions the lower
// level lets run are run once the service returns (GuestCalls asks NextNotify).
ServiceAnswer EventTable::Restore(uint64_t OldTpl) {
  if (OldTpl > TPL_HIGH_LEVEL) {
    return {EFI_SUCCESS, "OldTpl " + std::to_string(OldTpl) + " is above TPL_HIGH_LEVEL (31)"};
  }
  if (OldTpl > Current) {
    return {EFI_SUCCESS, "OldTpl " + TplName(OldTpl) + " is above the current " + TplName(Current)};
  }
  // UEFI 7.1: a notify function runs at its own TPL and may raise and restore above it, never
  // below; lowering it would let notify functions of lower levels run inside it. The TPL stays
  // at the notify function's level.
  if (OldTpl < Floor) {
    Current = Floor;
    return {EFI_SUCCESS, "OldTpl " + TplName(OldTpl) + " is below " + TplName(Floor) +
                             ", the level of the notify function that calls it; the TPL stays "
                             "at " +
                             TplName(Floor)};
  }
  Current = OldTpl;
  return {EFI_SUCCESS, {}};
}

// UEFI 7.1, CreateEvent and CreateEventEx: EFI_INVALID_PARAMETER for an unknown type bit, both
// notify kinds at once, a notify kind without a function or with a TPL outside
// (TPL_APPLICATION, TPL_HIGH_LEVEL], and a group given with one of the types that name a group
// of their own; EFI_OUT_OF_RESOURCES when the table is full.
ServiceAnswer EventTable::Create(uint32_t Type, uint64_t NotifyTpl, uint64_t NotifyFunction,
                                 uint64_t NotifyContext, std::optional<GuidBytes> Group,
                                 uint64_t &Made) {
  // Bits 0 and 1 are no types of their own: they only make EVT_NOTIFY_SIGNAL into the two
  // signal types the firmware signals itself.
  const uint32_t Low = Type & 3;
  if ((Type & ~KNOWN_TYPE_BITS) != 0 || (Low == 1 && Type != EVT_SIGNAL_EXIT_BOOT_SERVICES) ||
      (Low == 2 && Type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) || Low == 3) {
    return {EFI_INVALID_PARAMETER, "Type " + Hex(Type) + " has bits no event type defines"};
  }
  if ((Type & EVT_NOTIFY_WAIT) != 0 && (Type & EVT_NOTIFY_SIGNAL) != 0) {
    return {EFI_INVALID_PARAMETER, "Type " + Hex(Type) +
                                       " is both EVT_NOTIFY_WAIT and "
                                       "EVT_NOTIFY_SIGNAL"};
  }
  if (IsNotifying(Type) && NotifyFunction == 0) {
    return {EFI_INVALID_PARAMETER, "Type " + Hex(Type) + " notifies, but NotifyFunction is null"};
  }
  if (IsNotifying(Type) && (NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL)) {
    return {EFI_INVALID_PARAMETER,
            "NotifyTpl " + TplName(NotifyTpl) + " is not a level notify functions run at"};
  }
  if (Group &&
      (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return {EFI_INVALID_PARAMETER,
            "Type " + Hex(Type) + " names a group of its own, and " + "EventGroup is given too"};
  }
  if (Live >= MAX_LIVE_EVENTS || Events.size() >= MAX_EVENTS) {
    return {EFI_OUT_OF_RESOURCES,
            {},
            "the board holds " + std::to_string(MAX_LIVE_EVENTS) + " live events and makes " +
                std::to_string(MAX_EVENTS) + " in a boot"};
  }
  EventRecord &Event = Events.emplace_back();
  Event.Handle = EVENT_BASE + EVENT_STRIDE * Events.size();
  Event.Type = Type;
  Event.NotifyTpl = NotifyTpl;
  Event.NotifyFunction = NotifyFunction;
  Event.NotifyContext = NotifyContext;
  // EVT_SIGNAL_EXIT_BOOT_SERVICES is the exit-boot-services group by another name.
  Event.Group = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES
                    ? std::optional<GuidBytes>(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES_BYTES)
                    : Group;
  Live++;
  Made = Event.Handle;
  return {EFI_SUCCESS, {}};
}

EventRecord *EventTable::Find(uint64_t Handle) {
  if (Handle == WAIT_FOR_KEY_EVENT) {
    KeyEvent.Signaled = KeyPending();
    return KeyEvent.Closed ? nullptr : &KeyEvent;
  }
  if (Handle <= EVENT_BASE || (Handle - EVENT_BASE) % EVENT_STRIDE != 0) {
    return nullptr;
  }
  const uint64_t Index = (Handle - EVENT_BASE) / EVENT_STRIDE - 1;
  if (Index >= Events.size() || Events[Index].Closed) {
    return nullptr;
  }
  return &Events[Index];
}

ServiceAnswer EventTable::Close(uint64_t Handle) {
  EventRecord *Event = Find(Handle);
  if (Event == nullptr) {
    return {EFI_INVALID_PARAMETER, "Event " + Hex(Handle) + " is no open event"};
  }
  if (Event->Deadline != 0) {
    Timers--;
  }
  Event->Closed = true;
  Event->Deadline = 0;
  if (Event != &KeyEvent) {
    Live--;
  }
  return {EFI_SUCCESS, {}};
}

void EventTable::SignalOne(EventRecord &Event) {
  Event.Signaled = true;
  Event.Signals++;
  // UEFI 7.1: a signal event's notify function is queued at once; a wait event's runs only
  // when the event is checked or waited for.
  if ((Event.Type & EVT_NOTIFY_SIGNAL) != 0 && !Event.Queued) {
    Event.Queued = true;
    Queue.push_back(static_cast<size_t>(&Event - Events.data()));
  }
}

void EventTable::QueueNotify(EventRecord &Event) {
  if (!Event.Queued) {
    Event.Queued = true;
    Queue.push_back(static_cast<size_t>(&Event - Events.data()));
  }
}

void EventTable::SignalGroup(const GuidBytes &Group) {
  for (EventRecord &Member : Events) {
    if (!Member.Closed && Member.Group == Group) {
      SignalOne(Member);
    }
  }
}

// UEFI 7.1, SignalEvent: every event of the signalled one's group is signalled with it.
ServiceAnswer EventTable::Signal(uint64_t Handle) {
  EventRecord *Event = Find(Handle);
  if (Event == nullptr) {
    return {EFI_INVALID_PARAMETER, "Event " + Hex(Handle) + " is no open event"};
  }
  if (Event->Group) {
    SignalGroup(*Event->Group);
  } else {
    SignalOne(*Event);
  }
  return {EFI_SUCCESS, {}};
}

// UEFI 7.1, SetTimer: EFI_INVALID_PARAMETER for an event that is no timer event or an unknown
// type; TriggerTime is in 100 ns units, 0 meaning the next timer tick.
ServiceAnswer EventTable::SetTimer(uint64_t Handle, uint64_t Type, uint64_t TriggerTime) {
  EventRecord *Event = Find(Handle);
  if (Event == nullptr) {
    return {EFI_INVALID_PARAMETER, "Event " + Hex(Handle) + " is no open event"};
  }
  if ((Event->Type & EVT_TIMER) == 0) {
    return {EFI_INVALID_PARAMETER, "Event " + Hex(Handle) + " was not made with EVT_TIMER"};
  }
  if (Type > TIMER_RELATIVE) {
    return {EFI_INVALID_PARAMETER, "Type " + std::to_string(Type) + " is no EFI_TIMER_DELAY"};
  }
  if (Event->Deadline != 0) {
    Timers--; // a new setting replaces the old one
  }
  Event->Deadline = 0;
  Event->Period = 0;
  if (Type == TIMER_CANCEL) {
    return {EFI_SUCCESS, {}};
  }
  const uint64_t Delay = TriggerTime == 0 ? TIMER_TICK : TriggerTime;
  // A delay that runs past the end of the clock is a timer that never fires.
  Event->Deadline = Clock + std::min(Delay, ~uint64_t{0} - Clock);
  Event->Period = Type == TIMER_PERIODIC ? Delay : 0;
  Timers++;
  return {EFI_SUCCESS, {}};
}

GuestRequest EventTable::NotifyCall(EventRecord &Event, std::function<Verdict(Machine &)> Then) {
  GuestRequest Request;
  if (++Notifies > MAX_NOTIFY_CALLS) {
    // A firmware step that ends the run: the budget is spent before this call is made.
    const std::string Text = "notify functions called " + std::to_string(MAX_NOTIFY_CALLS) +
                             " times in this boot, the board's notify budget; the next would be " +
                             "notify function " + Hex(Event.NotifyFunction) + " of event " +
                             Hex(Event.Handle);
    Request.Returned = [Text](Machine &, uint64_t) {
      return Verdict::Halt(NoteKind::Budget, Text);
    };
    return Request;
  }
  Request.Function = Event.NotifyFunction;
  Request.Args = {Event.Handle, Event.NotifyContext};
  Request.What = "notify function " + Hex(Event.NotifyFunction) + " of event " + Hex(Event.Handle) +
                 " at " + TplName(Event.NotifyTpl);
  const uint64_t Index = static_cast<size_t>(&Event - Events.data());
  struct Levels {
    uint64_t Tpl, Floor;
  };
  auto Before = std::make_shared<Levels>(Levels{Current, Floor});
  auto Made = std::make_shared<size_t>(0);
  Request.Starting = [this, Index, Before, Made] {
    *Before = {Current, Floor};
    Current = Floor = Events[Index].NotifyTpl;
    Events[Index].Notified++;
    *Made = NotifyRuns.size();
    NotifyRuns.push_back({Record.Take(), Record.Run, Events[Index].Handle,
                          Events[Index].NotifyFunction, Current, Before->Tpl});
  };
  Request.Returned = [this, Index, Before, Made, What = Request.What,
                      Then = std::move(Then)](Machine &Cpu, uint64_t) {
    NotifyRuns[*Made].Returned = true;
    // UEFI 7.1: a notify function returns at the TPL it was called at; the firmware puts back
    // the level the interrupted or calling code ran at either way.
    if (Current != Events[Index].NotifyTpl) {
      Record.Problem(NoteKind::ReturnState, Cpu.CallSite(),
                     What + " returned at " + TplName(Current) + ", not at the " +
                         TplName(Events[Index].NotifyTpl) + " it was called at; the TPL is put " +
                         "back to " + TplName(Before->Tpl));
    }
    Current = Before->Tpl;
    Floor = Before->Floor;
    Arm(Cpu);
    return Then ? Then(Cpu) : Verdict::Continue();
  };
  return Request;
}

std::optional<GuestRequest> EventTable::NextNotify() {
  if (Queue.empty()) {
    return std::nullopt;
  }
  // The highest TPL first, and in the order they were queued within one level.
  size_t Best = Queue.size();
  for (size_t At = 0; At < Queue.size(); At++) {
    const EventRecord &Event = Events[Queue[At]];
    if (Event.NotifyTpl > Current &&
        (Best == Queue.size() || Event.NotifyTpl > Events[Queue[Best]].NotifyTpl)) {
      Best = At;
    }
  }
  if (Best == Queue.size()) {
    return std::nullopt;
  }
  EventRecord &Event = Events[Queue[Best]];
  Queue.erase(Queue.begin() + static_cast<std::ptrdiff_t>(Best));
  Event.Queued = false;
  // UEFI 7.1: a signal event is no longer signalled once its notify function is called.
  if ((Event.Type & EVT_NOTIFY_SIGNAL) != 0) {
    Event.Signaled = false;
  }
  if (Event.Closed) {
    return NextNotify(); // closed while it waited: nothing to call
  }
  return NotifyCall(Event, nullptr);
}

} // namespace board
