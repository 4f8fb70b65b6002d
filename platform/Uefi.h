// UEFI base types, the status codes and the two firmware tables the driver reaches, and the
// device path node header it builds its path from. What only the test images and test drivers
// use is theirs (tests/UefiProtocols.h).
//
// Written from the UEFI Specification 2.10: section 2.3.1 (data types), 2.3.6 (AArch64 calling
// convention), 4.2 (EFI_TABLE_HEADER), 4.3 (EFI_SYSTEM_TABLE), 4.4 (EFI_BOOT_SERVICES), 10.2
// (EFI_DEVICE_PATH_PROTOCOL) and appendix D (status codes). Every table slot is present, in
// specification order; the slots nothing calls through this layer are plain pointers so that
// the offsets of the ones that are called stay right.
#pragma once

#include <stddef.h>
#include <stdint.h>

// AArch64 UEFI uses the standard AAPCS64 procedure call standard (UEFI 2.3.6), so EFIAPI adds
// nothing there. Host builds compile the firmware fakes with the same compiler, so nothing is
// needed either.
#define EFIAPI

// The structs below are read straight out of firmware memory, so field sizes must be exact. These
// aliases fix the width of each integer field whatever the compiler's own int and long are.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int16_t INT16;
typedef int64_t INT64;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
// One byte holding an integer, not a C++ bool: test it against zero rather than against 1. The
// byte size also matters to layout, as in EFI_BLOCK_IO_MEDIA, where five of them sit back to back.
typedef uint8_t BOOLEAN;
typedef char CHAR8;
// A distinct 16-bit type, so string literals need the u"..." prefix. An L"..." literal has type
// wchar_t and does not convert to it.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINTN EFI_TPL;

// The shift by 63 in EFI_ERROR_BIT and the asserted offsets of pointer members below rely on
// 8-byte words. A 32-bit build stops here with one clear message.
static_assert(sizeof(UINTN) == 8, "the driver is built for 64-bit targets only");

// UEFI 2.3.1: a 128-bit GUID, one 32-bit and two 16-bit little-endian fields, then 8 bytes.
struct EFI_GUID {
  // The first three fields are integers, so on a little-endian machine their bytes lie reversed
  // against the written form: 5B1B31A1 is stored as A1 31 1B 5B. Data4 is a byte array and keeps
  // its written order.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// 4 + 2 + 2 + 8 bytes leave no padding, so two GUIDs can be compared as 16 raw bytes.
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data1) == 0);
static_assert(offsetof(EFI_GUID, Data2) == 4);
static_assert(offsetof(EFI_GUID, Data3) == 6);
static_assert(offsetof(EFI_GUID, Data4) == 8);

// Appendix D: the high bit of a status marks an error; every test on a status looks at it alone.
constexpr EFI_STATUS EFI_ERROR_BIT = static_cast<EFI_STATUS>(1) << 63;
// Code is the specification's small number without the high bit: EFIERR(14) gives
// 0x800000000000000E.
constexpr EFI_STATUS EFIERR(UINTN Code) { return EFI_ERROR_BIT | Code; }
// Warnings count as no error here: EFI_WARN_DELETE_FAILURE (2) yields false, while
// EFI_INVALID_PARAMETER, also number 2 but with the high bit set, yields true. Code that must
// notice a warning has to compare with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFIERR(9);
static_assert(EFI_OUT_OF_RESOURCES == 0x8000000000000009ULL);

// UEFI 7.2, EFI_MEMORY_TYPE: only the pool type the driver allocates from is named.
enum EFI_MEMORY_TYPE : UINT32 {
  // The fixed UINT32 base makes a field of this type 4 bytes and lets it hold memory types that
  // have no name here, such as those the firmware stores in EFI_LOADED_IMAGE_PROTOCOL.
  EfiBootServicesData = 4,
};

// UEFI 4.2.
struct EFI_TABLE_HEADER {
  // Both firmware tables begin with this header, and its 8 + 4 x 4 = 24 bytes are the base from
  // which the offsets of their members are counted.
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Signature) == 0);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);
static_assert(offsetof(EFI_TABLE_HEADER, Reserved) == 20);

