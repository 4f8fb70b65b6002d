/*
 * Turns one fuzz input into a short register program for a simulated SoC and aborts the process
 * when a check fails. The first byte fixes the power-on registers and the disk. Each later
 * eight-byte step then accesses controller 0, stores into guest memory or resets the SoC. The disk
 * and guest memory are in-process buffers with their own bounds checks, so a stray transfer is
 * either refused or reported. Read-only registers are checked after every access, while link
 * state, rules and served commands are examined once, after the last step.
 */
#include "AhciFuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/base/Events.h"
#include "board/base/MemoryMap.h"
#include "board/soc/Ahci.h"
#include "board/soc/AhciLayouts.h"
#include "board/soc/SataDisk.h"
#include "board/soc/Soc.h"

namespace fuzz {

namespace {

[[noreturn]] void Fail(const std::string &Why) {
  std::fprintf(stderr, "fuzz_ahci: %s\n", Why.c_str());
  std::abort();
}

// One printable line: what the report prints of a refusal or a rule.
void CheckLine(const std::string &Text, const char *What) {
  if (Text.empty()) {
    Fail(std::string(What) + " is empty");
  }
  for (const char C : Text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, the second one catches them.
    if (C < 0x20 || C > 0x7E) {
      Fail(std::string(What) + " holds an unprintable byte: " + Text);
    }
  }
}

// A disk of 64 sectors in memory; its first sector holds a pattern so a read moves known bytes.
class MemoryMedium : public board::SataMedium {
public:
  MemoryMedium() : Bytes_(64 * board::ata::SECTOR_SIZE) {
    for (size_t Index = 0; Index < Bytes_.size(); Index++) {
      // The cast keeps the low eight bits: index 0 gives 5, index 1 gives 18, and index 20 gives
      // 265, stored as 9.
      Bytes_[Index] = static_cast<uint8_t>(Index * 13 + 5);
    }
  }
  uint64_t Bytes() const override { return Bytes_.size(); }
  bool Read(uint64_t Offset, void *Into, uint64_t Size) override {
    // Offset is tested first so that the subtraction cannot wrap; adding Offset and Size instead
    // could overflow and let a huge request through.
    if (Offset > Bytes_.size() || Size > Bytes_.size() - Offset) {
      Fail("the disk was read past its end");
    }
    std::memcpy(Into, Bytes_.data() + Offset, Size);
    return true;
  }
  bool Write(uint64_t Offset, const void *From, uint64_t Size) override {
    if (Offset > Bytes_.size() || Size > Bytes_.size() - Offset) {
      Fail("the disk was written past its end");
    }
    std::memcpy(Bytes_.data() + Offset, From, Size);
    return true;
  }
  bool Flush() override { return true; }

private:
  std::vector<uint8_t> Bytes_;
};

// Guest memory: AHCI_GUEST_BYTES the driver owns; everything else is refused, and the HBA
// must never move bytes there.
class FuzzDma : public board::AhciDma {
public:
  std::vector<uint8_t> Memory = std::vector<uint8_t>(AHCI_GUEST_BYTES);

