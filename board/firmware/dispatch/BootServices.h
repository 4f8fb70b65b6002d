// The boot services, and the trap every EFI_BOOT_SERVICES slot points at. One table of
// descriptors binds each slot (UEFI 2.10 section 4.4 order) to its name, its arguments and the
// handler of the room that serves it, so the slot list, the names, the decoding of a call and
// the dispatch cannot drift apart. An allow-list of service names holds an image to the
// services it is designed to call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/base/Faults.h"
#include "board/firmware/dispatch/BootCall.h"
#include "board/firmware/dispatch/FaultPlan.h"
#include "board/firmware/dispatch/GuestCalls.h"
#include "board/firmware/dispatch/ServiceNames.h"
#include "board/firmware/dispatch/ServiceSignature.h"
#include "board/firmware/drivermodel/ConnectServices.h"
#include "board/firmware/events/EventServices.h"
#include "board/firmware/events/EventTable.h"
#include "board/firmware/handles/Handles.h"
#include "board/firmware/handles/ProtocolServices.h"
#include "board/firmware/images/ImageServices.h"
#include "board/firmware/memory/MemoryServices.h"
#include "board/firmware/memory/Pool.h"
#include "board/firmware/tables/FirmwarePhase.h"
#include "board/firmware/tables/FirmwareTables.h"
#include "board/firmware/tables/TableServices.h"
#include "board/machine/Machine.h"

namespace board {

class ImageTable;
struct ImageEntry;

// One call, or a run of them from one pc: Count calls, the first with Args and Status, the
// last with LastArgs and LastStatus. Identical calls with nothing in between make one entry;
// so does every call past KEPT_PER_PC from one pc.
struct ServiceCall {
  uint64_t Seq;
  unsigned Run;
  std::string Name;
  std::vector<uint64_t> Args; // for the variadic services, the pairs as passed
  uint64_t Status;
  uint64_t Pc = 0; // the driver's call instruction
  uint64_t Count = 1;
  std::vector<uint64_t> LastArgs = Args;
  uint64_t LastStatus = Status;
  // What the first call's pointer arguments led to once it returned (CaptureCall).
  std::vector<uint8_t> Captured = {};
};

struct ServiceFaults {
  AllocFaultMap Alloc;
  InstallStatusMap Install;
};

// How a call's result reads in the report: the status most services return, the TPL RaiseTPL
// returns, and "nothing" for RestoreTPL, CopyMem and SetMem, which return none (UEFI 7.1, 7.5).
std::string ResultName(const std::string &Service, uint64_t Value);

// The dispatcher of the boot-services table: each slot's descriptor binds it to the room that
// serves it (memory, events, protocols, images, the driver model, the configuration table); the
// dispatcher keeps the call's context (BootCall), checks each call against the allow-list and
// the stage of the boot, reads its arguments as its descriptor lists them, asks the fault plan,
// calls the room and records the call.
class BootServices : public TrapHandler {
public:
  using Handler = uint64_t (*)(BootServices &Self, Machine &Cpu, std::vector<uint64_t> &Args);
  // A slot's descriptor: the handler reads its arguments as Signature lists them (Arguments).
  struct Slot {
    efi::BootService Id;             // its slot in UEFI 4.4.1's table
    const char *Name;                // the slot's name there
    Handler Serve;                   // null: a service the board does not model
    ServiceSignature Signature = {}; // its arguments, as section 7 names them
  };
  static constexpr unsigned SLOT_COUNT = efi::BOOT_SERVICE_SLOTS;
  static const Slot SLOTS[]; // SLOT_COUNT entries, checked where it is defined

  BootServices(Pool &Memory, Handles &Database, ServiceFaults Faults, Journal &Record,
               GuestCalls &Calls, EventTable &Events,
               const ServiceAllowList &Allowed = std::nullopt);

