// The UART states a boot can start from, and the divisors the driver should program.
#include "board/boot/Board.h"

namespace board {

std::optional<std::pair<uint32_t, uint32_t>> ExpectedDivisors(uint64_t PllWord) {
  const uint64_t Clock = ((PllWord >> 2) & 0x1F) * 100000000 / 8;
  if (Clock == 0) {
    return std::nullopt;
  }
  const uint64_t Divisor = Clock * 4 / 115200;
  return std::make_pair(static_cast<uint32_t>(Divisor >> 6), static_cast<uint32_t>(Divisor & 0x3F));
}

std::map<uint64_t, uint32_t> UartPreset(const std::string &Name, uint64_t PllWord, bool &Known) {
  Known = true;
  const auto Divisors = ExpectedDivisors(PllWord).value_or(std::make_pair(1U, 0U));
  auto Configured = std::map<uint64_t, uint32_t>{
      {UARTCR, 0x301}, {UARTLCR_H, 0x70}, {UARTIBRD, Divisors.first}, {UARTFBRD, Divisors.second}};
  if (Name == "reset") {
    return {};
  }
  if (Name == "configured") {
    return Configured;
  }
  if (Name == "disabled") { // everything right but UARTEN
    Configured[UARTCR] = 0x300;
    return Configured;
  }
  if (Name == "other-line") { // 7 data bits
    Configured[UARTLCR_H] = 0x50;
    return Configured;
  }
  if (Name == "other-divisor") {
    Configured[UARTIBRD] = Divisors.first + 1;
    return Configured;
  }
  if (Name == "other-fraction") {
    Configured[UARTFBRD] = (Divisors.second + 1) & 0x3F;
    return Configured;
  }
  Known = false;
  return {};
}

} // namespace board
