#include "board/firmware/drivermodel/DriverModel.h"

#include <algorithm>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"

namespace board {

namespace {

// UEFI 7.3, OpenProtocol's Attributes: the two the driver model is built on.
constexpr uint32_t OPENED_BY_CHILD_CONTROLLER = open_attribute::BY_CHILD_CONTROLLER;
constexpr uint32_t OPENED_BY_DRIVER = open_attribute::BY_DRIVER;

void AddOnce(std::vector<uint64_t> &List, uint64_t Value) {
  if (std::find(List.begin(), List.end(), Value) == List.end()) {
    List.push_back(Value);
  }
}

const HandleEntry *HandleOf(const std::vector<HandleEntry> &Handles, uint64_t Value) {
  for (const HandleEntry &Handle : Handles) {
    if (Handle.Value == Value) {
      return &Handle;
    }
  }
  return nullptr;
}

} // namespace

const char *BindingMemberName(BindingMember Member) {
  switch (Member) {
  case BindingMember::Supported:
    return "Supported";
  case BindingMember::Start:
    return "Start";
  case BindingMember::Stop:
    break;
  }
  return "Stop";
}

// The handles driver bindings may be on: the image handles the firmware made at each load
// (where drivers install their bindings, UEFI 2.10 section 11.1) first, as they were made before
// anything their entries created, then every handle the images made.
std::vector<HandleEntry> BindingHandles(const Handles &Database) {
  std::vector<HandleEntry> Out = Database.Firmware();
  const std::vector<HandleEntry> Made = Database.All();
  Out.insert(Out.end(), Made.begin(), Made.end());
  return Out;
}

std::vector<DriverBinding> DriverBindings(const Machine &Cpu,
                                          const std::vector<HandleEntry> &Handles) {
  std::vector<DriverBinding> Found;
  for (const HandleEntry &Handle : Handles) {
    for (const Protocol &Entry : Handle.Protocols) {
      if (Entry.Guid != EFI_DRIVER_BINDING_PROTOCOL_GUID_BYTES) {
        continue;
      }
      uint64_t Words[6] = {};
      if (!Cpu.Read(Entry.Interface, Words, DRIVER_BINDING_SIZE)) {
        continue;
      }
      DriverBinding B;
      B.Interface = Entry.Interface;
      B.Handle = Handle.Value;
      B.Supported = Words[0];
      B.Start = Words[1];
      B.Stop = Words[2];
      B.Version = static_cast<uint32_t>(Words[3]); // UINT32 Version, then 4 bytes of padding
      B.ImageHandle = Words[4];
      B.DriverBindingHandle = Words[5];
      Found.push_back(B);
    }
  }
  // Handles come in the order they were made; equal versions keep that order.
  std::stable_sort(Found.begin(), Found.end(), [](const DriverBinding &A, const DriverBinding &B) {
    return A.Version > B.Version;
  });
  return Found;
}

namespace {

// The children of the controller Handle is (see ChildrenOf); IsHandle: whether a value is one of
// the handles looked among.
template <typename Lookup>
std::vector<uint64_t> ChildrenOn(const HandleEntry *Handle, uint64_t Agent, Lookup &&IsHandle) {
  std::vector<uint64_t> Children;
  if (Handle == nullptr) {
    return Children;
  }
  for (const Protocol &Entry : Handle->Protocols) {
    for (const OpenEntry &Open : Entry.Opens) {
      if ((Open.Attributes & OPENED_BY_CHILD_CONTROLLER) != 0 &&
          (Agent == 0 || Open.Agent == Agent) && IsHandle(Open.Controller)) {
        AddOnce(Children, Open.Controller);
      }
    }
  }
  return Children;
}

// The same among the handles the images made, looked up in the database itself.
std::vector<uint64_t> ChildrenOf(const Handles &Database, uint64_t Controller) {
  return ChildrenOn(Database.MadeHandle(Controller), 0,
                    [&Database](uint64_t Value) { return Database.MadeHandle(Value) != nullptr; });
}

} // namespace

std::vector<uint64_t> ChildrenOf(const std::vector<HandleEntry> &Handles, uint64_t Controller,
                                 uint64_t Agent) {
  return ChildrenOn(HandleOf(Handles, Controller), Agent,
                    [&Handles](uint64_t Value) { return HandleOf(Handles, Value) != nullptr; });
}

std::vector<uint64_t> DriversOn(const std::vector<HandleEntry> &Handles, uint64_t Controller) {
  std::vector<uint64_t> Agents;
  if (const HandleEntry *Handle = HandleOf(Handles, Controller)) {
    for (const Protocol &Entry : Handle->Protocols) {
      for (const OpenEntry &Open : Entry.Opens) {
        if ((Open.Attributes & OPENED_BY_DRIVER) != 0) {
          AddOnce(Agents, Open.Agent);
        }
      }
    }
  }
  return Agents;
}

void Connector::ConnectAll() {
  const std::vector<uint64_t> Now = Database.MadeValues();
  Tasks.reserve(Tasks.size() + Now.size());
  // Tasks run innermost (last) first: the first handle goes on top.
  for (auto Handle = Now.rbegin(); Handle != Now.rend(); ++Handle) {
    Tasks.emplace_back(true, *Handle);
  }
}

bool BindingOn(const DriverBinding &Binding, uint64_t Handle) {
  return Handle != 0 && (Binding.Handle == Handle || Binding.DriverBindingHandle == Handle);
}

void Connector::Connect(uint64_t Controller, bool Recursive) {
  ConnectRequest Request;
  Request.Controller = Controller;
  Request.Recursive = Recursive;
  Connect(Request);
}

// UEFI 7.3, ConnectController: with a RemainingDevicePath, Recursive is ignored: the path names
// the one child to make, below which nothing is connected.
void Connector::Connect(const ConnectRequest &Request) {
  Task Adding(true, Request.Controller);
  Adding.Recursive = Request.Recursive && Request.RemainingDevicePath == 0;
  Adding.Asked = Request;
  Tasks.push_back(std::move(Adding));
}

void Connector::DisconnectAll() {
  std::vector<uint64_t> Controllers;
  for (const auto &[Binding, Controller] : StartedOn) {
    AddOnce(Controllers, Controller);
  }
  // The first started goes to the bottom: the last started is disconnected first.
  for (uint64_t Controller : Controllers) {
    Tasks.emplace_back(false, Controller).Final = true;
  }
}

void Connector::Absorb(const Connector &Inner) {
  const auto BySeq = [](const BindingEvent &A, const BindingEvent &B) { return A.Seq < B.Seq; };
  // Both logs are in order already: only the part of this one that came after the inner
  // connector's first event is merged, so a driver that connects in a loop costs each absorb
  // its own events, not the whole log again.
  const auto From = Inner.Log.empty()
                        ? Log.end()
                        : std::upper_bound(Log.begin(), Log.end(), Inner.Log.front(), BySeq);
  const auto Offset = From - Log.begin();
  const auto Middle = static_cast<std::ptrdiff_t>(Log.size());
  Log.insert(Log.end(), Inner.Log.begin(), Inner.Log.end());
  std::inplace_merge(Log.begin() + Offset, Log.begin() + Middle, Log.end(), BySeq);
  Left.insert(Left.end(), Inner.Left.begin(), Inner.Left.end());
  StartedOn.insert(StartedOn.end(), Inner.StartedOn.begin(), Inner.StartedOn.end());
  StartPool.insert(StartPool.end(), Inner.StartPool.begin(), Inner.StartPool.end());
}

void Connector::Disconnect(uint64_t Controller) { Tasks.emplace_back(false, Controller); }

void Connector::Disconnect(const DisconnectRequest &Request) {
  Task Adding(false, Request.Controller);
  Adding.Told = Request;
  Tasks.push_back(std::move(Adding));
}

BindingCall Connector::Make(BindingMember Member, const DriverBinding &Binding, uint64_t Controller,
                            std::vector<uint64_t> Children) const {
  std::string What = std::string(BindingMemberName(Member)) + " of driver binding " +
                     Hex(Binding.Interface) + " (handle " + Hex(Binding.DriverBindingHandle) +
                     ") on controller " + Hex(Controller);
  if (!Children.empty()) {
    What += " with " + std::to_string(Children.size()) + " child handles";
  }
  return {Member, Binding, Controller, std::move(Children), std::move(What), 0};
}

// UEFI 7.3, ConnectController's precedence: the bindings on the DriverImageHandle list first,
// in its order, then the driver binding search of every other (Version, then handle order).
std::vector<DriverBinding> Connector::SearchOrder(const Machine &Cpu, const Task &Top) const {
  // No handle carries a driver binding (a boot of drivers that publish devices only): the
  // search has nothing to find, and no handle need be copied to find that out.
  if (!Database.Carried(EFI_DRIVER_BINDING_PROTOCOL_GUID_BYTES)) {
    return {};
  }
  const std::vector<DriverBinding> Every = DriverBindings(Cpu, BindingHandles(Database));
  std::vector<DriverBinding> Order;
  std::set<uint64_t> Placed;
  for (const uint64_t Listed : Top.Asked.DriverImageHandles) {
    for (const DriverBinding &Binding : Every) {
      if (BindingOn(Binding, Listed) && Placed.insert(Binding.Interface).second) {
        Order.push_back(Binding);
      }
    }
  }
  for (const DriverBinding &Binding : Every) {
    if (Placed.insert(Binding.Interface).second) {
      Order.push_back(Binding);
    }
  }
  return Order;
}

// UEFI 7.3, ConnectController: the bindings are asked Supported in the search order; the first
// to say yes is chosen, not to be tried again in this call, and Start follows. Every yes starts
// the search again from the top, since the new driver may have changed what the others
// support; a binding that said no is asked again then. RemainingDevicePath goes to both.
std::optional<BindingCall> Connector::Search(const Machine &Cpu, Task &Top) {
  if (Top.Step == Phase::StartNext) {
    Top.Step = Phase::AwaitStart;
    Top.PoolBefore = Memory.Allocations().size();
    BindingCall Call = Make(BindingMember::Start, Top.Current, Top.Controller);
    Call.RemainingDevicePath = Top.Asked.RemainingDevicePath;
    return Call;
  }
  const std::vector<DriverBinding> Order = SearchOrder(Cpu, Top);
  Top.AnyBinding |= !Order.empty();
  for (const DriverBinding &Binding : Order) {
    if (Top.Chosen.count(Binding.Interface) == 0 && Top.Declined.count(Binding.Interface) == 0) {
      Top.Current = Binding;
      Top.Step = Phase::AwaitSupported;
      BindingCall Call = Make(BindingMember::Supported, Binding, Top.Controller);
      Call.RemainingDevicePath = Top.Asked.RemainingDevicePath;
      return Call;
    }
  }
  Top.Step = Phase::Done;
  if (!Top.Recursive) {
    return std::nullopt;
  }
  // Recursive: each child the drivers made is connected in its turn, the first on top.
  const std::vector<uint64_t> Children = ChildrenOf(Database, Top.Controller);
  const uint64_t Parent = Top.Controller;
  Visiting.insert(Parent);
  for (auto Child = Children.rbegin(); Child != Children.rend(); ++Child) {
    if (Visiting.count(*Child) == 0) {
      Tasks.emplace_back(true, *Child);
    }
  }
  return std::nullopt;
}

// UEFI 7.3, DisconnectController: each driver that holds the controller BY_DRIVER is stopped
// (only the one DriverImageHandle names, when it names one); a bus driver's children are
// disconnected first, then Stop lets go of them, then Stop with no children releases the
// controller. A ChildHandle narrows it to that child's driver and that child; the driver itself
// is stopped only when the child was its only one.
std::optional<BindingCall> Connector::StopStep(const Machine &Cpu, Task &Top) {
  // Before the boot ends each controller is disconnected once: a child whose drivers were
  // stopped already (the last started goes first) is not stopped again for each controller
  // above it, which would make a chain of drivers that keep what they hold quadratic.
  if (Top.Final && Released.count(Top.Controller) != 0) {
    Top.Step = Phase::Done;
    return std::nullopt;
  }
  const std::vector<HandleEntry> Now = Database.All();
  for (uint64_t Agent : DriversOn(Now, Top.Controller)) {
    if (Top.Stopped.count(Agent) != 0) {
      continue;
    }
    const auto Bindings = DriverBindings(Cpu, BindingHandles(Database));
    const auto Binding = std::find_if(Bindings.begin(), Bindings.end(), [Agent](const auto &B) {
      return B.DriverBindingHandle == Agent || B.Handle == Agent;
    });
    const uint64_t Named = Top.Told.DriverImageHandle;
    if (Binding == Bindings.end() ||
        (Named != 0 && Named != Agent && !BindingOn(*Binding, Named))) {
      Top.Stopped.insert(Agent); // not a driver, or not the one named: left as it is
      continue;
    }
    const size_t Depth = Tasks.size();
    if (auto Call = StopAgent(Top, *Binding, Agent, Now)) {
      return Call;
    }
    if (Tasks.size() != Depth) {
      return std::nullopt; // the children's own drivers go first (Top is no longer on top)
    }
  }
  Top.Step = Phase::Done;
  return std::nullopt;
}

// The next Stop for one driver on the task's controller, or nothing when its children's
// disconnects were queued first or it has nothing to stop.
std::optional<BindingCall> Connector::StopAgent(Task &Top, const DriverBinding &Binding,
                                                uint64_t Agent,
                                                const std::vector<HandleEntry> &Now) {
  Top.Current = Binding;
  std::vector<uint64_t> Children = ChildrenOf(Now, Top.Controller, Agent);
  if (const uint64_t Child = Top.Told.ChildHandle; Child != 0 && Top.Step != Phase::AwaitStop) {
    if (std::find(Children.begin(), Children.end(), Child) == Children.end()) {
      Top.Stopped.insert(Agent); // not the named child's driver
      return std::nullopt;
    }
    Top.SoleChild = Children.size() == 1;
    Children = {Child};
  }
  if (!Children.empty() && Top.Step != Phase::AwaitStop && Top.Drained.insert(Agent).second) {
    const bool Final = Top.Final; // Top moves when the vector grows
    for (auto Child = Children.rbegin(); Child != Children.rend(); ++Child) {
      Tasks.emplace_back(false, *Child).Final = Final;
    }
    return std::nullopt;
  }
  if (!Children.empty() && Top.Step != Phase::AwaitStop) {
    Top.Step = Phase::AwaitStopChildren;
    return Make(BindingMember::Stop, Binding, Top.Controller, std::move(Children));
  }
  Top.Step = Phase::AwaitStop;
  return Make(BindingMember::Stop, Binding, Top.Controller);
}

std::optional<BindingCall> Connector::Next(const Machine &Cpu) {
  while (!Tasks.empty()) {
    const size_t Depth = Tasks.size();
    Task &Top = Tasks.back();
    if (Top.Step == Phase::Done) {
      Finish(Top);
      Tasks.pop_back();
      continue;
    }
    std::optional<BindingCall> Call = Top.Connecting ? Search(Cpu, Top) : StopStep(Cpu, Top);
    if (Call) {
      Pending = Call;
      return Call;
    }
    if (Tasks.size() == Depth && Tasks.back().Step != Phase::Done) {
      Tasks.back().Step = Phase::Done;
    }
  }
  return std::nullopt;
}

void Connector::Finish(Task &Top) {
  if (Top.Connecting) {
    Visiting.erase(Top.Controller);
    // UEFI 7.3: EFI_SUCCESS when a driver was started on the controller, or when none was but
    // RemainingDevicePath is an End node (no child was asked for); else EFI_NOT_FOUND, as with
    // no driver binding in the system at all.
    const bool EndOnly = Top.Asked.RemainingIsEnd && Top.AnyBinding;
    Finished = Top.StartedAny || EndOnly ? EFI_SUCCESS : EFI_NOT_FOUND;
  } else {
    // EFI_DEVICE_ERROR when a driver would not let go of the controller.
    Finished = Top.Failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    if (Top.Final) {
      Released.insert(Top.Controller);
    }
  }
}

void Connector::Returned(const Machine &, uint64_t Status, bool DidReturn) {
  if (!Pending || Tasks.empty()) {
    return;
  }
  const BindingCall Call = *Pending;
  Pending.reset();
  Log.push_back({Record.Take(), Record.Run, Call.Member, Call.Binding.DriverBindingHandle,
                 Call.Binding.Interface, Call.Controller, Call.ChildHandles.size(), Status,
                 DidReturn});
  if (!DidReturn) {
    Tasks.clear(); // the CPU is stuck in the callee: no further call can be made
    return;
  }
  Task &Top = Tasks.back();
  switch (Top.Step) {
  case Phase::AwaitSupported:
    if (Status == EFI_SUCCESS) {
      Top.Chosen.insert(Call.Binding.Interface);
      Top.Declined.clear();
      Top.Step = Phase::StartNext;
      return;
    }
    Top.Declined.insert(Call.Binding.Interface);
    Top.Step = Phase::Search;
    return;
  case Phase::AwaitStart:
    Top.Step = Phase::Search;
    if (Status == EFI_SUCCESS) {
      Top.StartedAny = true;
      StartedOn.emplace_back(Call.Binding.DriverBindingHandle, Top.Controller);
      StartPool.emplace_back(Top.PoolBefore, Memory.Allocations().size());
    }
    return;
  case Phase::AwaitStopChildren:
  case Phase::AwaitStop:
    StopReturned(Top, Call, Status);
    return;
  default:
    return;
  }
}

// After a Stop with children the same driver's Stop with none comes next, unless it kept them
// (an error) or only one of several children was named. A Stop that fails is the driver not
// letting go (UEFI 7.3: EFI_DEVICE_ERROR).
void Connector::StopReturned(Task &Top, const BindingCall &Call, uint64_t Status) {
  const bool Failed = (Status & EFI_ERROR_BIT) != 0;
  Top.Failed |= Failed;
  if (Top.Step == Phase::AwaitStopChildren && !Failed &&
      (Top.Told.ChildHandle == 0 || Top.SoleChild)) {
    Top.Step = Phase::AwaitStop;
    return;
  }
  if (Top.Step == Phase::AwaitStop) {
    Leftovers(Top, Status);
  }
  Top.Stopped.insert(Call.Binding.DriverBindingHandle);
  Top.Stopped.insert(Call.Binding.Handle);
  Top.Step = Phase::Search;
}

// What the driver Stop was just called for still holds on the controller, and the pool its
// Starts there allocated that is still live.
void Connector::Leftovers(const Task &Top, uint64_t Status) {
  const DriverBinding &Binding = Top.Current;
  const uint64_t Agent = Binding.DriverBindingHandle;
  StopLeftovers L{Agent, Top.Controller, Status, {}, {}, {}};
  const std::vector<HandleEntry> Now = Database.All();
  if (const HandleEntry *Handle = HandleOf(Now, Top.Controller)) {
    for (const Protocol &Entry : Handle->Protocols) {
      for (const OpenEntry &Open : Entry.Opens) {
        if (Open.Agent == Agent && (Open.Attributes & OPENED_BY_DRIVER) != 0) {
          L.Opened.push_back(ProtocolName(Entry.Guid));
        }
      }
    }
  }
  L.Children = ChildrenOf(Now, Top.Controller, Agent);
  const auto &Made = Memory.Allocations();
  for (size_t Index = 0; Index < StartedOn.size(); Index++) {
    if (StartedOn[Index] != std::make_pair(Agent, Top.Controller)) {
      continue;
    }
    for (size_t At = StartPool[Index].first; At < StartPool[Index].second && At < Made.size();
         At++) {
      if (!Made[At].Freed) {
        L.LivePool.push_back(Made[At].Call);
      }
    }
  }
  if (!L.Empty() && Status == EFI_SUCCESS) {
    std::string Text = "Stop of driver binding " + Hex(Binding.Interface) + " (handle " +
                       Hex(Agent) + ") on controller " + Hex(Top.Controller) +
                       " returned EFI_SUCCESS but left";
    for (const std::string &Name : L.Opened) {
      Text += " " + Name + " open,";
    }
    for (uint64_t Child : L.Children) {
      Text += " child handle " + Hex(Child) + ",";
    }
    for (unsigned Call : L.LivePool) {
      Text += " pool allocation " + std::to_string(Call) + " from its Start,";
    }
    Text.pop_back();
    Record.Problem(NoteKind::DriverModel, std::nullopt,
                   Text + " (UEFI 2.10 section 11.1.3: Stop releases what Start took)");
  }
  Left.push_back(std::move(L));
}

uint64_t BindingFunction(const BindingCall &Call) {
  const DriverBinding &B = Call.Binding;
  return Call.Member == BindingMember::Supported ? B.Supported
         : Call.Member == BindingMember::Start   ? B.Start
                                                 : B.Stop;
}

// Every child a Stop is given fits its buffer: they are handles of the database.
static_assert(CHILD_HANDLE_BUFFER_HANDLES >= MAX_HANDLES);

std::vector<uint64_t> BindingArguments(Machine &Cpu, const BindingCall &Call, unsigned Depth) {
  if (Call.Member != BindingMember::Stop) {
    return {Call.Binding.Interface, Call.Controller, Call.RemainingDevicePath};
  }
  const uint64_t Children = Call.ChildHandles.size();
  const uint64_t Buffer = ChildHandleBuffer(std::min(Depth, CHILD_HANDLE_DEPTHS - 1));
  if (Children != 0) {
    Cpu.Write(Buffer, Call.ChildHandles.data(), 8 * Children);
  }
  return {Call.Binding.Interface, Call.Controller, Children, Children == 0 ? 0 : Buffer};
}

} // namespace board
