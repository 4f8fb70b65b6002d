// Images that rely on the timer interrupting the CPU and on the rules of UEFI 2.10 section 7.1
// for notify functions and the TPL, built like the driver. INTERRUPTS selects the image:
// 1 spins on a flag a 1 ms timer's notify function sets, then on a counter a periodic timer's
//   notify function (which clobbers every caller-saved register and the flags) counts up, and
//   reads the clock; returns EFI_SUCCESS only when every check held (else the number of the
//   first that failed);
// 2 counts a 10 ms periodic timer's notify calls in a Stall of 55 ms, then stalls 10 s and
//   waits 10 s for a timer as a boot menu would; returns like 1;
// 3 signals five events at TPL_HIGH_LEVEL and restores TPL_APPLICATION: each notify function
//   calls Stall with its own number, so the calls list shows the order they ran in;
// 4 calls services above the TPL UEFI 7.1 allows them at;
// 5 has a notify function that is the boot service SignalEvent's own address;
// 6 has a notify function that is the address its entry returns to;
// 7 has a notify function that is the address a notify function returns to;
// 8 puts 1,000 events in one group whose notify function signals the group again;
// 9 has a notify function that returns at TPL_HIGH_LEVEL; returns like 1;
// 10 has a TPL_NOTIFY notify function that restores TPL_APPLICATION while a TPL_CALLBACK
//   notify function waits; returns like 1;
// 11 returns with the watchdog armed;
// 12 stalls past the end of the clock and reads and sets the time there; returns like 1;
// 13 spins for ever, and so does the notify function a 1 ms timer interrupts it with.
#include "tests/UefiProtocols.h"
#include "tests/board/images/ServiceTypes.h"

namespace {

using namespace testservices;

// UEFI 7.1, 7.2, 7.3, 7.5, 8.3 and 8.2: the services' signatures, for the slots the platform
// layer keeps as plain pointers.
typedef EFI_STATUS(EFIAPI *INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Guid,
                                                       UINTN InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *LOAD_IMAGE)(BOOLEAN BootPolicy, EFI_HANDLE Parent, VOID *Path,
                                       VOID *Source, UINTN Size, EFI_HANDLE *Image);
// UEFI 4.5.1: the runtime services this uses, in slot order after the header.
struct RuntimeServices {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *, VOID *);
  EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *);
  VOID *GetWakeupTime, *SetWakeupTime, *SetVirtualAddressMap, *ConvertPointer, *GetVariable,
      *GetNextVariableName;
  EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *);
};
static_assert(offsetof(RuntimeServices, SetTime) == 32);
static_assert(offsetof(RuntimeServices, SetVariable) == 88);

constexpr EFI_TPL TPL_APPLICATION = 4, TPL_CALLBACK = 8, TPL_NOTIFY = 16, TPL_HIGH_LEVEL = 31;
constexpr UINT32 EVT_TIMER = 0x80000000, EVT_NOTIFY_SIGNAL = 0x200;
constexpr UINTN TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2;
constexpr UINT64 MILLISECOND = 10000; // in SetTimer's 100 ns units

EFI_BOOT_SERVICES *Bs;
RuntimeServices *Rt;
EFI_SYSTEM_TABLE *St;
EFI_HANDLE Self;

template <typename T> T Service(VOID *Slot) { return reinterpret_cast<T>(Slot); }
[[maybe_unused]] EFI_TPL Raise(EFI_TPL Tpl) { return Service<RAISE_TPL>(Bs->RaiseTPL)(Tpl); }
[[maybe_unused]] VOID Restore(EFI_TPL Tpl) { Service<RESTORE_TPL>(Bs->RestoreTPL)(Tpl); }
[[maybe_unused]] EFI_STATUS Create(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                   EFI_EVENT *Event) {
  return Service<CREATE_EVENT>(Bs->CreateEvent)(Type, Tpl, Notify, Context, Event);
}
[[maybe_unused]] EFI_STATUS Signal(EFI_EVENT Event) {
  return Service<EVENT_CALL>(Bs->SignalEvent)(Event);
}
[[maybe_unused]] EFI_STATUS Timer(EFI_EVENT Event, UINTN Type, UINT64 Time) {
  return Service<SET_TIMER>(Bs->SetTimer)(Event, Type, Time);
}
[[maybe_unused]] EFI_STATUS Stall(UINTN Microseconds) {
  return Service<STALL>(Bs->Stall)(Microseconds);
}
[[maybe_unused]] EFI_TPL CurrentTpl() {
  const EFI_TPL Tpl = Raise(TPL_HIGH_LEVEL);
  Restore(Tpl);
  return Tpl;
}

