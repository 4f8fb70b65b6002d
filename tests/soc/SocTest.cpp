// The SoC's windows on their own: what an access that reaches a device does to the register
// contents the report reads, and the count of such accesses that tells a reader whether the
// contents can have changed.
#include <gmock/gmock.h>

#include "board/base/Events.h"
#include "board/base/MemoryMap.h"
#include "board/soc/Pl011.h"
#include "board/soc/Soc.h"

namespace {

constexpr uint64_t UART = 0x021C0000;       // the PL011's window
constexpr uint64_t CONTROLLER = 0x03230000; // the first AHCI controller's window

board::MemoryAccess Access(uint64_t Address, bool Write, uint64_t Value = 0) {
  return {Address, 4, Write, Value, 0x200001000};
}

// The register contents may only differ from one look to the next when an access reached a
// device in between; a reader that sees the same count may keep what it read. Each step: a
// plain read that changes nothing stored, UARTFR polls while TXFE is still clear (PL011 TRM
// 3.3.3: each read counts towards the transmitter draining, two here, so the contents show TXFE
// once the second has been made),
// a vendor register write, a write to UARTFR (read-only: ignored), and a byte-wide read the bus
// refuses (it reaches no device).
TEST(Soc, RegistersChangeOnlyWhenTheCountOfAccessesDoes) {
  board::Journal Record;
  board::SocPowerOn PowerOn;
  PowerOn.Txfe = board::TxfeMode::AfterReads;
  PowerOn.TxfeAfterReads = 2;
  board::Soc Devices(PowerOn, Record);
  struct Step {
    const char *Name;
    board::MemoryAccess Made;
    bool Changes; // whether the contents differ afterwards (from the rules above)
  };
  board::MemoryAccess Narrow = Access(UART + board::UARTCR, false);
  Narrow.Width = 1;
  const Step Steps[] = {
      {"UARTCR read", Access(UART + board::UARTCR, false), false},
      {"first UARTFR poll", Access(UART + board::UARTFR, false), false},
      {"second UARTFR poll: TXFE sets", Access(UART + board::UARTFR, false), true},
      {"third UARTFR poll", Access(UART + board::UARTFR, false), false},
      {"vendor register write", Access(CONTROLLER + 0xA8, true, 0xA003FFFE), true},
      {"the same write again", Access(CONTROLLER + 0xA8, true, 0xA003FFFE), false},
      {"UARTFR write, ignored", Access(UART + board::UARTFR, true, 0), false},
      {"byte read of UARTCR, refused", Narrow, false},
  };
  for (const Step &Each : Steps) {
    const auto Before = Devices.Registers();
    const uint64_t CountBefore = Devices.Changes();
    Devices.OnAccess(Each.Made);
    EXPECT_EQ(Each.Changes, Devices.Registers() != Before) << Each.Name;
    if (Devices.Registers() != Before) {
      EXPECT_NE(CountBefore, Devices.Changes()) << Each.Name << ": the contents changed";
    }
  }
}

} // namespace
