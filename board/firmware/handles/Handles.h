// The handle database (UEFI 2.10 section 7.3): handles and the protocol interfaces on them, the
// agents that opened each interface (OpenProtocol) and the registrations that wait for a
// protocol's installs (RegisterProtocolNotify), with the rules and statuses of the section's
// services. GUIDs and device paths are read from the driver's memory by content. Every lookup is
// by index (handle value, protocol GUID, device path bytes), and the database is bounded as
// firmware's pool is: past its bounds an install gets EFI_OUT_OF_RESOURCES.
//
// The database answers in values; the boot services store the answers through the caller's
// pointers and allocate the buffers some services return.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/base/Events.h"
#include "board/base/Guids.h"
#include "board/firmware/handles/DevicePath.h"
#include "board/firmware/memory/DriverMemory.h"
#include "board/machine/Machine.h"

namespace board {

// Live handles at one time, and protocol interfaces on one handle. The driver makes four
// handles of two protocols each; firmware that runs out of pool for its own records answers
// EFI_OUT_OF_RESOURCES, and so does the board here.
constexpr size_t MAX_HANDLES = 1024;
constexpr size_t MAX_PROTOCOLS_PER_HANDLE = 64;
// Agents and controllers that hold one interface open at one time, and protocol notify
// registrations in a boot.
constexpr size_t MAX_OPENS_PER_PROTOCOL = 64;
constexpr size_t MAX_NOTIFY_REGISTRATIONS = 256;

// UEFI 7.3, OpenProtocol: the Attributes values. BY_DRIVER | EXCLUSIVE is the one combination
// the section allows.
namespace open_attribute {
constexpr uint32_t BY_HANDLE_PROTOCOL = 0x01;
constexpr uint32_t GET_PROTOCOL = 0x02;
constexpr uint32_t TEST_PROTOCOL = 0x04;
constexpr uint32_t BY_CHILD_CONTROLLER = 0x08;
constexpr uint32_t BY_DRIVER = 0x10;
constexpr uint32_t EXCLUSIVE = 0x20;
constexpr uint32_t BY_DRIVER_EXCLUSIVE = BY_DRIVER | EXCLUSIVE;
} // namespace open_attribute

// UEFI 7.3, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY: one agent's open of an interface.
struct OpenEntry {
  uint64_t Agent;
  uint64_t Controller;
  uint32_t Attributes;
  uint32_t OpenCount;
  bool operator==(const OpenEntry &) const = default;
};

struct Protocol {
  GuidBytes Guid;
  uint64_t Interface;
  std::vector<OpenEntry> Opens = {}; // in the order they were first opened
};

struct HandleEntry {
  uint64_t Value;
  std::vector<Protocol> Protocols; // in the order they were installed
};

// A status, and what was broken about the call when it was not merely refused, or what is worth
// a warning when the firmware ran out or the board does not model what the call needs (the
// caller names the service and the call).
struct ServiceAnswer {
  uint64_t Status;
  std::string Problem;
  std::string Warning = {};
  NoteKind WarningKind = NoteKind::ServiceLimit;
};

// UEFI 7.3, EFI_LOCATE_SEARCH_TYPE.
enum class SearchType : uint64_t { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

// Handle values in increasing order, each once: the order the handles were made, as values only
// grow. Kept in one block rather than a node per value, since an index entry holds a handle or a
// few.
class HandleSet {
public:
  void insert(uint64_t Value);
  void erase(uint64_t Value);
  bool empty() const { return Values.empty(); }
  std::vector<uint64_t>::const_iterator begin() const { return Values.begin(); }
  std::vector<uint64_t>::const_iterator end() const { return Values.end(); }

private:
  std::vector<uint64_t> Values;
};

// A GUID at Address; false for a null or unreadable pointer.
bool ReadGuid(const Machine &Cpu, uint64_t Address, GuidBytes &Guid);

class Handles {
public:
  void Reset();

