#include "board/firmware/events/TplRules.h"

#include <iterator>

#include "board/base/MemoryMap.h"
#include "board/firmware/console/Console.h"
#include "board/firmware/disks/DiskLayouts.h"
#include "board/firmware/events/EventTable.h"

namespace board {

namespace {

constexpr unsigned BS = BOOT_SERVICE_TRAPS.First;
constexpr unsigned RT = RUNTIME_SERVICE_TRAPS.First;
constexpr unsigned DISK = DISK_TRAPS.First;
constexpr unsigned TEXT_OUTPUT = CONSOLE_TRAPS.First + CONSOLE_OUT_SLOTS;

// The rows of the table for what the board serves, slots as laid out in UEFI 4.4.1 (boot
// services), 4.5.1 (runtime services) and the board's protocol traps. SignalEvent() and Stall()
// (<= TPL_HIGH_LEVEL) restrict nothing; WaitForEvent() answers EFI_UNSUPPORTED itself.
constexpr TplRule RULES[] = {
    // AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool (UEFI 7.2).
    {BS + 2, 5, "Memory Allocation Services", TplBound::AtMost, TPL_NOTIFY},
    {BS + 7, 1, "CreateEvent()", TplBound::Below, TPL_HIGH_LEVEL},
    {BS + 8, 1, "SetTimer()", TplBound::Below, TPL_HIGH_LEVEL},
    {BS + 11, 1, "CloseEvent()", TplBound::Below, TPL_HIGH_LEVEL},
    {BS + 12, 1, "CheckEvent()", TplBound::Below, TPL_HIGH_LEVEL},
    // InstallProtocolInterface to HandleProtocol, RegisterProtocolNotify to LocateDevicePath,
    // ConnectController to UninstallMultipleProtocolInterfaces (UEFI 7.3).
    {BS + 13, 4, "Protocol Handler Services", TplBound::AtMost, TPL_NOTIFY},
    {BS + 18, 3, "Protocol Handler Services", TplBound::AtMost, TPL_NOTIFY},
    {BS + 30, 10, "Protocol Handler Services", TplBound::AtMost, TPL_NOTIFY},
    {BS + 22, 1, "LoadImage()", TplBound::Below, TPL_CALLBACK},
    {BS + 23, 1, "StartImage()", TplBound::Below, TPL_CALLBACK},
    {BS + 24, 1, "Exit()", TplBound::AtMost, TPL_CALLBACK},
    {BS + 25, 1, "UnloadImage()", TplBound::AtMost, TPL_CALLBACK},
    {BS + 26, 1, "ExitBootServices()", TplBound::Exactly, TPL_APPLICATION},
    // GetTime, SetTime, GetWakeupTime, SetWakeupTime (UEFI 8.3).
    {RT + 0, 4, "Time Services", TplBound::AtMost, TPL_CALLBACK},
    // GetVariable, GetNextVariableName, SetVariable; QueryVariableInfo (UEFI 8.2).
    {RT + 6, 3, "Variable Services", TplBound::AtMost, TPL_CALLBACK},
    {RT + 13, 1, "Variable Services", TplBound::AtMost, TPL_CALLBACK},
    // ConOut's and StdErr's members.
    {TEXT_OUTPUT, 2 * efi::SIMPLE_TEXT_OUTPUT_MEMBERS, "Simple Text Output Protocol",
     TplBound::AtMost, TPL_NOTIFY},
    // Reset, ReadBlocks, WriteBlocks, FlushBlocks; ReadDisk, WriteDisk.
    {DISK + static_cast<unsigned>(efi::DiskMember::Reset), 4, "Block I/O Protocol",
     TplBound::AtMost, TPL_CALLBACK},
    {DISK + static_cast<unsigned>(efi::DiskMember::ReadDisk), 2, "Disk I/O Protocol",
     TplBound::AtMost, TPL_CALLBACK},
};

} // namespace

const TplRule *TplRuleOf(unsigned Slot) {
  for (const TplRule &Rule : RULES) {
    if (Slot >= Rule.First && Slot - Rule.First < Rule.Count) {
      return &Rule;
    }
  }
  return nullptr;
}

bool TplAllows(const TplRule &Rule, uint64_t Tpl) {
  switch (Rule.Bound) {
  case TplBound::AtMost:
    return Tpl <= Rule.Tpl;
  case TplBound::Below:
    return Tpl < Rule.Tpl;
  case TplBound::Exactly:
    return Tpl == Rule.Tpl;
  }
  return false;
}

std::string TplLimitText(const TplRule &Rule) {
  switch (Rule.Bound) {
  case TplBound::AtMost:
    return "at " + TplName(Rule.Tpl) + " or below";
  case TplBound::Below:
    return "below " + TplName(Rule.Tpl);
  case TplBound::Exactly:
    return "only at " + TplName(Rule.Tpl);
  }
  return {};
}

} // namespace board
