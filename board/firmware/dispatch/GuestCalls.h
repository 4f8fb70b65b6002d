// Calls the firmware makes into the guest from inside a service: an event's notify function, and
// any other guest function the firmware calls (a driver-binding member). Unicorn cannot run the
// guest again from inside one of its own hooks, so a call is a continuation: the service's
// caller is saved, the CPU is sent to the callee with its return address at a board return trap,
// and when the callee returns there its state is checked, what the firmware wanted done with the
// result is done, and the caller is restored to go on from the service as if it had returned.
// The callee gets what the entry gets (UEFI 2.10 section 2.3.6, AAPCS64): a fresh frame below the
// caller's stack, callee-saved registers filled with values that show corruption, the run's
// instruction budget, and on return the callee-saved registers, the stack pointer and the system
// state the firmware owns checked, each broken one a problem naming the call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/base/Events.h"
#include "board/base/MemoryMap.h"
#include "board/machine/Machine.h"

namespace board {

// Callee-saved registers get these on every call into the guest, so that corruption shows
// (AAPCS64 6.1.1: x19-x29 and the low halves of v8-v15 must be preserved).
constexpr uint64_t GUEST_X_FILL = 0x1900000000000000ULL; // plus the register number
constexpr uint64_t GUEST_FP_FILL = 0x2929292929292929ULL;
constexpr uint64_t GUEST_D_FILL = 0xD8D8D8D800000000ULL; // plus the register number - 8

// Room left between the caller's stack pointer and the callee's frame; a multiple of 16, so the
// callee's SP is 16-byte aligned as AAPCS64 wants at a public interface.
constexpr uint64_t GUEST_CALL_GAP = 0x100;
static_assert(GUEST_CALL_GAP % 16 == 0);

// One call into the guest as the firmware makes it (UEFI 2.10 section 2.3.6, AAPCS64).
struct GuestFrame {
  uint64_t Function = 0;
  uint64_t Sp = 0;                // the callee's stack pointer, 16-byte aligned
  uint64_t ReturnAddress = 0;     // x30: one of the board's traps
  const uint64_t *Args = nullptr; // x0.. in order, at most 8
  size_t Count = 0;
};

// Readies the CPU for Frame: the callee-saved registers get the fills above, SP, the arguments
// in x0..x7 (the rest 0), x30 and the pc. The system state as handed to the callee, which its
// return is checked against (BrokenOnReturn). Every call into the guest is set up here: the
// board's own (an entry point) and the firmware's from inside a service.
SystemState EnterGuest(Machine &Cpu, const GuestFrame &Frame);

// What a callee that returned broke of what it had to keep, each in a problem's words: when
// Registers, x19-x29 and d8-d15 against the fills it was given and SP against CalleeSp (AAPCS64
// 6.1.1); always the system state the firmware owns against Entry (UEFI 2.10 section 2.3.6: the
// callee returns at its exception level, with the translation, vectors, interrupt masks and FP
// access it found).
std::vector<std::string> BrokenOnReturn(const Machine &Cpu, uint64_t CalleeSp,
                                        const SystemState &Entry, bool Registers);

// One call the firmware wants made.
struct GuestRequest {
  uint64_t Function = 0;
  std::vector<uint64_t> Args; // x0.. in order, at most 8
  std::string What;           // "notify function 0x... of event 0x..."; names problems
  // Just before the callee runs (the firmware raises the TPL to the notify level here).
  std::function<void()> Starting;
  // When it returned: its x0. May queue further calls, set the service's status or stop the run.
  // A request with no Function is a step of the firmware's own between calls: Returned is called
  // in its turn, with 0, and nothing runs in the guest.
  std::function<Verdict(Machine &Cpu, uint64_t Result)> Returned;
  // The image handle when the call is that image's entry (StartImage): Exit of that image from
  // inside this call ends it as if it had returned (UEFI 2.10 section 7.4). 0 for any other call.
  uint64_t Image = 0;
};

class GuestCalls : public TrapHandler {
public:
  // Slots of BOARD_RETURN_TRAPS: one per depth of nesting, so a callee returning to a frame
  // other than its own is seen.
  static constexpr unsigned MAX_DEPTH = BOARD_RETURN_TRAPS.Count;

  explicit GuestCalls(Journal &Record) : Record(Record) {}

  // Calls the firmware makes on its own when nothing asked for is left: the next notify function
  // whose TPL is above the current one, with Starting raising to it.
  // Ready tells whether Next has one, without taking it.
  void SetPending(std::function<std::optional<GuestRequest>()> Next, std::function<bool()> Ready) {
    Pending = std::move(Next);
    PendingReady = std::move(Ready);
  }
  // From inside a service (or a call's Returned): the call is made once the service has set its
  // status, before its caller runs again; calls queued together run in order.
  void Queue(GuestRequest Request) { Staged.push_back(std::move(Request)); }
  // What the service's caller sees in x0 when the calls are done (a continuation decides it).
  void SetStatus(uint64_t Status);

