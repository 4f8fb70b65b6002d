// Every address and size on the board in one place, and the table of the board's regions that
// the board maps, the load address is checked against and the report names addresses by. Device
// windows sit at the SoC's physical addresses; the firmware's own regions are placed high, away
// from them and from the image.
#pragma once

#include <cstdint>

namespace board {

// The board maps memory in pages of this size, each with one protection.
constexpr uint64_t PAGE_SIZE = 0x1000;
constexpr uint64_t PageDown(uint64_t A) { return A & ~(PAGE_SIZE - 1); }
constexpr uint64_t PageUp(uint64_t A) { return (A + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

// Firmware with its memory protections on leaves the first page unmapped, so that a null
// pointer (or a small offset from one) faults instead of reading whatever sits at 0.
constexpr uint64_t NULL_PAGE_END = PAGE_SIZE;

// SoC device windows.
constexpr uint64_t SOC_CONFIG_WORD = 0x01E00100;
constexpr uint64_t SOC_CONFIG_PAGE = 0x01E00000; // the page that holds the configuration word
constexpr uint64_t SOC_CONFIG_PAGE_SIZE = PAGE_SIZE;
constexpr uint64_t UART_BASE = 0x021C0000;
constexpr uint64_t UART_WINDOW = PAGE_SIZE;
constexpr uint64_t SATA_BASES[4] = {0x03230000, 0x03220000, 0x03210000, 0x03200000};
constexpr uint64_t SATA_WINDOW = 0x10000;
constexpr uint64_t SATA_LOWEST = 0x03200000; // the four windows are contiguous from here
constexpr uint64_t SATA_SPAN = 4 * SATA_WINDOW;

// Memory AllocatePages hands out, below 4 GiB so that a request for pages under a 32-bit limit
// (AllocateMaxAddress, a DMA buffer) can be met. Each allocation's pages are mapped when it is
// made, with an unmapped guard page beside them where one fits (see Pages.h). The region is
// the most --memory may give; a boot has DEFAULT_MEMORY_SIZE of it, as a machine has at least.
constexpr uint64_t PAGE_MEMORY_BASE = 0x80000000;
constexpr uint64_t PAGE_MEMORY_SIZE = 0x80000000;
constexpr uint64_t DEFAULT_MEMORY_SIZE = 0x40000000;
constexpr uint64_t MIN_MEMORY_SIZE = 0x100000;
// UEFI 2.10 section 2.3.6: on AArch64 the runtime regions of the map are 64 KiB aligned and a
// whole number of 64 KiB, so that an OS with 64 KiB pages can map them.
constexpr uint64_t RUNTIME_GRANULE = 0x10000;
static_assert(DEFAULT_MEMORY_SIZE <= PAGE_MEMORY_SIZE && MIN_MEMORY_SIZE % RUNTIME_GRANULE == 0);

// Where the image goes. Each load gets a room of whole MiB that its image fits in, at least
// LOAD_SLOT_SIZE; --load-twice puts the second copy one room above the first.
constexpr uint64_t DEFAULT_LOAD_BASE = 0x200000000; // above 4 GiB, not the preferred base
constexpr uint64_t LOAD_SLOT_SIZE = 0x100000;
constexpr uint64_t LoadSlotSize(uint64_t SizeOfImage) {
  const uint64_t Rounded = (SizeOfImage + LOAD_SLOT_SIZE - 1) & ~(LOAD_SLOT_SIZE - 1);
  return Rounded > LOAD_SLOT_SIZE ? Rounded : LOAD_SLOT_SIZE;
}
// The largest SizeOfImage the board lays out: as large as the largest file it reads.
constexpr uint64_t MAX_IMAGE_SIZE = 64ULL * 1024 * 1024;
static_assert(LoadSlotSize(0x4000) == LOAD_SLOT_SIZE && LoadSlotSize(0x100001) == 0x200000);

// Opaque handle values, never mapped. The handles the firmware makes for itself (the image
// handle of each image, IMAGE_HANDLE + the image's index, and the consoles) sit in
// [IMAGE_HANDLE, HANDLE_BASE), just below those an image makes.
constexpr uint64_t HANDLE_BASE = 0x400000000;
constexpr uint64_t IMAGE_HANDLE = HANDLE_BASE - PAGE_SIZE;
constexpr uint64_t HANDLE_STRIDE = 0x10;
// The handle values the board hands out, from the image handle up: room for 4095 handles.
constexpr uint64_t HANDLE_RANGE = 0x10000;

// The firmware's own handles, between the image handle and the driver's: the console devices
// (UEFI 4.3.1, ConsoleInHandle, ConsoleOutHandle and StandardErrorHandle).
constexpr uint64_t CONSOLE_IN_HANDLE = HANDLE_BASE - 0x30;
constexpr uint64_t CONSOLE_OUT_HANDLE = HANDLE_BASE - 0x20;
constexpr uint64_t STANDARD_ERROR_HANDLE = HANDLE_BASE - 0x10;
// ConIn's WaitForKey: an event value that is never signalled, as no key is ever pending.
constexpr uint64_t WAIT_FOR_KEY_EVENT = HANDLE_BASE - 0x40;
// The handle of the firmware's own protocols that belong to no device: device path utilities,
// device path to text, decompress.
constexpr uint64_t FIRMWARE_PROTOCOLS_HANDLE = HANDLE_BASE - 0x60;
// The firmware's own image handle: the agent of the opens HandleProtocol makes (UEFI 2.10
// section 7.3, HandleProtocol). OpenProtocolInformation lists it, so it is a handle of the
// database a caller can use; a handle carries at least one protocol, and the firmware's are its
// own protocols', so it is that handle.
constexpr uint64_t FIRMWARE_IMAGE_HANDLE = FIRMWARE_PROTOCOLS_HANDLE;
// The handle of the firmware's AHCI driver: its driver binding, the agent of its opens.
constexpr uint64_t AHCI_DRIVER_HANDLE = HANDLE_BASE - 0x70;
// Opaque RegisterProtocolNotify registration keys (UEFI 2.10 section 7.3), never mapped, apart
// from every handle so that one is never taken for the other.
constexpr uint64_t NOTIFY_KEY_BASE = 0x480000000;
constexpr uint64_t NOTIFY_KEY_STRIDE = 0x10;
constexpr uint64_t NOTIFY_KEY_RANGE = 0x10000;
// RegisterKeyNotify's opaque handles (UEFI 2.10 section 12.2.5), never mapped.
constexpr uint64_t KEY_NOTIFY_HANDLE_BASE = 0x490000000;
constexpr uint64_t KEY_NOTIFY_HANDLE_STRIDE = 0x10;
static_assert(KEY_NOTIFY_HANDLE_BASE >= NOTIFY_KEY_BASE + NOTIFY_KEY_RANGE);

// Where a load address may put the image: above the SoC's first 4 GiB, where the devices are,
// and below the handles.
constexpr uint64_t LOAD_BASE_LOWEST = 0x100000000;
constexpr uint64_t LOAD_BASE_LIMIT = HANDLE_BASE;

// Event handles (CreateEvent): opaque values, never mapped, apart from the handles.
constexpr uint64_t EVENT_BASE = 0x401000000;
constexpr uint64_t EVENT_RANGE = 0x100000;

// Pool memory, handed out by AllocatePool. Each buffer gets pages of its own, mapped when it is
// allocated, next to a guard page that is never mapped (see Pool.h for the layout).
constexpr uint64_t POOL_BASE = 0x500000000;
constexpr uint64_t POOL_SIZE = 0x1000000;
// Each buffer's pages are a mapping of their own, and Unicorn aborts the whole process (an
// assertion in its physical map) at about a thousand mappings, each new one costing more than
// the last: the pool refuses more buffers than this, as a pool with guard pages runs out of
// pages long before its bytes.
constexpr unsigned POOL_MAX_BUFFERS = 256;

// The emulator library keeps each mapping as a section of its physical map, 1,022 at most
// beside its own, and aborts the process (an assertion, no error returned) on the next: the
// machine refuses to map more than MAX_MAPPINGS at once, so that an input meets a named limit
// of the board and never the library's. Of those, the images' headers and sections may hold
// MAX_IMAGE_MAPPINGS: the rest is the pool's, the page allocations' and the board's own regions'.
constexpr unsigned MAX_MAPPINGS = 1000;
constexpr unsigned MAX_IMAGE_MAPPINGS = 600;

// Firmware: the system table and everything it points at on one read-only page (the tables,
// the console protocols and their modes, the vendor string, the configuration table), and a
// page of traps, one per firmware function plus the returns.
constexpr uint64_t FIRMWARE_BASE = 0x600000000;
constexpr uint64_t FIRMWARE_SIZE = PAGE_SIZE;
constexpr uint64_t SYSTEM_TABLE = FIRMWARE_BASE;
constexpr uint64_t BOOT_SERVICES = FIRMWARE_BASE + 0x100;       // 376 bytes
constexpr uint64_t RUNTIME_SERVICES = FIRMWARE_BASE + 0x280;    // 136 bytes
constexpr uint64_t CONSOLE_IN = FIRMWARE_BASE + 0x310;          // 24 bytes
constexpr uint64_t CONSOLE_OUT = FIRMWARE_BASE + 0x330;         // 80 bytes, then its mode
constexpr uint64_t CONSOLE_OUT_MODE = FIRMWARE_BASE + 0x380;    // 24 bytes
constexpr uint64_t STANDARD_ERROR = FIRMWARE_BASE + 0x3A0;      // 80 bytes, then its mode
constexpr uint64_t STANDARD_ERROR_MODE = FIRMWARE_BASE + 0x3F0; // 24 bytes
constexpr uint64_t RT_PROPERTIES_TABLE = FIRMWARE_BASE + 0x410; // 8 bytes
constexpr uint64_t FIRMWARE_VENDOR = FIRMWARE_BASE + 0x420;     // CHAR16, up to 0x60 bytes
constexpr uint64_t FIRMWARE_VENDOR_ROOM = 0x60;
constexpr uint64_t CONSOLE_IN_EX = FIRMWARE_BASE + 0x480; // 48 bytes
// The firmware's own protocols (UEFI 2.10 sections 10.5, 10.6 and 19.5).
constexpr uint64_t DEVICE_PATH_UTILITIES = FIRMWARE_BASE + 0x4B0; // 64 bytes
constexpr uint64_t DEVICE_PATH_TO_TEXT = FIRMWARE_BASE + 0x4F0;   // 16 bytes
constexpr uint64_t DECOMPRESS = FIRMWARE_BASE + 0x500;            // 16 bytes
// The firmware's AHCI driver: its EFI_DRIVER_BINDING_PROTOCOL, then the GUIDs its opens name.
constexpr uint64_t AHCI_DRIVER_BINDING = FIRMWARE_BASE + 0x510; // 48 bytes
constexpr uint64_t AHCI_DRIVER_GUIDS = FIRMWARE_BASE + 0x540;   // 16 bytes
// Its EFI_ATA_PASS_THRU_PROTOCOL on each controller it binds (UEFI 2.10 section 13.13), one slot
// per controller in the driver's table order: the eight members, then EFI_ATA_PASS_THRU_MODE.
constexpr uint64_t ATA_PASS_THRU = FIRMWARE_BASE + 0x550;
constexpr uint64_t ATA_PASS_THRU_STRIDE = 0x50; // 64 bytes of members, the mode's 8
constexpr uint64_t ATA_PASS_THRU_MODE = 0x40;   // within a slot
// The configuration table's entries, 24 bytes each, to the end of the page.
constexpr uint64_t CONFIGURATION_TABLE = FIRMWARE_BASE + 0x800;
constexpr unsigned MAX_CONFIGURATION_TABLES = (FIRMWARE_SIZE - 0x800) / 24;
static_assert(BOOT_SERVICES + 376 <= RUNTIME_SERVICES && RUNTIME_SERVICES + 136 <= CONSOLE_IN &&
              CONSOLE_IN + 24 <= CONSOLE_OUT && CONSOLE_OUT + 80 <= CONSOLE_OUT_MODE &&
              CONSOLE_OUT_MODE + 24 <= STANDARD_ERROR &&
              STANDARD_ERROR + 80 <= STANDARD_ERROR_MODE &&
              STANDARD_ERROR_MODE + 24 <= RT_PROPERTIES_TABLE &&
              RT_PROPERTIES_TABLE + 8 <= FIRMWARE_VENDOR &&
              FIRMWARE_VENDOR + FIRMWARE_VENDOR_ROOM <= CONSOLE_IN_EX &&
              CONSOLE_IN_EX + 48 <= DEVICE_PATH_UTILITIES &&
              DEVICE_PATH_UTILITIES + 64 <= DEVICE_PATH_TO_TEXT &&
              DEVICE_PATH_TO_TEXT + 16 <= DECOMPRESS && DECOMPRESS + 16 <= AHCI_DRIVER_BINDING &&
              AHCI_DRIVER_BINDING + 48 <= AHCI_DRIVER_GUIDS &&
              AHCI_DRIVER_GUIDS + 16 <= ATA_PASS_THRU &&
              ATA_PASS_THRU + 4 * ATA_PASS_THRU_STRIDE <= CONFIGURATION_TABLE &&
              ATA_PASS_THRU_MODE + 8 <= ATA_PASS_THRU_STRIDE && MAX_CONFIGURATION_TABLES == 85);
constexpr uint64_t TRAP_BASE = 0x600010000;
constexpr uint64_t TRAP_SIZE = PAGE_SIZE;
constexpr uint64_t TRAP_STRIDE = 4; // one instruction per trap
constexpr unsigned TRAP_SLOTS = TRAP_SIZE / TRAP_STRIDE;

// The trap page's slots by owner, each range [First, First + Count): every function pointer
// the firmware hands out points at a slot of its owner's range. Slots outside every range are
// free and trap as calls nobody serves.
struct TrapRange {
  unsigned First;
  unsigned Count;
  const char *Owner; // how a stray call into the range is named

  constexpr unsigned End() const { return First + Count; }
  constexpr bool Contains(unsigned Slot) const { return Slot >= First && Slot - First < Count; }
};
// UEFI 2.10 section 4.4: the 44 boot services, RaiseTPL first and CreateEventEx last.
constexpr TrapRange BOOT_SERVICE_TRAPS{0, 44, "boot services"};
// Where guest functions the board calls itself (notify functions and the like) return to.
constexpr TrapRange BOARD_RETURN_TRAPS{48, 15, "board returns"};
// Where the entry point returns to.
constexpr TrapRange ENTRY_RETURN_TRAPS{63, 1, "entry return"};
// UEFI 2.10 section 4.5: the 14 runtime services, GetTime first and QueryVariableInfo last.
constexpr TrapRange RUNTIME_SERVICE_TRAPS{64, 14, "runtime services"};
// The members of the console protocols: simple text input and output.
constexpr TrapRange CONSOLE_TRAPS{96, 32, "console protocols"};
// The members of the firmware's own protocols: device path utilities and to-text, decompress.
constexpr TrapRange FIRMWARE_PROTOCOL_TRAPS{128, 16, "firmware protocols"};
// The members of the disk protocols: block I/O and disk I/O.
// The firmware's own drivers: the AHCI bus driver's binding (Supported, Start, Stop), then the
// seven members of its ATA pass-thru protocol.
constexpr TrapRange FIRMWARE_DRIVER_TRAPS{144, 10, "firmware drivers"};
constexpr TrapRange DISK_TRAPS{256, 64, "disk protocols"};
// The members of the file system protocols the firmware's FAT driver serves.
constexpr TrapRange FILE_TRAPS{896, 16, "file system protocols"};
constexpr TrapRange TRAP_RANGES[] = {
    BOOT_SERVICE_TRAPS,    BOARD_RETURN_TRAPS, ENTRY_RETURN_TRAPS,
    RUNTIME_SERVICE_TRAPS, CONSOLE_TRAPS,      FIRMWARE_PROTOCOL_TRAPS,
    FIRMWARE_DRIVER_TRAPS, DISK_TRAPS,         FILE_TRAPS};

// The ranges are in slot order, none overlapping the next, all inside the trap page.
constexpr bool TrapRangesInOrder() {
  for (unsigned Index = 0; Index < sizeof TRAP_RANGES / sizeof TRAP_RANGES[0]; Index++) {
    const TrapRange &R = TRAP_RANGES[Index];
    if (R.Count == 0 || R.End() > TRAP_SLOTS ||
        (Index > 0 && TRAP_RANGES[Index - 1].End() > R.First)) {
      return false;
    }
  }
  return true;
}
static_assert(TrapRangesInOrder());
static_assert(TRAP_SLOTS == 1024 && BOOT_SERVICE_TRAPS.End() == 44 &&
              BOARD_RETURN_TRAPS.End() == 63 && RUNTIME_SERVICE_TRAPS.End() == 78 &&
              CONSOLE_TRAPS.End() == 128 && DISK_TRAPS.End() == 320);

constexpr uint64_t TrapAddress(unsigned Slot) { return TRAP_BASE + TRAP_STRIDE * Slot; }
constexpr unsigned RETURN_TRAP_SLOT = ENTRY_RETURN_TRAPS.First;
constexpr uint64_t RETURN_TRAP = TrapAddress(RETURN_TRAP_SLOT);
static_assert(RETURN_TRAP_SLOT == 63);

// The disks' protocols: one read-only page per disk and per partition on one, with its Block I/O
// and Disk I/O protocols, the media they share and its device path
// (board/firmware/disks/DiskLayouts.h). The command line gives at most MAX_DISKS disks; the
// partitions found on them take the pages after.
constexpr unsigned MAX_DISKS = 8;
constexpr unsigned MAX_DISK_PAGES = 64;
constexpr uint64_t DISK_PROTOCOL_BASE = 0x610000000;
constexpr uint64_t DISK_PROTOCOL_SIZE = MAX_DISK_PAGES * PAGE_SIZE;

// The firmware's file system protocols (board/firmware/disks/FatFiles.h): a simple file system per
// FAT volume in the first page, then one EFI_FILE_PROTOCOL per open file.
constexpr uint64_t FILE_PROTOCOL_BASE = 0x620000000;
constexpr uint64_t FILE_PROTOCOL_SIZE = 0x10000;
constexpr uint64_t FILE_SYSTEM_STRIDE = 32;
constexpr unsigned MAX_FILE_SYSTEMS = MAX_DISK_PAGES;
constexpr uint64_t OPEN_FILE_BASE = FILE_PROTOCOL_BASE + PAGE_SIZE;
constexpr uint64_t OPEN_FILE_STRIDE = 128;
constexpr unsigned MAX_OPEN_FILES = (FILE_PROTOCOL_SIZE - PAGE_SIZE) / OPEN_FILE_STRIDE;
static_assert(MAX_FILE_SYSTEMS * FILE_SYSTEM_STRIDE <= PAGE_SIZE && MAX_OPEN_FILES == 480);

// The firmware's records of each loaded image (UEFI 2.10 section 9.1): its
// EFI_LOADED_IMAGE_PROTOCOL and its device path, one slot per load, in data memory the image may
// write (it may set Unload).
constexpr uint64_t IMAGE_RECORD_BASE = 0x600040000;
constexpr uint64_t IMAGE_RECORD_STRIDE = 0x800; // one slot per image
// The images one boot may load, those of the command line and those loaded by images alike:
// one records slot and one image handle each.
constexpr unsigned MAX_IMAGES = 32;
constexpr uint64_t IMAGE_RECORD_SIZE = MAX_IMAGES * IMAGE_RECORD_STRIDE;
// Where the firmware puts the ChildHandleBuffer of each Stop it calls (UEFI 2.10 section
// 11.1.3), read-only to the guest: one buffer per depth of the firmware's calls into the guest,
// so that a Stop calling DisconnectController, whose Stops get buffers of their own, still reads
// its own; each room for 1,024 handles, every handle the database holds.
constexpr uint64_t CHILD_HANDLE_BUFFERS = 0x620100000;
constexpr uint64_t CHILD_HANDLE_BUFFER_HANDLES = 1024;
constexpr uint64_t CHILD_HANDLE_BUFFER_SIZE = CHILD_HANDLE_BUFFER_HANDLES * 8;
constexpr unsigned CHILD_HANDLE_DEPTHS = BOARD_RETURN_TRAPS.Count + 1; // the top, then each call
constexpr uint64_t CHILD_HANDLE_SIZE = CHILD_HANDLE_DEPTHS * CHILD_HANDLE_BUFFER_SIZE;
constexpr uint64_t ChildHandleBuffer(unsigned Depth) {
  return CHILD_HANDLE_BUFFERS + Depth * CHILD_HANDLE_BUFFER_SIZE;
}
// Where LoadImage keeps what it hands the file protocol of the volume it reads an image from
// (UEFI 2.10 section 7.4): the out-pointers, the file's name and the piece read, in memory of
// the firmware's own that no FreePool reaches; one room per depth of the firmware's calls into
// the guest, as a file protocol member may itself call LoadImage.
constexpr uint64_t LOAD_SCRATCH_BASE = 0x620200000;
constexpr uint64_t LOAD_SCRATCH_STRIDE = 0x9000;
constexpr uint64_t LOAD_SCRATCH_SIZE = CHILD_HANDLE_DEPTHS * LOAD_SCRATCH_STRIDE;
constexpr uint64_t LoadScratch(unsigned Depth) {
  return LOAD_SCRATCH_BASE + Depth * LOAD_SCRATCH_STRIDE;
}
// Where the firmware's walk of a volume (the files a driver serves) keeps what it hands the
// driver's file protocols: out-pointers, sizes, names and the buffers the driver fills. The
// driver writes there, so it is read-write data, mapped only in a boot with disks.
constexpr uint64_t FILE_WALK_BASE = 0x630000000;
constexpr uint64_t FILE_WALK_SIZE = 0x20000;

// The stack the entry runs on; AAPCS64 wants the entry's SP 16-byte aligned.
constexpr uint64_t STACK_TOP = 0x700010000;
constexpr uint64_t STACK_SIZE = 0x10000;
constexpr uint64_t STACK_BASE = STACK_TOP - STACK_SIZE;
constexpr uint64_t ENTRY_SP = STACK_TOP - 0x100;
// The page below the stack is never mapped: a stack overflow faults there instead of writing
// over whatever lies below.
constexpr uint64_t STACK_GUARD = STACK_BASE - PAGE_SIZE;
static_assert(ENTRY_SP % 16 == 0, "AAPCS64: SP is 16-byte aligned at a public interface");

// What a failing AllocatePool leaves behind when told to leave junk.
constexpr uint64_t JUNK_POINTER = 0x0BAD0BAD0BAD0;

// Fill patterns that make stale or unowned memory recognisable.
constexpr uint8_t POOL_FILL = 0xAF;     // old data in fresh pool memory
constexpr uint8_t FREED_FILL = 0xDF;    // what freed pool memory holds
constexpr uint8_t UNLOADED_FILL = 0xDE; // what an unloaded image's memory holds
constexpr uint8_t STACK_FILL = 0xCD;

static_assert(SOC_CONFIG_PAGE == PageDown(SOC_CONFIG_WORD));
// Nothing the board maps may reach into the null page or the stack's guard page.
static_assert(NULL_PAGE_END == PAGE_SIZE && SOC_CONFIG_PAGE >= NULL_PAGE_END);
static_assert(STACK_GUARD == STACK_BASE - PAGE_SIZE && STACK_BASE % PAGE_SIZE == 0);
static_assert(TRAP_BASE + TRAP_SIZE <= STACK_GUARD && POOL_BASE + POOL_SIZE <= FIRMWARE_BASE);
static_assert(POOL_BASE % PAGE_SIZE == 0 && POOL_SIZE % PAGE_SIZE == 0);
static_assert(SATA_LOWEST == SATA_BASES[3] &&
              SATA_BASES[0] + SATA_WINDOW == SATA_LOWEST + SATA_SPAN);
static_assert(RETURN_TRAP < TRAP_BASE + TRAP_SIZE);
// Every image's handle lies below the firmware's other handles.
static_assert(IMAGE_HANDLE + MAX_IMAGES <= FIRMWARE_IMAGE_HANDLE);
static_assert(DEFAULT_LOAD_BASE >= LOAD_BASE_LOWEST && DEFAULT_LOAD_BASE < LOAD_BASE_LIMIT);

// How the board maps a region: not at all (its addresses fault or are never dereferenced), as a
// device window every access of which goes to a device model, read-only data, code, read-write
// data, or page by page as buffers are handed out.
enum class RegionMapping { Never, Device, ReadOnly, Code, Data, PerBuffer };

// One region of the board's address space: [Begin, Begin + Size).
struct BoardRegion {
  uint64_t Begin;
  uint64_t Size;
  const char *Name; // how messages and the report name an address inside it
  RegionMapping Mapping;

  constexpr uint64_t End() const { return Begin + Size; }
  constexpr bool Contains(uint64_t Address) const {
    return Address >= Begin && Address - Begin < Size;
  }
};

constexpr BoardRegion NULL_PAGE_REGION{0, NULL_PAGE_END, "null page", RegionMapping::Never};
constexpr BoardRegion CONFIG_PAGE_REGION{SOC_CONFIG_PAGE, SOC_CONFIG_PAGE_SIZE,
                                         "configuration word page", RegionMapping::Device};
constexpr BoardRegion UART_REGION{UART_BASE, UART_WINDOW, "UART window", RegionMapping::Device};
constexpr BoardRegion SATA_REGIONS[4] = {
    {SATA_BASES[0], SATA_WINDOW, "SATA window", RegionMapping::Device},
    {SATA_BASES[1], SATA_WINDOW, "SATA window", RegionMapping::Device},
    {SATA_BASES[2], SATA_WINDOW, "SATA window", RegionMapping::Device},
    {SATA_BASES[3], SATA_WINDOW, "SATA window", RegionMapping::Device}};
// Handle values are never mapped, but an image address equal to a handle would make the two
// indistinguishable in every record.
constexpr BoardRegion HANDLE_REGION{IMAGE_HANDLE, HANDLE_BASE + HANDLE_RANGE - IMAGE_HANDLE,
                                    "handle range", RegionMapping::Never};
constexpr BoardRegion NOTIFY_KEY_REGION{NOTIFY_KEY_BASE, NOTIFY_KEY_RANGE,
                                        "notify registration range", RegionMapping::Never};
constexpr BoardRegion EVENT_REGION{EVENT_BASE, EVENT_RANGE, "event range", RegionMapping::Never};
constexpr BoardRegion PAGE_MEMORY_REGION{PAGE_MEMORY_BASE, PAGE_MEMORY_SIZE, "page memory",
                                         RegionMapping::PerBuffer};
constexpr BoardRegion POOL_REGION{POOL_BASE, POOL_SIZE, "pool", RegionMapping::PerBuffer};
// The runtime regions, each one granule (2.3.6): the tables' page and the traps' page at its
// start, the rest of it unused.
constexpr BoardRegion FIRMWARE_REGION{FIRMWARE_BASE, RUNTIME_GRANULE, "firmware tables",
                                      RegionMapping::ReadOnly};
constexpr BoardRegion TRAP_REGION{TRAP_BASE, RUNTIME_GRANULE, "firmware traps",
                                  RegionMapping::Code};
static_assert(FIRMWARE_BASE % RUNTIME_GRANULE == 0 && TRAP_BASE % RUNTIME_GRANULE == 0 &&
              FIRMWARE_SIZE <= RUNTIME_GRANULE && TRAP_SIZE <= RUNTIME_GRANULE);
constexpr BoardRegion IMAGE_RECORD_REGION{IMAGE_RECORD_BASE, IMAGE_RECORD_SIZE,
                                          "loaded image records", RegionMapping::Data};
constexpr BoardRegion DISK_PROTOCOL_REGION{DISK_PROTOCOL_BASE, DISK_PROTOCOL_SIZE, "disk protocols",
                                           RegionMapping::ReadOnly};
constexpr BoardRegion FILE_PROTOCOL_REGION{FILE_PROTOCOL_BASE, FILE_PROTOCOL_SIZE,
                                           "file system protocols", RegionMapping::ReadOnly};
constexpr BoardRegion CHILD_HANDLE_REGION{CHILD_HANDLE_BUFFERS, CHILD_HANDLE_SIZE,
                                          "child handle buffers", RegionMapping::ReadOnly};
constexpr BoardRegion LOAD_SCRATCH_REGION{LOAD_SCRATCH_BASE, LOAD_SCRATCH_SIZE,
                                          "firmware load buffers", RegionMapping::Data};
constexpr BoardRegion FILE_WALK_REGION{FILE_WALK_BASE, FILE_WALK_SIZE, "firmware file buffers",
                                       RegionMapping::Data};
constexpr BoardRegion STACK_GUARD_REGION{STACK_GUARD, PAGE_SIZE, "stack guard page",
                                         RegionMapping::Never};
constexpr BoardRegion STACK_REGION{STACK_BASE, STACK_SIZE, "stack", RegionMapping::Data};

// Every region of the board, in address order. The image is not among them: it goes where the
// load address says, which must stay clear of all of these.
constexpr BoardRegion BOARD_REGIONS[] = {
    NULL_PAGE_REGION,     CONFIG_PAGE_REGION,  UART_REGION,         SATA_REGIONS[3],
    SATA_REGIONS[2],      SATA_REGIONS[1],     SATA_REGIONS[0],     PAGE_MEMORY_REGION,
    HANDLE_REGION,        EVENT_REGION,        NOTIFY_KEY_REGION,   POOL_REGION,
    FIRMWARE_REGION,      TRAP_REGION,         IMAGE_RECORD_REGION, DISK_PROTOCOL_REGION,
    FILE_PROTOCOL_REGION, CHILD_HANDLE_REGION, LOAD_SCRATCH_REGION, FILE_WALK_REGION,
    STACK_GUARD_REGION,   STACK_REGION};

// Each region ends at or before the next begins, and each mapped one is whole pages.
constexpr bool RegionsInOrder() {
  for (unsigned Index = 0; Index < sizeof BOARD_REGIONS / sizeof BOARD_REGIONS[0]; Index++) {
    const BoardRegion &R = BOARD_REGIONS[Index];
    if (R.Size == 0 || (Index > 0 && BOARD_REGIONS[Index - 1].End() > R.Begin)) {
      return false;
    }
    if (R.Mapping != RegionMapping::Never &&
        (R.Begin % PAGE_SIZE != 0 || R.Size % PAGE_SIZE != 0)) {
      return false;
    }
  }
  return true;
}
static_assert(RegionsInOrder());

// The board region Address lies in, or null when it lies in none.
constexpr const BoardRegion *RegionOfAddress(uint64_t Address) {
  for (const BoardRegion &R : BOARD_REGIONS) {
    if (R.Contains(Address)) {
      return &R;
    }
  }
  return nullptr;
}

} // namespace board
