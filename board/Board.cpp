#include "board/Board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/Guids.h"

namespace board {

namespace {

// UEFI 2.10 appendix D.
constexpr uint64_t EFI_SUCCESS = 0;
constexpr uint64_t ERR = 1ULL << 63;
constexpr uint64_t EFI_INVALID_PARAMETER = ERR | 2;
constexpr uint64_t EFI_UNSUPPORTED = ERR | 3;
constexpr uint64_t EFI_OUT_OF_RESOURCES = ERR | 9;
constexpr uint64_t EFI_NOT_FOUND = ERR | 14;
constexpr uint64_t EFI_ALREADY_STARTED = ERR | 20;

// UEFI 4.3 and 4.4: table signatures and the boot-services slots after the 24-byte header.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42; // "BOOTSERV"
constexpr uint64_t SYSTEM_TABLE = FIRMWARE_BASE;
constexpr uint64_t BOOT_SERVICES = FIRMWARE_BASE + 0x100;
constexpr uint64_t IMAGE_HANDLE = HANDLE_BASE - 0x1000;

const char *const SERVICE_NAMES[] = {"RaiseTPL",
                                     "RestoreTPL",
                                     "AllocatePages",
                                     "FreePages",
                                     "GetMemoryMap",
                                     "AllocatePool",
                                     "FreePool",
                                     "CreateEvent",
                                     "SetTimer",
                                     "WaitForEvent",
                                     "SignalEvent",
                                     "CloseEvent",
                                     "CheckEvent",
                                     "InstallProtocolInterface",
                                     "ReinstallProtocolInterface",
                                     "UninstallProtocolInterface",
                                     "HandleProtocol",
                                     "Reserved",
                                     "RegisterProtocolNotify",
                                     "LocateHandle",
                                     "LocateDevicePath",
                                     "InstallConfigurationTable",
                                     "LoadImage",
                                     "StartImage",
                                     "Exit",
                                     "UnloadImage",
                                     "ExitBootServices",
                                     "GetNextMonotonicCount",
                                     "Stall",
                                     "SetWatchdogTimer",
                                     "ConnectController",
                                     "DisconnectController",
                                     "OpenProtocol",
                                     "CloseProtocol",
                                     "OpenProtocolInformation",
                                     "ProtocolsPerHandle",
                                     "LocateHandleBuffer",
                                     "LocateProtocol",
                                     "InstallMultipleProtocolInterfaces",
                                     "UninstallMultipleProtocolInterfaces",
                                     "CalculateCrc32",
                                     "CopyMem",
                                     "SetMem",
                                     "CreateEventEx"};
constexpr unsigned SERVICE_COUNT = sizeof(SERVICE_NAMES) / sizeof(SERVICE_NAMES[0]);
static_assert(24 + 8 * SERVICE_COUNT == 376, "EFI_BOOT_SERVICES is 376 bytes");
constexpr unsigned SLOT_ALLOCATE_POOL = 5, SLOT_FREE_POOL = 6, SLOT_HANDLE_PROTOCOL = 16,
                   SLOT_INSTALL_MULTIPLE = 38, SLOT_UNINSTALL_MULTIPLE = 39;
constexpr unsigned RETURN_TRAP_SLOT = 63; // where the entry returns to
constexpr uint32_t A64_RET = 0xD65F03C0;

constexpr uint8_t POOL_FILL = 0xAF;     // old data in fresh pool memory
constexpr uint8_t FREED_FILL = 0xDF;    // what freed pool memory holds
constexpr uint8_t UNLOADED_FILL = 0xDE; // what an unloaded image's memory holds
constexpr uint8_t STACK_FILL = 0xCD;
constexpr uint64_t POOL_GUARD = 64; // unowned bytes around every allocation
constexpr unsigned MAX_VARIADIC_ARGS = 64;
constexpr uint64_t MAX_PATH_BYTES = 1024;

constexpr uint64_t PageDown(uint64_t A) { return A & ~0xFFFULL; }
constexpr uint64_t PageUp(uint64_t A) { return (A + 0xFFF) & ~0xFFFULL; }

std::string Hex(uint64_t Value, int Digits = 0) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

// PL011 reset values (PL011 TRM 3.3): UARTCR has TXE and RXE set, UARTFR shows empty FIFOs.
std::map<uint64_t, uint32_t> UartResetValues() {
  return {{UARTRSR, 0},   {UARTFR, UARTFR_TXFE | UARTFR_RXFE},
          {UARTIBRD, 0},  {UARTFBRD, 0},
          {UARTLCR_H, 0}, {UARTCR, 0x300}};
}

class Emulator {
public:
  Emulator(const PeImage &Image, const BoardConfig &Config, BootResult &Result)
      : Image(Image), Config(Config), Result(Result) {}
  ~Emulator() {
    if (Uc != nullptr) {
      uc_close(Uc);
    }
  }

  void Boot();

private:
  const PeImage &Image;
  const BoardConfig &Config;
  BootResult &Result;
  uc_engine *Uc = nullptr;

  unsigned Run = 0;
  uint64_t LoadBase = 0;
  uint64_t TextStart = 0, TextEnd = 0; // executable range of the current load
  uint64_t PoolNext = POOL_BASE + POOL_GUARD;
  unsigned AllocCalls = 0, InstallCalls = 0;
  uint64_t UartFrReads = 0;
  uint64_t Seq = 0;
  std::map<uint64_t, uint64_t> Registers; // device registers by absolute address
  bool Stopped = false;                   // a fatal problem ended the run
  uint64_t RunInstructions = 0;

  // --- set-up ---
  bool Map(uint64_t Address, uint64_t Size, uint32_t Perms, const char *What);
  void MapDevicesAndFirmware();
  bool LoadImageAt(uint64_t Base, RunResult &RunInfo);
  void RunEntry(RunResult &RunInfo);
  void Unload(uint64_t Base);
  void AddHooks();

