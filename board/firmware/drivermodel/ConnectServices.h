// ConnectController and DisconnectController (UEFI 2.10 section 7.3) on the boot's driver model,
// and the connections the other services start: the drivers an image's entry installed
// connected (StartImage), the drivers of an interface asked to let go before it is uninstalled
// or reinstalled. Each slot's handler, as the dispatcher's table binds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/firmware/dispatch/BootCall.h"
#include "board/firmware/dispatch/GuestCalls.h"
#include "board/firmware/drivermodel/DriverModel.h"
#include "board/firmware/handles/Handles.h"

namespace board {

class ConnectServices {
public:
  ConnectServices(BootCall &Call, Handles &Database, GuestCalls &Nested)
      : Call(Call), Memory(Call.Memory), Database(Database), Nested(Nested) {}

  // ConnectController and DisconnectController called by a driver run this boot's driver model.
  void UseDriverModel(Connector &Driven) { Model = &Driven; }
  bool Modelled() const { return Model != nullptr; }

  uint64_t ConnectController(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t DisconnectController(Machine &Cpu, std::vector<uint64_t> &Args);

  using ConnectorDone = std::function<void(Machine &Cpu, uint64_t Status)>;
  // Runs Inner's calls into the guest, one continuation each, then Done with its status.
  void DriveConnector(Machine &Cpu, Connector &Inner, const ConnectorDone &Done = nullptr);
  Connector &RunConnector(const ConnectorDone &Done = nullptr);
  Connector &NewConnector();
  // UEFI 7.3, UninstallProtocolInterface and ReinstallProtocolInterface: each of Drivers, which
  // hold the interface BY_DRIVER, disconnected from Handle, then Retry run again; still refused,
  // the drivers are connected again, and so they are on success with Reconnect. Name names the
  // call.
  void LetGo(const std::string &Name, uint64_t Handle, std::vector<uint64_t> Drivers,
             const std::function<ServiceAnswer(Machine &)> &Retry, bool Reconnect);

private:
  BootCall &Call;
  Pool &Memory;
  Handles &Database;
  GuestCalls &Nested;
  Connector *Model = nullptr; // the boot's driver model
  // One per ConnectController, DisconnectController or let-go under way; one that has ended
  // (Ended) goes when the next is made, so a driver that connects in a loop holds a few.
  std::vector<std::unique_ptr<Connector>> Inners;
  std::vector<const Connector *> Ended;

  std::optional<std::string> DriverImageList(Machine &Cpu, uint64_t List,
                                             std::vector<uint64_t> &Handles);
};

} // namespace board
