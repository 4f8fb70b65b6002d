// The boot services of task priority, events and timers (UEFI 2.10 section 7.1) and the
// miscellaneous ones of section 7.5: the clock's services, the watchdog, CRC-32 and the memory
// helpers. Each bad argument is the status its section lists and a problem naming the call.
#include <algorithm>
#include <utility>
#include <vector>

#include "board/base/Crc32.h"
#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/events/EventServices.h"

namespace board {

namespace {
// WaitForEvent takes at most this many events; more is refused as firmware out of pool would.
constexpr uint64_t MAX_WAIT_EVENTS = 1024;
// Timer expiries a wait lives through without one of its events being signalled: past this the
// board calls it a hang (each expiry advances the clock, so the bound also bounds the wait).
constexpr unsigned MAX_WAIT_WAKEUPS = 100000;
// A program whose waits for a key with none left have run the clock on this long, each ended
// only by a timer of its own (a boot menu with no timeout re-arms one to ping the watchdog),
// waits for a keystroke no one will type: an hour, longer than any menu's countdown.
constexpr uint64_t MAX_UNANSWERED_KEY_WAIT = 3600ULL * 1000 * 1000 * CLOCK_UNITS_PER_MICROSECOND;
// CopyMem, SetMem and CalculateCrc32 are served up to this many bytes: far more than any pool
// buffer or page allocation the board hands out.
constexpr uint64_t MAX_MEMORY_SERVICE_BYTES = 64ULL << 20;
// UEFI 7.5, SetWatchdogTimer: the firmware reserves the codes 0x0001 to 0xFFFF. Code 0, which
// every caller passes when disabling the timer, is accepted.
constexpr uint64_t LAST_FIRMWARE_WATCHDOG_CODE = 0xFFFF;
constexpr uint64_t CLOCK_UNITS_PER_SECOND = 10000000;
} // namespace

// UEFI 7.1, RaiseTPL: returns the level before the call.
uint64_t EventServices::RaiseTpl(Machine & /*Cpu*/, std::vector<uint64_t> &Args) {
  uint64_t Old = 0;
  const ServiceAnswer Reply = Events.Raise(Args[0], Old);
  if (!Reply.Problem.empty()) {
    Call.Misuse(Call.Numbered() + Reply.Problem);
  }
  return Old;
}

uint64_t EventServices::RestoreTpl(Machine & /*Cpu*/, std::vector<uint64_t> &Args) {
  const ServiceAnswer Reply = Events.Restore(Args[0]);
  if (!Reply.Problem.empty()) {
    Call.Misuse(Call.Numbered() + Reply.Problem);
  }
  return EFI_SUCCESS; // RestoreTPL returns nothing
}

// UEFI 7.1, CreateEvent and CreateEventEx: Event must take the handle; EventGroup, if given,
// must be readable.
uint64_t EventServices::MakeEvent(Machine &Cpu, const std::vector<uint64_t> &Args,
                                  uint64_t GroupPtr, uint64_t EventPtr) {
  std::optional<GuidBytes> Group;
  if (GroupPtr != 0) {
    GuidBytes Guid{};
    if (!Call.Readable(Cpu, "EventGroup", GroupPtr, 16) || !ReadGuid(Cpu, GroupPtr, Guid)) {
      return EFI_INVALID_PARAMETER;
    }
    Group = Guid;
  }
  if (EventPtr == 0) {
    Call.Misuse(WithStatus(Call.Numbered() + "Event is null", EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (!Call.Writable(Cpu, "Event", EventPtr, 8)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Made = 0;
  const uint64_t Status =
      Call.Answer(Call.Numbered(), Events.Create(static_cast<uint32_t>(Args[0]), Args[1], Args[2],
                                                 Args[3], Group, Made));
  if (Status == EFI_SUCCESS) {
    DriverMemory(Cpu, Memory).GuestWrite64(EventPtr, Made);
  }
  return Status;
}

uint64_t EventServices::CreateEvent(Machine &Cpu, std::vector<uint64_t> &Args) {
  return MakeEvent(Cpu, Args, 0, Args[4]);
}

uint64_t EventServices::CreateEventEx(Machine &Cpu, std::vector<uint64_t> &Args) {
  return MakeEvent(Cpu, Args, Args[4], Args[5]);
}

uint64_t EventServices::SetTimer(Machine & /*Cpu*/, std::vector<uint64_t> &Args) {
  return Call.Answer(Call.Numbered(), Events.SetTimer(Args[0], Args[1], Args[2]));
}

uint64_t EventServices::SignalEvent(Machine & /*Cpu*/, std::vector<uint64_t> &Args) {
  return Call.Answer(Call.Numbered(), Events.Signal(Args[0]));
}

// UEFI 7.1, CloseEvent: an event registered with RegisterProtocolNotify takes its
// registrations with it, so later installs neither signal it nor are found by its key.
uint64_t EventServices::CloseEvent(Machine & /*Cpu*/, std::vector<uint64_t> &Args) {
  const uint64_t Status = Call.Answer(Call.Numbered(), Events.Close(Args[0]));
  if (Status == EFI_SUCCESS) {
    Database.EndRegistrations(Args[0]);
  }
  return Status;
}

// UEFI 7.1, CheckEvent: EFI_INVALID_PARAMETER for a signal event; a signalled event is cleared
// and EFI_SUCCESS; otherwise a wait event's notify function runs at its TPL and the answer is
// whether it signalled the event; with the caller at or above that TPL it is queued to run once
// the TPL falls, and the answer is EFI_NOT_READY.
uint64_t EventServices::CheckEvent(Machine & /*Cpu*/, std::vector<uint64_t> &Args) {
  EventRecord *Event = Events.Find(Args[0]);
  if (Event == nullptr) {
    Call.Misuse(WithStatus(Call.Numbered() + "Event " + Hex(Args[0]) + " is no open event",
                           EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
    Call.Misuse(
        WithStatus(Call.Numbered() + "Event " + Hex(Args[0]) + " is an EVT_NOTIFY_SIGNAL event",
                   EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (Event->Signaled) {
    Event->Signaled = false;
    return EFI_SUCCESS;
  }
  if ((Event->Type & EVT_NOTIFY_WAIT) != 0 && Event->NotifyTpl <= Events.Tpl()) {
    Events.QueueNotify(*Event); // runs when the TPL falls below its own
  } else if ((Event->Type & EVT_NOTIFY_WAIT) != 0 && !Event->Queued) {
    const uint64_t Handle = Args[0];
    Nested.Queue(Events.NotifyCall(*Event, [this, Handle](Machine &) {
      EventRecord *Checked = Events.Find(Handle);
      const bool Now = Checked != nullptr && Checked->Signaled;
      if (Now) {
        Checked->Signaled = false;
      }
      Nested.SetStatus(Now ? EFI_SUCCESS : EFI_NOT_READY);
      return Verdict::Continue();
    }));
  }
  return EFI_NOT_READY;
}

// What one WaitForEvent call waits on, across the continuations that carry it.
struct EventServices::Wait {
  std::vector<uint64_t> Handles;
  uint64_t IndexPtr = 0;
  std::string Name; // "WaitForEvent call 2: "
  unsigned Wakeups = 0;
  bool Called = false; // a notify function ran in this pass
};

// UEFI 7.1, WaitForEvent: only at TPL_APPLICATION (else EFI_UNSUPPORTED); EFI_INVALID_PARAMETER
// for no events and for a signal event, whose index is written back. The board waits by
// running the clock on to the next timer.
uint64_t EventServices::WaitForEvent(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t Count = Args[0], Array = Args[1], IndexPtr = Args[2];
  if (Events.Tpl() != TPL_APPLICATION) {
    Call.Misuse(
        WithStatus(Call.Numbered() + "called at " + TplName(Events.Tpl()) + ", not TPL_APPLICATION",
                   EFI_UNSUPPORTED));
    return EFI_UNSUPPORTED;
  }
  if (Count == 0 || Count > MAX_WAIT_EVENTS) {
    Call.Misuse(WithStatus(
        Call.Numbered() + "NumberOfEvents " +
            (Count == 0 ? "is 0" : std::to_string(Count) + " is more than the board waits on"),
        EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (!Call.Readable(Cpu, "Event", Array, 8 * Count) || !Call.Writable(Cpu, "Index", IndexPtr, 8)) {
    return EFI_INVALID_PARAMETER;
  }
  auto W = std::make_shared<Wait>();
  W->Handles.resize(Count);
  Cpu.Read(Array, W->Handles.data(), 8 * Count);
  if (Events.KeyPending() ||
      std::find(W->Handles.begin(), W->Handles.end(), WAIT_FOR_KEY_EVENT) == W->Handles.end()) {
    KeyWaited = 0; // a key to read, or a wait for something else
  }
  W->IndexPtr = IndexPtr;
  W->Name = Call.Numbered();
  DriverMemory Guest(Cpu, Memory);
  for (uint64_t At = 0; At < Count; At++) {
    const EventRecord *Event = Events.Find(W->Handles[At]);
    if (Event == nullptr || (Event->Type & EVT_NOTIFY_SIGNAL) != 0) {
      Call.Misuse(WithStatus(
          W->Name + "Event[" + std::to_string(At) + "] " + Hex(W->Handles[At]) +
              (Event == nullptr ? " is no open event" : " is an EVT_NOTIFY_SIGNAL event"),
          EFI_INVALID_PARAMETER));
      Guest.GuestWrite64(IndexPtr, At);
      return EFI_INVALID_PARAMETER;
    }
  }
  // Done at once, or the calls into the guest decide; their last step sets the status.
  return WaitPass(Cpu, W, 0, Count).value_or(EFI_NOT_READY);
}

// One pass over the events from From: a signalled one ends the wait; a wait event's notify
// function is called and the pass goes on from it when it returns.
std::optional<uint64_t> EventServices::WaitPass(Machine &Cpu, const std::shared_ptr<Wait> &W,
                                                size_t From, size_t Quiet) {
  for (size_t At = From; At < W->Handles.size(); At++) {
    EventRecord *Event = Events.Find(W->Handles[At]);
    if (Event == nullptr) {
      Call.Misuse(WithStatus(W->Name + "Event[" + std::to_string(At) + "] " + Hex(W->Handles[At]) +
                                 " was closed during the wait",
                             EFI_INVALID_PARAMETER));
      return EFI_INVALID_PARAMETER;
    }
    if (Event->Signaled) {
      Event->Signaled = false;
      DriverMemory(Cpu, Memory).GuestWrite64(W->IndexPtr, At);
      return EFI_SUCCESS;
    }
    if (At != Quiet && (Event->Type & EVT_NOTIFY_WAIT) != 0 && !Event->Queued) {
      W->Called = true;
      Nested.Queue(Events.NotifyCall(*Event, [this, W, At](Machine &Again) {
        if (const auto Status = WaitPass(Again, W, At, At)) {
          Nested.SetStatus(*Status);
        }
        return Call.Stopping ? std::exchange(Call.Stopping, std::nullopt).value()
                             : Verdict::Continue();
      }));
      return std::nullopt;
    }
  }
  return WaitIdle(Cpu, W);
}

// Nothing signalled: the clock runs on to the next timer (or the watchdog), and the pass is
// made again once the notify functions that fired have run. A wait nothing can end is a hang.
std::optional<uint64_t> EventServices::WaitIdle(Machine &Cpu, const std::shared_ptr<Wait> &W) {
  const auto Next = Events.NextDeadline();
  const bool Called = std::exchange(W->Called, false);
  // Only a keystroke could end it, and the keyboard has none left: the run ends there, as a
  // machine waits at a prompt no one answers.
  if (!Next && !Called && !Events.KeyPending() &&
      std::find(W->Handles.begin(), W->Handles.end(), WAIT_FOR_KEY_EVENT) != W->Handles.end()) {
    Call.Stopping =
        Verdict::Halt(NoteKind::InputEnded,
                      W->Name + "waited for a key; none left (from pc " + Hex(Call.Caller) + ")");
    return std::nullopt;
  }
  if (!Next && !Dog.Deadline && !Called) {
    Call.Stopping =
        Verdict::Halt(NoteKind::ServiceMisuse,
                      W->Name + "waits for events that nothing can signal: no timer is " +
                          "set and no notify function runs; the boot would hang (from pc " +
                          Hex(Call.Caller) + ")");
    return std::nullopt;
  }
  if (++W->Wakeups > MAX_WAIT_WAKEUPS) {
    Call.Stopping = Verdict::Halt(
        NoteKind::ServiceMisuse,
        W->Name + "waited through " + std::to_string(MAX_WAIT_WAKEUPS) +
            " timer expiries without one of its events signalled; the boot would hang");
    return std::nullopt;
  }
  if (Next || Dog.Deadline) {
    const uint64_t Until = Next && Dog.Deadline ? std::min(*Next, Dog.Deadline)
                           : Next               ? *Next
                                                : Dog.Deadline;
    if (!Called && !Events.KeyPending() &&
        std::find(W->Handles.begin(), W->Handles.end(), WAIT_FOR_KEY_EVENT) != W->Handles.end()) {
      KeyWaited += Until > Events.Now() ? Until - Events.Now() : 0;
      if (KeyWaited > MAX_UNANSWERED_KEY_WAIT) {
        Call.Stopping =
            Verdict::Halt(NoteKind::InputEnded,
                          W->Name + "waited for a key; none left (an hour on the clock, " +
                              "only timers ended the waits, from pc " + Hex(Call.Caller) + ")");
        return std::nullopt;
      }
    }
    Events.Advance(Until > Events.Now() ? Until - Events.Now() : 0);
    CheckWatchdog();
    if (Call.Stopping) {
      return std::nullopt;
    }
  }
  GuestRequest Step;
  Step.Returned = [this, W](Machine &Again, uint64_t) {
    if (const auto Status = WaitPass(Again, W, 0, W->Handles.size())) {
      Nested.SetStatus(*Status);
    }
    return Call.Stopping ? std::exchange(Call.Stopping, std::nullopt).value() : Verdict::Continue();
  };
  Nested.Queue(std::move(Step));
  (void)Cpu;
  return std::nullopt;
}

// UEFI 7.5, GetNextMonotonicCount: EFI_INVALID_PARAMETER for a null Count. The upper 32 bits
// would count boots in non-volatile storage; the board has none, so they start at 0, and go up
// by one when the lower 32 bits overflow or GetNextHighMonotonicCount is called (8.5.2).
uint64_t EventServices::GetNextMonotonicCount(Machine &Cpu, std::vector<uint64_t> &Args) {
  if (Args[0] == 0) {
    Call.Misuse(WithStatus(Call.Numbered() + "Count is null", EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (!Call.Writable(Cpu, "Count", Args[0], 8)) {
    return EFI_INVALID_PARAMETER;
  }
  DriverMemory(Cpu, Memory).GuestWrite64(Args[0], Call.Phase->MonotonicCount++);
  return EFI_SUCCESS;
}

// UEFI 7.5, Stall: the clock runs on by Microseconds (to the end of its count at most), at once,
// however long that is. Each timer due on the way fires at its time, and the notify functions
// it lets run are called there, as its interrupt would call them while the CPU waits: a
// periodic timer's once each period.
uint64_t EventServices::Stall(Machine & /*Cpu*/, std::vector<uint64_t> &Args) {
  const uint64_t Most = ~uint64_t{0} / CLOCK_UNITS_PER_MICROSECOND;
  const uint64_t Units = std::min(Args[0], Most) * CLOCK_UNITS_PER_MICROSECOND;
  StallUntil(Units > ~uint64_t{0} - Events.Now() ? ~uint64_t{0} : Events.Now() + Units);
  return EFI_SUCCESS;
}

void EventServices::StallUntil(uint64_t End) {
  // Timers whose notify functions cannot run at this TPL only signal: however often they fire
  // on the way, one firing at the end signals the same.
  const auto Next = Events.NextNotifyingDeadline();
  const uint64_t Until = Next && *Next < End ? *Next : End;
  Events.Advance(Until > Events.Now() ? Until - Events.Now() : 0);
  CheckWatchdog();
  if (Call.Stopping || Until == End || !Events.Runnable()) {
    return;
  }
  // The notify functions run first (GuestCalls asks for them), then the stall goes on from the
  // clock they leave: their own instructions count towards it.
  GuestRequest Step;
  Step.Returned = [this, End](Machine &Again, uint64_t) {
    Events.Sync(Again);
    StallUntil(End);
    return Call.Stopping ? std::exchange(Call.Stopping, std::nullopt).value() : Verdict::Continue();
  };
  Nested.Queue(std::move(Step));
}

// UEFI 7.5, SetWatchdogTimer: Timeout in seconds, 0 disarms; the codes up to 0xFFFF are the
// firmware's. The watchdog is disarmed when a driver's entry runs: the boot manager arms it for
// a boot option, not the dispatcher for a driver.
uint64_t EventServices::SetWatchdogTimer(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t Timeout = Args[0], Code = Args[1];
  if (Code != 0 && Code <= LAST_FIRMWARE_WATCHDOG_CODE) {
    Call.Misuse(WithStatus(Call.Numbered() + "WatchdogCode " + Hex(Code) +
                               " is one the firmware reserves (0x1 to 0xFFFF)",
                           EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (Args[2] != 0 && !Call.Readable(Cpu, "WatchdogData", Args[3], Args[2])) {
    return EFI_INVALID_PARAMETER;
  }
  Dog = {};
  if (Timeout != 0) {
    const uint64_t Units =
        std::min(Timeout, ~uint64_t{0} / CLOCK_UNITS_PER_SECOND / 2) * CLOCK_UNITS_PER_SECOND;
    // Past the end of the clock's count, it expires at the end (the clock stops there).
    Dog = {Units > ~uint64_t{0} - Events.Now() ? ~uint64_t{0} : Events.Now() + Units, Timeout,
           Call.Counted[Call.Serving]};
  }
  return EFI_SUCCESS;
}

// A watchdog whose time has come resets the platform: the run ends there.
void EventServices::CheckWatchdog() {
  if (Dog.Deadline == 0 || Events.Now() < Dog.Deadline || Call.Stopping) {
    return;
  }
  Call.Stopping = Verdict::Halt(NoteKind::ServiceMisuse,
                                "watchdog timer expired: armed for " + std::to_string(Dog.Seconds) +
                                    " s by SetWatchdogTimer call " + std::to_string(Dog.Call) +
                                    " and not disarmed or set again in time; the platform resets "
                                    "(noticed at the call from pc " +
                                    Hex(Call.Caller) + ")");
  Dog = {};
}

// UEFI 7.5, CalculateCrc32: EFI_INVALID_PARAMETER for a null Data or Crc32 and a DataSize of 0.
uint64_t EventServices::CalculateCrc32(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t Data = Args[0], Size = Args[1], Out = Args[2];
  if (Data == 0 || Size == 0 || Out == 0) {
    Call.Misuse(WithStatus(Call.Numbered() + (Data == 0   ? "Data is null"
                                              : Size == 0 ? "DataSize is 0"
                                                          : "Crc32 is null"),
                           EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (Size > MAX_MEMORY_SERVICE_BYTES || !Call.Readable(Cpu, "Data", Data, Size) ||
      !Call.Writable(Cpu, "Crc32", Out, 4)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> Bytes(Size);
  Cpu.Read(Data, Bytes.data(), Size);
  const uint32_t Crc = Crc32(Bytes.data(), Bytes.size());
  DriverMemory(Cpu, Memory).GuestWrite(Out, &Crc, 4);
  return EFI_SUCCESS;
}

// UEFI 7.5, CopyMem: the buffers may overlap. It returns nothing; a buffer the driver could not
// itself read or write is a problem and nothing is copied.
uint64_t EventServices::CopyMem(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t Dest = Args[0], Source = Args[1], Length = Args[2];
  if (Length == 0) {
    return EFI_SUCCESS;
  }
  if (Length > MAX_MEMORY_SERVICE_BYTES) {
    Call.Misuse(Call.Numbered() + "Length " + Hex(Length) +
                " is more than any buffer the board hands out");
    return EFI_SUCCESS;
  }
  if (!Call.Readable(Cpu, "Source", Source, Length) ||
      !Call.Writable(Cpu, "Destination", Dest, Length)) {
    return EFI_SUCCESS;
  }
  std::vector<uint8_t> Bytes(Length);
  Cpu.Read(Source, Bytes.data(), Length);
  DriverMemory(Cpu, Memory).GuestWrite(Dest, Bytes.data(), Length);
  return EFI_SUCCESS;
}

uint64_t EventServices::SetMem(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t Buffer = Args[0], Size = Args[1];
  if (Size == 0) {
    return EFI_SUCCESS;
  }
  if (Size > MAX_MEMORY_SERVICE_BYTES) {
    Call.Misuse(Call.Numbered() + "Size " + Hex(Size) +
                " is more than any buffer the board hands out");
    return EFI_SUCCESS;
  }
  if (Call.Writable(Cpu, "Buffer", Buffer, Size)) {
    Cpu.Fill(Buffer, static_cast<uint8_t>(Args[2]), Size);
  }
  return EFI_SUCCESS;
}

} // namespace board