  // --- problems ---
  void Problem(const std::string &Text) { Result.Problems.push_back(Text); }
  void Fatal(const std::string &Text) {
    Problem(Text);
    Stopped = true;
    uc_emu_stop(Uc);
  }
  // Unicorn brings the PC register up to date only at block boundaries, so inside a memory hook
  // it names the block, not the instruction. A code hook over the image keeps the exact one.
  uint64_t Pc() {
    if (InstructionPc != 0) {
      return InstructionPc;
    }
    uint64_t Value = 0;
    uc_reg_read(Uc, UC_ARM64_REG_PC, &Value);
    return Value;
  }
  uint64_t InstructionPc = 0;
  // Argument registers x0..x7 (Unicorn numbers x0..x28 consecutively, x29 and x30 apart).
  uint64_t X(unsigned Index) {
    uint64_t Value = 0;
    uc_reg_read(Uc, UC_ARM64_REG_X0 + static_cast<int>(Index), &Value);
    return Value;
  }
  // Address of the call into the service being handled.
  uint64_t Caller() {
    uint64_t Value = 0;
    uc_reg_read(Uc, UC_ARM64_REG_LR, &Value);
    return Value - 4;
  }
  bool ReadMem(uint64_t Address, void *Bytes, uint64_t Size) {
    return uc_mem_read(Uc, Address, Bytes, Size) == UC_ERR_OK;
  }
  bool Read64(uint64_t Address, uint64_t &Value) { return ReadMem(Address, &Value, 8); }
  bool Write64(uint64_t Address, uint64_t Value) {
    return uc_mem_write(Uc, Address, &Value, 8) == UC_ERR_OK;
  }

  // --- devices ---
  void DeviceRead(uint64_t Address, int Size);
  void DeviceWrite(uint64_t Address, int Size, uint64_t Value);
  bool CheckDeviceAccess(uint64_t Address, int Size, bool Write);
  uint64_t UartRead(uint64_t Offset);

  // --- pool memory watch ---
  PoolAllocation *AllocationAt(uint64_t Address, uint64_t Size, bool IncludeFreed);
  void PoolAccess(uint64_t Address, int Size, bool Write);

  // --- boot services ---
  void Service(unsigned Slot);
  std::vector<uint64_t> VariadicPairs(unsigned First);
  uint64_t AllocatePool(uint64_t Type, uint64_t Size, uint64_t BufferPtr);
  uint64_t FreePool(uint64_t Buffer);
  uint64_t InstallMultiple(uint64_t HandlePtr, const std::vector<uint64_t> &Pairs);
  uint64_t UninstallMultiple(uint64_t Handle, const std::vector<uint64_t> &Pairs);
  uint64_t HandleProtocol(uint64_t Handle, uint64_t GuidPtr, uint64_t InterfacePtr);
  bool ReadGuid(uint64_t Address, std::array<uint8_t, 16> &Guid);
  std::optional<std::vector<uint8_t>> ReadDevicePath(uint64_t Address);
  HandleEntry *FindHandle(uint64_t Value);

  // --- the consumer ---
  void ReadBackDevices();
  std::string Where(uint64_t Address);

