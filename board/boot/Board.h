// The emulated board: an AArch64 CPU (Unicorn), a UEFI boot-services model and the SoC's
// devices, running the real driver image from its entry point to its return.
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
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/boot/FileWalk.h"
#include "board/boot/SataDisks.h"
#include "board/consumer/Consumer.h"
#include "board/firmware/console/Console.h"
#include "board/firmware/disks/Disks.h"
#include "board/firmware/disks/FatFiles.h"
#include "board/firmware/dispatch/BootServices.h"
#include "board/firmware/drivermodel/DriverModel.h"
#include "board/firmware/handles/Handles.h"
#include "board/firmware/images/LoadedImage.h"
#include "board/firmware/memory/Pool.h"
#include "board/firmware/runtime/RuntimeServices.h"
#include "board/firmware/runtime/Variables.h"
#include "board/firmware/tables/TableWrites.h"
#include "board/loader/PeImage.h"
#include "board/soc/Pl011.h"
#include "board/soc/Soc.h"

namespace board {

// What the firmware does with an image that breaks the memory-protection profile
// (CheckProtectionProfile): refuses to start it, naming each broken rule as a problem (On);
// starts it with each broken rule as a warning (Off); or, as most firmware does with images from
// elsewhere, starts it with one warning naming every rule it breaks (Warn, the default).
enum class ProtectionMode { On, Off, Warn };

struct BoardConfig {
  uint64_t LoadBase = DEFAULT_LOAD_BASE;
  uint64_t PllWord = 0x20; // PLL ratio 8: a 100 MHz UART clock
  // UART register contents at power-on (offset -> value); missing ones read as PL011 reset.
  std::map<uint64_t, uint32_t> UartRegisters;
  TxfeMode Txfe = TxfeMode::Ready;
  uint64_t TxfeAfterReads = 0;
  uint64_t BusyAfterTxfe = 0; // status reads with BUSY still set once TXFE has set
  // SATA register contents at power-on (absolute address -> value); missing ones read 0.
  std::map<uint64_t, uint32_t> SataRegisters;
  unsigned PoolAlignment = 8;       // every pool buffer is aligned to exactly this
  AllocFaultMap AllocFaults;        // by 1-based AllocatePool call
  InstallStatusMap InstallStatuses; // by 1-based install call
  ServiceFaultList Failures;        // --fail: by service name and 1-based call, in order given
  // The side of every pool buffer its unmapped guard page is on.
  GuardPlacement PoolGuard = GuardPlacement::End;
  bool LoadTwice = false;
  uint64_t InstructionBudget = 20000000; // per run, every instruction executed anywhere
  ProtectionMode Protection = ProtectionMode::Warn;
  // Conventional memory from PAGE_MEMORY_BASE, all of it AllocatePages's (--memory).
  uint64_t Memory = DEFAULT_MEMORY_SIZE;
  // A harmless misuse (an error status from the UEFI specification, no harm done) is a problem, not
  // a warning (--strict).
  bool Strict = false;
  // The variable store at power-on (--variables), each as SetVariable accepts it.
  std::vector<Variable> Variables;
  ServiceAllowList Services;     // nothing: the image may call every service
  std::vector<DiskConfig> Disks; // each a handle with block I/O and disk I/O, in this order
  // A file to read whole through the file system a driver puts on a disk ("\\DIR\\FILE").
  std::string ReadPath;
  std::vector<SataConfig> Sata;    // disks on port 0 of SATA controllers, one per controller
  std::vector<KeyStroke> Keys;     // --keys: what ConIn's keyboard holds, in order
  std::vector<uint8_t> DeviceTree; // --dtb: a checked flattened device tree, installed when set
  // --boot: after the driver model, the boot manager (UEFI 2.10 chapter 3) boots BootPath when
  // set ("\\EFI\\X.EFI"), else BootOrder's options, else the removable-media default.
  bool Boot = false;
  std::string BootPath;
  std::u16string LoadOptions; // --load-options: the booted image's LoadOptions, without the null
};

// One boot option the boot manager tried (UEFI 2.10 section 3.1.1), in order.
struct BootAttempt {
  std::string Option;           // "Boot0001 \"Test\"", "--boot-path", "removable media"
  std::string Path;             // the file, when the option names one
  std::optional<unsigned> Disk; // the volume it was loaded from
  std::optional<unsigned> Run;  // the run it started as
  std::string Outcome;          // how it ended: "returned EFI_SUCCESS", "no volume holds it", ...
};

// The services the project's driver is designed to call through the boot-services table, as its
// profile (board/boot/driver-profile) lists them: `make run`, the tests and the bench hold its
// image to them.
const std::set<std::string> &DriverServices();
// A configuration for the project's driver: the defaults, held to its profile (DriverServices and
// the memory-protection mode it names).
BoardConfig DriverConfig();

struct RunResult {
  unsigned Image = 0; // which of the boot's images ran: 0 is the first (both loads of --load-twice)
  std::string FileName;       // the image's file, without its folder
  uint64_t PreferredBase = 0; // its ImageBase
  uint64_t LoadBase = 0;
  unsigned RelocationsApplied = 0;
  bool Returned = false;        // the entry came back to the firmware
  uint64_t Status = 0;          // x0 on return
  uint64_t Instructions = 0;    // executed inside the image's code
  uint64_t AllInstructions = 0; // with the firmware's service traps: what the budget counts
  uint64_t StackUsed = 0;       // bytes below the entry's stack pointer that were written
  bool Unloaded = false;        // error exit: the image was unloaded and its memory poisoned
  uint64_t ImageHandle = 0;     // the handle the entry was given
  uint64_t LoadedImage = 0;     // its EFI_LOADED_IMAGE_PROTOCOL
  std::string Reset; // what ended the run by its choice (ResetSystem, a capsule, no key left)
  // After ExitBootServices, the instruction that took the machine over and ended the run (UEFI
  // 2.10 section 7.4.6: the OS owns it then); empty when none did.
  std::string HandOver;
  // Device state when the run ended, and the serial line in force then.
  std::map<uint64_t, uint64_t> RegistersAfter;
  // The SATA controllers during this load (SataSince): empty when none had anything to report.
  std::vector<SataControllerStatus> Sata;
  Pl011Line UartLine;
  UartText UartSent; // what the UART sent during the run (the last run: and after it)
};

// An image's EFI_LOADED_IMAGE_PROTOCOL as the image left it, read after the last run.
struct LoadedImageReading {
  unsigned Run;
  uint64_t Handle;
  uint64_t Interface;
  efi::LoadedImageProtocol Fields;
  std::string FilePathText; // FilePath in UEFI text form, or why it cannot be read
};

struct BootResult {
  std::vector<RunResult> Runs;
  std::vector<DeviceAccess> Accesses;
  std::vector<PoolAllocation> Allocations;
  std::vector<PoolStore> Stores;
  std::vector<ServiceCall> Calls;     // boot and runtime services and protocol members, in order
  std::vector<PageAllocation> Pages;  // what AllocatePages handed out
  std::vector<EventRecord> Events;    // every event the image created, by handle
  std::vector<NotifyRun> NotifyRuns;  // every notify function's run, in order
  std::vector<ConsoleStream> Console; // ConOut, then StdErr
  std::vector<VariableAccess> VariableAccesses;
  uint64_t VariableAccessesDropped = 0;
  std::vector<Variable> Variables;              // the store when the boot ended
  std::vector<HandleEntry> Handles;             // the handles the image made
  std::vector<HandleEntry> FirmwareHandles;     // the firmware's own: image handles, consoles
  std::vector<LoadedImageReading> LoadedImages; // of the images still loaded
  std::vector<DiskRecord> Disks;
  std::vector<CapsuleRecord> Capsules; // every capsule UpdateCapsule took, in order
  // Each SATA controller, in the driver's table order, when the boot ended: its ports, their
  // links and disks, the commands served and the rules the driver broke.
  std::vector<SataControllerStatus> Sata;
  // The driver model after dispatch: each Supported, Start and Stop call, and what each Stop
  // left behind.
  std::vector<BindingEvent> Bindings;
  std::vector<StopLeftovers> Stops;
  // Each disk a driver put a simple file system on, as listed; the file --read asked for.
  std::vector<VolumeFiles> Volumes;
  std::optional<FileRead> Read;
  std::vector<BootAttempt> BootTried; // with --boot: each option tried, in order
  // One per handle that carries an MMIO device record, read after the last run.
  std::vector<PublishedDevice> Devices;
  // Every problem and warning, in the order they were raised (consumer notes after the runs).
  std::vector<Note> Notes;
  bool Started = true; // false: the memory-protection profile refused the image before its entry
  bool Killed = false; // the debugger ended the run before the boot ended
  bool Interrupted = false; // SIGINT ended the boot where it was (InterruptRuns)
  // Times each 4-byte word of the image ran, first load; with several images on the command
  // line, ExecutedByImage's first.
  std::vector<uint32_t> Executed;
  // With several images, the same for each, in order: every run of its code counted, whichever
  // load called it. Empty for one image.
  std::vector<std::vector<uint32_t>> ExecutedByImage;
  double EmulationSeconds = 0;

