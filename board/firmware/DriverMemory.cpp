#include "board/firmware/DriverMemory.h"

#include "board/base/MemoryMap.h"

namespace board {

namespace {

// Regions that are not the driver's to store to, each with the phrase that names it. The device
// windows are mapped only for the SoC's watch: a register is no place for the firmware to put a
// value, nor to take one from behind the device's back. The firmware's pages are read-only to
// the CPU anyway, and named so that the problem says whose they are; the driver may read them.
struct Named {
  uint64_t Begin, Size;
  bool DriverReads;
  const char *Phrase;
};
constexpr Named FOREIGN[] = {
    {0, NULL_PAGE_END, false, "in the null page"},
    {SOC_CONFIG_PAGE, SOC_CONFIG_PAGE_SIZE, false, "in the configuration word's device window"},
    {UART_BASE, UART_WINDOW, false, "in the UART's device window"},
    {SATA_LOWEST, SATA_SPAN, false, "in a SATA controller's device window"},
    {FIRMWARE_BASE, FIRMWARE_SIZE, true, "in the firmware's tables"},
    {TRAP_BASE, TRAP_SIZE, true, "in the firmware's service traps"},
    {STACK_GUARD, PAGE_SIZE, false, "in the guard page below the stack"},
};

bool Overlaps(uint64_t Address, uint64_t Size, uint64_t Begin, uint64_t Length) {
  return Address < Begin + Length && Begin < Address + Size;
}

} // namespace

// Inside the pool only a live buffer belongs to the driver: not freed buffers, not the bytes
// between buffers, not the guard pages.
std::optional<std::string> DriverMemory::PoolRefusal(uint64_t Address, uint64_t Size) const {
  if (Memory.At(Address, Size, false) != nullptr) {
    return std::nullopt;
  }
  if (const PoolAllocation *Live = Memory.At(Address, 1, false)) {
    return "past the end of pool allocation " + std::to_string(Live->Call);
  }
  const std::string Region = Memory.Region(Address);
  if (Region == "freed pool") {
    return std::string("in freed pool memory");
  }
  if (Region == "pool guard page") {
    return std::string("in a pool guard page");
  }
  return std::string("in pool memory outside any allocation");
}

std::optional<std::string> DriverMemory::Refusal(uint64_t Address, uint64_t Size,
                                                 bool Write) const {
  if (Address + Size < Address) {
    return std::string("past the top of the address space");
  }
  for (const Named &Region : FOREIGN) {
    if (Overlaps(Address, Size, Region.Begin, Region.Size) && (Write || !Region.DriverReads)) {
      return std::string(Region.Phrase);
    }
  }
  if (Overlaps(Address, Size, POOL_BASE, POOL_SIZE)) {
    return PoolRefusal(Address, Size);
  }
  if (Engine.Permits(Address, Size, Write)) {
    return std::nullopt;
  }
  // Mapped and readable, but not writable: the image's headers, code and read-only data.
  if (Write && Engine.Permits(Address, Size, false)) {
    return std::string("in read-only memory");
  }
  return std::string("in unmapped memory");
}

bool DriverMemory::GuestWrite(uint64_t Address, const void *Bytes, uint64_t Size) {
  return !Refusal(Address, Size, true) && Engine.Write(Address, Bytes, Size);
}

bool DriverMemory::GuestRead64(uint64_t Address, uint64_t &Value) const {
  return !Refusal(Address, 8, false) && Engine.Read64(Address, Value);
}

} // namespace board