  // --- hooks (Unicorn calls these) ---
  static void OnBlock(uc_engine *, uint64_t Address, uint32_t Size, void *User);
  static void OnTrap(uc_engine *, uint64_t Address, uint32_t Size, void *User);
  static void OnInstruction(uc_engine *, uint64_t Address, uint32_t Size, void *User);
  static bool OnDevice(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                       void *User);
  static bool OnPool(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                     void *User);
  static bool OnInvalid(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                        void *User);
};

bool Emulator::Map(uint64_t Address, uint64_t Size, uint32_t Perms, const char *What) {
  const uc_err Err = uc_mem_map(Uc, Address, Size, Perms);
  if (Err != UC_ERR_OK) {
    Problem(std::string("board: cannot map ") + What + " at " + Hex(Address) + ": " +
            uc_strerror(Err));
    return false;
  }
  return true;
}

void Emulator::MapDevicesAndFirmware() {
  // Device windows are plain RAM watched by hooks, so that every access is seen at its true
  // width (Unicorn's MMIO callbacks split 64-bit loads).
  Map(PageDown(SOC_CONFIG_WORD), 0x1000, UC_PROT_READ | UC_PROT_WRITE, "configuration word");
  Map(UART_BASE, UART_WINDOW, UC_PROT_READ | UC_PROT_WRITE, "UART");
  Map(SATA_BASES[3], 4 * SATA_WINDOW, UC_PROT_READ | UC_PROT_WRITE, "SATA controllers");

  Registers[SOC_CONFIG_WORD] = Config.PllWord;
  for (const auto &[Offset, Value] : UartResetValues()) {
    Registers[UART_BASE + Offset] = Value;
  }
  for (const auto &[Offset, Value] : Config.UartRegisters) {
    Registers[UART_BASE + Offset] = Value;
  }
  for (const auto &[Address, Value] : Config.SataRegisters) {
    Registers[Address] = Value;
  }
  Result.InitialRegisters = Registers;

  // Firmware tables are read-only to the driver; each service slot points at its own trap.
  Map(FIRMWARE_BASE, 0x1000, UC_PROT_READ, "firmware tables");
  Map(TRAP_BASE, 0x1000, UC_PROT_READ | UC_PROT_EXEC, "service traps");
  std::vector<uint32_t> Traps(1024, A64_RET);
  uc_mem_write(Uc, TRAP_BASE, Traps.data(), Traps.size() * 4);

  std::vector<uint64_t> System(15, 0);
  System[0] = EFI_SYSTEM_TABLE_SIGNATURE;
  System[1] = (120ULL << 32) | ((2U << 16) | 100U); // HeaderSize 120, revision 2.100
  System[12] = BOOT_SERVICES;                       // BootServices at offset 96
  uc_mem_write(Uc, SYSTEM_TABLE, System.data(), System.size() * 8);
  std::vector<uint64_t> Services(3 + SERVICE_COUNT, 0);
  Services[0] = EFI_BOOT_SERVICES_SIGNATURE;
  Services[1] = (376ULL << 32) | ((2U << 16) | 100U);
  for (unsigned Slot = 0; Slot < SERVICE_COUNT; Slot++) {
    Services[3 + Slot] = TRAP_BASE + 4ULL * Slot;
  }
  uc_mem_write(Uc, BOOT_SERVICES, Services.data(), Services.size() * 8);

  Map(POOL_BASE, POOL_SIZE, UC_PROT_READ | UC_PROT_WRITE, "pool");
  Map(STACK_TOP - STACK_SIZE, STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE, "stack");
}

bool Emulator::LoadImageAt(uint64_t Base, RunResult &RunInfo) {
  RunInfo.LoadBase = Base;
  LoadBase = Base;
  // Headers read-only, then each section with its own protection; gaps stay unmapped.
  if (!Map(Base, PageUp(Image.SizeOfHeaders), UC_PROT_READ, "image headers")) {
    return false;
  }
  uc_mem_write(Uc, Base, Image.File.data(),
               std::min<uint64_t>(Image.SizeOfHeaders, Image.File.size()));
  for (const auto &Section : Image.Sections) {
    uint32_t Perms = 0;
    if (Section.Characteristics & IMAGE_SCN_MEM_READ)
      Perms |= UC_PROT_READ;
    if (Section.Characteristics & IMAGE_SCN_MEM_WRITE)
      Perms |= UC_PROT_WRITE;
    if (Section.Characteristics & IMAGE_SCN_MEM_EXECUTE)
      Perms |= UC_PROT_EXEC;
    const uint64_t Span = PageUp(std::max(Section.VirtualSize, Section.RawSize));
    if (Span == 0) {
      continue;
    }
    if (!Map(Base + Section.VirtualAddress, Span, Perms, "image section")) {
      return false;
    }
    const uint64_t Raw = std::min(Section.RawSize, std::max(Section.VirtualSize, Section.RawSize));
    if (Raw != 0) {
      uc_mem_write(Uc, Base + Section.VirtualAddress, Image.File.data() + Section.RawOffset, Raw);
    }
    if (Section.Executable()) {
      TextStart = Base + Section.VirtualAddress;
      TextEnd = TextStart + Section.VirtualSize;
    }
  }
  // PE/COFF 6.6: each DIR64 relocation adds the load delta to a 64-bit field.
  const uint64_t Delta = Base - Image.ImageBase;
  for (const auto &Relocation : Image.Relocations) {
    uint64_t Field = 0;
    if (!Read64(Base + Relocation.Rva, Field) || !Write64(Base + Relocation.Rva, Field + Delta)) {
      Problem("relocation at RVA " + Hex(Relocation.Rva) + " patches unmapped memory");
      return false;
    }
    RunInfo.RelocationsApplied++;
  }
  return true;
}

void Emulator::AddHooks() {
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(OnDevice),
              this, PageDown(SOC_CONFIG_WORD), PageDown(SOC_CONFIG_WORD) + 0xFFF);
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(OnDevice),
              this, UART_BASE, UART_BASE + UART_WINDOW - 1);
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(OnDevice),
              this, SATA_BASES[3], SATA_BASES[0] + SATA_WINDOW - 1);
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(OnPool),
              this, POOL_BASE, POOL_BASE + POOL_SIZE - 1);
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(OnInvalid), this, 1, 0);
  uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnTrap), this, TRAP_BASE,
              TRAP_BASE + 0xFFF);
  // Counting by block keeps emulation fast; a per-instruction hook slows Unicorn many times.
  uc_hook_add(Uc, &Hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(OnBlock), this, 1, 0);
  uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnInstruction), this,
              Config.LoadBase, Config.LoadBase + 2 * SECOND_LOAD_OFFSET - 1);
}

void Emulator::RunEntry(RunResult &RunInfo) {
  Stopped = false;
  RunInstructions = 0;

  // Fill the stack so the depth the driver used can be read off afterwards.
  std::vector<uint8_t> Fill(STACK_SIZE, STACK_FILL);
  uc_mem_write(Uc, STACK_TOP - STACK_SIZE, Fill.data(), Fill.size());

  // UEFI 2.3.6: AAPCS64, image handle in x0, system table in x1, status back in x0. The
  // callee-saved registers get recognisable values so that corruption shows.
  uint64_t Value;
  for (int Reg = 19; Reg <= 28; Reg++) {
    Value = 0x1900000000000000ULL + static_cast<uint64_t>(Reg);
    uc_reg_write(Uc, UC_ARM64_REG_X19 + (Reg - 19), &Value);
  }
  Value = 0x2929292929292929ULL;
  uc_reg_write(Uc, UC_ARM64_REG_X29, &Value);
  for (int Reg = 0; Reg < 8; Reg++) {
    Value = 0xD8D8D8D800000000ULL + static_cast<uint64_t>(Reg);
    uc_reg_write(Uc, UC_ARM64_REG_D8 + Reg, &Value);
  }
  const uint64_t Sp = STACK_TOP - 0x100; // 16-byte aligned, as AAPCS64 requires
  uc_reg_write(Uc, UC_ARM64_REG_SP, &Sp);
  Value = IMAGE_HANDLE + Run;
  uc_reg_write(Uc, UC_ARM64_REG_X0, &Value);
  Value = SYSTEM_TABLE;
  uc_reg_write(Uc, UC_ARM64_REG_X1, &Value);
  const uint64_t ReturnTrap = TRAP_BASE + 4ULL * RETURN_TRAP_SLOT;
  uc_reg_write(Uc, UC_ARM64_REG_X30, &ReturnTrap);

  const uint64_t Entry = LoadBase + Image.EntryRva;
  const uc_err Err = uc_emu_start(Uc, Entry, 0, 0, 0);
  if (Err != UC_ERR_OK && !Stopped) {
    Problem("driver fault: " + std::string(uc_strerror(Err)) + " at pc " + Hex(Pc()));
  }
  RunInfo.Instructions = RunInstructions;

  // Stack depth: the lowest byte below the entry's SP that no longer holds the fill.
  std::vector<uint8_t> Stack(STACK_SIZE);
  ReadMem(STACK_TOP - STACK_SIZE, Stack.data(), Stack.size());
  const uint64_t SpOffset = Sp - (STACK_TOP - STACK_SIZE);
  for (uint64_t Offset = 0; Offset < SpOffset; Offset++) {
    if (Stack[Offset] != STACK_FILL) {
      RunInfo.StackUsed = SpOffset - Offset;
      break;
    }
  }

  if (!RunInfo.Returned) {
    return;
  }
  RunInfo.Status = X(0);
  for (int Reg = 19; Reg <= 28; Reg++) {
    uc_reg_read(Uc, UC_ARM64_REG_X19 + (Reg - 19), &Value);
    if (Value != 0x1900000000000000ULL + static_cast<uint64_t>(Reg)) {
      Problem("callee-saved register x" + std::to_string(Reg) + " not preserved");
    }
  }
  uc_reg_read(Uc, UC_ARM64_REG_X29, &Value);
  if (Value != 0x2929292929292929ULL) {
    Problem("frame pointer x29 not preserved");
  }
  for (int Reg = 0; Reg < 8; Reg++) {
    uc_reg_read(Uc, UC_ARM64_REG_D8 + Reg, &Value);
    if (Value != 0xD8D8D8D800000000ULL + static_cast<uint64_t>(Reg)) {
      Problem("callee-saved register d" + std::to_string(8 + Reg) + " not preserved");
    }
  }
  uc_reg_read(Uc, UC_ARM64_REG_SP, &Value);
  if (Value != Sp) {
    Problem("stack pointer not restored: " + Hex(Value) + " instead of " + Hex(Sp));
  }
}

