// The SoC configuration word: one read-only 64-bit register whose bits 6:2 hold the PLL ratio.
#pragma once

#include "board/soc/Device.h"

namespace board {

// The UART clock is the 100 MHz PLL reference times the ratio in bits 6:2, divided by 8.
constexpr unsigned PLL_RATIO_SHIFT = 2;
constexpr uint64_t PLL_RATIO_MASK = 0x1F;
constexpr uint64_t PLL_REFERENCE_HZ = 100000000;
constexpr uint64_t UART_CLOCK_DIVIDER = 8;

constexpr uint64_t PllRatio(uint64_t ConfigWord) {
  return (ConfigWord >> PLL_RATIO_SHIFT) & PLL_RATIO_MASK;
}
// The UART clock in Hz that a configuration word gives; 0 for a ratio of 0.
constexpr uint64_t UartClockHz(uint64_t ConfigWord) {
  return PllRatio(ConfigWord) * PLL_REFERENCE_HZ / UART_CLOCK_DIVIDER;
}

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
