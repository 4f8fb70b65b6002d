#include "board/programs/BenchFloor.h"

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "board/base/MemoryMap.h"
#include "board/boot/Board.h"
#include "board/firmware/tables/Firmware.h"
#include "board/firmware/tables/FirmwareTables.h"
#include "board/soc/Pl011.h"

namespace board {

namespace {

constexpr uint64_t BOOT_SERVICES_POINTER = SYSTEM_TABLE + offsetof(efi::SystemTable, BootServices);
constexpr uint64_t FIRST_SLOT = BOOT_SERVICES + offsetof(efi::BootServicesTable, Service);
constexpr uint32_t UARTFR_RESET = UARTFR_TXFE | UARTFR_RXFE; // both FIFOs empty, not busy
constexpr uint64_t REGISTER_BYTES = 0x100; // every register the driver programs lies below
constexpr uint64_t FLOOR_POOL = 0x100000;  // bytes of pool mapped once; a boot needs under 1 KiB
constexpr uint64_t DEFAULT_BUDGET = 1000000;
constexpr size_t MAX_RECORDS = 4096; // per kind and boot: the default boot makes 33 and 700

struct Region {
  uint64_t Begin;
  std::vector<uint8_t> Bytes;
};

struct Record {
  uint64_t Pc, Address, Value;
  unsigned Width;
  bool Write;
};

} // namespace

struct BareEngine::State {
  uc_engine *Uc = nullptr;
  std::vector<Region> Regions;
  uint64_t Entry = 0, ImageBegin = 0, ImageEnd = 0;
  unsigned Allocate = 0, Free = 0, Install = 0;
  uint64_t LastPc = 0, Executed = 0, PoolNext = 0;
  uint64_t Budget = DEFAULT_BUDGET;
  std::vector<Record> Accesses, Stores;
  size_t AccessCount = 0, StoreCount = 0;
  FloorBoot Boot;
  std::vector<Region> Data; // the writable sections as loaded: the driver keeps state there

