// Every address and size on the board in one place. Device windows sit at the SoC's physical
// addresses; the firmware's own regions are placed high, away from them and from the image.
#pragma once

#include <cstdint>

namespace board {

// Firmware with its memory protections on leaves the first page unmapped, so that a null
// pointer (or a small offset from one) faults instead of reading whatever sits at 0.
constexpr uint64_t NULL_PAGE_END = 0x1000;

// SoC device windows.
constexpr uint64_t SOC_CONFIG_WORD = 0x01E00100;
constexpr uint64_t SOC_CONFIG_PAGE = 0x01E00000; // the page that holds the configuration word
constexpr uint64_t SOC_CONFIG_PAGE_SIZE = 0x1000;
constexpr uint64_t UART_BASE = 0x021C0000;
constexpr uint64_t UART_WINDOW = 0x1000;
constexpr uint64_t SATA_BASES[4] = {0x03230000, 0x03220000, 0x03210000, 0x03200000};
constexpr uint64_t SATA_WINDOW = 0x10000;
constexpr uint64_t SATA_LOWEST = 0x03200000; // the four windows are contiguous from here
constexpr uint64_t SATA_SPAN = 4 * SATA_WINDOW;

// Where the image goes.
constexpr uint64_t DEFAULT_LOAD_BASE = 0x200000000; // above 4 GiB, not the preferred base
constexpr uint64_t SECOND_LOAD_OFFSET = 0x100000;   // where --load-twice puts the second copy

// Opaque handle values, never mapped: the image handle sits just below the published ones.
constexpr uint64_t HANDLE_BASE = 0x400000000;
constexpr uint64_t IMAGE_HANDLE = HANDLE_BASE - 0x1000;
constexpr uint64_t HANDLE_STRIDE = 0x10;

// Pool memory, handed out by AllocatePool. Each buffer gets pages of its own, mapped when it is
// allocated, next to a guard page that is never mapped (see Pool.h for the layout).
constexpr uint64_t POOL_BASE = 0x500000000;
constexpr uint64_t POOL_SIZE = 0x1000000;
// Each buffer's pages are a mapping of their own, and Unicorn aborts the whole process (an
// assertion in its physical map) at about a thousand mappings, each new one costing more than
// the last: the pool refuses more buffers than this, as a pool with guard pages runs out of
// pages long before its bytes.
constexpr unsigned POOL_MAX_BUFFERS = 256;

// Firmware: the system table and the boot-services table on one read-only page, and a page of
// traps, one per boot-service slot plus the one the entry returns to.
constexpr uint64_t FIRMWARE_BASE = 0x600000000;
constexpr uint64_t FIRMWARE_SIZE = 0x1000;
constexpr uint64_t SYSTEM_TABLE = FIRMWARE_BASE;
constexpr uint64_t BOOT_SERVICES = FIRMWARE_BASE + 0x100;
constexpr uint64_t TRAP_BASE = 0x600010000;
constexpr uint64_t TRAP_SIZE = 0x1000;
constexpr uint64_t TRAP_STRIDE = 4; // one instruction per trap
constexpr unsigned RETURN_TRAP_SLOT = 63;
constexpr uint64_t RETURN_TRAP = TRAP_BASE + TRAP_STRIDE * RETURN_TRAP_SLOT;

// The stack the entry runs on; AAPCS64 wants the entry's SP 16-byte aligned.
constexpr uint64_t STACK_TOP = 0x700010000;
constexpr uint64_t STACK_SIZE = 0x10000;
constexpr uint64_t STACK_BASE = STACK_TOP - STACK_SIZE;
constexpr uint64_t ENTRY_SP = STACK_TOP - 0x100;
// The page below the stack is never mapped: a stack overflow faults there instead of writing
// over whatever lies below.
constexpr uint64_t STACK_GUARD = STACK_BASE - 0x1000;
static_assert(ENTRY_SP % 16 == 0, "AAPCS64: SP is 16-byte aligned at a public interface");

// What a failing AllocatePool leaves behind when told to leave junk.
constexpr uint64_t JUNK_POINTER = 0x0BAD0BAD0BAD0;

// Fill patterns that make stale or unowned memory recognisable.
constexpr uint8_t POOL_FILL = 0xAF;     // old data in fresh pool memory
constexpr uint8_t FREED_FILL = 0xDF;    // what freed pool memory holds
constexpr uint8_t UNLOADED_FILL = 0xDE; // what an unloaded image's memory holds
constexpr uint8_t STACK_FILL = 0xCD;

constexpr uint64_t PAGE_SIZE = 0x1000;
constexpr uint64_t PageDown(uint64_t A) { return A & ~(PAGE_SIZE - 1); }
constexpr uint64_t PageUp(uint64_t A) { return (A + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

static_assert(SOC_CONFIG_PAGE == PageDown(SOC_CONFIG_WORD));
// Nothing the board maps may reach into the null page or the stack's guard page.
static_assert(NULL_PAGE_END == PAGE_SIZE && SOC_CONFIG_PAGE >= NULL_PAGE_END);
static_assert(STACK_GUARD == STACK_BASE - PAGE_SIZE && STACK_BASE % PAGE_SIZE == 0);
static_assert(TRAP_BASE + TRAP_SIZE <= STACK_GUARD && POOL_BASE + POOL_SIZE <= FIRMWARE_BASE);
static_assert(POOL_BASE % PAGE_SIZE == 0 && POOL_SIZE % PAGE_SIZE == 0);
static_assert(SATA_LOWEST == SATA_BASES[3] &&
              SATA_BASES[0] + SATA_WINDOW == SATA_LOWEST + SATA_SPAN);
static_assert(BOOT_SERVICES + 376 <= FIRMWARE_BASE + FIRMWARE_SIZE);
static_assert(RETURN_TRAP < TRAP_BASE + TRAP_SIZE);

} // namespace board
