// The driver model's connect and disconnect (UEFI 2.10 section 7.3, ConnectController and
// DisconnectController, and chapter 11, the driver binding protocol): which driver binding's
// Supported, Start and Stop the firmware calls, on which controller, in which order. The
// Connector is a machine of steps: it names the next guest call it wants made and is told what
// that call returned, so the same walk runs from the boot manager after dispatch (each call a
// guest call of its own) and from inside a service a driver called (each call a continuation).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/base/Guids.h"
#include "board/firmware/handles/Handles.h"
#include "board/firmware/memory/Pool.h"
#include "board/machine/Machine.h"

namespace board {

// UEFI 11.1, EFI_DRIVER_BINDING_PROTOCOL as the board reads it from the driver's memory.
struct DriverBinding {
  uint64_t Interface = 0; // where the protocol lies: the This of its members
  uint64_t Handle = 0;    // the handle it is installed on
  uint64_t Supported = 0, Start = 0, Stop = 0;
  uint32_t Version = 0;
  uint64_t ImageHandle = 0, DriverBindingHandle = 0;
};
constexpr uint64_t DRIVER_BINDING_SIZE = 48;
constexpr uint64_t DRIVER_BINDING_VERSION_OFFSET = 24;

// Every driver binding on Handles, in the order ConnectController tries them (UEFI 7.3, the
// driver binding search): highest Version first, equal versions in handle order. A binding
// whose protocol cannot be read is left out.
std::vector<DriverBinding> DriverBindings(const Machine &Cpu,
                                          const std::vector<HandleEntry> &Handles);

enum class BindingMember : uint8_t { Supported, Start, Stop };
const char *BindingMemberName(BindingMember Member); // "Supported", "Start", "Stop"

// One call the connector wants made: Function(Args...), with ChildHandles written by the caller
// into memory the callee may read and its address passed as the fourth argument (Stop).
struct BindingCall {
  BindingMember Member;
  DriverBinding Binding;
  uint64_t Controller;
  std::vector<uint64_t> ChildHandles; // Stop of a bus driver's children
  std::string What;                   // "Start of driver binding 0x... on controller 0x..."
  uint64_t RemainingDevicePath = 0;   // Supported and Start: as ConnectController was given it
};

// The member a call goes to, and its arguments (UEFI 11.1: This, ControllerHandle, then
// RemainingDevicePath, or Stop's NumberOfChildren and ChildHandleBuffer, which BindingArguments
// writes where the callee may read them: the buffer of the depth of the firmware's calls into
// the guest the Stop runs at, 0 for a call of the firmware's own).
uint64_t BindingFunction(const BindingCall &Call);
std::vector<uint64_t> BindingArguments(Machine &Cpu, const BindingCall &Call, unsigned Depth);

// What ConnectController was asked (UEFI 7.3): the DriverImageHandle list, tried first in its
// order, and RemainingDevicePath, passed to Supported and Start unchanged. RemainingIsEnd: the
// path is an End node, so that a connect that starts no driver still succeeds.
struct ConnectRequest {
  uint64_t Controller = 0;
  bool Recursive = true;
  std::vector<uint64_t> DriverImageHandles;
  uint64_t RemainingDevicePath = 0;
  bool RemainingIsEnd = false;
};

// What DisconnectController was asked (UEFI 7.3): a driver (a handle its binding is on, or its
// DriverBindingHandle) to stop, or all when 0; a child of the controller to destroy, or all.
struct DisconnectRequest {
  uint64_t Controller = 0;
  uint64_t DriverImageHandle = 0;
  uint64_t ChildHandle = 0;
};

// Whether Binding is the one a DriverImageHandle names: the handle it is installed on, or the
// DriverBindingHandle it gives.
bool BindingOn(const DriverBinding &Binding, uint64_t Handle);

// One call made, and what it returned.
struct BindingEvent {
  uint64_t Seq;
  unsigned Run;
  BindingMember Member;
  uint64_t Binding; // the DriverBindingHandle
  uint64_t Interface;
  uint64_t Controller;
  uint64_t Children = 0; // Stop's NumberOfChildren
  uint64_t Status = 0;
  bool Returned = false;
};

// What a driver still holds once its Stop with no children returned (UEFI 11.1.3: Stop
// releases everything Start took): interfaces it has open on the controller, child handles,
// pool allocated while its Start ran.
struct StopLeftovers {
  uint64_t Binding = 0; // the DriverBindingHandle
  uint64_t Controller = 0;
  uint64_t Status = 0;
  std::vector<std::string> Opened; // protocol names
  std::vector<uint64_t> Children;  // child handles still open BY_CHILD_CONTROLLER
  std::vector<unsigned> LivePool;  // AllocatePool call numbers still live
  bool Empty() const { return Opened.empty() && Children.empty() && LivePool.empty(); }
};

class Connector {
public:
  Connector(Handles &Database, const Pool &Memory, Journal &Record)
      : Database(Database), Memory(Memory), Record(Record) {}