void Emulator::Unload(uint64_t Base) {
  // The firmware releases an image whose entry failed (UEFI 7.4, LoadImage/StartImage); whatever
  // still points into it reads garbage from now on.
  std::vector<uint8_t> Poison(PageUp(Image.SizeOfImage), UNLOADED_FILL);
  for (uint64_t Offset = 0; Offset < Poison.size(); Offset += 0x1000) {
    uc_mem_write(Uc, Base + Offset, Poison.data(), 0x1000); // unmapped gaps just fail
  }
}

void Emulator::Boot() {
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &Uc) != UC_ERR_OK) {
    Problem("board: cannot start the AArch64 emulator");
    return;
  }
  // Firmware hands a driver the CPU at EL1 with FP/SIMD enabled: CPACR_EL1.FPEN = 0b11.
  uint64_t Cpacr = 3ULL << 20;
  uc_reg_write(Uc, UC_ARM64_REG_CPACR_EL1, &Cpacr);

  MapDevicesAndFirmware();
  AddHooks();
  Result.Executed.assign(Image.SizeOfImage / 4, 0);

  const unsigned Loads = Config.LoadTwice ? 2 : 1;
  for (Run = 0; Run < Loads; Run++) {
    RunResult RunInfo;
    const uint64_t Base = Config.LoadBase + Run * SECOND_LOAD_OFFSET;
    if (!LoadImageAt(Base, RunInfo)) {
      Result.Runs.push_back(RunInfo);
      break;
    }
    // The trap hook sets Returned through Result.Runs.back().
    Result.Runs.push_back(RunInfo);
    RunEntry(Result.Runs.back());
    if (Stopped || !Result.Runs.back().Returned) {
      break;
    }
    if ((Result.Runs.back().Status & ERR) != 0) {
      Unload(Base);
      Result.Runs.back().Unloaded = true;
    }
  }
  Result.FinalRegisters = Registers;
  ReadBackDevices();
}

// ---------------------------------------------------------------------------------------------
// Hooks.

void Emulator::OnBlock(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
  auto *Self = static_cast<Emulator *>(User);
  if (Address < Self->TextStart || Address >= Self->TextEnd) {
    return; // service traps are the firmware's, not the driver's
  }
  Self->RunInstructions += Size / 4;
  if (Self->Run == 0) {
    const uint64_t First = (Address - Self->LoadBase) / 4;
    for (uint64_t Index = First; Index < First + Size / 4 && Index < Self->Result.Executed.size();
         Index++) {
      Self->Result.Executed[Index]++;
    }
  }
  if (Self->RunInstructions > Self->Config.InstructionBudget) {
    Self->Fatal("driver ran past the instruction budget of " +
                std::to_string(Self->Config.InstructionBudget) + " at pc " + Hex(Address));
  }
}

void Emulator::OnInstruction(uc_engine *, uint64_t Address, uint32_t, void *User) {
  static_cast<Emulator *>(User)->InstructionPc = Address;
}

void Emulator::OnTrap(uc_engine *, uint64_t Address, uint32_t, void *User) {
  auto *Self = static_cast<Emulator *>(User);
  const unsigned Slot = static_cast<unsigned>((Address - TRAP_BASE) / 4);
  if (Slot == RETURN_TRAP_SLOT) {
    Self->Result.Runs.back().Returned = true;
    uc_emu_stop(Self->Uc);
    return;
  }
  Self->Service(Slot);
}

bool Emulator::OnDevice(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
                        void *User) {
  auto *Self = static_cast<Emulator *>(User);
  if (Type == UC_MEM_READ) {
    Self->DeviceRead(Address, Size);
  } else {
    Self->DeviceWrite(Address, Size, static_cast<uint64_t>(Value));
  }
  return true;
}

bool Emulator::OnPool(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t,
                      void *User) {
  static_cast<Emulator *>(User)->PoolAccess(Address, Size, Type == UC_MEM_WRITE);
  return true;
}

