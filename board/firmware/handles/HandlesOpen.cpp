// The open list of each interface: OpenProtocol, CloseProtocol, OpenProtocolInformation and
// ProtocolsPerHandle (UEFI 2.10 section 7.3).
#include <algorithm>

#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/handles/Handles.h"

namespace board {

namespace {

using namespace open_attribute;

bool LegalAttributes(uint64_t Attributes) {
  switch (Attributes) {
  case BY_HANDLE_PROTOCOL:
  case GET_PROTOCOL:
  case TEST_PROTOCOL:
  case BY_CHILD_CONTROLLER:
  case BY_DRIVER:
  case EXCLUSIVE:
  case BY_DRIVER_EXCLUSIVE:
    return true;
  default:
    return false;
  }
}

// OpenProtocol's rules against the interface's open list, in the order of the section's status
// list: EFI_ALREADY_STARTED when the same agent holds it as asked, EFI_ACCESS_DENIED when an
// exclusive open stands in the way, or a driver's BY_DRIVER open that only DisconnectController
// can end: those drivers go to Drivers, when given, for the firmware to ask to let go.
ServiceAnswer Conflict(const Protocol &Interface, uint64_t Agent, uint32_t Attributes,
                       std::vector<uint64_t> *Drivers) {
  if (Attributes != BY_DRIVER && Attributes != EXCLUSIVE && Attributes != BY_DRIVER_EXCLUSIVE) {
    return {EFI_SUCCESS, {}};
  }
  for (const OpenEntry &Open : Interface.Opens) {
    if (Open.Attributes == Attributes && Attributes != EXCLUSIVE && Open.Agent == Agent) {
      return {EFI_ALREADY_STARTED, {}};
    }
  }
  std::vector<uint64_t> Holders;
  for (const OpenEntry &Open : Interface.Opens) {
    if ((Open.Attributes & EXCLUSIVE) != 0) {
      return {EFI_ACCESS_DENIED, {}};
    }
    if (Open.Attributes == BY_DRIVER && Attributes == BY_DRIVER) {
      // Section 7.3: once a driver opened it BY_DRIVER, no other driver may.
      return {EFI_ACCESS_DENIED, {}};
    }
    if (Open.Attributes == BY_DRIVER &&
        std::find(Holders.begin(), Holders.end(), Open.Agent) == Holders.end()) {
      Holders.push_back(Open.Agent); // an exclusive open asks the driver to let go
    }
  }
  if (Holders.empty()) {
    return {EFI_SUCCESS, {}};
  }
  if (Drivers != nullptr) {
    *Drivers = std::move(Holders);
  }
  return {EFI_ACCESS_DENIED, {}};
}

} // namespace

// UEFI 7.3, OpenProtocol, EFI_INVALID_PARAMETER: a null Protocol, a null Interface unless
// TEST_PROTOCOL, a Handle that is none, Attributes no legal value, and the agent and controller
// handles the attribute needs (BY_CHILD_CONTROLLER, BY_DRIVER, BY_DRIVER|EXCLUSIVE: both, the
// child not its own controller; EXCLUSIVE: the agent). EFI_UNSUPPORTED when the handle lacks the
// protocol.
ServiceAnswer Handles::Open(DriverMemory &Guest, uint64_t HandleValue, uint64_t GuidPtr,
                            uint64_t InterfacePtr, uint64_t Agent, uint64_t Controller,
                            uint64_t Attributes, std::vector<uint64_t> *Drivers) {
  const bool Test = Attributes == TEST_PROTOCOL;
  if (!LegalAttributes(Attributes)) {
    return {EFI_INVALID_PARAMETER, "Attributes " + Hex(Attributes) + " is no legal value"};
  }
  if (!Test) {
    if (const auto Why = Guest.Refusal(InterfacePtr, 8, true); InterfacePtr == 0 || Why) {
      return {EFI_INVALID_PARAMETER, "Interface " + Hex(InterfacePtr) + " is not writable" +
                                         (InterfacePtr == 0 ? std::string() : " (" + *Why + ")")};
    }
  }
  Record *Handle = Find(HandleValue);
  if (Handle == nullptr) {
    return {EFI_INVALID_PARAMETER, "Handle " + Hex(HandleValue) + " is no handle"};
  }
  const bool NeedsController = Attributes == BY_CHILD_CONTROLLER || (Attributes & BY_DRIVER) != 0;
  if ((NeedsController || Attributes == EXCLUSIVE) && !Valid(Agent)) {
    return {EFI_INVALID_PARAMETER, "AgentHandle " + Hex(Agent) + " is no handle"};
  }
  if (NeedsController && !Valid(Controller)) {
    return {EFI_INVALID_PARAMETER, "ControllerHandle " + Hex(Controller) + " is no handle"};
  }
  if (Attributes == BY_CHILD_CONTROLLER && Controller == HandleValue) {
    return {EFI_INVALID_PARAMETER, "a handle is no child controller of itself"};
  }
  size_t Index = 0;
  ServiceAnswer Lookup = ProtocolOn(Guest.Cpu(), *Handle, GuidPtr, Index);
  if (Lookup.Status == EFI_NOT_FOUND) {
    if (!Test) {
      Guest.GuestWrite64(InterfacePtr, 0); // the section: Interface is returned NULL
    }
    return {EFI_UNSUPPORTED, {}};
  }
  if (Lookup.Status != EFI_SUCCESS) {
    return Lookup;
  }
  Protocol &Interface = Handle->Entry.Protocols[Index];
  ServiceAnswer Answer = Conflict(Interface, Agent, static_cast<uint32_t>(Attributes), Drivers);
  if (!Test && (Answer.Status == EFI_SUCCESS || Answer.Status == EFI_ALREADY_STARTED)) {
    Guest.GuestWrite64(InterfacePtr, Interface.Interface);
  }
  // TEST_PROTOCOL needs no close, so it leaves no entry.
  if (Answer.Status != EFI_SUCCESS || Test) {
    return Answer;
  }
  return CountOpen(Interface, {Agent, Controller, static_cast<uint32_t>(Attributes), 1});
}

// UEFI 7.3, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY: opens by one agent for one controller with one
// attribute share an entry, its OpenCount the number of them.
ServiceAnswer Handles::CountOpen(Protocol &Interface, const OpenEntry &Adding) {
  for (OpenEntry &Open : Interface.Opens) {
    if (Open.Agent == Adding.Agent && Open.Controller == Adding.Controller &&
        Open.Attributes == Adding.Attributes) {
      Open.OpenCount += Open.OpenCount == UINT32_MAX ? 0 : 1; // the count's width bounds it
      return {EFI_SUCCESS, {}};
    }
  }
  if (Interface.Opens.size() >= MAX_OPENS_PER_PROTOCOL) {
    return {EFI_OUT_OF_RESOURCES,
            {},
            "an interface holds at most " + std::to_string(MAX_OPENS_PER_PROTOCOL) + " opens"};
  }
  Interface.Opens.push_back(Adding);
  return {EFI_SUCCESS, {}};
}

// UEFI 7.3, CloseProtocol: every open of the interface by AgentHandle for ControllerHandle goes.
// EFI_INVALID_PARAMETER for a Handle or AgentHandle that is none, a ControllerHandle that is not
// null and none, a null Protocol; EFI_NOT_FOUND when the handle lacks the protocol or the agent
// has not opened it for that controller.
ServiceAnswer Handles::Close(const Machine &Cpu, uint64_t HandleValue, uint64_t GuidPtr,
                             uint64_t Agent, uint64_t Controller) {
  Record *Handle = Find(HandleValue);
  if (Handle == nullptr) {
    return {EFI_INVALID_PARAMETER, "Handle " + Hex(HandleValue) + " is no handle"};
  }
  if (!Valid(Agent)) {
    return {EFI_INVALID_PARAMETER, "AgentHandle " + Hex(Agent) + " is no handle"};
  }
  if (Controller != 0 && !Valid(Controller)) {
    return {EFI_INVALID_PARAMETER, "ControllerHandle " + Hex(Controller) + " is no handle"};
  }
  size_t Index = 0;
  if (ServiceAnswer Lookup = ProtocolOn(Cpu, *Handle, GuidPtr, Index);
      Lookup.Status != EFI_SUCCESS) {
    return Lookup;
  }
  auto &Opens = Handle->Entry.Protocols[Index].Opens;
  const size_t Before = Opens.size();
  std::erase_if(Opens, [&](const OpenEntry &Open) {
    return Open.Agent == Agent && Open.Controller == Controller;
  });
  return {Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS, {}};
}

// UEFI 7.3, OpenProtocolInformation: EFI_NOT_FOUND when the handle lacks the protocol.
ServiceAnswer Handles::OpenInformation(const Machine &Cpu, uint64_t HandleValue, uint64_t GuidPtr,
                                       std::vector<OpenEntry> &Entries) const {
  const Record *Handle = Find(HandleValue);
  GuidBytes Guid;
  if (Handle == nullptr || !ReadGuid(Cpu, GuidPtr, Guid)) {
    return {EFI_NOT_FOUND, {}};
  }
  const size_t Slot = Handle->Slot(Guid);
  if (Slot == Record::NONE) {
    return {EFI_NOT_FOUND, {}};
  }
  Entries = Handle->Entry.Protocols[Slot].Opens;
  return {EFI_SUCCESS, {}};
}

// UEFI 7.3, ProtocolsPerHandle: EFI_INVALID_PARAMETER for a Handle that is none.
ServiceAnswer Handles::ProtocolsOn(uint64_t HandleValue, std::vector<GuidBytes> &Guids) const {
  const Record *Handle = Find(HandleValue);
  if (Handle == nullptr) {
    return {EFI_INVALID_PARAMETER, "Handle " + Hex(HandleValue) + " is no handle"};
  }
  for (const Protocol &Entry : Handle->Entry.Protocols) {
    Guids.push_back(Entry.Guid);
  }
  return {EFI_SUCCESS, {}};
}

} // namespace board
