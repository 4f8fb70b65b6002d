// The boot services, and the trap every EFI_BOOT_SERVICES slot points at. One table binds each
// slot (UEFI 2.10 section 4.4 order) to its name and its handler, so the slot list, the names
// and the dispatch cannot drift apart. An allow-list of service names holds an image to the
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
#include "board/firmware/dispatch/FaultPlan.h"
#include "board/firmware/dispatch/GuestCalls.h"
#include "board/firmware/dispatch/ServiceNames.h"
#include "board/firmware/dispatch/ServiceSignature.h"
#include "board/firmware/drivermodel/DriverModel.h"
#include "board/firmware/events/EventTable.h"
#include "board/firmware/handles/Handles.h"
#include "board/firmware/memory/DriverMemory.h"
#include "board/firmware/memory/Pages.h"
#include "board/firmware/memory/Pool.h"
#include "board/firmware/tables/ConfigurationTables.h"
#include "board/firmware/tables/FirmwarePhase.h"
#include "board/firmware/tables/FirmwareTables.h"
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

class BootServices : public TrapHandler {
public:
  using Handler = uint64_t (BootServices::*)(Machine &Cpu, std::vector<uint64_t> &Args);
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
  void UseDriverModel(Connector &Model) { this->Model = &Model; }
  // LoadImage, StartImage, Exit and UnloadImage lay out, start and unload images in this table;
  // without one they are not modelled.
  void UseImages(ImageTable &Table) { Images = &Table; }
  // Harmless misuse is a problem too (--strict).
  void SetStrict(bool On) { Strict = On; }
  // What the firmware still holds that points into Image, just unloaded: each a problem
  // (UnloadChecks.cpp).
  void CheckUnloaded(const Machine &Cpu, const ImageEntry &Image);
  // The stage of the boot the runtime services see too; without one the services keep their own.
  void UsePhase(FirmwarePhase &Shared) { Phase = &Shared; }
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
  const PageMemory &PagesHandedOut() const { return Pages; }
  // The same to change: the image table adds the images it lays out.
  PageMemory &PageMap() { return Pages; }
  void ReleasePages(Machine &Cpu) { Pages.Release(Cpu); }
  // The watchdog's timeout in seconds and the SetWatchdogTimer call that armed it, while armed.
  std::optional<std::pair<uint64_t, unsigned>> ArmedWatchdog() const {
    if (Dog.Deadline == 0) {
      return std::nullopt;
    }
    return std::make_pair(Dog.Seconds, Dog.Call);
  }
  void DisarmWatchdog() { Dog = {}; }
  // A configuration table the platform brings (the --dtb device tree): Bytes copied into pages
  // of their own and installed under Vendor before any image runs; false with Error.
  bool InstallTable(Machine &Cpu, const GuidBytes &Vendor, const std::vector<uint8_t> &Bytes,
                    std::string &Error);

private:
  Pool &Memory;
  Handles &Database;
  ServiceFaults Faults;
  FaultPlan *Planned = nullptr;
  Journal &Record;
  GuestCalls &Nested; // the calls into the guest the services make
  EventTable &Events;
  std::array<bool, SLOT_COUNT> Permitted; // by slot: the allow-list's verdict, Reserved never
  std::vector<ServiceCall> Log;
  Repeats Kept;
  uint64_t Caller = 0;                        // the driver's call into the service being served
  unsigned Serving = 0;                       // the slot of the service being served
  std::array<unsigned, SLOT_COUNT> Counted{}; // calls of each service so far, by slot
  // Set by a service (or a continuation of one) that ends the run: the watchdog's expiry, a
  // wait that can never end.
  std::optional<Verdict> Stopping;
  // The clock the program's waits for a key with none left have run on: each of them held the
  // key event and only a timer ended it (a menu that re-arms its timer).
  uint64_t KeyWaited = 0;
  bool Strict = false; // harmless misuse is a problem, as other misuse is
  PageMemory Pages;
  ConfigurationTables Tables; // the system table's configuration table
  FirmwarePhase OwnPhase;
  FirmwarePhase *Phase = &OwnPhase;
  struct Watchdog {
    uint64_t Deadline = 0; // clock units; 0 while disarmed
    uint64_t Seconds = 0;
    unsigned Call = 0; // the SetWatchdogTimer call that armed it
  } Dog;

