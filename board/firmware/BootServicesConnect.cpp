// ConnectController and DisconnectController called by a driver (UEFI 2.10 section 7.3): the
// boot's driver model run for the service, each Supported, Start and Stop a call into the guest
// made once the service has returned to the board and before its caller goes on, the last
// status the caller's.
#include <algorithm>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/BootServices.h"

namespace board {

// Queues the next call the connector wants, whose return queues the one after; when none is
// left the service's caller gets the connector's status and its record joins the boot's.
void BootServices::DriveConnector(Machine &Cpu, Connector &Inner, bool SetsStatus) {
  GuestRequest Request;
  const auto Wanted = Inner.Next(Cpu);
  if (!Wanted) {
    if (SetsStatus) {
      Nested.SetStatus(Inner.LastStatus());
    }
    if (Model != nullptr) {
      Model->Absorb(Inner);
    }
    return;
  }
  const DriverBinding &B = Wanted->Binding;
  Request.Function = Wanted->Member == BindingMember::Supported ? B.Supported
                     : Wanted->Member == BindingMember::Start   ? B.Start
                                                                : B.Stop;
  Request.Args = {B.Interface, Wanted->Controller, 0};
  if (Wanted->Member == BindingMember::Stop) {
    const uint64_t Children =
        std::min<uint64_t>(Wanted->ChildHandles.size(), CHILD_HANDLE_BUFFER_HANDLES);
    if (Children != 0) {
      Cpu.Write(CHILD_HANDLE_BUFFER, Wanted->ChildHandles.data(), 8 * Children);
    }
    Request.Args = {B.Interface, Wanted->Controller, Children,
                    Children == 0 ? 0 : CHILD_HANDLE_BUFFER};
  }
  Request.What = Wanted->What;
  Request.Returned = [this, &Inner, SetsStatus](Machine &Again, uint64_t Status) {
    Inner.Returned(Again, Status);
    DriveConnector(Again, Inner, SetsStatus);
    return Verdict::Continue();
  };
  Nested.Queue(std::move(Request));
}

// UEFI 7.3, ConnectController: EFI_INVALID_PARAMETER for a handle that is not one; else the
// drivers are searched and started as the boot manager does, EFI_SUCCESS when one started and
// EFI_NOT_FOUND when none did. A DriverImageHandle list or a RemainingDevicePath would narrow
// the search; the board searches every binding (a board limit, said as a warning).
uint64_t BootServices::ConnectController(Machine &Cpu, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1), Cpu.X(2), Cpu.X(3)};
  const std::string Name = Numbered();
  if (!Database.Valid(Args[0])) {
    return EFI_INVALID_PARAMETER;
  }
  if (Model == nullptr) {
    return NotModelled(Cpu, Args);
  }
  if (Args[1] != 0 || Args[2] != 0) {
    Record.Warning(NoteKind::BoardLimit, Caller,
                   Name + "DriverImageHandle and RemainingDevicePath are not modelled by the "
                          "board: every driver binding is searched");
  }
  Connector &Inner = *Inners.emplace_back(std::make_unique<Connector>(Database, Memory, Record));
  Inner.Connect(Args[0], (Args[3] & 0xFF) != 0);
  DriveConnector(Cpu, Inner);
  return EFI_NOT_FOUND; // until a Start succeeds: the connector sets the status it ends with
}

// UEFI 7.3, DisconnectController: every driver that holds the controller is stopped, a bus
// driver's children first. Naming one driver or one child is not modelled (a warning): all go.
uint64_t BootServices::DisconnectController(Machine &Cpu, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1), Cpu.X(2)};
  const std::string Name = Numbered();
  if (!Database.Valid(Args[0]) || (Args[2] != 0 && !Database.Valid(Args[2]))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Model == nullptr) {
    return NotModelled(Cpu, Args);
  }
  if (Args[1] != 0 || Args[2] != 0) {
    Record.Warning(NoteKind::BoardLimit, Caller,
                   Name + "DriverImageHandle and ChildHandle are not modelled by the board: "
                          "every driver on the controller is stopped");
  }
  Connector &Inner = *Inners.emplace_back(std::make_unique<Connector>(Database, Memory, Record));
  Inner.Disconnect(Args[0]);
  DriveConnector(Cpu, Inner);
  return EFI_SUCCESS;
}

} // namespace board
