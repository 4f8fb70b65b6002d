/*
 * Serves one register from its power-on value and gives a refusal text for every other access.
 */
#include "board/soc/ConfigWord.h"

#include "board/base/MemoryMap.h"

namespace board {

// With the word at 0x1E00100 and WORD_OFFSET 0x100, the page must start at 0x1E00000.
static_assert(SOC_CONFIG_PAGE + ConfigWord::WORD_OFFSET == SOC_CONFIG_WORD);

unsigned ConfigWord::RegisterWidth(uint64_t Offset) const { return Offset == WORD_OFFSET ? 8 : 0; }

const char *ConfigWord::Refusal(uint64_t Offset, bool Write) const {
  static_assert(SOC_CONFIG_WORD == 0x1E00100, "the text below names the word's address");
  if (Offset != WORD_OFFSET || Write) {
    return "outside the configuration word (read-only, at 0x1E00100)";
  }
  return nullptr;
}

// Reading changes no state, so Peek serves here too, giving 0 off the word.
uint64_t ConfigWord::Read(uint64_t Offset, unsigned) { return Peek(Offset); }

} // namespace board