  // Pairs: protocol GUID pointer, interface, ... as the driver passed them. Device paths are
  // read no further than the pool allocation Extent names. A new handle is stored through
  // HandlePtr only where the driver could have stored it. InstallMultipleProtocolInterfaces
  // refuses a device path another handle carries (UniquePath); InstallProtocolInterface does not.
  ServiceAnswer Install(DriverMemory &Guest, uint64_t HandlePtr, std::span<const uint64_t> Pairs,
                        const PoolExtentOf &Extent, bool UniquePath = true);
  // A handle the firmware itself makes (a board disk), with Protocols on it and Path the bytes
  // of the device path among them; nothing when the database is full.
  std::optional<uint64_t> Create(const std::vector<Protocol> &Protocols, const std::string &Path);
  // The uninstalls and the reinstall refuse an interface an agent holds open (HeldOpen). Given
  // Drivers, they put there the agents that hold it BY_DRIVER, for the firmware to ask to let go
  // before it calls again without.
  // UninstallMultipleProtocolInterfaces: every pair comes off, or none does
  // (EFI_INVALID_PARAMETER; EFI_ACCESS_DENIED when Drivers names agents to ask).
  ServiceAnswer Uninstall(const Machine &Cpu, uint64_t Handle, const std::vector<uint64_t> &Pairs,
                          std::vector<uint64_t> *Drivers = nullptr);
  // UninstallProtocolInterface: EFI_NOT_FOUND, or EFI_ACCESS_DENIED while an agent holds it.
  ServiceAnswer UninstallOne(const Machine &Cpu, uint64_t Handle, uint64_t GuidPtr,
                             uint64_t Interface, std::vector<uint64_t> *Drivers = nullptr);
  ServiceAnswer Reinstall(const Machine &Cpu, uint64_t Handle, uint64_t GuidPtr, uint64_t Old,
                          uint64_t New, const PoolExtentOf &Extent,
                          std::vector<uint64_t> *Drivers = nullptr);
  ServiceAnswer HandleProtocol(DriverMemory &Guest, uint64_t Handle, uint64_t GuidPtr,
                               uint64_t InterfacePtr);

  // OpenProtocol. EXCLUSIVE and BY_DRIVER|EXCLUSIVE against drivers that hold the interface
  // BY_DRIVER: EFI_ACCESS_DENIED, and with Drivers given, those drivers put there for the
  // firmware to ask to let go before it calls again without.
  ServiceAnswer Open(DriverMemory &Guest, uint64_t Handle, uint64_t GuidPtr, uint64_t InterfacePtr,
                     uint64_t Agent, uint64_t Controller, uint64_t Attributes,
                     std::vector<uint64_t> *Drivers = nullptr);
  ServiceAnswer Close(const Machine &Cpu, uint64_t Handle, uint64_t GuidPtr, uint64_t Agent,
                      uint64_t Controller);
  ServiceAnswer OpenInformation(const Machine &Cpu, uint64_t Handle, uint64_t GuidPtr,
                                std::vector<OpenEntry> &Entries) const;
  ServiceAnswer ProtocolsOn(uint64_t Handle, std::vector<GuidBytes> &Guids) const;

  // The handles a LocateHandle search finds, in the order they were made (by registration: the
  // next one installed since, alone). Taken: a ByRegisterNotify search moves past it.
  ServiceAnswer Locate(const Machine &Cpu, uint64_t Type, uint64_t GuidPtr, uint64_t SearchKey,
                       std::vector<uint64_t> &Found, bool Take);
  ServiceAnswer LocateProtocol(const Machine &Cpu, uint64_t GuidPtr, uint64_t Registration,
                               uint64_t &Interface);
  // The handle with Protocol whose device path is the longest prefix of the path at Path, and
  // the bytes of the path it matched.
  ServiceAnswer LocateDevicePath(const Machine &Cpu, uint64_t GuidPtr, uint64_t Path,
                                 const PoolExtentOf &Extent, uint64_t &Handle, uint64_t &Matched);
  // The same for a protocol the firmware names (LoadImage: the simple file system).
  ServiceAnswer LocateDevicePath(const Machine &Cpu, const GuidBytes &Guid, uint64_t Path,
                                 const PoolExtentOf &Extent, uint64_t &Handle,
                                 uint64_t &Matched) const;
  // A registration for Event on the installs of the protocol; its key in Key.
  ServiceAnswer RegisterNotify(const Machine &Cpu, uint64_t GuidPtr, uint64_t Event, uint64_t &Key);
  // UEFI 7.1, CloseEvent: the registrations made with Event end with it. Their keys stay known,
  // and a search by one finds nothing.
  void EndRegistrations(uint64_t Event);
  // The protocol notifications in force (RegisterProtocolNotify, their events not closed):
  // each protocol's GUID with the event its installs signal.
  std::vector<std::pair<GuidBytes, uint64_t>> Notifications() const;
  // The events to signal for the installs since the last call, in order.
  std::vector<uint64_t> TakeSignals() { return std::move(Signals); }

