// The UART states a boot can start from, and the divisors the driver should program.
#include "board/boot/Board.h"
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

std::map<uint64_t, uint32_t> UartPreset(const std::string &Name, uint64_t PllWord, bool &Known) {
  Known = true;
  const auto Divisors = ExpectedDivisors(PllWord).value_or(std::make_pair(1U, 0U));
  auto Configured = std::map<uint64_t, uint32_t>{{UARTCR, UARTCR_ENABLE_TX_RX},
                                                 {UARTLCR_H, UARTLCR_H_8N1_FIFO},
                                                 {UARTIBRD, Divisors.first},
                                                 {UARTFBRD, Divisors.second}};
  if (Name == "reset") {
    return {};
  }
  if (Name == "configured") {
    return Configured;
  }
  if (Name == "disabled") { // everything right but UARTEN
    Configured[UARTCR] = UARTCR_ENABLE_TX_RX & ~UARTCR_UARTEN;
    return Configured;
  }
  if (Name == "other-line") { // 7 data bits
    Configured[UARTLCR_H] = UARTLCR_H_WLEN_7 | UARTLCR_H_FEN;
    return Configured;
  }
  if (Name == "other-divisor") {
    Configured[UARTIBRD] = Divisors.first + 1;
    return Configured;
  }
  if (Name == "other-fraction") {
    Configured[UARTFBRD] = (Divisors.second + 1) & UARTFBRD_MASK;
    return Configured;
  }
  Known = false;
  return {};
}

} // namespace board
