// The UART states a boot can start from, and the divisors the driver should program.
#include "board/boot/Board.h"
#include "board/boot/SettingWords.h"
#include "board/soc/ConfigWord.h"

namespace board {

std::optional<std::pair<uint32_t, uint32_t>> ExpectedDivisors(uint64_t PllWord) {
  const uint64_t Clock = UartClockHz(PllWord);
  if (Clock == 0) {
    return std::nullopt;
  }
  // PL011 TRM 3.3.6: the divisor is clock / (16 x baud) with 6 fraction bits.
  const uint64_t Divisor = Clock * 4 / UART_BAUD;
  return std::make_pair(static_cast<uint32_t>(Divisor >> 6),
                        static_cast<uint32_t>(Divisor & UARTFBRD_MASK));
}

namespace {

// The line the driver programs, already in place.
UartRegisterMap Configured(std::pair<uint32_t, uint32_t> Divisors) {
  return {{UARTCR, UARTCR_ENABLE_TX_RX},
          {UARTLCR_H, UARTLCR_H_8N1_FIFO},
          {UARTIBRD, Divisors.first},
          {UARTFBRD, Divisors.second}};
}

// The configured line with one register changed.
template <uint64_t Register> UartRegisterMap With(UartRegisterMap Map, uint32_t Value) {
  Map[Register] = Value;
  return Map;
}

// The first is the PL011 reset values: no register set, as the report names it.
constexpr UartPresetWord UART_PRESETS[] = {
    {"reset", [](std::pair<uint32_t, uint32_t>) { return UartRegisterMap{}; }},
    {"configured", Configured},
    // Everything right but UARTEN.
    {"disabled",
     [](std::pair<uint32_t, uint32_t> D) {
       return With<UARTCR>(Configured(D), UARTCR_ENABLE_TX_RX & ~UARTCR_UARTEN);
     }},
    // 7 data bits.
    {"other-line",
     [](std::pair<uint32_t, uint32_t> D) {
       return With<UARTLCR_H>(Configured(D), UARTLCR_H_WLEN_7 | UARTLCR_H_FEN);
     }},
    {"other-divisor",
     [](std::pair<uint32_t, uint32_t> D) { return With<UARTIBRD>(Configured(D), D.first + 1); }},
    {"other-fraction",
     [](std::pair<uint32_t, uint32_t> D) {
       return With<UARTFBRD>(Configured(D), (D.second + 1) & UARTFBRD_MASK);
     }},
};

} // namespace

std::span<const UartPresetWord> UartPresets() { return UART_PRESETS; }

std::map<uint64_t, uint32_t> UartPreset(const std::string &Name, uint64_t PllWord, bool &Known) {
  const auto Divisors = ExpectedDivisors(PllWord).value_or(std::make_pair(1U, 0U));
  for (const UartPresetWord &Preset : UART_PRESETS) {
    if (Name == Preset.Word) {
      Known = true;
      return Preset.Make(Divisors);
    }
  }
  Known = false;
  return {};
}

} // namespace board