  // Both bounds come before the subtractions that rely on them. At 0x8000FFF8 a size of 8 just
  // fits (0xFFF8 <= 0xFFF8), while 9 is refused.
  static bool Inside(uint64_t Address, uint64_t Size) {
    return Address >= AHCI_GUEST_MEMORY && Size <= AHCI_GUEST_BYTES &&
           Address - AHCI_GUEST_MEMORY <= AHCI_GUEST_BYTES - Size;
  }
  std::optional<std::string> Refusal(uint64_t Address, uint64_t Size, bool) const override {
    if (Inside(Address, Size)) {
      return std::nullopt;
    }
    return std::string("outside the driver's memory");
  }
  bool Read(uint64_t Address, void *Into, uint64_t Size) const override {
    if (!Inside(Address, Size)) {
      return false; // a host bus error for the HBA, never a read of the host
    }
    std::memcpy(Into, Memory.data() + (Address - AHCI_GUEST_MEMORY), Size);
    return true;
  }
  bool Write(uint64_t Address, const void *From, uint64_t Size) override {
    if (!Inside(Address, Size)) {
      return false;
    }
    std::memcpy(Memory.data() + (Address - AHCI_GUEST_MEMORY), From, Size);
    return true;
  }
};

board::SocPowerOn PowerOn(bool Programmed) {
  board::SocPowerOn Out;
  if (Programmed) {
    for (const board::VendorRequirement &R : board::VENDOR_PROGRAM) {
      // Only controller 0's registers are filled in, which is why the link check in RunAhciInput
      // ties the vendor program to that base alone.
      Out.SataRegisters[board::SATA_BASES[0] + R.Offset] = R.Value;
    }
  }
  return Out;
}

uint32_t Le32(const uint8_t *B) {
  // Each byte is widened before its shift, because a plain uint8_t would promote to int and a top
  // byte of 0x80 or more would reach the sign bit.
  return uint32_t{B[0]} | uint32_t{B[1]} << 8 | uint32_t{B[2]} << 16 | uint32_t{B[3]} << 24;
}

// The registers AHCI 1.3.1 section 3.1 makes read-only (HwInit), with the board's values.
void CheckReadOnly(board::Soc &Devices) {
  using namespace board::ahci;
  struct Fixed {
    uint64_t Offset;
    uint32_t Value;
  };
  static constexpr Fixed FIXED[] = {
      {CAP, CAP_VALUE}, {PI, PORTS_IMPLEMENTED}, {VS, VS_VALUE}, {CAP2, CAP2_VALUE}};
  board::Ahci &Hba = *Devices.SataController(board::SATA_BASES[0]);
  for (const Fixed &F : FIXED) {
    if (Hba.Peek(F.Offset) != F.Value) {
      Fail("read-only register at " + std::to_string(F.Offset) + " changed");
    }
  }
}

} // namespace

uint64_t RunAhciInput(const uint8_t *Data, size_t Size) {
  // An empty input counts as set-up 0: no vendor program, and a read-only disk attached.
  const uint8_t Setup = Size > 0 ? Data[0] : 0;
  const bool Programmed = (Setup & 1) != 0, Writable = (Setup & 2) != 0, NoDisk = (Setup & 4) != 0;
  board::Journal Record;
  board::Soc Devices(PowerOn(Programmed), Record);
  FuzzDma Dma;
  Devices.UseDma(Dma);
  if (!NoDisk) {
    Devices.AttachSata(0, std::make_unique<board::SataDisk>(std::make_unique<MemoryMedium>(),
                                                            Writable, "fuzz.img", "FUZZ"));
  }
  const uint64_t Base = board::SATA_BASES[0];
  // A tail shorter than eight bytes is ignored, so 20 bytes hold two steps, at 1 and 9. Byte 7 of
  // a step is not read.
  for (size_t At = 1; At + 8 <= Size; At += 8) {
    const uint8_t *Step = Data + At;
    const unsigned Kind = Step[0] & 3;
    const unsigned Width = AHCI_WIDTHS[(Step[0] >> 2) & 3];
    const uint64_t Offset = uint64_t{Step[1]} | uint64_t{Step[2]} << 8;
    uint64_t Value = Le32(Step + 3);
    if (Kind == 2) {
      // A store near the end is cut short rather than wrapped: offset 0xFFFE writes two bytes.
      for (uint64_t Byte = 0; Byte < 4 && Offset + Byte < AHCI_GUEST_BYTES; Byte++) {
        Dma.Memory[Offset + Byte] = static_cast<uint8_t>(Value >> (8 * Byte));
      }
      continue;
    }
    if (Kind == 3) {
      Devices.Reset();
      continue;
    }
    if (Width == 8) {
      Value |= Value << 32;
    }
    const board::MemoryAccess Access{Base + Offset, Width, Kind == 1, Value, 0x200001000};
    const board::Verdict Answer = Devices.OnAccess(Access);
    CheckReadOnly(Devices);
    if (Answer.Stop) {
      // A stop that carries no reason becomes an empty string, which CheckLine rejects.
      CheckLine(Answer.Reason.value_or(""), "a refusal");
      break; // the board stops the run at a refused access or a broken rule
    }
  }
  uint64_t Served = 0;
  for (const board::SataControllerStatus &C : Devices.Sata()) {
    for (const board::SataPortStatus &P : C.Ports) {
      for (const auto &[Command, Count] : P.Served) {
        Served += Count;
      }
      // The board's rule: the link is up only with a disk and the vendor program in place.
      if (P.Link && (!P.HasDisk || (C.Base == Base && !Programmed))) {
        Fail("a link is up without a disk or without the vendor program");
      }
      for (const std::string &Rule : P.Rules) {
        CheckLine(Rule, "a rule");
      }
      if (!P.Link && P.HasDisk) {
        CheckLine(P.Down, "why the link is down");
      }
    }
  }
  return Served;
}

} // namespace fuzz