  // After a service set x0: starts the first call there is to make, saving the caller. Nothing
  // happens when there is none, which is the common case. Settled is told the status the
  // caller gets once the calls are done, when a continuation changed it.
  Verdict AfterService(Machine &Cpu, uint64_t CallerPc,
                       std::function<void(uint64_t Status)> Settled = nullptr);
  // A callee returned to the trap of Slot (within BOARD_RETURN_TRAPS).
  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  // A timer interrupt before the instruction at Pc: the notify functions the TPL lets run now
  // are called as an interrupt calls them, and the interrupted code then goes on at Pc with
  // every register as it was. Nothing happens when none can run.
  Verdict Interrupt(Machine &Cpu, uint64_t Pc);

  // The image whose entry the innermost call is, or 0 when it is no image's entry (a notify
  // function, a driver-binding member) or there is no call: the only image Exit may end.
  uint64_t EntryImage() const { return Frames.empty() ? TopImage : Frames.back().Current.Image; }
  // The board's own call of an image's entry (not through StartImage) begins (Image) or has
  // ended (0): while no call of the firmware's is under way in it, that image is the one
  // executing, and its Exit ends the board's call.
  void EnterTop(uint64_t Image) {
    TopImage = Image;
    TopExited = false;
  }
  // The words naming the innermost call ("notify function 0x... of event 0x..."); empty when
  // there is none.
  std::string Innermost() const {
    return Frames.empty() ? std::string() : Frames.back().Current.What;
  }
  // Whether Image's entry has begun and not yet ended, at any depth.
  bool Running(uint64_t Image) const;
  // True once after Exit ended the board's own call of an entry: the CPU is at the entry's
  // return address with x0 the ExitStatus, and only the system state is to be checked.
  bool TakeTopExit() { return std::exchange(TopExited, false); }
  // Exit of the image whose entry the innermost call is (EntryImage): the call ends as if the
  // entry had returned Status. Exit is a legal way out from any depth of the image's own stack,
  // so the callee-saved registers and the stack pointer are not checked; the system state is.
  Verdict Unwind(Machine &Cpu, uint64_t Status);

  // The call the CPU is in, innermost first, as words a stop inside it adds ("in notify
  // function 0x... of event 0x..., called from SignalEvent at pc 0x..."); empty at the top.
  std::string Inside() const;
  bool Active() const { return !Frames.empty(); }
  // How many calls of the firmware's are under way, one inside the other: 0 at the top.
  unsigned Depth() const { return static_cast<unsigned>(Frames.size()); }
  unsigned Made() const { return Calls; }
  void Reset();

private:
  // The caller of one service, saved while the calls that service asked for run.
  struct Frame {
    std::array<uint64_t, 31> X{};
    std::array<uint64_t, 8> D{}; // d8..d15
    uint64_t Sp = 0;
    uint64_t Status = 0; // what the service returns
    std::function<void(uint64_t)> Settled;
    uint64_t Caller = 0; // the instruction that called the service
    uint64_t CalleeSp = 0;
    SystemState Entry;
    std::deque<GuestRequest> Queue;
    GuestRequest Current;
    // Set for a timer interrupt's frame: every register of the interrupted code, which goes on
    // at Caller when the calls are done.
    std::shared_ptr<uc_context> Interrupted;
    // How the calls of this frame came about, for a problem's words.
    std::string From() const;
  };
  Journal &Record;
  std::function<std::optional<GuestRequest>()> Pending;
  std::function<bool()> PendingReady;
  std::vector<GuestRequest> Staged;
  std::vector<Frame> Frames;
  unsigned Calls = 0;
  unsigned BrokenCalls = 0; // calls that returned with state they had to keep changed
  uint64_t TopImage = 0;    // the image whose entry the board itself called, while it runs
  bool TopExited = false;

  std::optional<GuestRequest> Next(Frame &Top);
  Verdict Proceed(Machine &Cpu);
  void Start(Machine &Cpu, Frame &Top, GuestRequest Request);
  void TakeStaged(Frame &Top);
  // Registers false: only the system state (a call that ended through Exit).
  void CheckPreserved(Machine &Cpu, const Frame &Top, uint64_t ReturnPc, bool Registers = true);
  Verdict Finish(Machine &Cpu, uint64_t Result);
  void Resume(Machine &Cpu);
};

} // namespace board
