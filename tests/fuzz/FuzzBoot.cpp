// libFuzzer target: whole boots of the real image with its code and data mutated and the board's
// configuration taken from the input (see Harness.h). The image is FUZZ_DRIVER_IMAGE (default:
// the build's). With FUZZ_WRITE_SEED=FILE it writes the input that boots the image unchanged to
// FILE and exits, so that a run can seed its corpus from the build.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "Harness.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *Data, size_t Size, size_t MaxSize);

namespace {
std::optional<board::PeImage> Real;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *Path = std::getenv("FUZZ_DRIVER_IMAGE");
  std::string Error;
  Real = board::LoadPeImage(Path != nullptr ? Path : DRIVER_IMAGE, Error);
  if (!Real) {
    std::fprintf(stderr, "fuzz_boot: %s\n", Error.c_str());
    std::exit(2);
  }
  if (const char *Seed = std::getenv("FUZZ_WRITE_SEED")) {
    const auto Bytes = fuzz::BootSeed(*Real);
    std::ofstream(Seed, std::ios::binary)
        .write(reinterpret_cast<const char *>(Bytes.data()),
               static_cast<std::streamsize>(Bytes.size()));
    std::exit(0);
  }
  return 0;
}

// Byte flips alone almost never make a system instruction, a service call or a pointer at the
// firmware's tables: a share of the mutations splice such pieces in.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *Data, size_t Size, size_t MaxSize,
                                          unsigned int Seed) {
  return fuzz::MutateBootInput(*Real, Data, Size, MaxSize, Seed, LLVMFuzzerMutate);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::RunBootInput(*Real, Data, Size);
  return 0;
}
