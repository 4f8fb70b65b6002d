// One AHCI controller's 64 KiB register block. The board models the vendor registers the driver
// programs as plain 32-bit storage; every other offset reads 0 unless set at power-on.
#pragma once

#include <map>

#include "board/soc/Device.h"

namespace board {

class Ahci : public Device {
public:
  // PowerOn: register contents at power-on by offset; the rest read 0.
  explicit Ahci(std::map<uint64_t, uint32_t> PowerOnValues) : PowerOn(std::move(PowerOnValues)) {
    PowerUp();
  }

  unsigned RegisterWidth(uint64_t) const override { return 4; }
  const char *Refusal(uint64_t, bool) const override { return nullptr; }
  uint64_t Read(uint64_t Offset, unsigned) override { return Peek(Offset); }
  void Write(uint64_t Offset, unsigned, uint64_t Value) override { Registers[Offset] = Value; }
  void Reset() override { PowerUp(); }
  std::map<uint64_t, uint64_t> Contents() const override { return Registers; }
  void AddContents(uint64_t Base, std::map<uint64_t, uint64_t> &All) const override {
    for (const auto &[Offset, Value] : Registers) {
      All.insert_or_assign(All.end(), Base + Offset, Value);
    }
  }
  uint64_t Peek(uint64_t Offset) const override {
    const auto Found = Registers.find(Offset);
    return Found == Registers.end() ? 0 : Found->second;
  }

private:
  std::map<uint64_t, uint32_t> PowerOn;
  std::map<uint64_t, uint64_t> Registers;

  void PowerUp() { Registers = {PowerOn.begin(), PowerOn.end()}; }
};

} // namespace board
