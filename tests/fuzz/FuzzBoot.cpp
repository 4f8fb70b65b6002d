// libFuzzer target: whole boots of the real image with its code and data mutated. The image is
// FUZZ_DRIVER_IMAGE (default: the build's). With FUZZ_WRITE_SEED=FILE it writes the input that
// boots the image unchanged to FILE and exits, so that a run can seed its corpus from the build.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "Harness.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::RunBootInput(*Real, Data, Size);
  return 0;
}
