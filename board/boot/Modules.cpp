#include "board/boot/Modules.h"

#include <algorithm>

#include "board/boot/ProfileGate.h"
#include "board/firmware/tables/DeviceTree.h"
#include "board/firmware/tables/Firmware.h"

namespace board {

uint64_t TrackedSpan(const ImageList &Images) {
  if (Images.empty()) {
    return 0; // the boot manager's images widen it as they are laid out
  }
  uint64_t Span = 0;
  for (const PeImage *Image : Images) {
    Span += LoadSlotSize(Image->SizeOfImage);
  }
  return std::max(Span, 2 * LoadSlotSize(Images.front()->SizeOfImage));
}

SocPowerOn Modules::PowerOnOf(const BoardConfig &Config) {
  return {Config.PllWord,        Config.UartRegisters, Config.Txfe,
          Config.TxfeAfterReads, Config.SataRegisters, Config.BusyAfterTxfe};
}

Modules::Modules(Machine &Cpu, const ImageList &Images, const BoardConfig &Config,
                 const std::vector<std::string> &RulesBroken)
    : Faults(Config.Failures), Devices(PowerOnOf(Config), Record),
      Memory(Config.PoolAlignment, Config.PoolGuard, Record), Calls(Record), Events(Record, Calls),
      Services(Memory, Database, {Config.AllocFaults, Config.InstallStatuses}, Record, Calls,
               Events, Config.Services),
      Clock(Events), Runtime(Memory, Clock, Variables, Record, Config.Services),
      Consoles(Memory, Record), Disks(Config.Disks, Memory, Record), Files(Memory, Record),
      SataDriver(Devices, Memory, Database, Disks, Record), Protocols(Memory, Record),
      Connect(Database, Memory, Record), Images(Cpu, Database, Services.PageMap(), Config.LoadBase,
                                                Config.LoadBase + TrackedSpan(Images)),
      Dma(Cpu, Memory), Patches(Record) {
  Devices.UseDma(Dma);
  Services.UseDriverModel(Connect);
  Services.UseImages(this->Images);
  this->Images.OnUnload(
      [this, &Cpu](const ImageEntry &Image) { Services.CheckUnloaded(Cpu, Image); });
  Services.UsePhase(Phase);
  Runtime.UsePhase(Phase);
  Runtime.UseEvents(Events, Calls);
  if (!Config.Failures.empty()) {
    Services.UseFaults(Faults);
    Runtime.UseFaults(Faults);
    Consoles.UseFaults(Faults);
    Disks.UseFaults(Faults);
  }
  Services.PageMap().Resize(Config.Memory);
  Services.SetStrict(Config.Strict);
  Traps.Route(BOOT_SERVICE_TRAPS, Services);
  Traps.Route(BOARD_RETURN_TRAPS, Calls);
  Traps.Route(RUNTIME_SERVICE_TRAPS, Runtime);
  Traps.Route(CONSOLE_TRAPS, Consoles);
  Traps.Route(DISK_TRAPS, Disks);
  Traps.Route(FILE_TRAPS, Files);
  Disks.UseFileSystems(Files);
  if (!Config.Sata.empty()) {
    Traps.Route(FIRMWARE_DRIVER_TRAPS, SataDriver);
    Disks.ExpectDrivenDisks();
  }
  Traps.Route(FIRMWARE_PROTOCOL_TRAPS, Protocols);
  Traps.HoldToTpl([this] { return Events.Tpl(); }, Record);
  // UEFI 4.3.1: the console handles carry the protocols the system table points at.
  // UEFI 2.6.1 and 4.3.1: ConsoleInHandle carries the extended text input protocol too.
  Database.AddFirmwareHandle(CONSOLE_IN_HANDLE,
                             {{EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID_BYTES, CONSOLE_IN},
                              {EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID_BYTES, CONSOLE_IN_EX}});
  Database.AddFirmwareHandle(FIRMWARE_PROTOCOLS_HANDLE, FirmwareProtocols::Interfaces());
  Consoles.Type(Config.Keys);
  Events.UseKeyboard([this] { return Consoles.KeyPending(); });
  Database.AddFirmwareHandle(CONSOLE_OUT_HANDLE,
                             {{EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID_BYTES, CONSOLE_OUT}});
  Database.AddFirmwareHandle(STANDARD_ERROR_HANDLE,
                             {{EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID_BYTES, STANDARD_ERROR}});
  // Checked when the options were read: each seeds as SetVariable would store it.
  for (const Variable &Seed : Config.Variables) {
    Variables.Set(Seed.Name, Seed.Vendor, Seed.Attributes, Seed.Data);
  }
  LoaderWarnings(Record, Images, Config);
  ProfileWarnings(Record, Config, RulesBroken);
}

// Maps every region and binds every hook of a new engine to the boot's modules.
bool SetUp(Machine &Cpu, Modules &Boot, const BoardConfig &Config, const ImageList &Images,
           std::string &Error) {
  if (!Cpu.Open(Error) || !Boot.Devices.Attach(Cpu, Error) ||
      !InstallFirmware(Cpu, Boot.Traps, Error) || !Boot.Memory.Attach(Cpu, Error) ||
      !MapRegion(Cpu, IMAGE_RECORD_REGION, Error) || !MapRegion(Cpu, STACK_REGION, Error) ||
      !MapRegion(Cpu, CHILD_HANDLE_REGION, Error) || !MapRegion(Cpu, LOAD_SCRATCH_REGION, Error) ||
      ((!Config.Disks.empty() || !Config.Sata.empty()) && !Boot.Files.Attach(Cpu, Error)) ||
      !Boot.Disks.Install(Cpu, Boot.Database, Error) ||
      !AttachSataDisks(Boot.Devices, Config.Sata, Error) ||
      (!Config.DeviceTree.empty() &&
       !Boot.Services.InstallTable(Cpu, EFI_DTB_TABLE_GUID_BYTES, Config.DeviceTree, Error))) {
    return false;
  }
  Boot.Patches.Attach(Cpu);
  if (!Config.Sata.empty()) {
    Boot.SataDriver.Install(Cpu);
  }
  Cpu.SetInterruptHandler(Boot.Events);
  Cpu.Fill(STACK_BASE, STACK_FILL, STACK_SIZE);
  // Page allocations are filled when handed out and unmapped at the end of each boot.
  Cpu.Unsaved(PAGE_MEMORY_BASE, PAGE_MEMORY_SIZE);
  // The exact pc is kept over the images' rooms; elsewhere a block's start is close enough.
  Cpu.TrackPc(Config.LoadBase, Config.LoadBase + TrackedSpan(Images));
  return true;
}

// Hands an engine the last boot ran on to this boot's modules.
void Adopt(Machine &Cpu, Modules &Previous, Modules &Next) {
  Cpu.Retarget(Previous.Devices, Next.Devices);
  // The last boot's pool pages go before this boot's pool lays out its own at the same
  // addresses.
  Next.Memory.TakeOver(Cpu, Previous.Memory);
  Previous.Services.ReleasePages(Cpu);
  Next.Patches.TakeOver(Cpu, Previous.Patches);
  Cpu.SetTrapHandler(Next.Traps);
  Cpu.SetInterruptHandler(Next.Events);
}

BootResult SetUpFailed(const std::string &Error) {
  Journal Record;
  Record.Problem(NoteKind::BoardFault, std::nullopt, "board fault: " + Error);
  BootResult Result;
  Result.Notes = Record.Notes();
  return Result;
}

double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

} // namespace board
