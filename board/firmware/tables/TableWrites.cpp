#include "board/firmware/tables/TableWrites.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/firmware/dispatch/BootServices.h"
#include "board/firmware/runtime/RuntimeServices.h"
#include "board/firmware/tables/FirmwareTables.h"

namespace board {

namespace {

// A field of one of the tables: its offset in the table, its size and its name.
struct Field {
  uint64_t Offset;
  unsigned Size;
  std::string Name;
};

struct Table {
  uint64_t Base;
  uint64_t Size;
  const char *Name;
};
// UEFI 4.3.1, 4.4.1 and 4.5.1: the tables a program may patch.
constexpr Table TABLES[] = {
    {SYSTEM_TABLE, sizeof(efi::SystemTable), "system table"},
    {BOOT_SERVICES, sizeof(efi::BootServicesTable), "boot services table"},
    {RUNTIME_SERVICES, sizeof(efi::RuntimeServicesTable), "runtime services table"},
};

constexpr uint64_t CRC32_OFFSET = offsetof(efi::TableHeader, CRC32);

// UEFI 4.2.1, EFI_TABLE_HEADER, then each table's own fields.
Field FieldOf(const Table &In, uint64_t Offset) {
  static const Field HEADER[] = {{0, 8, "Hdr.Signature"},
                                 {8, 4, "Hdr.Revision"},
                                 {12, 4, "Hdr.HeaderSize"},
                                 {CRC32_OFFSET, 4, "Hdr.CRC32"},
                                 {20, 4, "Hdr.Reserved"}};
  if (Offset < sizeof(efi::TableHeader)) {
    for (const Field &F : HEADER) {
      if (Offset < F.Offset + F.Size) {
        return F;
      }
    }
  }
  if (In.Base == SYSTEM_TABLE) {
    static const Field SYSTEM[] = {{24, 8, "FirmwareVendor"},
                                   {32, 4, "FirmwareRevision"},
                                   {36, 4, "padding"},
                                   {40, 8, "ConsoleInHandle"},
                                   {48, 8, "ConIn"},
                                   {56, 8, "ConsoleOutHandle"},
                                   {64, 8, "ConOut"},
                                   {72, 8, "StandardErrorHandle"},
                                   {80, 8, "StdErr"},
                                   {88, 8, "RuntimeServices"},
                                   {96, 8, "BootServices"},
                                   {104, 8, "NumberOfTableEntries"},
                                   {112, 8, "ConfigurationTable"}};
    for (const Field &F : SYSTEM) {
      if (Offset < F.Offset + F.Size) {
        return F;
      }
    }
  }
  const uint64_t Slot = (Offset - sizeof(efi::TableHeader)) / 8;
  const char *Name =
      In.Base == BOOT_SERVICES ? BootServices::SLOTS[Slot].Name : RuntimeServices::SLOTS[Slot].Name;
  return {sizeof(efi::TableHeader) + Slot * 8, 8, std::string("slot ") + Name};
}

} // namespace

std::vector<TableSlot> TableSlotsInto(const Machine &Cpu, uint64_t Begin, uint64_t Size) {
  std::vector<TableSlot> Out;
  for (const Table &T : TABLES) {
    for (uint64_t Offset = sizeof(efi::TableHeader); Offset < T.Size;) {
      const Field F = FieldOf(T, Offset);
      uint64_t Value = 0;
      if (F.Size == 8 && Cpu.Read64(T.Base + F.Offset, Value) && Value >= Begin &&
          Value - Begin < Size) {
        Out.push_back({T.Name, F.Name, T.Base + F.Offset, Value});
      }
      Offset = F.Offset + F.Size;
    }
  }
  return Out;
}

void TableWrites::Attach(Machine &Cpu) {
  this->Cpu = &Cpu;
  Cpu.WatchWrites(FIRMWARE_REGION.Begin, FIRMWARE_REGION.Size, *this);
}

void TableWrites::TakeOver(Machine &Cpu, TableWrites &Previous) {
  Cpu.Retarget(Previous, *this);
  this->Cpu = &Cpu;
}

Verdict TableWrites::OnAccess(const MemoryAccess &A) {
  const Table *In = nullptr;
  for (const Table &T : TABLES) {
    if (A.Address >= T.Base && A.Address - T.Base < T.Size && A.Width <= T.Size &&
        A.Address - T.Base <= T.Size - A.Width) {
      In = &T;
    }
  }
  if (In == nullptr) {
    return Verdict::Halt(NoteKind::DriverFault,
                         "driver fault: write to read-only memory at " + Hex(A.Address) + " (" +
                             std::to_string(A.Width) + " bytes, " + FIRMWARE_REGION.Name +
                             ") from pc " + Hex(A.Pc));
  }
  // Each field the store reaches, as it was and as the store leaves it (a store wider than 8
  // bytes, a pair or a vector, is named by its width: the hook runs before it and sees only its
  // first 8 bytes).
  const uint64_t First = A.Address - In->Base;
  for (uint64_t Offset = First; Offset < First + A.Width;) {
    const Field F = FieldOf(*In, Offset);
    uint64_t Old = 0;
    Cpu->Read(In->Base + F.Offset, &Old, F.Size);
    std::string New = "what the " + std::to_string(A.Width) + "-byte store puts there";
    if (A.Width <= 8) {
      // The field's bytes the store reaches take its value's, the others stay.
      uint8_t Bytes[8];
      std::memcpy(Bytes, &Old, sizeof Bytes);
      const uint64_t From = std::max(First, F.Offset);
      const uint64_t To = std::min(First + A.Width, F.Offset + F.Size);
      for (uint64_t At = From; At < To; At++) {
        Bytes[At - F.Offset] = static_cast<uint8_t>(A.Value >> (8 * (At - First)));
      }
      uint64_t Value = 0;
      std::memcpy(&Value, Bytes, F.Size);
      New = Hex(Value);
    }
    // A program that patches a table recomputes its CRC (4.2.1): that store is the end of the
    // patch, not one of its own.
    if (F.Offset != CRC32_OFFSET) {
      Record.Warning(NoteKind::TableWrite, A.Pc,
                     std::string(In->Name) + " " + F.Name + " at " + Hex(In->Base + F.Offset) +
                         " written from pc " + Hex(A.Pc) + ": " + Hex(Old) + " becomes " + New);
    }
    Offset = F.Offset + F.Size;
  }
  return Verdict::Continue();
}

} // namespace board
