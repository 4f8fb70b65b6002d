// The protocol handler services of the boot-services table (UEFI 2.10 section 7.3): the
// installs, reinstalls and uninstalls (the multiple-interface ones with the --install-status
// faults), HandleProtocol, RegisterProtocolNotify, the LocateHandle family, OpenProtocol and
// CloseProtocol with their information services. Each reads its arguments, checks the pointers
// it stores through, asks the handle database and stores the answer where the caller asked; each
// slot's handler, as the dispatcher's table binds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/base/Faults.h"
#include "board/firmware/dispatch/BootCall.h"
#include "board/firmware/drivermodel/ConnectServices.h"
#include "board/firmware/events/EventTable.h"
#include "board/firmware/handles/Handles.h"

namespace board {

class ProtocolServices {
public:
  ProtocolServices(BootCall &Call, Handles &Database, EventTable &Events, ConnectServices &Connect,
                   const InstallStatusMap &Faults)
      : Call(Call), Memory(Call.Memory), Database(Database), Events(Events), Connect(Connect),
        Faults(Faults) {}

  uint64_t InstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ReinstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t UninstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t HandleProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t RegisterProtocolNotify(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateHandle(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateDevicePath(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t OpenProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CloseProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t OpenProtocolInformation(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ProtocolsPerHandle(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateHandleBuffer(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t InstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t UninstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args);

private:
  BootCall &Call;
  Pool &Memory;
  Handles &Database;
  EventTable &Events;
  ConnectServices &Connect;
  const InstallStatusMap &Faults; // by 1-based InstallMultipleProtocolInterfaces call

  // UEFI 7.3, RegisterProtocolNotify: each install of the protocol signals the event (its
  // notify function runs once the service returns, as the TPL allows).
  void SignalInstalls();
  // LocateHandle's search for LocateHandle and LocateHandleBuffer; Found empty on an error.
  uint64_t Search(Machine &Cpu, const std::vector<uint64_t> &Args, const std::string &Prefix,
                  std::vector<uint64_t> &Found, bool Take);
};

} // namespace board