  uint8_t *Host(uint64_t Address, uint64_t Size) {
    for (auto &R : Regions) {
      if (Address >= R.Begin && Address - R.Begin <= R.Bytes.size() - Size) {
        return R.Bytes.data() + (Address - R.Begin);
      }
    }
    return nullptr;
  }
  bool Map(uint64_t Address, uint64_t Size, uint32_t Perms) {
    Regions.push_back({Address, std::vector<uint8_t>(Size)});
    return uc_mem_map_ptr(Uc, Address, Size, Perms, Regions.back().Bytes.data()) == UC_ERR_OK;
  }
  void Put64(uint64_t Address, uint64_t Value) {
    if (uint8_t *To = Host(Address, 8)) {
      std::memcpy(To, &Value, 8);
    }
  }
  uint64_t X(int Reg) const {
    uint64_t Value = 0;
    uc_reg_read(Uc, Reg, &Value);
    return Value;
  }
  void Service(unsigned Slot);
  bool MapAll(const PeImage &Image);
  void Lay(const PeImage &Image);
  void AddHooks();
};

namespace {

// The block's start stands for the pc of its accesses: the board finds the exact one from the
// block's words and the registers only when it records an access, which the floor leaves out.
void OnBlock(uc_engine *Uc, uint64_t Address, uint32_t Size, void *User) {
  auto *S = static_cast<BareEngine::State *>(User);
  S->LastPc = Address;
  S->Executed += Size / 4;
  if (S->Executed > S->Budget) {
    uc_emu_stop(Uc);
  }
}

void OnTrap(uc_engine *Uc, uint64_t Address, uint32_t, void *User) {
  auto *S = static_cast<BareEngine::State *>(User);
  if (Address == RETURN_TRAP) {
    S->Boot.Returned = true;
    uc_emu_stop(Uc);
    return;
  }
  S->Service(static_cast<unsigned>((Address - TRAP_BASE) / TRAP_STRIDE));
}

bool OnAccess(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t Value,
              void *User) {
  auto *S = static_cast<BareEngine::State *>(User);
  const bool Pool = Address >= POOL_BASE;
  std::vector<Record> &Log = Pool ? S->Stores : S->Accesses;
  size_t &Count = Pool ? S->StoreCount : S->AccessCount;
  if (Count < Log.size()) {
    Log[Count] = {S->LastPc, Address, static_cast<uint64_t>(Value), static_cast<unsigned>(Size),
                  Type == UC_MEM_WRITE};
  }
  Count++;
  return true;
}

} // namespace

// Fixed answers: AllocatePool hands out the next 16 bytes plus 8, FreePool and the install
// succeed, the install numbering a new handle; anything else ends the boot.
void BareEngine::State::Service(unsigned Slot) {
  uint64_t Status = 0;
  if (Slot == Allocate) {
    const uint64_t Address = PoolNext + 8;
    PoolNext = (Address + X(UC_ARM64_REG_X1) + 15) & ~uint64_t{15};
    Put64(X(UC_ARM64_REG_X2), Address);
    Boot.Allocations++;
  } else if (Slot == Install) {
    Boot.Installs++;
    Put64(X(UC_ARM64_REG_X0), HANDLE_BASE + HANDLE_STRIDE * Boot.Installs);
  } else if (Slot != Free) {
    uc_emu_stop(Uc);
    return;
  }
  uc_reg_write(Uc, UC_ARM64_REG_X0, &Status);
}

BareEngine::BareEngine() : S(std::make_unique<State>()) {}

BareEngine::~BareEngine() {
  if (S->Uc != nullptr) {
    uc_close(S->Uc);
  }
}

// The image at its preferred base, the tables pointing every slot at its trap, each trap a RET.
void BareEngine::State::Lay(const PeImage &Image) {
  uint8_t *Laid = Host(ImageBegin, 1);
  std::memcpy(Laid, Image.File.data(), Image.SizeOfHeaders);
  for (const auto &Section : Image.Sections) {
    std::memcpy(Laid + Section.VirtualAddress, Image.File.data() + Section.RawOffset,
                Section.RawSize);
    if (Section.Writable()) {
      const uint8_t *From = Laid + Section.VirtualAddress;
      Data.push_back(
          {ImageBegin + Section.VirtualAddress, {From, From + PageUp(Section.MemorySize())}});
    }
  }
  Entry = Image.ImageBase + Image.EntryRva;
  Put64(BOOT_SERVICES_POINTER, BOOT_SERVICES);
  for (unsigned Slot = 0; Slot < efi::BOOT_SERVICE_SLOTS; Slot++) {
    Put64(FIRST_SLOT + 8 * uint64_t{Slot}, TRAP_BASE + TRAP_STRIDE * Slot);
  }
  for (uint64_t Trap = TRAP_BASE; Trap < TRAP_BASE + TRAP_SIZE; Trap += TRAP_STRIDE) {
    std::memcpy(Host(Trap, 4), &A64_RET, 4);
  }
  const uint32_t Word = static_cast<uint32_t>(BoardConfig{}.PllWord); // the board's default
  std::memcpy(Host(SOC_CONFIG_WORD, 4), &Word, 4);
}

void BareEngine::State::AddHooks() {
  uc_hook Hook;
  uc_hook_add(Uc, &Hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(OnBlock), this, 1, 0);
  uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnTrap), this, TRAP_BASE,
              TRAP_BASE + TRAP_SIZE - 1);
  // One watch over the device windows, as the board's SoC has.
  static_assert(SOC_CONFIG_PAGE < UART_BASE && UART_BASE < SATA_LOWEST);
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(OnAccess),
              this, SOC_CONFIG_PAGE, SATA_LOWEST + SATA_SPAN - 1);
  uc_hook_add(Uc, &Hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(OnAccess), this, POOL_BASE,
              POOL_BASE + FLOOR_POOL - 1);
}