  // Device state at power-on and at the end, for the report.
  std::map<uint64_t, uint64_t> InitialRegisters;
  std::map<uint64_t, uint64_t> FinalRegisters;
  Pl011Line UartLine; // the serial line in force at the end
};

// Loads Image at Config.LoadBase, runs its entry (twice with LoadTwice) and returns what
// happened. Every fault of the driver is a problem note; a failure of the board itself a note
// of kind BoardFault. Throws only what the host throws (out of memory). Every boot, reused,
// debugged or not, first applies the memory-protection profile as Config.Protection says:
// refused, the result has Started false, no runs and one problem per broken rule; let through,
// each broken rule is a warning recorded before the first run.
BootResult Boot(const PeImage &Image, const BoardConfig &Config);
// Several images in one boot, as a dispatcher starts them (UEFI 2.10 section 2.1.2): each
// loaded in a room of its own above the load base (the first at it) and its entry run, in
// order; an image whose entry returns an error is unloaded and the next one still starts; the
// driver model then runs once for the whole boot. The profile is checked for every image
// first: one that breaks it refuses the boot (each rule naming its file). With Config.Boot the
// list may be empty: the boot manager then boots from the disks alone.
using ImageList = std::vector<const PeImage *>;
BootResult Boot(const ImageList &Images, const BoardConfig &Config);

// The texts of every note of Level, in order; a repeated note once, with its count.
std::vector<std::string> Texts(const BootResult &Result, NoteLevel Level);
// The text of the board fault, or empty when the board did not fail.
std::string BoardFaultOf(const BootResult &Result);

// What a reused engine holds between boots; flat however many boots it has run.
struct SessionFootprint {
  size_t SnapshotPages = 0; // pages the snapshot holds, saved or free for reuse
  size_t Regions = 0;       // regions mapped in the engine, kept ones included
  size_t Kept = 0;          // of those, kept hidden from the last boot
};

// Boots one image at one base again and again on one engine: each boot starts from the state
// a fresh engine would have and gives the same result as Boot, access for access, in a fraction
// of the time. A boot with LoadTwice or at another base runs on a fresh engine of its own.
class BoardSession {
public:
  explicit BoardSession(const PeImage &Image, uint64_t LoadBase = DEFAULT_LOAD_BASE);
  ~BoardSession();
  BoardSession(const BoardSession &) = delete;
  BoardSession &operator=(const BoardSession &) = delete;