unsigned Failed = 0, Check = 0;
// Numbers each check; the first that fails is the image's error code.
[[maybe_unused]] void Expect(bool Holds) {
  Check++;
  if (!Holds && Failed == 0) {
    Failed = Check;
  }
}
[[maybe_unused]] EFI_STATUS Verdict() { return Failed == 0 ? EFI_SUCCESS : Failed; }

#if INTERRUPTS == 1
volatile UINTN Flag;
VOID EFIAPI SetsFlag(EFI_EVENT, VOID *) { Flag = 1; }

// Counts *Context up, then leaves every caller-saved register it may (x0-x17, v0-v7, v16-v31)
// and the flags changed, as any function may (AAPCS64 6.1.1): the interrupted code must find
// its own again.
extern "C" VOID EFIAPI CountsAndClobbers(EFI_EVENT, VOID *);
// UINTN SpinUntil(volatile UINTN *Counter, UINTN Until, UINT64 Xor[2]): spins until *Counter
// reaches Until, folding the iteration count into x10 and keeping a copy in d17; the flags of
// the compare stay live across seven block boundaries before the branch that reads them.
// Returns the iterations, with x10 and the copy in Xor.
extern "C" UINTN SpinUntil(volatile UINTN *Counter, UINTN Until, UINT64 *Xor);
__asm__(".text\n"
        ".arch armv8-a+simd\n"
        ".globl CountsAndClobbers\n"
        "CountsAndClobbers:\n"
        "  ldr x9, [x1]\n"
        "  add x9, x9, #1\n"
        "  str x9, [x1]\n"
        "  mov x0, #0x5A\n"
        "  mov x9, #0x5A\n"
        "  mov x10, #0x5A\n"
        "  mov x11, #0x5A\n"
        "  mov x12, #0x5A\n"
        "  mov x17, #0x5A\n"
        "  dup v0.2d, x9\n"
        "  dup v17.2d, x9\n"
        "  dup v31.2d, x9\n"
        "  cmp x9, #0\n" // Z clear, C set
        "  ret\n"
        ".globl SpinUntil\n"
        "SpinUntil:\n"
        "  mov x9, #0\n"
        "  mov x10, #7\n"
        "  fmov d17, x10\n"
        "1:\n"
        "  add x9, x9, #1\n"
        "  eor x10, x10, x9\n"
        "  fmov d17, x10\n"
        "  ldr x11, [x0]\n"
        "  cmp x11, x1\n"
        "  b 2f\n"
        "2: b 3f\n"
        "3: b 4f\n"
        "4: b 5f\n"
        "5: b 6f\n"
        "6: b 7f\n"
        "7: b 8f\n"
        "8: b.lo 1b\n"
        "  fmov x12, d17\n"
        "  stp x10, x12, [x2]\n"
        "  mov x0, x9\n"
        "  ret\n");

EFI_STATUS SpinChecks() {
  // A 1 ms timer fires while the image spins on a flag, with no service called in between.
  EFI_EVENT Once = nullptr, Ticking = nullptr;
  Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetsFlag, nullptr, &Once);
  Expect(Timer(Once, TimerRelative, MILLISECOND) == EFI_SUCCESS);
  UINTN Spins = 0;
  while (Flag == 0 && Spins < 100000000) {
    Spins = Spins + 1;
  }
  Expect(Flag == 1);
  // A periodic 1 ms timer interrupts the loop three times; what the loop keeps in registers
  // and the flags it is about to branch on come back as they were.
  static volatile UINTN Counter = 0;
  UINT64 Xor[2] = {0, 0};
  Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountsAndClobbers, (VOID *)&Counter, &Ticking);
  Timer(Ticking, TimerPeriodic, MILLISECOND);
  const UINTN Iterations = SpinUntil(&Counter, 3, Xor);
  Timer(Ticking, TimerCancel, 0);
  UINT64 Expected = 7;
  for (UINTN I = 1; I <= Iterations; I++) {
    Expected ^= I;
  }
  Expect(Counter == 3);
  Expect(Xor[0] == Expected && Xor[1] == Expected);
  // The clock ran on with the instructions: at least the 4 ms of the timers from the boot's
  // 2025-01-01 00:00:00, and no second yet.
  EFI_TIME Now = {};
  Expect(Rt->GetTime(&Now, nullptr) == EFI_SUCCESS);
  Expect(Now.Year == 2025 && Now.Month == 1 && Now.Day == 1 && Now.Hour == 0 && Now.Minute == 0 &&
         Now.Second == 0 && Now.Nanosecond >= 4000000);
  return Verdict();
}
#endif

#if INTERRUPTS == 2
volatile UINTN Ticks;
VOID EFIAPI CountsTicks(EFI_EVENT, VOID *) { Ticks = Ticks + 1; }