bool Emulator::OnInvalid(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t,
                         void *User) {
  auto *Self = static_cast<Emulator *>(User);
  const char *Kind = "access to";
  switch (Type) {
  case UC_MEM_READ_UNMAPPED:
    Kind = "read of unmapped";
    break;
  case UC_MEM_WRITE_UNMAPPED:
    Kind = "write to unmapped";
    break;
  case UC_MEM_FETCH_UNMAPPED:
    Kind = "jump to unmapped";
    break;
  case UC_MEM_WRITE_PROT:
    Kind = "write to read-only";
    break;
  case UC_MEM_READ_PROT:
    Kind = "read of unreadable";
    break;
  case UC_MEM_FETCH_PROT:
    Kind = "jump into non-executable";
    break;
  default:
    break;
  }
  Self->Problem(std::string("driver fault: ") + Kind + " memory at " + Hex(Address) + " (" +
                std::to_string(Size) + " bytes, " + Self->Where(Address) + ") from pc " +
                Hex(Self->Pc()));
  Self->Stopped = true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Devices.

bool Emulator::CheckDeviceAccess(uint64_t Address, int Size, bool Write) {
  const char *Op = Write ? "write" : "read";
  unsigned Wanted = 4;
  if (Address >= PageDown(SOC_CONFIG_WORD) && Address < PageDown(SOC_CONFIG_WORD) + 0x1000) {
    if (Address != SOC_CONFIG_WORD || Write) {
      Fatal(std::string("driver ") + Op + " at " + Hex(Address) +
            " outside the configuration word (read-only, at " + Hex(SOC_CONFIG_WORD) +
            ") from pc " + Hex(Pc()));
      return false;
    }
    Wanted = 8;
  }
  // On the SoC an unaligned or odd-width device access faults; Unicorn would let it through.
  if (Address % static_cast<uint64_t>(Size) != 0) {
    Fatal(std::string("unaligned ") + std::to_string(Size * 8) + "-bit device " + Op + " at " +
          Hex(Address) + " from pc " + Hex(Pc()));
    return false;
  }
  if (static_cast<unsigned>(Size) != Wanted) {
    Fatal(std::to_string(Size * 8) + "-bit device " + Op + " at " + Hex(Address) + " from pc " +
          Hex(Pc()) + ": the register is " + std::to_string(Wanted * 8) + " bits wide");
    return false;
  }
  return true;
}

uint64_t Emulator::UartRead(uint64_t Offset) {
  if (Offset == UARTFR) {
    const uint64_t Index = UartFrReads++;
    const bool Empty = Config.Txfe == TxfeMode::Ready ||
                       (Config.Txfe == TxfeMode::AfterReads && Index >= Config.TxfeAfterReads);
    return Empty ? (UARTFR_TXFE | UARTFR_RXFE) : (UARTFR_BUSY | UARTFR_RXFE);
  }
  return Registers[UART_BASE + Offset];
}

void Emulator::DeviceRead(uint64_t Address, int Size) {
  if (!CheckDeviceAccess(Address, Size, false)) {
    return;
  }
  uint64_t Value;
  if (Address >= UART_BASE && Address < UART_BASE + UART_WINDOW) {
    Value = UartRead(Address - UART_BASE);
  } else {
    Value = Registers[Address];
  }
  // The hook runs before the load: what is written here is what the load sees.
  uc_mem_write(Uc, Address, &Value, static_cast<size_t>(Size));
  Result.Accesses.push_back({Seq++, Run, Pc(), Address, static_cast<unsigned>(Size), false, Value});
}

void Emulator::DeviceWrite(uint64_t Address, int Size, uint64_t Value) {
  if (!CheckDeviceAccess(Address, Size, true)) {
    return;
  }
  if (Size < 8) {
    Value &= (1ULL << (8 * Size)) - 1;
  }
  if (Address != UART_BASE + UARTFR) { // read-only flags
    Registers[Address] = Value;
  }
  Result.Accesses.push_back({Seq++, Run, Pc(), Address, static_cast<unsigned>(Size), true, Value});
}

// ---------------------------------------------------------------------------------------------
// Pool memory watch.

PoolAllocation *Emulator::AllocationAt(uint64_t Address, uint64_t Size, bool IncludeFreed) {
  for (auto &Allocation : Result.Allocations) {
    if ((IncludeFreed || !Allocation.Freed) && Address >= Allocation.Address &&
        Address + Size <= Allocation.Address + Allocation.Size) {
      return &Allocation;
    }
  }
  return nullptr;
}

void Emulator::PoolAccess(uint64_t Address, int Size, bool Write) {
  const char *Op = Write ? "write" : "read";
  PoolAllocation *Allocation = AllocationAt(Address, static_cast<uint64_t>(Size), false);
  if (Allocation == nullptr) {
    const bool Freed = AllocationAt(Address, static_cast<uint64_t>(Size), true) != nullptr;
    Fatal(std::string("driver ") + Op + " of " + std::to_string(Size) + " bytes at " +
          Hex(Address) + (Freed ? " in freed pool memory" : " outside any pool allocation") +
          " from pc " + Hex(Pc()));
    return;
  }
  if (Write) {
    Result.Stores.push_back({Seq++, static_cast<unsigned>(Allocation - Result.Allocations.data()),
                             Address - Allocation->Address, static_cast<unsigned>(Size)});
  }
}

// ---------------------------------------------------------------------------------------------
// Boot services.

std::vector<uint64_t> Emulator::VariadicPairs(unsigned First) {
  // AAPCS64 passes the variadic arguments like named ones: x0..x7, then 8-byte stack slots.
  std::vector<uint64_t> Args;
  uint64_t Sp = 0;
  uc_reg_read(Uc, UC_ARM64_REG_SP, &Sp);
  for (unsigned Index = First; Index < MAX_VARIADIC_ARGS; Index++) {
    uint64_t Arg = 0;
    if (Index < 8) {
      Arg = X(Index);
    } else if (!Read64(Sp + 8ULL * (Index - 8), Arg)) {
      break;
    }
    Args.push_back(Arg);
    // The list ends with a null protocol GUID pointer, in an even position.
    if ((Index - First) % 2 == 0 && Arg == 0) {
      return Args;
    }
  }
  Problem("variadic protocol list has no closing null");
  return Args;
}

void Emulator::Service(unsigned Slot) {
  const std::string Name = Slot < SERVICE_COUNT ? SERVICE_NAMES[Slot] : "unknown slot";
  uint64_t Status = EFI_UNSUPPORTED;
  std::vector<uint64_t> Args;
  switch (Slot) {
  case SLOT_ALLOCATE_POOL:
    Args = {X(0), X(1), X(2)};
    Status = AllocatePool(Args[0], Args[1], Args[2]);
    break;
  case SLOT_FREE_POOL:
    Args = {X(0)};
    Status = FreePool(Args[0]);
    break;
  case SLOT_HANDLE_PROTOCOL:
    Args = {X(0), X(1), X(2)};
    Status = HandleProtocol(Args[0], Args[1], Args[2]);
    break;
  case SLOT_INSTALL_MULTIPLE:
    Args = VariadicPairs(1);
    Args.insert(Args.begin(), X(0));
    Status = InstallMultiple(Args[0], {Args.begin() + 1, Args.end()});
    break;
  case SLOT_UNINSTALL_MULTIPLE:
    Args = VariadicPairs(1);
    Args.insert(Args.begin(), X(0));
    Status = UninstallMultiple(Args[0], {Args.begin() + 1, Args.end()});
    break;
  default:
    Fatal("driver called boot service " + Name + ", which it has no business using (from " +
          Hex(Caller()) + ")");
    return;
  }
  Result.Calls.push_back({Seq++, Run, Name, Args, Status});
  uc_reg_write(Uc, UC_ARM64_REG_X0, &Status);
}

uint64_t Emulator::AllocatePool(uint64_t Type, uint64_t Size, uint64_t BufferPtr) {
  const unsigned Call = ++AllocCalls;
  if (Type > 14) {
    Problem("AllocatePool with invalid pool type " + std::to_string(Type));
    return EFI_INVALID_PARAMETER;
  }
  auto Fault = Config.AllocFaults.find(Call);
  if (Fault != Config.AllocFaults.end()) {
    switch (Fault->second) {
    case AllocFault::Fail:
      return EFI_OUT_OF_RESOURCES;
    case AllocFault::FailLeavingJunk:
      Write64(BufferPtr, JUNK_POINTER);
      return EFI_OUT_OF_RESOURCES;
    case AllocFault::SucceedNull:
      Write64(BufferPtr, 0);
      return EFI_SUCCESS;
    case AllocFault::None:
      break;
    }
  }
  // Exactly the configured alignment: 8 gives an address that is 8 but not 16 aligned.
  const uint64_t Align = Config.PoolAlignment;
  uint64_t Address = (PoolNext + 15) & ~15ULL;
  Address += Align % 16;
  if (Address + Size + POOL_GUARD > POOL_BASE + POOL_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  PoolNext = Address + Size + POOL_GUARD;
  std::vector<uint8_t> Fill(Size, POOL_FILL);
  uc_mem_write(Uc, Address, Fill.data(), Fill.size());
  if (!Write64(BufferPtr, Address)) {
    Fatal("AllocatePool's Buffer argument " + Hex(BufferPtr) + " is not writable");
    return EFI_INVALID_PARAMETER;
  }
  Result.Allocations.push_back({Call, Run, static_cast<uint32_t>(Type), Size, Address});
  return EFI_SUCCESS;
}

uint64_t Emulator::FreePool(uint64_t Buffer) {
  for (auto &Allocation : Result.Allocations) {
    if (Allocation.Address != Buffer) {
      continue;
    }
    if (Allocation.Freed) {
      Problem("double FreePool of " + Hex(Buffer) + " from pc " + Hex(Caller()));
      return EFI_INVALID_PARAMETER;
    }
    Allocation.Freed = true;
    std::vector<uint8_t> Fill(Allocation.Size, FREED_FILL);
    uc_mem_write(Uc, Buffer, Fill.data(), Fill.size());
    return EFI_SUCCESS;
  }
  Problem("FreePool of " + Hex(Buffer) + ", which AllocatePool never returned, from pc " +
          Hex(Caller()));
  return EFI_INVALID_PARAMETER;
}

bool Emulator::ReadGuid(uint64_t Address, std::array<uint8_t, 16> &Guid) {
  return Address != 0 && ReadMem(Address, Guid.data(), 16);
}

std::optional<std::vector<uint8_t>> Emulator::ReadDevicePath(uint64_t Address) {
  // UEFI 10.3: nodes of at least 4 bytes each, closed by End Entire Device Path.
  std::vector<uint8_t> Bytes;
  while (Bytes.size() < MAX_PATH_BYTES) {
    uint8_t Header[4];
    if (!ReadMem(Address + Bytes.size(), Header, 4)) {
      return std::nullopt;
    }
    const uint16_t Length = static_cast<uint16_t>(Header[2] | (Header[3] << 8));
    if (Length < 4 || Bytes.size() + Length > MAX_PATH_BYTES) {
      return std::nullopt;
    }
    const size_t At = Bytes.size();
    Bytes.resize(At + Length);
    if (!ReadMem(Address + At, Bytes.data() + At, Length)) {
      return std::nullopt;
    }
    if (Header[0] == 0x7F && Header[1] == 0xFF) {
      return Bytes;
    }
  }
  return std::nullopt;
}

HandleEntry *Emulator::FindHandle(uint64_t Value) {
  for (auto &Handle : Result.Handles) {
    if (Handle.Value == Value) {
      return &Handle;
    }
  }
  return nullptr;
}

uint64_t Emulator::InstallMultiple(uint64_t HandlePtr, const std::vector<uint64_t> &Pairs) {
  const unsigned Call = ++InstallCalls;
  auto Injected = Config.InstallStatuses.find(Call);
  if (Injected != Config.InstallStatuses.end() && (Injected->second & ERR) != 0) {
    return Injected->second;
  }

  // UEFI 7.3, InstallMultipleProtocolInterfaces: all or nothing.
  uint64_t HandleValue = 0;
  if (!Read64(HandlePtr, HandleValue)) {
    return EFI_INVALID_PARAMETER;
  }
  HandleEntry *Existing = nullptr;
  if (HandleValue != 0 && (Existing = FindHandle(HandleValue)) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<Protocol> Adding;
  for (size_t Index = 0; Index + 1 < Pairs.size(); Index += 2) {
    Protocol Entry{{}, Pairs[Index + 1]};
    if (!ReadGuid(Pairs[Index], Entry.Guid)) {
      Problem("InstallMultipleProtocolInterfaces: unreadable protocol GUID at " +
              Hex(Pairs[Index]));
      return EFI_INVALID_PARAMETER;
    }
    for (const auto &Other : Adding) {
      if (Other.Guid == Entry.Guid) {
        return EFI_INVALID_PARAMETER;
      }
    }
    if (Existing != nullptr) {
      for (const auto &Other : Existing->Protocols) {
        if (Other.Guid == Entry.Guid) {
          return EFI_INVALID_PARAMETER;
        }
      }
    }
    if (Entry.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES) {
      // A device path that another handle already carries means the device is already
      // published: the firmware answers EFI_ALREADY_STARTED.
      const auto Path = ReadDevicePath(Entry.Interface);
      if (!Path) {
        Problem("InstallMultipleProtocolInterfaces: malformed device path at " +
                Hex(Entry.Interface));
        return EFI_INVALID_PARAMETER;
      }
      for (const auto &Handle : Result.Handles) {
        for (const auto &Other : Handle.Protocols) {
          if (Other.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES &&
              ReadDevicePath(Other.Interface) == Path) {
            return EFI_ALREADY_STARTED;
          }
        }
      }
    }
    Adding.push_back(Entry);
  }
  if (Existing == nullptr) {
    Result.Handles.push_back({HANDLE_BASE + 0x10 * (Result.Handles.size() + 1), {}});
    Existing = &Result.Handles.back();
    Write64(HandlePtr, Existing->Value);
  }
  Existing->Protocols.insert(Existing->Protocols.end(), Adding.begin(), Adding.end());
  return Injected != Config.InstallStatuses.end() ? Injected->second : EFI_SUCCESS;
}

uint64_t Emulator::UninstallMultiple(uint64_t HandleValue, const std::vector<uint64_t> &Pairs) {
  HandleEntry *Handle = FindHandle(HandleValue);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // UEFI 7.3: either every listed interface comes off, or none does.
  std::vector<size_t> Removing;
  for (size_t Index = 0; Index + 1 < Pairs.size(); Index += 2) {
    std::array<uint8_t, 16> Guid;
    if (!ReadGuid(Pairs[Index], Guid)) {
      return EFI_INVALID_PARAMETER;
    }
    bool Found = false;
    for (size_t At = 0; At < Handle->Protocols.size(); At++) {
      if (Handle->Protocols[At].Guid == Guid &&
          Handle->Protocols[At].Interface == Pairs[Index + 1]) {
        Removing.push_back(At);
        Found = true;
      }
    }
    if (!Found) {
      return EFI_INVALID_PARAMETER;
    }
  }
  std::vector<Protocol> Kept;
  for (size_t At = 0; At < Handle->Protocols.size(); At++) {
    if (std::find(Removing.begin(), Removing.end(), At) == Removing.end()) {
      Kept.push_back(Handle->Protocols[At]);
    }
  }
  Handle->Protocols = Kept;
  if (Kept.empty()) {
    Result.Handles.erase(Result.Handles.begin() + (Handle - Result.Handles.data()));
  }
  return EFI_SUCCESS;
}

uint64_t Emulator::HandleProtocol(uint64_t HandleValue, uint64_t GuidPtr, uint64_t InterfacePtr) {
  HandleEntry *Handle = FindHandle(HandleValue);
  std::array<uint8_t, 16> Guid;
  if (Handle == nullptr || !ReadGuid(GuidPtr, Guid) || InterfacePtr == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &Entry : Handle->Protocols) {
    if (Entry.Guid == Guid) {
      return Write64(InterfacePtr, Entry.Interface) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
  }
  return EFI_UNSUPPORTED;
}

// ---------------------------------------------------------------------------------------------
// The consumer: every handle read back as a binding driver reads it.

std::string Emulator::Where(uint64_t Address) {
  if (Address >= POOL_BASE && Address < POOL_BASE + POOL_SIZE) {
    if (AllocationAt(Address, 1, false) != nullptr)
      return "pool";
    if (AllocationAt(Address, 1, true) != nullptr)
      return "freed pool";
    return "pool guard zone";
  }
  const uint64_t Loads = Config.LoadTwice ? 2 : 1;
  if (Address >= Config.LoadBase &&
      Address < Config.LoadBase + (Loads - 1) * SECOND_LOAD_OFFSET + Image.SizeOfImage) {
    return "image";
  }
  if (Address >= STACK_TOP - STACK_SIZE && Address < STACK_TOP)
    return "stack";
  if (Address >= FIRMWARE_BASE && Address < TRAP_BASE + 0x1000)
    return "firmware";
  return "unmapped";
}

void Emulator::ReadBackDevices() {
  for (const auto &Handle : Result.Handles) {
    PublishedDevice Device;
    Device.Handle = Handle.Value;
    for (const auto &Entry : Handle.Protocols) {
      if (Entry.Guid == MMIO_DEVICE_PROTOCOL_GUID_BYTES) {
        Device.Record = Entry.Interface;
      } else if (Entry.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES) {
        Device.Path = Entry.Interface;
      }
    }
    auto Bad = [&Device](const std::string &Text) { Device.Problems.push_back(Text); };

    if (Device.Record == 0) {
      Bad("no MMIO device protocol on the handle");
    } else if (Where(Device.Record) != "pool") {
      Bad("MMIO device record at " + Hex(Device.Record) + " lies in " + Where(Device.Record));
    } else {
      uint8_t Header[32];
      ReadMem(Device.Record, Header, 32);
      Device.RecordBytes.assign(Header, Header + 32);
      uint64_t ResourceList;
      std::memcpy(&Device.DeviceTypePointer, Header, 8);
      std::memcpy(&Device.DmaMode, Header + 8, 4);
      std::memcpy(&Device.InitHook, Header + 16, 8);
      std::memcpy(&ResourceList, Header + 24, 8);
      Device.DeviceTypeLocation = Where(Device.DeviceTypePointer);
      std::array<uint8_t, 16> Type;
      if (!ReadGuid(Device.DeviceTypePointer, Type)) {
        Bad("DeviceType " + Hex(Device.DeviceTypePointer) + " cannot be read");
      } else if (Type == AHCI_DEVICE_TYPE_GUID_BYTES) {
        Device.DeviceType = "AHCI";
      } else {
        Device.DeviceType = GuidText(Type);
        Bad("DeviceType names " + Device.DeviceType + ", not the AHCI device type");
      }
      if (ResourceList != Device.Record + 32) {
        Bad("ResourceList " + Hex(ResourceList) + " does not follow the record");
      }
      // ACPI 6.5, 6.4: walk the resource descriptors to the End Tag.
      uint64_t At = ResourceList;
      for (unsigned Count = 0;; Count++) {
        uint8_t Tag = 0;
        if (Count == 16 || Where(At) != "pool" || !ReadMem(At, &Tag, 1)) {
          Bad("resource list runs off its allocation without an End Tag");
          break;
        }
        if (Tag == 0x79) {
          uint8_t End[2];
          ReadMem(At, End, 2);
          Device.RecordBytes.insert(Device.RecordBytes.end(), End, End + 2);
          break;
        }
        if (Tag != 0x8A) {
          Bad("unexpected resource descriptor type " + Hex(Tag, 2));
          break;
        }
        uint8_t Desc[46];
        if (Where(At + 45) != "pool" || !ReadMem(At, Desc, 46)) {
          Bad("QWord descriptor runs off its allocation");
          break;
        }
        Device.RecordBytes.insert(Device.RecordBytes.end(), Desc, Desc + 46);
        const uint16_t Len = static_cast<uint16_t>(Desc[1] | (Desc[2] << 8));
        if (Len != 43) {
          Bad("QWord descriptor length " + std::to_string(Len) + ", not 43");
          break;
        }
        ResourceWindow Window;
        Window.ResourceType = Desc[3];
        std::memcpy(&Window.Granularity, Desc + 6, 8);
        std::memcpy(&Window.Minimum, Desc + 14, 8);
        std::memcpy(&Window.Maximum, Desc + 22, 8);
        std::memcpy(&Window.Length, Desc + 38, 8);
        if (Window.Maximum - Window.Minimum + 1 != Window.Length) {
          Bad("descriptor range and length disagree");
        }
        Device.Windows.push_back(Window);
        At += 46;
      }
    }

    if (Device.Path == 0) {
      Bad("no device path on the handle");
    } else if (Where(Device.Path) != "pool") {
      Bad("device path at " + Hex(Device.Path) + " lies in " + Where(Device.Path));
    } else if (auto Path = ReadDevicePath(Device.Path)) {
      Device.PathBytes = *Path;
      Device.PathText = DevicePathText(*Path);
      if (Path->size() >= 29 && !Device.Windows.empty()) {
        uint64_t Base;
        std::memcpy(&Base, Path->data() + 20, 8);
        if (Base != Device.Windows[0].Minimum) {
          Bad("device path base " + Hex(Base) + " differs from the record's window");
        }
      }
    } else {
      Bad("malformed device path at " + Hex(Device.Path));
    }
    Result.Devices.push_back(Device);
  }
}

} // namespace

namespace {
struct StatusEntry {
  uint64_t Value;
  const char *Name;
};
const StatusEntry STATUSES[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {ERR | 1, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {ERR | 4, "EFI_BAD_BUFFER_SIZE"},
    {ERR | 5, "EFI_BUFFER_TOO_SMALL"},
    {ERR | 6, "EFI_NOT_READY"},
    {ERR | 7, "EFI_DEVICE_ERROR"},
    {ERR | 8, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {ERR | 15, "EFI_ACCESS_DENIED"},
    {ERR | 18, "EFI_TIMEOUT"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {ERR | 21, "EFI_ABORTED"},
    {ERR | 26, "EFI_SECURITY_VIOLATION"},
    {1, "EFI_WARN_UNKNOWN_GLYPH"},
    {2, "EFI_WARN_DELETE_FAILURE"},
    {3, "EFI_WARN_WRITE_FAILURE"},
    {4, "EFI_WARN_BUFFER_TOO_SMALL"},
    {5, "EFI_WARN_STALE_DATA"},
};
} // namespace

std::string StatusName(uint64_t Status) {
  for (const auto &Entry : STATUSES) {
    if (Entry.Value == Status) {
      return Entry.Name;
    }
  }
  return (Status & ERR) != 0 ? "error" : "warning";
}

bool ParseStatus(const std::string &Text, uint64_t &Status) {
  for (const auto &Entry : STATUSES) {
    if (Text == Entry.Name) {
      Status = Entry.Value;
      return true;
    }
  }
  if (Text.empty()) {
    return false;
  }
  char *End = nullptr;
  errno = 0;
  Status = std::strtoull(Text.c_str(), &End, 0);
  return errno == 0 && *End == '\0';
}

std::optional<std::pair<uint32_t, uint32_t>> ExpectedDivisors(uint64_t PllWord) {
  const uint64_t Clock = ((PllWord >> 2) & 0x1F) * 100000000 / 8;
  if (Clock == 0) {
    return std::nullopt;
  }
  const uint64_t Divisor = Clock * 4 / 115200;
  return std::make_pair(static_cast<uint32_t>(Divisor >> 6), static_cast<uint32_t>(Divisor & 0x3F));
}

std::map<uint64_t, uint32_t> UartPreset(const std::string &Name, uint64_t PllWord, bool &Known) {
  Known = true;
  const auto Divisors = ExpectedDivisors(PllWord).value_or(std::make_pair(1U, 0U));
  auto Configured = std::map<uint64_t, uint32_t>{
      {UARTCR, 0x301}, {UARTLCR_H, 0x70}, {UARTIBRD, Divisors.first}, {UARTFBRD, Divisors.second}};
  if (Name == "reset") {
    return {};
  }
  if (Name == "configured") {
    return Configured;
  }
  if (Name == "disabled") { // everything right but UARTEN
    Configured[UARTCR] = 0x300;
    return Configured;
  }
  if (Name == "other-line") { // 7 data bits
    Configured[UARTLCR_H] = 0x50;
    return Configured;
  }
  if (Name == "other-divisor") {
    Configured[UARTIBRD] = Divisors.first + 1;
    return Configured;
  }
  if (Name == "other-fraction") {
    Configured[UARTFBRD] = (Divisors.second + 1) & 0x3F;
    return Configured;
  }
  Known = false;
  return {};
}

BootResult Boot(const PeImage &Image, const BoardConfig &Config) {
  BootResult Result;
  const auto Start = std::chrono::steady_clock::now();
  {
    Emulator Board(Image, Config, Result);
    Board.Boot();
  }
  Result.EmulationSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return Result;
}

} // namespace board