  BootResult Boot(const BoardConfig &Config);
  // The same into Result, whose access and store logs' memory this boot records in: a caller
  // that boots in a loop keeps one of each however long the boots' logs are.
  void Boot(const BoardConfig &Config, BootResult &Result);
  // Engines this session set up: 1 while every boot could reuse the first.
  unsigned Engines() const { return EnginesStarted; }
  // Boots that touched a page kept from the boot before and so ran again without kept pages.
  unsigned Reruns() const { return RerunBoots; }
  SessionFootprint Footprint() const;

private:
  struct Engine;
  // The memory of a result's logs, handed to the next boot to record in.
  struct LogStorage {
    std::vector<DeviceAccess> Accesses;
    std::vector<PoolStore> Stores;
    std::vector<uint32_t> Executed; // the coverage counts, set back to 0 where they were counted
  };
  // After the profile let the image start, breaking RulesBroken; the logs are recorded in
  // Storage's memory.
  BootResult BootReused(const BoardConfig &Config, const std::vector<std::string> &RulesBroken,
                        LogStorage &Storage);
  const PeImage &Image;
  uint64_t LoadBase;
  std::unique_ptr<Engine> Current;
  unsigned EnginesStarted = 0;
  unsigned RerunBoots = 0;

  bool StartEngine(const BoardConfig &Config, const std::vector<std::string> &RulesBroken,
                   std::string &Error);
  void Begin(const BoardConfig &Config, const std::vector<std::string> &RulesBroken, bool Strict,
             LogStorage &Storage);
  void RunLoads(const BoardConfig &Config);
};

struct DebugOptions {
  uint16_t Port = 0;        // 0: a free port the kernel picks
  int AcceptTimeoutMs = -1; // -1 waits for the user
  // Called with the port once it listens and the first image is laid out, before the client is
  // taken: the program says there how to connect.
  std::function<void(uint16_t Port)> Listening;
  // Called as each load is laid out: its image (0 the first of the command line) and its base.
  std::function<void(unsigned Image, uint64_t Base)> Laid;
  // The exit status the debugger is told when the boot ends: the program's policy (0 without).
  std::function<int(const BootResult &)> ExitStatus;
};

// Boot, with a GDB remote-protocol client on 127.0.0.1:Port in control from before the entry's
// first instruction. A problem the board finds stops the program in the debugger (SIGSEGV for a
// fault or a stray access, SIGSYS for a service call the driver must not make, SIGXCPU for the
// budget) with the pc at the instruction; when the debugger continues, detaches or goes away
// the boot finishes as Boot's would. A kill ends the boot where it is: Killed, with the counts
// of what ran. Nothing (and Error, one line) when the port cannot be listened on: nothing has
// run then. Failing to take a client is a board fault.
std::optional<BootResult> DebugBoot(const PeImage &Image, const BoardConfig &Config,
                                    const DebugOptions &Debug, std::string &Error);
// The same for several images, started one after the other as Boot starts them; the debugger
// follows the boot from one load into the next.
std::optional<BootResult> DebugBoot(const ImageList &Images, const BoardConfig &Config,
                                    const DebugOptions &Debug, std::string &Error);

// True when the board saw no misbehaviour: every run returned, no problem was recorded and
// every published device reads back well formed.
bool BootClean(const BootResult &Result);

// The UART register values a preset leaves, given the divisors the clock calls for.
std::map<uint64_t, uint32_t> UartPreset(const std::string &Name, uint64_t PllWord, bool &Known);

// What the driver should program: UARTIBRD and UARTFBRD for a configuration word, or nothing
// when the ratio is 0.
std::optional<std::pair<uint32_t, uint32_t>> ExpectedDivisors(uint64_t PllWord);

} // namespace board
