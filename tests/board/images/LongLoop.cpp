// A long run as a boot loader makes one: a kernel image copied and summed a block at a time (a
// buffer on the stack, rewritten and read back), with the UART's flag register polled every few
// blocks as a wait for a key or for the line polls a device. It calls no service, and returns
// EFI_SUCCESS once ROUNDS blocks are done (the sum decides nothing the board can see, and keeps
// the compiler from dropping the loop).
#include "platform/Uefi.h"

namespace {

constexpr UINTN ROUNDS = 2000000; // about 590 million instructions in all
constexpr UINTN WORDS = 32;       // one 256-byte block
constexpr UINTN POLL_EVERY = 64;  // blocks between two reads of UARTFR
// The board's UART base, and UARTFR (PL011 TRM 3.2).
constexpr UINTN UARTFR_ADDRESS = 0x021C0000 + 0x18;

} // namespace

extern "C" EFI_STATUS DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  volatile UINT64 Block[WORDS];
  for (UINTN Word = 0; Word < WORDS; Word++) {
    Block[Word] = Word;
  }
  UINT64 Sum = 0;
  for (UINTN Round = 0; Round < ROUNDS; Round++) {
    for (UINTN Word = 0; Word < WORDS; Word++) {
      const UINT64 Value = Block[Word] * 31 + Round;
      Block[Word] = Value;
      Sum += Value >> 3;
    }
    if (Round % POLL_EVERY == 0) {
      Sum += *reinterpret_cast<volatile UINT32 *>(UARTFR_ADDRESS);
    }
  }
  return Sum == 0x5A5A5A5A5A5A5A5AULL ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