  // ConnectController and DisconnectController called by a driver run this boot's driver model.
  void UseDriverModel(Connector &Model) { ConnectRoom.UseDriverModel(Model); }
  // LoadImage, StartImage, Exit and UnloadImage lay out, start and unload images in this table;
  // without one they are not modelled.
  void UseImages(ImageTable &Table) {
    ImageRoom.UseImages(Table);
    MemoryRoom.UseImages(Table);
  }
  // Harmless misuse is a problem too (--strict).
  void SetStrict(bool On) { Call.Strict = On; }
  // What the firmware still holds that points into Image, just unloaded: each a problem
  // (UnloadChecks.cpp).
  void CheckUnloaded(const Machine &Cpu, const ImageEntry &Image) {
    ImageRoom.CheckUnloaded(Cpu, Image);
  }
  // The stage of the boot the runtime services see too; without one the services keep their own.
  void UsePhase(FirmwarePhase &Shared) { Call.Phase = &Shared; }
  // Faults injected by name (--fail): a call the plan picks returns its status unserved.
  void UseFaults(FaultPlan &Plan) { Planned = &Plan; }
  // A line per --fail-alloc, --alloc-null, --alloc-error-garbage and --install-status fault
  // whose call never came.
  std::vector<std::string> UnfiredFaults() const;
  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  void Reset();

  const std::vector<ServiceCall> &Calls() const { return Log; }
  // The calls, moved out once the boot is over: the result takes them without a copy.
  std::vector<ServiceCall> TakeCalls() { return std::move(Log); }
  // What AllocatePages handed out; Release unmaps what is still mapped (a reused engine's next
  // boot makes its own).
  const PageMemory &PagesHandedOut() const { return MemoryRoom.PagesHandedOut(); }
  // The same to change: the image table adds the images it lays out.
  PageMemory &PageMap() { return MemoryRoom.PageMap(); }
  void ReleasePages(Machine &Cpu) { MemoryRoom.PageMap().Release(Cpu); }
  // The watchdog's timeout in seconds and the SetWatchdogTimer call that armed it, while armed.
  std::optional<std::pair<uint64_t, unsigned>> ArmedWatchdog() const {
    return EventRoom.ArmedWatchdog();
  }
  void DisarmWatchdog() { EventRoom.DisarmWatchdog(); }
  // A configuration table the platform brings (the --dtb device tree): Bytes copied into pages
  // of their own and installed under Vendor before any image runs; false with Error.
  bool InstallTable(Machine &Cpu, const GuidBytes &Vendor, const std::vector<uint8_t> &Bytes,
                    std::string &Error) {
    return TableRoom.InstallTable(Cpu, Vendor, Bytes, Error);
  }

private:
  ServiceFaults Faults;
  FaultPlan *Planned = nullptr;
  GuestCalls &Nested; // the calls into the guest the services make
  EventTable &Events;
  std::array<bool, SLOT_COUNT> Permitted; // by slot: the allow-list's verdict, Reserved never
  std::vector<ServiceCall> Log;
  Repeats Kept;
  BootCall Call; // the service being served
  // The rooms, each serving its own slots; those another room calls into come first.
  MemoryServices MemoryRoom;
  TableServices TableRoom;
  EventServices EventRoom;
  ConnectServices ConnectRoom;
  ProtocolServices ProtocolRoom;
  ImageServices ImageRoom;

  // The handler of a slot: Member called on the room that serves it.
  template <typename Room> Room &RoomOf();
  template <typename Room, uint64_t (Room::*Member)(Machine &, std::vector<uint64_t> &)>
  static uint64_t Serve(BootServices &Self, Machine &Cpu, std::vector<uint64_t> &Args) {
    return (Self.RoomOf<Room>().*Member)(Cpu, Args);
  }

  // The calls list's entry the call went into.
  size_t Keep(unsigned Slot, std::vector<uint64_t> Args, uint64_t Status);
  bool Arguments(Machine &Cpu, const ServiceSignature &Signature, std::vector<uint64_t> &Args);
  bool VariadicPairs(Machine &Cpu, std::vector<uint64_t> &Args);
  // Why a service may not be called now (after ExitBootServices, or an allocation from an
  // exit-boot-services notify function); nothing when it may.
  std::optional<std::string> Gone(unsigned Slot) const;
  uint64_t Unserved(Machine &Cpu, std::vector<uint64_t> &Args, uint64_t Status);
};

template <> inline MemoryServices &BootServices::RoomOf() { return MemoryRoom; }
template <> inline TableServices &BootServices::RoomOf() { return TableRoom; }
template <> inline EventServices &BootServices::RoomOf() { return EventRoom; }
template <> inline ConnectServices &BootServices::RoomOf() { return ConnectRoom; }
template <> inline ProtocolServices &BootServices::RoomOf() { return ProtocolRoom; }
template <> inline ImageServices &BootServices::RoomOf() { return ImageRoom; }

} // namespace board
