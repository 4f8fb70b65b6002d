/*
 * Routes the driver's register primitives to the current FakeRegisterFile, which answers reads
 * from a per-address source or stored value and logs each access. One must exist before any
 * primitive is called, or the process aborts.
 */
#include "FakeRegisters.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "platform/Registers.h"

namespace {
FakeRegisterFile *gFile;

FakeRegisterFile &File() {
  if (gFile == nullptr) {
    std::fprintf(stderr, "register access with no fake register file\n");
    std::abort();
  }
  return *gFile;
}
} // namespace

void PrintTo(const RegisterAccess &Access, std::ostream *Out) {
  char Text[96];
  std::snprintf(Text, sizeof Text, "%s%u 0x%08llx = 0x%llx",
                Access.Direction == RegisterAccess::Read ? "read" : "write", Access.Width * 8,
                static_cast<unsigned long long>(Access.Address),
                static_cast<unsigned long long>(Access.Value));
  *Out << Text;
}

FakeRegisterFile::FakeRegisterFile() { gFile = this; }
FakeRegisterFile::~FakeRegisterFile() { gFile = nullptr; }

uint64_t FakeRegisterFile::Get(uint64_t Address) const {
  auto It = Values.find(Address);
  return It == Values.end() ? 0 : It->second;
}

uint64_t FakeRegisterFile::Read(uint64_t Address, unsigned Width) {
  // The source sees the count before this read, so the first read gets index 0.
  const uint64_t Index = ReadCount[Address]++;
  auto Source = Sources.find(Address);
  // A source takes precedence over a stored value, so writes to such an address are logged but
  // don't change what it reads.
  const uint64_t Value = Source != Sources.end() ? Source->second(Index) : Get(Address);
  Log.push_back({RegisterAccess::Read, Address, Width, Value});
  return Value;
}

void FakeRegisterFile::Write(uint64_t Address, unsigned Width, uint64_t Value) {
  // Values are keyed by exact address whatever the width: a 64-bit read does not combine two
  // 32-bit writes.
  Values[Address] = Value;
  Log.push_back({RegisterAccess::Write, Address, Width, Value});
}

UINT32 ReadReg32(EFI_PHYSICAL_ADDRESS Address) {
  // The log keeps the full 64-bit value; the caller gets the low 32 bits.
  return static_cast<UINT32>(File().Read(Address, 4));
}
VOID WriteReg32(EFI_PHYSICAL_ADDRESS Address, UINT32 Value) { File().Write(Address, 4, Value); }
UINT64 ReadReg64(EFI_PHYSICAL_ADDRESS Address) { return File().Read(Address, 8); }
