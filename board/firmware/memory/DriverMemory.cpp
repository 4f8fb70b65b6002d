#include "board/firmware/memory/DriverMemory.h"

#include <algorithm>
#include <iterator>

#include "board/base/MemoryMap.h"

namespace board {

namespace {

bool Overlaps(uint64_t Address, uint64_t Size, const BoardRegion &Region) {
  return Address < Region.End() && Region.Begin < Address + Size;
}

// Whether the driver may make the access in a board region by the way the region is mapped.
// Device windows are mapped only for the SoC's watch: a register is no place for the firmware to
// put a value in, nor to take one from behind the device's back. The firmware's tables and traps
// the driver may read, never write. The pool has rules of its own; the stack is the driver's.
bool DriverMay(RegionMapping Mapping, bool Write) {
  switch (Mapping) {
  case RegionMapping::ReadOnly:
  case RegionMapping::Code:
    return !Write;
  case RegionMapping::Data:
  case RegionMapping::PerBuffer:
    return true;
  case RegionMapping::Never:
  case RegionMapping::Device:
    break;
  }
  return false;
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
  if (Memory.At(Address, 1, true) != nullptr) {
    return std::string("in freed pool memory"); // no live buffer holds the byte: a freed one
  }
  if (Memory.Guarded(Address)) {
    return std::string("in a pool guard page");
  }
  return std::string("in pool memory outside any allocation");
}

std::optional<std::string> DriverMemory::Refusal(uint64_t Address, uint64_t Size,
                                                 bool Write) const {
  if (Address + Size < Address) {
    return std::string("past the top of the address space");
  }
  // The regions lie in address order, apart (RegionsInOrder): the first that ends past Address
  // is the first the access can overlap, and it overlaps the ones from there that begin before
  // its end.
  const BoardRegion *const Last = std::end(BOARD_REGIONS);
  const BoardRegion *Region =
      std::upper_bound(std::begin(BOARD_REGIONS), Last, Address,
                       [](uint64_t Start, const BoardRegion &Next) { return Start < Next.End(); });
  for (; Region != Last && Region->Begin < Address + Size; Region++) {
    if (!DriverMay(Region->Mapping, Write)) {
      return std::string("in the ") + Region->Name;
    }
  }
  if (Overlaps(Address, Size, POOL_REGION)) {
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

bool DriverMemory::GuestRead(uint64_t Address, void *Bytes, uint64_t Size) const {
  return !Refusal(Address, Size, false) && Engine.Read(Address, Bytes, Size);
}

bool DriverMemory::GuestRead64(uint64_t Address, uint64_t &Value) const {
  return !Refusal(Address, 8, false) && Engine.Read64(Address, Value);
}

} // namespace board
