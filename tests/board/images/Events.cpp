// Images that use the task priority, event, timer and miscellaneous boot services (UEFI 2.10
// sections 7.1 and 7.5), built like the driver. EVENTS selects the image:
// 1 calls each service with good and bad arguments, one call site per call, in the order the
//   board test's table lists them;
// 2 checks that a notify function runs at its TPL, when the TPL lets it, and returns
//   EFI_SUCCESS only when every check held (else the number of the first that failed);
// 3 has a notify function that reads through a null pointer;
// 4 has a notify function that clobbers x19 and returns;
// 5 checks timers against the clock that Stall advances, and returns like 2;
// 6 arms the watchdog for 1 s and stalls for 2 s;
// 7 waits for an event that nothing can signal;
// 8 has a notify function that never returns.
#include "tests/UefiProtocols.h"
#include "tests/board/images/ServiceTypes.h"

namespace {

using namespace testservices;

// UEFI 7.1 and 7.5: the services' signatures, for the slots the platform layer keeps as
// plain pointers.
typedef EFI_STATUS(EFIAPI *GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS(EFIAPI *CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef VOID(EFIAPI *COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID(EFIAPI *SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);

constexpr EFI_TPL TPL_APPLICATION = 4, TPL_CALLBACK = 8, TPL_NOTIFY = 16, TPL_HIGH_LEVEL = 31;
constexpr UINT32 EVT_TIMER = 0x80000000, EVT_NOTIFY_WAIT = 0x100, EVT_NOTIFY_SIGNAL = 0x200;
constexpr UINTN TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2;
constexpr EFI_STATUS NotReady = EFIERR(6); // EFI_NOT_READY, appendix D

EFI_BOOT_SERVICES *Bs;

template <typename T> T Service(VOID *Slot) { return reinterpret_cast<T>(Slot); }
EFI_TPL Raise(EFI_TPL Tpl) { return Service<RAISE_TPL>(Bs->RaiseTPL)(Tpl); }
VOID Restore(EFI_TPL Tpl) { Service<RESTORE_TPL>(Bs->RestoreTPL)(Tpl); }
EFI_STATUS Create(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                  EFI_EVENT *Event) {
  return Service<CREATE_EVENT>(Bs->CreateEvent)(Type, Tpl, Notify, Context, Event);
}
EFI_STATUS Signal(EFI_EVENT Event) { return Service<EVENT_CALL>(Bs->SignalEvent)(Event); }
EFI_STATUS Check(EFI_EVENT Event) { return Service<EVENT_CALL>(Bs->CheckEvent)(Event); }
EFI_STATUS Close(EFI_EVENT Event) { return Service<EVENT_CALL>(Bs->CloseEvent)(Event); }
EFI_STATUS Timer(EFI_EVENT Event, UINTN Type, UINT64 Time) {
  return Service<SET_TIMER>(Bs->SetTimer)(Event, Type, Time);
}
EFI_STATUS Stall(UINTN Microseconds) { return Service<STALL>(Bs->Stall)(Microseconds); }

// What the notify functions saw: the TPL the last one ran at, and how often each ran.
volatile EFI_TPL SeenTpl;
volatile UINTN Notified;
volatile VOID *SeenContext;

// Reads the current TPL the only way UEFI offers: raise to TPL_HIGH_LEVEL and put it back.
EFI_TPL CurrentTpl() {
  const EFI_TPL Tpl = Raise(TPL_HIGH_LEVEL);
  Restore(Tpl);
  return Tpl;
}

VOID EFIAPI Counting(EFI_EVENT, VOID *Context) {
  SeenTpl = CurrentTpl();
  SeenContext = Context;
  Notified = Notified + 1;
}

#if EVENTS == 1
const EFI_GUID Group = {
    0x1B6C3F8E, 0x2A4D, 0x4E5F, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
UINT8 Bytes[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
UINT8 Copy[9];

// Wait events signal themselves on the second check.
VOID EFIAPI SignalsItself(EFI_EVENT Event, VOID *) {
  Notified = Notified + 1;
  if (Notified % 2 == 0) {
    Signal(Event);
  }
}

EFI_STATUS Statuses() {
  // Task priority: a level below the current one, above TPL_HIGH_LEVEL, and a restore upwards.
  Raise(TPL_NOTIFY);
  Raise(TPL_CALLBACK);
  Raise(32);
  Restore(TPL_HIGH_LEVEL);
  Restore(TPL_APPLICATION);
  // Events.
  EFI_EVENT Plain = nullptr, Notifying = nullptr, Waiting = nullptr, Grouped = nullptr;
  Create(0, 0, nullptr, nullptr, &Plain);
  Create(0x1, 0, nullptr, nullptr, &Notifying);
  Create(EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counting, nullptr, &Notifying);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &Notifying);
  Create(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Counting, nullptr, &Notifying);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counting, nullptr, nullptr);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counting, nullptr, &Notifying);
  Create(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalsItself, nullptr, &Waiting);
  Service<CREATE_EVENT_EX>(Bs->CreateEventEx)(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counting, nullptr,
                                              &Group, &Grouped);
  Service<CREATE_EVENT_EX>(Bs->CreateEventEx)(0x201, TPL_CALLBACK, Counting, nullptr, &Group,
                                              &Grouped);
  Check(Plain);
  Signal(Plain);
  Check(Plain);
  Check(Notifying);
  Check(Waiting);
  Check(Waiting);
  Signal(reinterpret_cast<EFI_EVENT>(0x1234));
  Timer(Plain, TimerRelative, 10);
  Close(Grouped);
  Close(Grouped);
  // Timers and waiting.
  EFI_EVENT Ticking = nullptr;
  UINTN Index = 99;
  Create(EVT_TIMER, 0, nullptr, nullptr, &Ticking);
  Timer(Ticking, 3, 10);
  Timer(Ticking, TimerRelative, 20000);
  Service<WAIT_FOR_EVENT>(Bs->WaitForEvent)(0, &Ticking, &Index);
  Service<WAIT_FOR_EVENT>(Bs->WaitForEvent)(1, &Notifying, &Index);
  Service<WAIT_FOR_EVENT>(Bs->WaitForEvent)(1, &Ticking, &Index);
  Raise(TPL_CALLBACK);
  Service<WAIT_FOR_EVENT>(Bs->WaitForEvent)(1, &Ticking, &Index);
  Restore(TPL_APPLICATION);
  Timer(Ticking, TimerCancel, 0);
  // Miscellaneous services.
  UINT64 Count = 0;
  UINT32 Crc = 0;
  Service<GET_NEXT_MONOTONIC_COUNT>(Bs->GetNextMonotonicCount)(&Count);
  Service<GET_NEXT_MONOTONIC_COUNT>(Bs->GetNextMonotonicCount)(nullptr);
  Stall(10);
  Service<SET_WATCHDOG_TIMER>(Bs->SetWatchdogTimer)(300, 0x10000, 0, nullptr);
  Service<SET_WATCHDOG_TIMER>(Bs->SetWatchdogTimer)(0, 0, 0, nullptr);
  Service<SET_WATCHDOG_TIMER>(Bs->SetWatchdogTimer)(60, 0x1234, 0, nullptr);
  Service<CALCULATE_CRC32>(Bs->CalculateCrc32)(Bytes, sizeof Bytes, &Crc);
  Service<CALCULATE_CRC32>(Bs->CalculateCrc32)(nullptr, sizeof Bytes, &Crc);
  Service<CALCULATE_CRC32>(Bs->CalculateCrc32)(Bytes, 0, &Crc);
  Service<CALCULATE_CRC32>(Bs->CalculateCrc32)(Bytes, sizeof Bytes, nullptr);
  Service<COPY_MEM>(Bs->CopyMem)(Copy, Bytes, sizeof Bytes);
  Service<SET_MEM>(Bs->SetMem)(Bytes, 4, 0x5A);
  // The results: the CRC-32 of "123456789", the copy, the fill and the wait's index.
  if (Crc != 0xCBF43926 || Copy[8] != '9' || Bytes[3] != 0x5A || Bytes[4] != '5' || Index != 0) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}
#endif

#if EVENTS == 2
const EFI_GUID Group = {
    0x5D2E8A41, 0x7C3B, 0x4F90, {0x81, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78}};
EFI_EVENT Inner;
volatile UINTN InnerSeen; // Notified as the inner notify function found it
VOID EFIAPI Outer(EFI_EVENT, VOID *) {
  Signal(Inner); // TPL_NOTIFY above the outer TPL_CALLBACK: runs before Signal returns
  InnerSeen = Notified;
}

// Each check that fails returns its number.
EFI_STATUS NotifyChecks() {
  EFI_EVENT Event = nullptr;
  VOID *Context = &Bs;
  if (Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counting, Context, &Event) != EFI_SUCCESS) {
    return 1;
  }
  Signal(Event); // at TPL_APPLICATION: runs before SignalEvent returns
  if (Notified != 1 || SeenTpl != TPL_CALLBACK || SeenContext != Context) {
    return 2;
  }
  const EFI_TPL Old = Raise(TPL_NOTIFY);
  Signal(Event); // at TPL_NOTIFY: waits
  if (Notified != 1 || Old != TPL_APPLICATION) {
    return 3;
  }
  Restore(Old); // lowers the TPL: runs now
  if (Notified != 2 || SeenTpl != TPL_CALLBACK) {
    return 4;
  }
  Raise(TPL_CALLBACK);
  Signal(Event); // at its own level: waits too
  Signal(Event); // signalled again before it ran: runs once
  Restore(TPL_APPLICATION);
  if (Notified != 3 || CurrentTpl() != TPL_APPLICATION) {
    return 5;
  }
  Close(Event);
  // Signalling one event of a group signals every one (UEFI 7.1, CreateEventEx).
  EFI_EVENT First = nullptr, Second = nullptr;
  auto CreateEx = Service<CREATE_EVENT_EX>(Bs->CreateEventEx);
  CreateEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counting, nullptr, &Group, &First);
  CreateEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counting, nullptr, &Group, &Second);
  Notified = 0;
  Signal(Second);
  if (Notified != 2) {
    return 6;
  }
  // A notify function at TPL_CALLBACK that signals an event of TPL_NOTIFY: the inner one runs
  // inside the outer one, at once.
  EFI_EVENT Outside = nullptr;
  Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Counting, nullptr, &Inner);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Outer, nullptr, &Outside);
  Notified = 0;
  Signal(Outside);
  if (InnerSeen != 1 || SeenTpl != TPL_NOTIFY) {
    return 7;
  }
  return EFI_SUCCESS;
}
#endif