EFI_STATUS StallChecks() {
  // UEFI 7.1: a periodic timer is signalled once each period; a Stall of 55 ms lives through
  // five periods of 10 ms.
  EFI_EVENT Periodic = nullptr, Menu = nullptr;
  Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountsTicks, nullptr, &Periodic);
  Timer(Periodic, TimerPeriodic, 10 * MILLISECOND);
  Stall(55000);
  Expect(Ticks == 5);
  Timer(Periodic, TimerCancel, 0);
  // Ten seconds of Stall and a ten-second boot-menu timeout: the clock reads 20 s on.
  Stall(10000000);
  Create(EVT_TIMER, 0, nullptr, nullptr, &Menu);
  Timer(Menu, TimerRelative, 10000 * MILLISECOND);
  UINTN Index = 1;
  Expect(Service<WAIT_FOR_EVENT>(Bs->WaitForEvent)(1, &Menu, &Index) == EFI_SUCCESS && Index == 0);
  EFI_TIME Now = {};
  Rt->GetTime(&Now, nullptr);
  Expect(Now.Minute == 0 && Now.Second == 20);
  Expect(Ticks == 5); // cancelled: no more
  return Verdict();
}
#endif

#if INTERRUPTS == 3
VOID EFIAPI StallsItsNumber(EFI_EVENT, VOID *Context) { Stall(reinterpret_cast<UINTN>(Context)); }

EFI_STATUS Ordered() {
  // Signalled in this order at TPL_HIGH_LEVEL, where none can run: their number and TPL.
  const struct {
    UINTN Number;
    EFI_TPL Tpl;
  } Events[] = {{1, TPL_CALLBACK}, {2, 9}, {3, TPL_NOTIFY}, {4, 9}, {5, TPL_CALLBACK}};
  EFI_EVENT Made[5] = {};
  for (unsigned I = 0; I < 5; I++) {
    Create(EVT_NOTIFY_SIGNAL, Events[I].Tpl, StallsItsNumber,
           reinterpret_cast<VOID *>(Events[I].Number), &Made[I]);
  }
  const EFI_TPL Old = Raise(TPL_HIGH_LEVEL);
  for (unsigned I = 0; I < 5; I++) {
    Signal(Made[I]);
  }
  Restore(Old);
  return EFI_SUCCESS;
}
#endif

#if INTERRUPTS == 4
// {6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11}: a vendor and protocol of the tests' own.
const EFI_GUID TestGuid = {
    0x6D0C49A4, 0x3E5B, 0x4F57, {0x9D, 0x19, 0x2A, 0x8E, 0x0D, 0x6B, 0x7C, 0x11}};
UINT8 Interface[8];

VOID AtHighLevel() {
  VOID *Buffer = nullptr;
  EFI_HANDLE Handle = nullptr;
  const UINT8 Value = 1;
  const EFI_TPL Old = Raise(TPL_HIGH_LEVEL);
  Bs->AllocatePool(EfiBootServicesData, 16, &Buffer);
  Service<INSTALL_PROTOCOL_INTERFACE>(Bs->InstallProtocolInterface)(&Handle, &TestGuid, 0,
                                                                    Interface);
  Rt->SetVariable(u"Tpl", &TestGuid, 6, 1, &Value); // BOOTSERVICE_ACCESS | RUNTIME_ACCESS
  St->ConOut->OutputString(St->ConOut, (CHAR16 *)u"x");
  Restore(Old);
  Bs->FreePool(Buffer);
}

VOID AtNotify() {
  VOID *Buffer = nullptr;
  EFI_HANDLE Loaded = nullptr;
  const EFI_TPL Old = Raise(TPL_NOTIFY);
  Bs->AllocatePool(EfiBootServicesData, 16, &Buffer); // allowed up to TPL_NOTIFY
  Service<LOAD_IMAGE>(Bs->LoadImage)(0, Self, nullptr, Buffer, 16, &Loaded);
  Restore(Old);
  Bs->FreePool(Buffer);
}
#endif

#if INTERRUPTS == 7
VOID *NotifyReturn;
VOID EFIAPI KeepsItsReturn(EFI_EVENT, VOID *) { NotifyReturn = __builtin_return_address(0); }
#endif

