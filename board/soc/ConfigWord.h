// The SoC configuration word: one read-only 64-bit register whose bits 6:2 hold the PLL ratio.
#pragma once

#include "board/soc/Device.h"

namespace board {

class ConfigWord : public Device {
public:
  // Offset of the word inside the page the SoC maps for it.
  static constexpr uint64_t WORD_OFFSET = 0x100;

  explicit ConfigWord(uint64_t PowerOnValue) : PowerOn(PowerOnValue) {}

  unsigned RegisterWidth(uint64_t Offset) const override;
  const char *Refusal(uint64_t Offset, bool Write) const override;
  uint64_t Read(uint64_t Offset, unsigned Width) override;
  void Write(uint64_t, unsigned, uint64_t) override {}
  void Reset() override {}
  uint64_t Peek(uint64_t Offset) const override { return Offset == WORD_OFFSET ? PowerOn : 0; }
  std::map<uint64_t, uint64_t> Contents() const override { return {{WORD_OFFSET, PowerOn}}; }

private:
  uint64_t PowerOn;
};

} // namespace board
