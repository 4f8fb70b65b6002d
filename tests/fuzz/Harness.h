// What the fuzz targets run on one input, shared by the libFuzzer builds (make fuzz) and by the
// regression runner of the normal test build, which replays every input that ever failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/loader/PeImage.h"

namespace fuzz {

// Instructions a mutated image may run per entry: a default boot needs 800, the stuck-TXFE
// wait 5 million, so this cuts runaway code short without cutting the normal path.
constexpr uint64_t FUZZ_BUDGET = 200000;

// The loader on arbitrary file bytes: ParsePeImage, then the protection profile of what it
// accepts. Aborts when an error is not one printable line or an accepted image could not be
// mapped as it stands (see CheckMappable).
void RunLoaderInput(const uint8_t *Data, size_t Size);

// The real image with its sections' raw data, in section order, overwritten by Data (as far as
// it goes), parsed and booted with FUZZ_BUDGET, its report and JSON written to nowhere.
void RunBootInput(const board::PeImage &Real, const uint8_t *Data, size_t Size);

// The real image's sections' raw data in section order: the input that boots it unchanged.
std::vector<uint8_t> BootSeed(const board::PeImage &Real);

} // namespace fuzz
