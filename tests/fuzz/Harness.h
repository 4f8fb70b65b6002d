// What the fuzz targets run on one input, shared by the libFuzzer builds (make fuzz) and by the
// regression runner of the normal test build, which replays every input that ever failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/boot/Board.h"
#include "board/loader/PeImage.h"

namespace fuzz {

// Instructions a mutated image may run per entry: a default boot needs 800, a TXFE that sets
// after 254 reads (the most a boot input asks for) about 2,300, so this cuts runaway code short
// without cutting a normal path, and leaves a loop of service calls thousands of calls: enough to
// reach every bound of the pool and the handle database.
constexpr uint64_t FUZZ_BUDGET = 50000;

// The loader on arbitrary file bytes: ParsePeImage, then the protection profile of what it
// accepts, then the image laid out and relocated on a machine of its own and compared with the
// file. Aborts when an error is not one printable line, or an accepted image could not be mapped
// as it stands (see CheckMappable), fails to load, or loads into other bytes than the file and
// its relocations give.
void RunLoaderInput(const uint8_t *Data, size_t Size);

// A boot input: CONFIG_BYTES that choose the board's configuration, then bytes that overwrite
// the real image's sections' raw data in section order (as far as they go). Every byte 0 is the
// default board; a shorter input leaves the rest as it is.
//   byte 0  PLL ratio: (8 + bits 0-4) mod 32; bit 5 sets the word's bits outside the ratio
//   byte 1  UART state at power-on: UART_STATES[byte mod 6]
//   byte 2  TXFE: 0 ready, 255 stuck, else set after that many reads
//   byte 3  BUSY still set for (bits 0-4) reads once TXFE has set
//   byte 4  bit 0 guard page at the start of each pool buffer; bits 1-3 pool alignment
//           ALIGNMENTS[(bits 1-3) mod 5]
//   byte 5  AllocatePool call (bits 2-7, 0 none) that fails in way ALLOC_FAULTS[bits 0-1]
//   byte 6  install call (bits 3-7, 0 none) that returns INSTALL_STATUSES[bits 0-2]
//   byte 7  bit 0 load the image twice
constexpr size_t CONFIG_BYTES = 8;
inline constexpr const char *UART_STATES[] = {"reset",      "configured",    "disabled",
                                              "other-line", "other-divisor", "other-fraction"};
inline constexpr unsigned ALIGNMENTS[] = {8, 16, 4, 1, 2};

// The board configuration a boot input's first CONFIG_BYTES choose.
board::BoardConfig ConfigOf(const uint8_t *Data, size_t Size);

// The real image with its code and data overwritten by Data past CONFIG_BYTES, booted three
// times with ConfigOf(Data) and FUZZ_BUDGET: on a fresh engine, and on one reused engine after
// a default boot of the same image. Aborts on a board fault, on a reused boot that differs from
// the fresh one in any recorded fact, or on a report or JSON the board cannot write.
void RunBootInput(const board::PeImage &Real, const uint8_t *Data, size_t Size);

// The input that boots the real image unchanged on the default board: CONFIG_BYTES zeros, then
// its sections' raw data in section order.
std::vector<uint8_t> BootSeed(const board::PeImage &Real);

// libFuzzer's custom mutator for boot inputs: usually its own mutation (Mutate), otherwise one
// of the hostile pieces a driver could hold spliced in place (see Hostile.h). Returns the new
// size.
using DefaultMutator = size_t (*)(uint8_t *Data, size_t Size, size_t MaxSize);
size_t MutateBootInput(const board::PeImage &Real, uint8_t *Data, size_t Size, size_t MaxSize,
                       unsigned Seed, DefaultMutator Mutate);

} // namespace fuzz