  bool Valid(uint64_t Handle) const { return Live.count(Handle) != 0; }
  // A handle of the firmware's own (the consoles) with its protocols, at a value outside the
  // ones the database hands out.
  void AddFirmwareHandle(uint64_t Value, const std::vector<Protocol> &Protocols);
  // Takes the firmware's own protocols off one of its handles (an image unloaded); the handle
  // goes when nothing is left on it.
  void RemoveFirmwareProtocols(uint64_t Value, const std::vector<GuidBytes> &Guids);
  // A protocol a firmware driver puts on a handle an image made (the AHCI driver's ATA pass-thru
  // on the controller it binds), the firmware's own there, and takes off again when it stops.
  // False when the handle is gone or carries the protocol already.
  bool AddDriverProtocol(uint64_t Value, const Protocol &Interface);
  void RemoveDriverProtocol(uint64_t Value, const GuidBytes &Guid);
  // Every live handle but the firmware's own, in the order it was made.
  std::vector<HandleEntry> All() const;
  // Their values alone, in the same order: for a caller that needs no protocol of them.
  std::vector<uint64_t> MadeValues() const;
  // The firmware's own handles (image handles, consoles), with what is on them now.
  std::vector<HandleEntry> Firmware() const;
  // Whether any live handle, the firmware's own included, carries the protocol: the index
  // answers without copying a handle.
  bool Carried(const GuidBytes &Guid) const;
  // A live handle the images made (not one of the firmware's own), or null.
  const HandleEntry *MadeHandle(uint64_t Value) const;

private:
  struct GuidHash {
    size_t operator()(const GuidBytes &Guid) const;
  };
  struct Record {
    HandleEntry Entry;
    std::string Path;      // the device path bytes installed on it, empty when none
    bool Firmware = false; // made by the firmware at power-on, not by the driver
    // The index into Entry.Protocols of the protocol with Guid, or NONE. A handle holds at most
    // MAX_PROTOCOLS_PER_HANDLE, few enough to go over in order: no index of its own to build
    // and free for every handle.
    static constexpr size_t NONE = SIZE_MAX;
    size_t Slot(const GuidBytes &Guid) const;
  };
  struct Registration {
    GuidBytes Guid;
    uint64_t Event;
    std::deque<uint64_t> Pending; // handles installed with the protocol since, not yet located
    bool Ended = false;           // its event was closed
  };
  std::map<uint64_t, Record> Live;                   // by value: the order handles were made
  std::unordered_map<std::string, HandleSet> ByPath; // device path bytes -> handles
  std::unordered_map<GuidBytes, HandleSet, GuidHash> ByProtocol;
  std::vector<Registration> Registrations; // key i is NOTIFY_KEY_BASE + stride * (i + 1)
  std::vector<uint64_t> Signals;
  uint64_t Made = 0;                              // handles ever made: values only grow
  size_t FirmwareHandles = 0;                     // of the live ones: the bound is on the others
  std::set<std::pair<uint64_t, GuidBytes>> Owned; // the firmware's own protocols, by handle

  // A refusal naming Doing ("uninstall", "replace") for the firmware's own protocol Guid on
  // Handle; nothing for any other.
  std::optional<ServiceAnswer> FirmwareOwn(uint64_t Handle, const GuidBytes &Guid,
                                           const char *Doing) const;

  Record *Find(uint64_t Value);
  const Record *Find(uint64_t Value) const;
  // Where on Handle the protocol whose GUID is at GuidPtr sits (Index into its protocols):
  // EFI_INVALID_PARAMETER for an unreadable GUID, EFI_NOT_FOUND when the handle lacks it.
  static ServiceAnswer ProtocolOn(const Machine &Cpu, const Record &Handle, uint64_t GuidPtr,
                                  size_t &Index);
  static ServiceAnswer CountOpen(Protocol &Interface, const OpenEntry &Adding);
  std::optional<uint64_t> NextValue() const;
  bool PathInstalled(const Machine &Cpu, const std::string &Path, const PoolExtentOf &Extent) const;
  ServiceAnswer Collect(const Machine &Cpu, const Record *Existing, std::span<const uint64_t> Pairs,
                        const PoolExtentOf &Extent, bool UniquePath, std::vector<Protocol> &Adding,
                        std::string &Path) const;
  ServiceAnswer NewHandle(DriverMemory &Guest, uint64_t HandlePtr, Record *&Made);
  void Add(Record &Handle, const std::vector<Protocol> &Adding, std::string Path);
  void Remove(Record &Handle, const std::vector<bool> &Removing);
  void Installed(uint64_t Handle, const GuidBytes &Guid);
  Registration *Registered(uint64_t Key);
  std::optional<uint64_t> NextNotified(Registration &Waiting, bool Take);
};

// UEFI 7.3, UninstallProtocolInterface: whether an open keeps the interface from being
// uninstalled or reinstalled once the opens that hold nothing (BY_HANDLE_PROTOCOL, GET_PROTOCOL,
// TEST_PROTOCOL) are closed. Drivers, when given, receives the agents that hold it BY_DRIVER,
// each once.
bool HeldOpen(const Protocol &Interface, std::vector<uint64_t> *Drivers = nullptr);

} // namespace board
