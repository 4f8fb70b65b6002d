// The modules of one boot, each recording into the one journal, and the engine they run on set
// up: the memory map, the devices, the firmware's tables and traps, every hook bound to the
// module that serves it. A fresh boot, a debugged one and a reused session all start here.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "board/boot/AhciStack.h"
#include "board/boot/Board.h"
#include "board/firmware/dispatch/CallLog.h"
#include "board/firmware/dispatch/Traps.h"
#include "board/firmware/drivermodel/DriverModel.h"
#include "board/firmware/handles/FirmwareProtocols.h"
#include "board/firmware/images/Images.h"

namespace board {

// The span above the load base where the machine keeps the exact pc from the start: the rooms
// of both --load-twice copies, or of every image of the command line. The image table widens it
// for images laid out past it.
uint64_t TrackedSpan(const ImageList &Images);

struct Modules {
  Journal Record;
  FaultPlan Faults; // --fail, asked by every module that serves calls
  Soc Devices;
  Pool Memory;
  Handles Database;
  GuestCalls Calls; // the firmware's calls into the guest: notify functions
  EventTable Events;
  BootServices Services;
  RunningClock Clock; // the time of day on the events' clock
  VariableStore Variables;
  RuntimeServices Runtime;
  Console Consoles;
  DiskServices Disks;
  FatFileSystems Files;        // the firmware's own FAT driver, on every disk and partition
  AhciStack SataDriver;        // the firmware's AHCI bus driver, when a SATA disk is attached
  FirmwareProtocols Protocols; // device path utilities and to-text, decompress
  Connector Connect;
  ImageTable Images;   // every image of the boot, on the engine Cpu
  TrapDispatch Traps;  // the trap page's ranges, each to the module that serves it
  FirmwarePhase Phase; // boot services, their exit, runtime: what the services share
  GuestDma Dma;        // guest memory as the SATA controllers reach it
  TableWrites Patches; // the image's stores into the firmware's tables

  static SocPowerOn PowerOnOf(const BoardConfig &Config);
  // The loader's warnings about the file, then RulesBroken: of the memory-protection profile, by
  // an image booted all the same; each is a warning before anything else happens.
  Modules(Machine &Cpu, const ImageList &Images, const BoardConfig &Config,
          const std::vector<std::string> &RulesBroken);
};

// Maps every region and binds every hook of a new engine to the boot's modules.
bool SetUp(Machine &Cpu, Modules &Boot, const BoardConfig &Config, const ImageList &Images,
           std::string &Error);

// Hands an engine the last boot ran on to this boot's modules.
void Adopt(Machine &Cpu, Modules &Previous, Modules &Next);

// The result of a boot whose engine could not be set up: one board fault.
BootResult SetUpFailed(const std::string &Error);

double SecondsSince(std::chrono::steady_clock::time_point Start);

// The boot on an engine of its own, once the profile let the images start, breaking RulesBroken.
BootResult FreshBoot(const ImageList &Images, const BoardConfig &Config,
                     const std::vector<std::string> &RulesBroken);

} // namespace board