// The image at its preferred base and every region a default boot touches, once.
bool BareEngine::State::MapAll(const PeImage &Image) {
  Regions.reserve(8); // the host bytes must not move once mapped
  ImageBegin = Image.ImageBase;
  ImageEnd = Image.ImageBase + PageUp(Image.SizeOfImage);
  return Map(ImageBegin, ImageEnd - ImageBegin, UC_PROT_ALL) &&
         Map(FIRMWARE_BASE, FIRMWARE_SIZE, UC_PROT_READ) &&
         Map(TRAP_BASE, TRAP_SIZE, UC_PROT_READ | UC_PROT_EXEC) &&
         Map(STACK_BASE, STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE) &&
         Map(SOC_CONFIG_PAGE, SOC_CONFIG_PAGE_SIZE, UC_PROT_READ) &&
         Map(UART_BASE, UART_WINDOW, UC_PROT_READ | UC_PROT_WRITE) &&
         Map(SATA_LOWEST, SATA_SPAN, UC_PROT_READ | UC_PROT_WRITE) &&
         Map(POOL_BASE, FLOOR_POOL, UC_PROT_READ | UC_PROT_WRITE);
}

bool BareEngine::SetUp(const PeImage &Image, std::string &Error) {
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &S->Uc) != UC_ERR_OK) {
    S->Uc = nullptr;
    Error = "cannot start the emulator";
    return false;
  }
  const uint64_t Cpacr = 3ULL << 20; // FP/SIMD on, as firmware hands the CPU over
  uc_reg_write(S->Uc, UC_ARM64_REG_CPACR_EL1, &Cpacr);
  if (!S->MapAll(Image)) {
    Error = "cannot map the floor's memory";
    return false;
  }
  S->Lay(Image);
  S->Allocate = efi::SLOT_ALLOCATE_POOL;
  S->Free = efi::SLOT_FREE_POOL;
  S->Install = efi::SLOT_INSTALL_MULTIPLE_PROTOCOL_INTERFACES;
  S->Accesses.resize(MAX_RECORDS);
  S->Stores.resize(MAX_RECORDS);
  S->AddHooks();
  return true;
}

void BareEngine::SetBudget(uint64_t Instructions) { S->Budget = Instructions; }

FloorBoot BareEngine::Boot() {
  State &St = *S;
  St.Boot = {};
  St.Executed = St.AccessCount = St.StoreCount = 0;
  St.LastPc = 0;
  St.PoolNext = POOL_BASE;
  for (const auto &Section : St.Data) {
    std::memcpy(St.Host(Section.Begin, Section.Bytes.size()), Section.Bytes.data(),
                Section.Bytes.size());
  }
  // Devices at power-on: the UART with its registers clear and TXFE set, the SATA registers 0.
  std::memset(St.Host(UART_BASE, REGISTER_BYTES), 0, REGISTER_BYTES);
  std::memcpy(St.Host(UART_BASE + UARTFR, 4), &UARTFR_RESET, 4);
  for (uint64_t Base : SATA_BASES) {
    std::memset(St.Host(Base, REGISTER_BYTES), 0, REGISTER_BYTES);
  }
  const std::pair<int, uint64_t> Entry[] = {{UC_ARM64_REG_X0, IMAGE_HANDLE},
                                            {UC_ARM64_REG_X1, SYSTEM_TABLE},
                                            {UC_ARM64_REG_X30, RETURN_TRAP},
                                            {UC_ARM64_REG_SP, ENTRY_SP}};
  for (const auto &[Reg, Value] : Entry) {
    uc_reg_write(St.Uc, Reg, &Value);
  }
  uc_emu_start(St.Uc, St.Entry, 0, 0, 0);
  St.Boot.Status = St.X(UC_ARM64_REG_X0);
  St.Boot.Instructions = St.Executed;
  St.Boot.DeviceAccesses = St.AccessCount;
  St.Boot.PoolStores = St.StoreCount;
  return St.Boot;
}

} // namespace board
