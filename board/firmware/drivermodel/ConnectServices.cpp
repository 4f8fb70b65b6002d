// ConnectController and DisconnectController called by a driver (UEFI 2.10 section 7.3): the
// boot's driver model run for the service, each Supported, Start and Stop a call into the guest
// made once the service has returned to the board and before its caller goes on, the last
// status the caller's. The uninstalls and the reinstall ask the drivers that hold an interface
// to let go the same way.
#include <algorithm>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/drivermodel/ConnectServices.h"

namespace board {

namespace {

// The longest DriverImageHandle list read: one entry per handle there can be, and its null.
constexpr uint64_t MAX_DRIVER_IMAGE_HANDLES = MAX_HANDLES;

} // namespace

// Queues the next call the connector wants, whose return queues the one after; when none is
// left its record joins the boot's and Done is told its status (by default the service's
// caller gets it).
void ConnectServices::DriveConnector(Machine &Cpu, Connector &Inner, const ConnectorDone &Done) {
  const auto Wanted = Inner.Next(Cpu);
  if (!Wanted) {
    if (Model != nullptr) {
      Model->Absorb(Inner);
    }
    if (Done) {
      Done(Cpu, Inner.LastStatus());
    } else {
      Nested.SetStatus(Inner.LastStatus());
    }
    Ended.push_back(&Inner);
    return;
  }
  GuestRequest Request;
  Request.Function = BindingFunction(*Wanted);
  // The call runs one depth below the code that called this service.
  Request.Args = BindingArguments(Cpu, *Wanted, Nested.Depth() + 1);
  Request.What = Wanted->What;
  Request.Returned = [this, &Inner, Done](Machine &Again, uint64_t Status) {
    Inner.Returned(Again, Status);
    DriveConnector(Again, Inner, Done);
    return Verdict::Continue();
  };
  Nested.Queue(std::move(Request));
}

// A connector for one service's work, after those that have ended are let go: nothing refers to
// one once its Done was told.
Connector &ConnectServices::NewConnector() {
  const auto HasEnded = [this](const std::unique_ptr<Connector> &Held) {
    return std::find(Ended.begin(), Ended.end(), Held.get()) != Ended.end();
  };
  Inners.erase(std::remove_if(Inners.begin(), Inners.end(), HasEnded), Inners.end());
  Ended.clear();
  return *Inners.emplace_back(std::make_unique<Connector>(Database, Memory, Call.Record));
}

// A connector of the service's own, started once the service has returned to the board, so that
// the status it ends with is its caller's even when it makes no call into the guest.
Connector &ConnectServices::RunConnector(const ConnectorDone &Done) {
  Connector &Inner = NewConnector();
  GuestRequest Step;
  Step.What = "the driver model's walk";
  Step.Returned = [this, &Inner, Done](Machine &Cpu, uint64_t) {
    DriveConnector(Cpu, Inner, Done);
    return Verdict::Continue();
  };
  Nested.Queue(std::move(Step));
  return Inner;
}

// The NULL-terminated DriverImageHandle list at List (UEFI 7.3, ConnectController), or why it
// cannot be read.
std::optional<std::string> ConnectServices::DriverImageList(Machine &Cpu, uint64_t List,
                                                            std::vector<uint64_t> &Handles) {
  DriverMemory Guest(Cpu, Memory);
  for (uint64_t Index = 0; List != 0 && Index <= MAX_DRIVER_IMAGE_HANDLES; Index++) {
    const uint64_t At = List + 8 * Index;
    uint64_t Handle = 0;
    if (const auto Why = Guest.Refusal(At, 8, false); Why || !Guest.GuestRead64(At, Handle)) {
      return "DriverImageHandle entry " + std::to_string(Index) + " at " + Hex(At) +
             " is not readable" + (Why ? " (" + *Why + ")" : std::string());
    }
    if (Handle == 0) {
      return std::nullopt;
    }
    Handles.push_back(Handle);
  }
  if (List == 0) {
    return std::nullopt;
  }
  return "DriverImageHandle list at " + Hex(List) + " has no closing null within " +
         std::to_string(MAX_DRIVER_IMAGE_HANDLES) + " handles";
}

// UEFI 7.3, ConnectController: EFI_INVALID_PARAMETER for a handle that is not one (and, here, a
// DriverImageHandle list or RemainingDevicePath that cannot be read); else the drivers are
// searched and started, those the list names first, EFI_SUCCESS when one started or the
// RemainingDevicePath is an End node, EFI_NOT_FOUND otherwise.
uint64_t ConnectServices::ConnectController(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  if (!Database.Valid(Args[0])) {
    return EFI_INVALID_PARAMETER;
  }
  if (Model == nullptr) {
    return Call.NotModelled(Cpu, Args);
  }
  ConnectRequest Request;
  Request.Controller = Args[0];
  Request.Recursive = (Args[3] & 0xFF) != 0; // BOOLEAN: its low byte
  if (const auto Why = DriverImageList(Cpu, Args[1], Request.DriverImageHandles)) {
    return Call.Answer(Name, {EFI_INVALID_PARAMETER, *Why});
  }
  if (Args[2] != 0) {
    const PathReading Path =
        ReadDevicePath(Cpu, Args[2], [this](uint64_t At) { return ExtentIn(Memory, At); });
    if (!Path.Problem.empty()) {
      return Call.Answer(Name, {EFI_INVALID_PARAMETER, "RemainingDevicePath: " + Path.Problem});
    }
    Request.RemainingDevicePath = Args[2];
    Request.RemainingIsEnd = Path.Parsed.Nodes.size() == 1; // the End Entire node alone
  }
  RunConnector().Connect(Request);
  return EFI_NOT_FOUND; // until a Start succeeds: the connector sets the status it ends with
}

// UEFI 7.3, DisconnectController: EFI_INVALID_PARAMETER for a ControllerHandle, a
// DriverImageHandle or a ChildHandle that is given and no handle. The drivers that hold the
// controller (or the one named) are stopped, a bus driver's children (or the one named) first;
// EFI_DEVICE_ERROR when one would not let go.
uint64_t ConnectServices::DisconnectController(Machine &Cpu, std::vector<uint64_t> &Args) {
  if (!Database.Valid(Args[0]) || (Args[1] != 0 && !Database.Valid(Args[1])) ||
      (Args[2] != 0 && !Database.Valid(Args[2]))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Model == nullptr) {
    return Call.NotModelled(Cpu, Args);
  }
  RunConnector().Disconnect({Args[0], Args[1], Args[2]});
  return EFI_SUCCESS;
}

// UEFI 7.3, UninstallProtocolInterface and ReinstallProtocolInterface: each driver that holds
// the interface BY_DRIVER is disconnected from Handle (DisconnectController with it as
// DriverImageHandle), then Retry runs again with no one left to ask. If it is still refused, the
// drivers that let go are connected again; if it succeeds and Reconnect is set, they are
// connected to the new interface.
void ConnectServices::LetGo(const std::string &Name, uint64_t Handle, std::vector<uint64_t> Drivers,
                            const std::function<ServiceAnswer(Machine &)> &Retry, bool Reconnect) {
  ConnectorDone Released = [this, Name, Handle, Drivers, Retry, Reconnect](Machine &Cpu, uint64_t) {
    const uint64_t Status = Call.Answer(Name, Retry(Cpu));
    std::vector<uint64_t> Again;
    const std::vector<uint64_t> Holding = DriversOn(Database.All(), Handle);
    for (const uint64_t Driver : Drivers) {
      if (std::find(Holding.begin(), Holding.end(), Driver) == Holding.end()) {
        Again.push_back(Driver);
      }
    }
    if ((Status == EFI_SUCCESS && !Reconnect) || Again.empty() || !Database.Valid(Handle)) {
      Nested.SetStatus(Status);
      return;
    }
    ConnectRequest Request;
    Request.Controller = Handle;
    Request.DriverImageHandles = Again;
    Connector &Inner = NewConnector();
    Inner.Connect(Request);
    DriveConnector(Cpu, Inner, [this, Status](Machine &, uint64_t) { Nested.SetStatus(Status); });
  };
  Connector &Inner = RunConnector(Released);
  // Tasks run the last queued first: the first holder is disconnected first.
  for (auto Driver = Drivers.rbegin(); Driver != Drivers.rend(); ++Driver) {
    Inner.Disconnect({Handle, *Driver, 0});
  }
}

} // namespace board
