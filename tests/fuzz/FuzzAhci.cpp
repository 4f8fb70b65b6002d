// libFuzzer target: programs of AHCI register accesses and guest-memory stores (see AhciFuzz.h).
#include "AhciFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::RunAhciInput(Data, Size);
  return 0;
}