#if EVENTS == 3
VOID EFIAPI ReadsNull(EFI_EVENT, VOID *) {
  volatile UINT64 *Pointer;
  __asm__ volatile("mov %0, xzr" : "=r"(Pointer));
  Notified = *Pointer;
}
#endif

#if EVENTS == 4
extern "C" VOID EFIAPI ClobbersX19(EFI_EVENT, VOID *);
__asm__(".text\n"
        ".globl ClobbersX19\n"
        "ClobbersX19:\n"
        "  mov x19, #1\n"
        "  ret\n");
#endif

#if EVENTS == 5
EFI_STATUS TimerChecks() {
  EFI_EVENT Fired = nullptr, Polled = nullptr, Periodic = nullptr;
  Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counting, nullptr, &Fired);
  Create(EVT_TIMER, 0, nullptr, nullptr, &Polled);
  // 1 ms is 10000 units of 100 ns.
  Timer(Fired, TimerRelative, 10000);
  Timer(Polled, TimerRelative, 10000);
  Stall(500); // 0.5 ms of the 1 ms
  if (Notified != 0 || Check(Polled) != NotReady) {
    return 1;
  }
  Stall(600); // past 1 ms
  if (Notified != 1 || SeenTpl != TPL_CALLBACK || Check(Polled) != EFI_SUCCESS ||
      Check(Polled) != NotReady) {
    return 2;
  }
  // A periodic timer every 2 ms fires 5 times in 10 ms and a cancelled one no more.
  Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Counting, nullptr, &Periodic);
  Notified = 0;
  Timer(Periodic, TimerPeriodic, 20000);
  for (int Step = 0; Step < 10; Step++) {
    Stall(1000);
  }
  Timer(Periodic, TimerCancel, 0);
  Stall(10000);
  if (Notified != 5 || SeenTpl != TPL_NOTIFY) {
    return 3;
  }
  // WaitForEvent runs the clock on to the timer.
  UINTN Index = 7;
  EFI_EVENT Both[2] = {Fired, Polled};
  Timer(Polled, TimerRelative, 50000);
  if (Service<WAIT_FOR_EVENT>(Bs->WaitForEvent)(2, Both, &Index) != EFI_INVALID_PARAMETER ||
      Index != 0) {
    return 4; // a signal event cannot be waited for: its index comes back
  }
  if (Service<WAIT_FOR_EVENT>(Bs->WaitForEvent)(1, &Polled, &Index) != EFI_SUCCESS || Index != 0) {
    return 5;
  }
  return EFI_SUCCESS;
}
#endif

#if EVENTS == 8
VOID EFIAPI Spins(EFI_EVENT, VOID *) {
  for (;;) {
    __asm__ volatile("");
  }
}
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
#if EVENTS == 1
  return Statuses();
#elif EVENTS == 2
  return NotifyChecks();
#elif EVENTS == 3 || EVENTS == 4 || EVENTS == 8
  EFI_EVENT Event = nullptr;
#if EVENTS == 3
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadsNull, nullptr, &Event);
#elif EVENTS == 4
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ClobbersX19, nullptr, &Event);
#else
  Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Spins, nullptr, &Event);
#endif
  Signal(Event);
  return EFI_SUCCESS;
#elif EVENTS == 5
  return TimerChecks();
#elif EVENTS == 6
  Service<SET_WATCHDOG_TIMER>(Bs->SetWatchdogTimer)(1, 0x10000, 0, nullptr);
  Stall(2000000);
  return EFI_SUCCESS;
#elif EVENTS == 7
  EFI_EVENT Event = nullptr;
  UINTN Index = 0;
  Create(0, 0, nullptr, nullptr, &Event);
  return Service<WAIT_FOR_EVENT>(Bs->WaitForEvent)(1, &Event, &Index);
#endif
}