  // Queues ConnectController on every handle there is now, each recursively, in handle order:
  // what a boot manager does once the drivers are dispatched.
  void ConnectAll();
  void Connect(uint64_t Controller, bool Recursive);
  void Connect(const ConnectRequest &Request);
  // Queues DisconnectController of every controller a driver was started on, the last started
  // first: what the firmware does before the boot ends.
  void DisconnectAll();
  void Disconnect(uint64_t Controller);
  void Disconnect(const DisconnectRequest &Request);

  // The next call to make, or nothing when the queued work is done.
  std::optional<BindingCall> Next(const Machine &Cpu);
  // The call Next named returned Status (Returned false: it never returned; the walk ends).
  void Returned(const Machine &Cpu, uint64_t Status, bool Returned = true);
  // The status of the last ConnectController or DisconnectController that finished.
  uint64_t LastStatus() const { return Finished; }
  bool Busy() const { return !Tasks.empty(); }

  const std::vector<BindingEvent> &Events() const { return Log; }
  const std::vector<StopLeftovers> &Stops() const { return Left; }
  // What a connector run for a service (a driver's own ConnectController) did, taken into this
  // one's record once it is done.
  void Absorb(const Connector &Inner);
  // Controllers a driver was started on, in the order of the starts.
  const std::vector<std::pair<uint64_t, uint64_t>> &Started() const { return StartedOn; }

private:
  enum class Phase : uint8_t {
    Search,
    StartNext,
    AwaitSupported,
    AwaitStart,
    Children,
    StopNext,
    AwaitStopChildren,
    AwaitStop,
    Done
  };
  struct Task {
    Task(bool Connecting, uint64_t Controller) : Connecting(Connecting), Controller(Controller) {}
    bool Connecting;
    bool Final = false; // part of the disconnect before the boot ends (DisconnectAll)
    uint64_t Controller;
    bool Recursive = true;
    Phase Step = Phase::Search;
    ConnectRequest Asked;        // the list and path a connect was given
    std::set<uint64_t> Chosen;   // bindings (by interface) whose Supported said yes
    std::set<uint64_t> Declined; // bindings whose Supported said no since the last yes
    bool AnyBinding = false;     // a driver binding was there to ask
    bool StartedAny = false;
    DriverBinding Current;
    size_t PoolBefore = 0;
    DisconnectRequest Told;     // the driver and child a disconnect was given
    bool Failed = false;        // a Stop returned an error: the driver did not let go
    bool SoleChild = false;     // the child named was its driver's only one
    std::set<uint64_t> Stopped; // agents done with
    std::set<uint64_t> Drained; // agents whose children were disconnected first
  };
  Handles &Database;
  const Pool &Memory;
  Journal &Record;
  std::vector<Task> Tasks; // the innermost last
  std::vector<BindingEvent> Log;
  std::vector<StopLeftovers> Left;
  std::vector<std::pair<uint64_t, uint64_t>> StartedOn; // (binding handle, controller)
  std::vector<std::pair<size_t, size_t>> StartPool;     // allocation indices Start made
  std::set<uint64_t> Visiting;                          // controllers a connect is under way on
  std::set<uint64_t> Released; // controllers the disconnect before the boot ends is done with
  uint64_t Finished = 0;
  std::optional<BindingCall> Pending;

  std::optional<BindingCall> Search(const Machine &Cpu, Task &Top);
  std::vector<DriverBinding> SearchOrder(const Machine &Cpu, const Task &Top) const;
  std::optional<BindingCall> StopStep(const Machine &Cpu, Task &Top);
  std::optional<BindingCall> StopAgent(Task &Top, const DriverBinding &Binding, uint64_t Agent,
                                       const std::vector<HandleEntry> &Now);
  void StopReturned(Task &Top, const BindingCall &Call, uint64_t Status);
  BindingCall Make(BindingMember Member, const DriverBinding &Binding, uint64_t Controller,
                   std::vector<uint64_t> Children = {}) const;
  void Finish(Task &Top);
  void Leftovers(const Task &Top, uint64_t Status);
};

// The handles opened BY_CHILD_CONTROLLER on Controller's protocols (by Agent, or by any agent
// when Agent is 0), in the order first seen; and the agents that hold any of Controller's
// protocols BY_DRIVER.
std::vector<uint64_t> ChildrenOf(const std::vector<HandleEntry> &Handles, uint64_t Controller,
                                 uint64_t Agent = 0);
std::vector<uint64_t> DriversOn(const std::vector<HandleEntry> &Handles, uint64_t Controller);

} // namespace board