#if INTERRUPTS == 8
const EFI_GUID Flood = {
    0x2B7D1E60, 0x4C3A, 0x4A8F, {0x91, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
VOID EFIAPI SignalsItsGroup(EFI_EVENT Event, VOID *) { Signal(Event); }
#endif

#if INTERRUPTS == 9
VOID EFIAPI StaysHigh(EFI_EVENT, VOID *) { Raise(TPL_HIGH_LEVEL); }
#endif

#if INTERRUPTS == 10
EFI_EVENT Lower;
volatile UINTN LowerRan, LowerRanInside;
VOID EFIAPI CountsLower(EFI_EVENT, VOID *) { LowerRan = LowerRan + 1; }
VOID EFIAPI RestoresApplication(EFI_EVENT, VOID *) {
  Signal(Lower); // TPL_CALLBACK below this TPL_NOTIFY: it waits
  Restore(TPL_APPLICATION);
  LowerRanInside = LowerRan;
}
#endif

#if INTERRUPTS == 12
bool TimeIs(const EFI_TIME &T, UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute,
            UINT8 Second) {
  return T.Year == Year && T.Month == Month && T.Day == Day && T.Hour == Hour &&
         T.Minute == Minute && T.Second == Second;
}

EFI_STATUS ClockEnds() {
  EFI_TIME Now = {};
  // 922337203685477579 us is 2^63 - 18 units of 100 ns: past 9999, where EFI_TIME ends.
  Expect(Stall(922337203685477579ULL) == EFI_SUCCESS);
  Expect(Rt->GetTime(&Now, nullptr) == EFI_SUCCESS);
  Expect(TimeIs(Now, 9999, 12, 31, 23, 59, 59));
  // Set at the start of the last day of 9999, then a Stall to the end of the clock's count.
  EFI_TIME Last = {9999, 12, 31, 0, 0, 0, 0, 0, 2047, 0, 0};
  Expect(Rt->SetTime(&Last) == EFI_SUCCESS);
  Expect(Rt->GetTime(&Now, nullptr) == EFI_SUCCESS && TimeIs(Now, 9999, 12, 31, 0, 0, 0));
  Expect(Stall(~0ULL) == EFI_SUCCESS);
  Expect(Rt->GetTime(&Now, nullptr) == EFI_SUCCESS && TimeIs(Now, 9999, 12, 31, 23, 59, 59));
  // A 1 ms timer set at the end of the clock never fires; setting it succeeds.
  EFI_EVENT Late = nullptr;
  Create(EVT_TIMER, 0, nullptr, nullptr, &Late);
  Expect(Timer(Late, TimerRelative, MILLISECOND) == EFI_SUCCESS);
  return Verdict();
}
#endif

#if INTERRUPTS == 13
VOID EFIAPI SpinsToo(EFI_EVENT, VOID *) {
  for (;;) {
    __asm__ volatile("");
  }
}
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  St = SystemTable;
  Bs = SystemTable->BootServices;
  Rt = static_cast<RuntimeServices *>(SystemTable->RuntimeServices);
  Self = ImageHandle;
#if INTERRUPTS == 1
  return SpinChecks();
#elif INTERRUPTS == 2
  return StallChecks();
#elif INTERRUPTS == 3
  return Ordered();
#elif INTERRUPTS == 4
  AtHighLevel();
  AtNotify();
  return EFI_SUCCESS;
#elif INTERRUPTS == 5 || INTERRUPTS == 6 || INTERRUPTS == 7
  EFI_EVENT Event = nullptr;
#if INTERRUPTS == 5
  VOID *Notify = Bs->SignalEvent;
#elif INTERRUPTS == 6
  VOID *Notify = __builtin_return_address(0);
#else
  EFI_EVENT First = nullptr;
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, KeepsItsReturn, nullptr, &First);
  Signal(First);
  VOID *Notify = NotifyReturn;
#endif
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, reinterpret_cast<EFI_EVENT_NOTIFY>(Notify), nullptr,
         &Event);
  Signal(Event);
  return EFI_SUCCESS;
#elif INTERRUPTS == 8
  EFI_EVENT Event = nullptr;
  for (unsigned I = 0; I < 1000; I++) {
    Service<CREATE_EVENT_EX>(Bs->CreateEventEx)(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalsItsGroup,
                                                nullptr, &Flood, &Event);
  }
  Signal(Event);
  return EFI_SUCCESS;
#elif INTERRUPTS == 9
  EFI_EVENT Event = nullptr;
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StaysHigh, nullptr, &Event);
  Signal(Event);
  Expect(CurrentTpl() == TPL_APPLICATION); // put back
  return Verdict();
#elif INTERRUPTS == 10
  EFI_EVENT Notifying = nullptr;
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountsLower, nullptr, &Lower);
  Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RestoresApplication, nullptr, &Notifying);
  Signal(Notifying);
  Expect(LowerRanInside == 0); // not inside the TPL_NOTIFY notify function
  Expect(LowerRan == 1);       // once it returned, before SignalEvent did
  return Verdict();
#elif INTERRUPTS == 11
  Service<SET_WATCHDOG_TIMER>(Bs->SetWatchdogTimer)(1, 0x10000, 0, nullptr);
  return EFI_SUCCESS;
#elif INTERRUPTS == 12
  return ClockEnds();
#elif INTERRUPTS == 13
  EFI_EVENT Event = nullptr;
  Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SpinsToo, nullptr, &Event);
  Timer(Event, TimerRelative, MILLISECOND);
  for (;;) {
    __asm__ volatile("");
  }
#endif
}
