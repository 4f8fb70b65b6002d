// The emulated board: an AArch64 CPU (Unicorn), a UEFI boot-services model and the SoC's
// devices, running the real driver image from its entry point to its return.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/PeImage.h"

namespace board {

// Where things live on the board. Device windows sit at the SoC's physical addresses; the
// firmware's own regions are placed high, away from them.
constexpr uint64_t SOC_CONFIG_WORD = 0x01E00100;
constexpr uint64_t UART_BASE = 0x021C0000;
constexpr uint64_t UART_WINDOW = 0x1000;
constexpr uint64_t SATA_BASES[4] = {0x03230000, 0x03220000, 0x03210000, 0x03200000};
constexpr uint64_t SATA_WINDOW = 0x10000;
constexpr uint64_t DEFAULT_LOAD_BASE = 0x200000000; // above 4 GiB, not the preferred base
constexpr uint64_t SECOND_LOAD_OFFSET = 0x100000;   // where --load-twice puts the second copy
constexpr uint64_t HANDLE_BASE = 0x400000000;       // opaque handle values, never mapped
constexpr uint64_t POOL_BASE = 0x500000000;
constexpr uint64_t POOL_SIZE = 0x1000000;
constexpr uint64_t FIRMWARE_BASE = 0x600000000; // system table and boot-services table
constexpr uint64_t TRAP_BASE = 0x600010000;     // one trap per boot service
constexpr uint64_t STACK_TOP = 0x700010000;
constexpr uint64_t STACK_SIZE = 0x10000;
constexpr uint64_t JUNK_POINTER = 0x0BAD0BAD0BAD0; // what a failing AllocatePool leaves behind

// PL011 register offsets the board models (PL011 TRM 3.2).
constexpr uint64_t UARTRSR = 0x004, UARTFR = 0x018, UARTIBRD = 0x024, UARTFBRD = 0x028,
                   UARTLCR_H = 0x02C, UARTCR = 0x030;
constexpr uint32_t UARTFR_TXFE = 0x80, UARTFR_RXFE = 0x10, UARTFR_BUSY = 0x08;

enum class TxfeMode { Ready, AfterReads, Stuck };
enum class AllocFault { None, Fail, FailLeavingJunk, SucceedNull };

struct BoardConfig {
  uint64_t LoadBase = DEFAULT_LOAD_BASE;
  uint64_t PllWord = 0x20; // PLL ratio 8: a 100 MHz UART clock
  // UART register contents at power-on (offset -> value); missing ones read as PL011 reset.
  std::map<uint64_t, uint32_t> UartRegisters;
  TxfeMode Txfe = TxfeMode::Ready;
  uint64_t TxfeAfterReads = 0;
  // SATA register contents at power-on (absolute address -> value); missing ones read 0.
  std::map<uint64_t, uint32_t> SataRegisters;
  unsigned PoolAlignment = 8;                   // every pool buffer is aligned to exactly this
  std::map<unsigned, AllocFault> AllocFaults;   // by 1-based AllocatePool call
  std::map<unsigned, uint64_t> InstallStatuses; // by 1-based install call
  bool LoadTwice = false;
  uint64_t InstructionBudget = 20000000;
};

// Every event carries a sequence number shared by all kinds, so a trace can interleave them.
struct DeviceAccess {
  uint64_t Seq;
  unsigned Run;
  uint64_t Pc;
  uint64_t Address;
  unsigned Width; // bytes
  bool Write;
  uint64_t Value;
};

struct PoolAllocation {
  unsigned Call; // 1-based AllocatePool call that made it
  unsigned Run;
  uint32_t PoolType;
  uint64_t Size;
  uint64_t Address;
  bool Freed = false;
};

struct PoolStore {
  uint64_t Seq;
  unsigned Allocation; // index into BootResult::Allocations
  uint64_t Offset;
  unsigned Width;
};

struct ServiceCall {
  uint64_t Seq;
  unsigned Run;
  std::string Name;
  std::vector<uint64_t> Args; // for the variadic services, the pairs as passed
  uint64_t Status;
};

struct Protocol {
  std::array<uint8_t, 16> Guid;
  uint64_t Interface;
};

struct HandleEntry {
  uint64_t Value;
  std::vector<Protocol> Protocols;
};

struct RunResult {
  uint64_t LoadBase = 0;
  unsigned RelocationsApplied = 0;
  bool Returned = false;     // the entry came back to the firmware
  uint64_t Status = 0;       // x0 on return
  uint64_t Instructions = 0; // executed inside the image
  uint64_t StackUsed = 0;    // bytes below the entry's stack pointer that were written
  bool Unloaded = false;     // error exit: the image was unloaded and its memory poisoned
};

// One handle read back the way a firmware driver that binds MMIO devices reads it.
struct ResourceWindow {
  uint8_t ResourceType;
  uint64_t Granularity, Minimum, Maximum, Length;
};

struct PublishedDevice {
  uint64_t Handle = 0;
  uint64_t Record = 0;              // the MMIO device interface, 0 if absent
  std::vector<uint8_t> RecordBytes; // header, descriptors and End Tag as found
  uint64_t DeviceTypePointer = 0;
  std::string DeviceType;         // "AHCI", or the GUID it names
  std::string DeviceTypeLocation; // "pool", "image", ...
  uint32_t DmaMode = 0;
  uint64_t InitHook = 0;
  std::vector<ResourceWindow> Windows;
  uint64_t Path = 0;                 // the device path interface, 0 if absent
  std::vector<uint8_t> PathBytes;    // through the end node
  std::string PathText;              // UEFI text form
  std::vector<std::string> Problems; // malformed record or path
};

struct BootResult {
  std::vector<RunResult> Runs;
  std::vector<DeviceAccess> Accesses;
  std::vector<PoolAllocation> Allocations;
  std::vector<PoolStore> Stores;
  std::vector<ServiceCall> Calls;
  std::vector<HandleEntry> Handles;
  std::vector<PublishedDevice> Devices; // one per handle, read after the last run
  std::vector<std::string> Problems;    // every misbehaviour the board saw, one line each
  std::vector<uint32_t> Executed;       // times each 4-byte word of the image ran, first load
  double EmulationSeconds = 0;

  // Device state at power-on and at the end, for the report.
  std::map<uint64_t, uint64_t> InitialRegisters;
  std::map<uint64_t, uint64_t> FinalRegisters;
};

// Loads Image at Config.LoadBase, runs its entry (twice with LoadTwice) and returns what
// happened. Never throws; every fault of the driver ends up in Problems.
BootResult Boot(const PeImage &Image, const BoardConfig &Config);

// Status names of UEFI appendix D: "EFI_SUCCESS", "EFI_OUT_OF_RESOURCES", "EFI_WARN_...".
std::string StatusName(uint64_t Status);
// The reverse, also taking numbers (0x8000000000000014); false for an unknown name.
bool ParseStatus(const std::string &Text, uint64_t &Status);

// The UART register values a preset leaves, given the divisors the clock calls for.
std::map<uint64_t, uint32_t> UartPreset(const std::string &Name, uint64_t PllWord, bool &Known);

// What the driver should program: UARTIBRD and UARTFBRD for a configuration word, or nothing
// when the ratio is 0.
std::optional<std::pair<uint32_t, uint32_t>> ExpectedDivisors(uint64_t PllWord);

} // namespace board
