// The AHCI fuzz target: a program of register accesses and guest-memory stores run against the
// SoC, which hands every access to controller 0's AHCI model by offset and width as a driver's
// loads and stores reach it, with a disk on its port and guest memory the HBA reaches by DMA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// An AHCI input: one byte of set-up, then eight-byte steps.
//   byte 0  bit 0 the vendor registers hold the register program at power-on (the link can come
//           up); bit 1 the disk is writable; bit 2 no disk attached
//   a step  byte 0 bits 0-1: 0 a load, 1 a store at the controller's window, 2 a store of the
//           value's four bytes into guest memory, 3 a reset of the SoC; bits 2-3 the width of an
//           access: AHCI_WIDTHS[bits 2-3]
//           bytes 1-2 the offset (little-endian) in the 64 KiB window, or in guest memory
//           bytes 3-6 the value (little-endian); an 8-byte store repeats it in both halves
// The program ends where a store breaks a rule the SoC names (the board stops the run there).
// Aborts when a register AHCI 1.3.1 makes read-only changes (CAP, PI, VS, CAP2), when
// a link is up that the board's rule keeps down (no disk, or the vendor program missing), when
// the HBA moves data outside the guest memory or past the command's PRDT, or when a refusal
// or a rule is no one printable line.
// Returns how many commands the disk was handed.
uint64_t RunAhciInput(const uint8_t *Data, size_t Size);

inline constexpr unsigned AHCI_WIDTHS[] = {4, 1, 2, 8};
// Where guest memory lies for the HBA, and how much of it there is: the offsets of a step
// reach all of it.
constexpr uint64_t AHCI_GUEST_MEMORY = 0x80000000;
constexpr uint64_t AHCI_GUEST_BYTES = 0x10000;

} // namespace fuzz
