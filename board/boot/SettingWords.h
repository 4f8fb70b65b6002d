// The words of the board's configuration, each written once beside the value it stands for: the
// command line reads them, --help and efi-board(1) list them, the report writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "board/boot/Board.h"

namespace board {

template <typename T> struct SettingWord {
  const char *Word;
  T Value;
};

// UARTFR.TXFE (--txfe): set at once, after a number of status reads (after=N), or never.
inline constexpr SettingWord<TxfeMode> TXFE_MODES[] = {
    {"ready", TxfeMode::Ready}, {"after", TxfeMode::AfterReads}, {"stuck", TxfeMode::Stuck}};

// Named transmitter timings (--txfe): TXFE and BUSY as a line with characters on it shows them.
struct TxfePreset {
  const char *Word;
  TxfeMode Mode;
  uint64_t AfterReads;    // status reads before TXFE sets (AfterReads)
  uint64_t BusyAfterTxfe; // status reads BUSY stays set once TXFE has
};
inline constexpr TxfePreset TXFE_PRESETS[] = {
    {"shifting", TxfeMode::Ready, 0, 2},      // the FIFO empty, its last character on the line
    {"draining", TxfeMode::AfterReads, 4, 2}, // characters queued, then the last one shifting out
};

// The side of every pool buffer its guard page is on (--pool-guard).
inline constexpr SettingWord<GuardPlacement> POOL_GUARDS[] = {{"end", GuardPlacement::End},
                                                              {"start", GuardPlacement::Start}};

// The memory-protection profile (--protection); without the option, ProtectionMode::Warn.
inline constexpr SettingWord<ProtectionMode> PROTECTION_MODES[] = {{"on", ProtectionMode::On},
                                                                   {"off", ProtectionMode::Off}};

// The alignments a pool buffer may be given (--pool-align), as the pool lays them out.
inline constexpr SettingWord<unsigned> POOL_ALIGNMENTS[] = {
    {"1", 1}, {"2", 2}, {"4", 4}, {"8", 8}, {"16", 16}};

// The UART states a boot can start from (--uart), given the divisors the clock calls for.
using UartRegisterMap = std::map<uint64_t, uint32_t>;
struct UartPresetWord {
  const char *Word;
  UartRegisterMap (*Make)(std::pair<uint32_t, uint32_t> Divisors);
};
std::span<const UartPresetWord> UartPresets();

// The word standing for Value; "?" for none.
template <typename T, size_t N> const char *WordOf(const SettingWord<T> (&Words)[N], T Value) {
  for (const auto &Each : Words) {
    if (Each.Value == Value) {
      return Each.Word;
    }
  }
  return "?";
}

// The value Word stands for; nothing for a word that is none of them.
template <typename T, size_t N>
std::optional<T> ValueOf(const SettingWord<T> (&Words)[N], const std::string &Word) {
  for (const auto &Each : Words) {
    if (Word == Each.Word) {
      return Each.Value;
    }
  }
  return std::nullopt;
}

// The words, in order, as a sentence lists them: "a, b or c".
template <typename Row> std::string WordList(std::span<const Row> Rows) {
  std::string Text;
  for (size_t Index = 0; Index < Rows.size(); Index++) {
    Text += (Index == 0                 ? ""
             : Index + 1 == Rows.size() ? " or "
                                        : ", ") +
            std::string(Rows[Index].Word);
  }
  return Text;
}

} // namespace board