  // A call against the service's section, and one refused for want of resources, from Caller.
  void Misuse(std::string Text) {
    Record.Problem(NoteKind::ServiceMisuse, Caller, std::move(Text));
  }
  // A misuse the section answers with an error status and that can do no harm (FreePool(NULL),
  // UnloadImage of an image unloaded already): programs from elsewhere make them and real
  // firmware lets them pass, so they are warnings, unless the board is strict.
  void Harmless(std::string Text) {
    if (Strict) {
      Misuse(std::move(Text));
    } else {
      Record.Warning(NoteKind::ServiceMisuse, Caller, std::move(Text));
    }
  }
  void Limit(std::string Text) { Record.Warning(NoteKind::ServiceLimit, Caller, std::move(Text)); }
  // The calls list's entry the call went into.
  size_t Keep(unsigned Slot, std::vector<uint64_t> Args, uint64_t Status);
  static std::string Named(const char *Service, unsigned Call);
  // A numbered call of a service, put in words (Named) only when a problem or a warning is
  // about it: most calls are fine, and their names would be made for nothing.
  struct CallName {
    const char *Service;
    unsigned Call;
    std::string Text() const { return Named(Service, Call); }
  };
  // The service being served and its number, the call's name in a problem.
  CallName Current() const { return {SLOTS[Serving].Name, Counted[Serving]}; }
  bool Arguments(Machine &Cpu, const ServiceSignature &Signature, std::vector<uint64_t> &Args);
  bool VariadicPairs(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Answer(const std::string &Prefix, const ServiceAnswer &Reply);
  uint64_t Answer(const CallName &Name, const ServiceAnswer &Reply);
  void SignalInstalls();
  // A buffer from the pool the caller frees with FreePool, filled with Bytes; nothing when the
  // pool cannot hold it (a warning named by Prefix).
  std::optional<uint64_t> ReturnedBuffer(Machine &Cpu, const std::string &Prefix,
                                         const std::vector<uint8_t> &Bytes);
  // Why a pointer argument is no place the service may store Size bytes: null, or where the
  // driver could not store; nothing when it is.
  std::optional<std::string> OutRefusal(Machine &Cpu, const char *Name, uint64_t Pointer,
                                        uint64_t Size);

  uint64_t AllocatePool(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t FreePool(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t HandleProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t InstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t UninstallMultiple(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Injected(AllocFault Fault, DriverMemory &Guest, uint64_t BufferPtr);

  // "RaiseTPL call 2: ": the service being served and its number.
  std::string Numbered() const;
  bool Writable(Machine &Cpu, const char *What, uint64_t Address, uint64_t Size);
  bool Readable(Machine &Cpu, const char *What, uint64_t Address, uint64_t Size);
  void CheckWatchdog();
  uint64_t RaiseTpl(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t RestoreTpl(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CreateEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CreateEventEx(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t MakeEvent(Machine &Cpu, const std::vector<uint64_t> &Args, uint64_t GroupPtr,
                     uint64_t EventPtr);
  uint64_t SetTimer(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t WaitForEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t SignalEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CloseEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CheckEvent(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t GetNextMonotonicCount(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Stall(Machine &Cpu, std::vector<uint64_t> &Args);
  // Runs the clock on to End (clock units), stopping at each timer due on the way for the
  // notify functions it lets run.
  void StallUntil(uint64_t End);
  uint64_t SetWatchdogTimer(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CalculateCrc32(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t InstallConfigurationTable(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CopyMem(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t AllocatePages(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t FreePages(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t GetMemoryMap(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ExitBootServices(Machine &Cpu, std::vector<uint64_t> &Args);
  // ExitBootServices after the before-exit group's notify functions ran: the map key checked,
  // then the exit group's notify functions, then the boot services gone.
  Verdict FinishExit(Machine &Cpu, uint64_t MapKey, uint64_t At);
  // Why a service may not be called now (after ExitBootServices, or an allocation from an
  // exit-boot-services notify function); nothing when it may.
  std::optional<std::string> Gone(unsigned Slot) const;
  uint64_t SetMem(Machine &Cpu, std::vector<uint64_t> &Args);

  // WaitForEvent's loop, as continuations: one pass over the events from From (Quiet: the
  // event whose notify function just ran, not to be called again in this pass).
  struct Wait;
  std::optional<uint64_t> WaitPass(Machine &Cpu, const std::shared_ptr<Wait> &W, size_t From,
                                   size_t Quiet);
  std::optional<uint64_t> WaitIdle(Machine &Cpu, const std::shared_ptr<Wait> &W);

  // The rest of the protocol database (ProtocolServices.cpp).
  uint64_t InstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ReinstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t UninstallProtocolInterface(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t RegisterProtocolNotify(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateHandle(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateDevicePath(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t OpenProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t CloseProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t OpenProtocolInformation(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ProtocolsPerHandle(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateHandleBuffer(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t LocateProtocol(Machine &Cpu, std::vector<uint64_t> &Args);
  // A service the board does not model.
  uint64_t NotModelled(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Unserved(Machine &Cpu, std::vector<uint64_t> &Args, uint64_t Status);
  // The driver model's connections (BootServicesConnect.cpp).
  uint64_t ConnectController(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t DisconnectController(Machine &Cpu, std::vector<uint64_t> &Args);
  using ConnectorDone = std::function<void(Machine &Cpu, uint64_t Status)>;
  void DriveConnector(Machine &Cpu, Connector &Inner, const ConnectorDone &Done = nullptr);
  Connector &RunConnector(const ConnectorDone &Done = nullptr);
  std::optional<std::string> DriverImageList(Machine &Cpu, uint64_t List,
                                             std::vector<uint64_t> &Handles);
  void LetGo(const std::string &Name, uint64_t Handle, std::vector<uint64_t> Drivers,
             const std::function<ServiceAnswer(Machine &)> &Retry, bool Reconnect);

  // The image services (BootServicesImages.cpp).
  uint64_t LoadImage(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t StartImage(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Exit(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t UnloadImage(Machine &Cpu, std::vector<uint64_t> &Args);
  ImageTable *Images = nullptr;
  // What a load from a buffer or a file says about the image; LoadImage's last step.
  struct LoadRequest;
  bool LoadPath(Machine &Cpu, uint64_t PathPtr, bool FromFile, LoadRequest &Load);
  uint64_t FinishLoad(Machine &Cpu, const LoadRequest &Load, std::vector<uint8_t> File);
  uint64_t LoadFromFile(Machine &Cpu, const std::shared_ptr<LoadRequest> &Load);
  // StartImage's end: the entry returned, or its image called Exit.
  struct Start;
  Verdict ImageEnded(Machine &Cpu, const Start &Started, uint64_t Status);
  // The handles and their protocols (GUID and interface), to find those an image's entry made
  // or changed (UEFI 7.4, StartImage, the EFI 1.10 extension).
  using HandleSnapshot = std::map<uint64_t, std::vector<std::pair<GuidBytes, uint64_t>>>;
  HandleSnapshot Snapshot() const;
  void ConnectChanged(Machine &Cpu, const HandleSnapshot &Before);
  // ExitData as Exit passed it on, for the StartImage it ends.
  struct ExitDataBuffer {
    uint64_t Size = 0, Buffer = 0;
  };
  ExitDataBuffer CheckedExitData(Machine &Cpu, uint64_t Size, uint64_t Buffer);
  std::optional<uint64_t> Exiting; // the ExitStatus of the Exit being served, when it ends an image
  ExitDataBuffer ExitData;
  void QueueFileCall(Machine &Cpu, std::shared_ptr<LoadRequest> Load);
  void FileReturned(Machine &Cpu, LoadRequest &Load, uint64_t Status);
  Connector *Model = nullptr; // the boot's driver model
  // One per ConnectController, DisconnectController or let-go under way; one that has ended
  // (Ended) goes when the next is made, so a driver that connects in a loop holds a few.
  std::vector<std::unique_ptr<Connector>> Inners;
  std::vector<const Connector *> Ended;
  Connector &NewConnector();
  const ImageEntry *LoadedImageOf(uint64_t Handle, const std::string &Name);
  // LocateHandle's search for LocateHandle and LocateHandleBuffer; Found empty on an error.
  uint64_t Search(Machine &Cpu, const std::vector<uint64_t> &Args, const std::string &Prefix,
                  std::vector<uint64_t> &Found, bool Take);
};

} // namespace board