// The status is the return value and the memory comes back through Buffer, so test the status
// before using the pointer.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);
// UEFI 7.3: both take (GUID pointer, interface pointer) pairs closed by a null GUID pointer.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// Takes the handle by value, where the install call takes its address because it may have to store
// a new handle there, as DriverEntry asks by passing a null one. The compiler checks nothing
// behind the dots: close the list with nullptr, since a bare 0 is passed as a 32-bit int and not
// as a pointer.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);

// UEFI 7.3: OpenProtocol and CloseProtocol, whose slots the test drivers built with this layer
// call (their Attributes are with the protocols those drivers use).
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
// Takes neither the interface pointer nor the attributes. Whoever opened the protocol must keep
// the handle, GUID, agent and controller of that open to be able to close it.
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);

// UEFI 4.4: EFI_BOOT_SERVICES, every slot in specification order.
struct EFI_BOOT_SERVICES {
  // After these 24 bytes the table is a plain run of 8-byte slots, so slot n (from 0) lies at 24 +
  // 8n. AllocatePool is slot 5, at 24 + 40 = 64.
  EFI_TABLE_HEADER Hdr;
  // Task priority services.
  VOID *RaiseTPL;
  // An untyped slot cannot be called without a cast. To use such a service, replace VOID * by a
  // function pointer type in the same place; the size stays 8 and nothing after it moves.
  VOID *RestoreTPL;
  // Memory services.
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Event and timer services.
  VOID *CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  VOID *SignalEvent;
  VOID *CloseEvent;
  VOID *CheckEvent;
  // Protocol handler services.
  VOID *InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds a place although it has no function: without it RegisterProtocolNotify and the slots
  // after it would each be read 8 bytes too early.
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  // Image services.
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;
  // Miscellaneous services.
  VOID *GetNextMonotonicCount;
  VOID *Stall;
  VOID *SetWatchdogTimer;
  // Driver support services.
  VOID *ConnectController;
  VOID *DisconnectController;
  // Open and close protocol services.
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  VOID *OpenProtocolInformation;
  // Library services.
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  VOID *LocateProtocol;
  // Slot 38, at 24 + 304 = 328. A miscounted slot anywhere above would make this call jump to a
  // different firmware service with these arguments.
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  // CRC services.
  VOID *CalculateCrc32;
  // Miscellaneous services.
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
};
// 24 bytes of header and 44 slots of 8 bytes make 376.
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
// A slot lost or added shifts the offsets checked after it, so the first assertion that fails
// shows the stretch of the table to look at. Swapping two untyped neighbours moves no offset, so
// their order needs care when editing.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 200);
static_assert(offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 240);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 264);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280);
static_assert(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 304);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 336);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);

// Declared ahead because the system table holds a pointer to it; the members follow further down,
// where OutputString's type can name the struct.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// UEFI 4.3: EFI_SYSTEM_TABLE. Console and runtime-service slots are never used here.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Four bytes at offset 32, followed by four bytes of padding that the compiler inserts to put
  // the next pointer at 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  // The one console member with a real type, so text can be written through it; input and standard
  // error stay untyped.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  // Untyped, so calling a runtime service first needs that table declared in the same way as
  // EFI_BOOT_SERVICES.
  VOID *RuntimeServices;
  // The value DriverEntry copies into mBootServices. Boot services end with ExitBootServices, so
  // neither pointer may be used after that.
  EFI_BOOT_SERVICES *BootServices;
  // Number of entries in the array ConfigurationTable points to, not its size in bytes.
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;
};
// FirmwareRevision and its padding end at 40, and ten 8-byte members follow: 40 + 80 = 120.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 48);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 72);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 80);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

// Boot-services table of the firmware that started the image. Written once by DriverEntry before
// anything reads it.
extern EFI_BOOT_SERVICES *mBootServices;

// UEFI 10.2: the generic device path node header. Length counts the whole node, header included.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Read as Length[0] + 256 x Length[1]: the bytes 2C 01 mean 300. The next node starts that many
  // bytes further on, so code walking a path must reject a length below 4 or it may never advance.
  UINT8 Length[2]; // little-endian, byte-wise: nodes are packed and need not be aligned
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, SubType) == 1);
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);
