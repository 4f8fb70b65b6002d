// libFuzzer target: arbitrary bytes as a disk, its partition table and FAT volumes.
#include "Media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::RunMediaInput(Data, Size);
  return 0;
}
