// libFuzzer target: the loader on arbitrary file bytes.
#include "Harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::RunLoaderInput(Data, Size);
  return 0;
}
