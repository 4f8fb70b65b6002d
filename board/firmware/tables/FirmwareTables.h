// The firmware tables as the board lays them out in the machine's memory: EFI_TABLE_HEADER,
// EFI_SYSTEM_TABLE, EFI_BOOT_SERVICES and EFI_RUNTIME_SERVICES (UEFI 2.10 sections 4.2.1 to
// 4.5.1), the configuration table (4.6), the console protocols (12.3, 12.4) and the time
// records of GetTime (8.3), for 64-bit UEFI: pointers, handles and UINTN are 8 bytes. The board's
// own copy of the layouts, with the offsets of those UEFI 2.10 tables checked below; it shares
// nothing with the driver's headers, so a mistake in one cannot hide the same mistake in the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::efi {

// UEFI 4.2.1, EFI_TABLE_HEADER.
struct TableHeader {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize; // of the whole table, header included
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(TableHeader) == 24);
static_assert(offsetof(TableHeader, Signature) == 0 && offsetof(TableHeader, Revision) == 8 &&
              offsetof(TableHeader, HeaderSize) == 12 && offsetof(TableHeader, CRC32) == 16 &&
              offsetof(TableHeader, Reserved) == 20);

// UEFI 4.3.1, EFI_SYSTEM_TABLE. Every pointer is a guest address, each into the firmware's
// read-only page (board/base/MemoryMap.h names where).
struct SystemTable {
  TableHeader Hdr;
  uint64_t FirmwareVendor; // CHAR16 *
  uint32_t FirmwareRevision;
  uint32_t Padding; // EFI_HANDLE is 8-byte aligned
  uint64_t ConsoleInHandle;
  uint64_t ConIn;
  uint64_t ConsoleOutHandle;
  uint64_t ConOut;
  uint64_t StandardErrorHandle;
  uint64_t StdErr;
  uint64_t RuntimeServices;
  uint64_t BootServices;
  uint64_t NumberOfTableEntries;
  uint64_t ConfigurationTable;
};
static_assert(sizeof(SystemTable) == 120);
static_assert(offsetof(SystemTable, Hdr) == 0 && offsetof(SystemTable, FirmwareVendor) == 24 &&
              offsetof(SystemTable, FirmwareRevision) == 32 &&
              offsetof(SystemTable, Padding) == 36 &&
              offsetof(SystemTable, ConsoleInHandle) == 40 && offsetof(SystemTable, ConIn) == 48 &&
              offsetof(SystemTable, ConsoleOutHandle) == 56 &&
              offsetof(SystemTable, ConOut) == 64 &&
              offsetof(SystemTable, StandardErrorHandle) == 72 &&
              offsetof(SystemTable, StdErr) == 80 && offsetof(SystemTable, RuntimeServices) == 88 &&
              offsetof(SystemTable, BootServices) == 96 &&
              offsetof(SystemTable, NumberOfTableEntries) == 104 &&
              offsetof(SystemTable, ConfigurationTable) == 112);

// UEFI 4.4.1, EFI_BOOT_SERVICES: the header, then one function pointer per service, in this
// order. The slots' descriptors (name, handler, arguments) are one table in BootServices.cpp,
// each row made from its slot here and checked at compile time to stand at its index.
enum class BootService : unsigned {
  // Task priority services
  RaiseTPL,
  RestoreTPL,
  // Memory services
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  // Event and timer services
  CreateEvent,
  SetTimer,
  WaitForEvent,
  SignalEvent,
  CloseEvent,
  CheckEvent,
  // Protocol handler services
  InstallProtocolInterface,
  ReinstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  Reserved,
  RegisterProtocolNotify,
  LocateHandle,
  LocateDevicePath,
  InstallConfigurationTable,
  // Image services
  LoadImage,
  StartImage,
  Exit,
  UnloadImage,
  ExitBootServices,
  // Miscellaneous services
  GetNextMonotonicCount,
  Stall,
  SetWatchdogTimer,
  // Driver support services
  ConnectController,
  DisconnectController,
  // Open and close protocol services
  OpenProtocol,
  CloseProtocol,
  OpenProtocolInformation,
  // Library services
  ProtocolsPerHandle,
  LocateHandleBuffer,
  LocateProtocol,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  // 32-bit CRC services
  CalculateCrc32,
  // Miscellaneous services
  CopyMem,
  SetMem,
  CreateEventEx,
  Count
};
constexpr unsigned Slot(BootService Service) { return static_cast<unsigned>(Service); }
constexpr unsigned BOOT_SERVICE_SLOTS = Slot(BootService::Count);
struct BootServicesTable {
  TableHeader Hdr;
  uint64_t Service[BOOT_SERVICE_SLOTS];
};
static_assert(sizeof(BootServicesTable) == 376);
static_assert(offsetof(BootServicesTable, Hdr) == 0 && offsetof(BootServicesTable, Service) == 24);

// The slots of the services the board's own callers name, with their offsets in UEFI 4.4.1.
constexpr unsigned SLOT_ALLOCATE_POOL = Slot(BootService::AllocatePool);
constexpr unsigned SLOT_FREE_POOL = Slot(BootService::FreePool);
constexpr unsigned SLOT_HANDLE_PROTOCOL = Slot(BootService::HandleProtocol);
constexpr unsigned SLOT_INSTALL_MULTIPLE_PROTOCOL_INTERFACES =
    Slot(BootService::InstallMultipleProtocolInterfaces);
constexpr unsigned SLOT_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES =
    Slot(BootService::UninstallMultipleProtocolInterfaces);
constexpr size_t SlotOffset(unsigned Slot) {
  return offsetof(BootServicesTable, Service) + sizeof(uint64_t) * Slot;
}
static_assert(SlotOffset(Slot(BootService::RaiseTPL)) == 24 &&
              SlotOffset(Slot(BootService::AllocatePages)) == 40 &&
              SlotOffset(SLOT_ALLOCATE_POOL) == 64 && SlotOffset(SLOT_FREE_POOL) == 72 &&
              SlotOffset(Slot(BootService::CreateEvent)) == 80 &&
              SlotOffset(Slot(BootService::InstallProtocolInterface)) == 128 &&
              SlotOffset(SLOT_HANDLE_PROTOCOL) == 152 &&
              SlotOffset(Slot(BootService::Reserved)) == 160 &&
              SlotOffset(Slot(BootService::InstallConfigurationTable)) == 192 &&
              SlotOffset(Slot(BootService::LoadImage)) == 200 &&
              SlotOffset(Slot(BootService::ExitBootServices)) == 232 &&
              SlotOffset(Slot(BootService::GetNextMonotonicCount)) == 240 &&
              SlotOffset(Slot(BootService::ConnectController)) == 264 &&
              SlotOffset(Slot(BootService::OpenProtocol)) == 280 &&
              SlotOffset(Slot(BootService::ProtocolsPerHandle)) == 304 &&
              SlotOffset(SLOT_INSTALL_MULTIPLE_PROTOCOL_INTERFACES) == 328 &&
              SlotOffset(SLOT_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES) == 336 &&
              SlotOffset(Slot(BootService::CalculateCrc32)) == 344 &&
              SlotOffset(Slot(BootService::CopyMem)) == 352 &&
              SlotOffset(Slot(BootService::CreateEventEx)) == 368);

// UEFI 4.3 and 4.4: the tables' signatures, and the revision the board's tables claim.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;  // "IBI SYST"
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42; // "BOOTSERV"
constexpr uint32_t EFI_2_100_REVISION = (2U << 16) | 100U;

// UEFI 4.5.1, EFI_RUNTIME_SERVICES: the header, then one function pointer per service, in this
// order. The slots' descriptors are one table in RuntimeServices.cpp, made from these.
enum class RuntimeService : unsigned {
  // Time services
  GetTime,
  SetTime,
  GetWakeupTime,
  SetWakeupTime,
  // Virtual memory services
  SetVirtualAddressMap,
  ConvertPointer,
  // Variable services
  GetVariable,
  GetNextVariableName,
  SetVariable,
  // Miscellaneous services
  GetNextHighMonotonicCount,
  ResetSystem,
  // UEFI 2.0 capsule services
  UpdateCapsule,
  QueryCapsuleCapabilities,
  // Miscellaneous UEFI 2.0 service
  QueryVariableInfo,
  Count
};
constexpr unsigned Slot(RuntimeService Service) { return static_cast<unsigned>(Service); }
constexpr unsigned RUNTIME_SERVICE_SLOTS = Slot(RuntimeService::Count);
struct RuntimeServicesTable {
  TableHeader Hdr;
  uint64_t Service[RUNTIME_SERVICE_SLOTS];
};
static_assert(sizeof(RuntimeServicesTable) == 136);
static_assert(offsetof(RuntimeServicesTable, Service) == 24);
// UEFI 4.5.1: the offsets of the first slot of each group, and of the last.
static_assert(24 + 8 * Slot(RuntimeService::SetVirtualAddressMap) == 56 &&
              24 + 8 * Slot(RuntimeService::GetVariable) == 72 &&
              24 + 8 * Slot(RuntimeService::GetNextHighMonotonicCount) == 96 &&
              24 + 8 * Slot(RuntimeService::ResetSystem) == 104 &&
              24 + 8 * Slot(RuntimeService::UpdateCapsule) == 112 &&
              24 + 8 * Slot(RuntimeService::QueryVariableInfo) == 128);
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552; // "RUNTSERV"

// UEFI 4.6, EFI_CONFIGURATION_TABLE: one entry of the system table's array.
struct ConfigurationTable {
  uint8_t VendorGuid[16];
  uint64_t VendorTable;
};
static_assert(sizeof(ConfigurationTable) == 24);
static_assert(offsetof(ConfigurationTable, VendorGuid) == 0 &&
              offsetof(ConfigurationTable, VendorTable) == 16);

// UEFI 4.6.2, EFI_RT_PROPERTIES_TABLE: which runtime services the platform still serves after
// ExitBootServices, one bit each (EFI_RT_SUPPORTED_GET_TIME 0x0001 ... QUERY_VARIABLE_INFO
// 0x2000; RuntimeServices.cpp binds each to its slot).
struct RtPropertiesTable {
  uint16_t Version; // EFI_RT_PROPERTIES_TABLE_VERSION, 0x1
  uint16_t Length;  // of the whole table
  uint32_t RuntimeServicesSupported;
};
static_assert(sizeof(RtPropertiesTable) == 8);
static_assert(offsetof(RtPropertiesTable, Length) == 2 &&
              offsetof(RtPropertiesTable, RuntimeServicesSupported) == 4);
constexpr uint16_t EFI_RT_PROPERTIES_TABLE_VERSION = 0x1;
// {EB66918A-7EEF-402A-842E-931D21C38AE9}
constexpr uint8_t EFI_RT_PROPERTIES_TABLE_GUID[16] = {
    0x8A, 0x91, 0x66, 0xEB, 0xEF, 0x7E, 0x2A, 0x40, 0x84, 0x2E, 0x93, 0x1D, 0x21, 0xC3, 0x8A, 0xE9};

// UEFI 12.3.1, EFI_SIMPLE_TEXT_INPUT_PROTOCOL, and 12.3.3, EFI_INPUT_KEY.
struct SimpleTextInputProtocol {
  uint64_t Reset;
  uint64_t ReadKeyStroke;
  uint64_t WaitForKey; // EFI_EVENT
};
static_assert(sizeof(SimpleTextInputProtocol) == 24);
static_assert(offsetof(SimpleTextInputProtocol, ReadKeyStroke) == 8 &&
              offsetof(SimpleTextInputProtocol, WaitForKey) == 16);
constexpr unsigned SIMPLE_TEXT_INPUT_MEMBERS = 2; // the functions, before WaitForKey

// UEFI 12.2.3, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL: Reset, ReadKeyStrokeEx, the WaitForKeyEx
// event, then SetState, RegisterKeyNotify and UnregisterKeyNotify.
struct SimpleTextInputExProtocol {
  uint64_t Reset;
  uint64_t ReadKeyStrokeEx;
  uint64_t WaitForKeyEx; // EFI_EVENT
  uint64_t SetState;
  uint64_t RegisterKeyNotify;
  uint64_t UnregisterKeyNotify;
};
static_assert(sizeof(SimpleTextInputExProtocol) == 48);
static_assert(offsetof(SimpleTextInputExProtocol, ReadKeyStrokeEx) == 8 &&
              offsetof(SimpleTextInputExProtocol, WaitForKeyEx) == 16 &&
              offsetof(SimpleTextInputExProtocol, SetState) == 24 &&
              offsetof(SimpleTextInputExProtocol, RegisterKeyNotify) == 32 &&
              offsetof(SimpleTextInputExProtocol, UnregisterKeyNotify) == 40);
constexpr unsigned SIMPLE_TEXT_INPUT_EX_MEMBERS = 5; // the functions, WaitForKeyEx aside

// UEFI 12.2.3, EFI_KEY_DATA: the key, then EFI_KEY_STATE (KeyShiftState, KeyToggleState).
struct KeyData {
  uint16_t ScanCode;
  uint16_t UnicodeChar;
  uint32_t KeyShiftState;
  uint8_t KeyToggleState;
  uint8_t Padding[3];
};
static_assert(sizeof(KeyData) == 12);
static_assert(offsetof(KeyData, UnicodeChar) == 2 && offsetof(KeyData, KeyShiftState) == 4 &&
              offsetof(KeyData, KeyToggleState) == 8);

// UEFI 10.5.1, EFI_DEVICE_PATH_UTILITIES_PROTOCOL: GetDevicePathSize, DuplicateDevicePath,
// AppendDevicePath, AppendDeviceNode, AppendDevicePathInstance, GetNextDevicePathInstance,
// IsDevicePathMultiInstance, CreateDeviceNode. UEFI 10.6.2, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL:
// ConvertDeviceNodeToText, ConvertDevicePathToText. UEFI 19.5.1, EFI_DECOMPRESS_PROTOCOL:
// GetInfo, Decompress. Each is its function pointers alone.
constexpr unsigned DEVICE_PATH_UTILITIES_MEMBERS = 8;
constexpr unsigned DEVICE_PATH_TO_TEXT_MEMBERS = 2;
constexpr unsigned DECOMPRESS_MEMBERS = 2;
struct DevicePathUtilitiesProtocol {
  uint64_t Member[DEVICE_PATH_UTILITIES_MEMBERS];
};
struct DevicePathToTextProtocol {
  uint64_t Member[DEVICE_PATH_TO_TEXT_MEMBERS];
};
struct DecompressProtocol {
  uint64_t Member[DECOMPRESS_MEMBERS];
};
static_assert(sizeof(DevicePathUtilitiesProtocol) == 64 && sizeof(DevicePathToTextProtocol) == 16 &&
              sizeof(DecompressProtocol) == 16);

// UEFI 12.4.1, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: nine functions, then Mode.
constexpr unsigned SIMPLE_TEXT_OUTPUT_MEMBERS = 9;
struct SimpleTextOutputProtocol {
  uint64_t Member[SIMPLE_TEXT_OUTPUT_MEMBERS]; // Reset, OutputString, ... EnableCursor
  uint64_t Mode;                               // SIMPLE_TEXT_OUTPUT_MODE *
};
static_assert(sizeof(SimpleTextOutputProtocol) == 80);
static_assert(offsetof(SimpleTextOutputProtocol, Mode) == 72);

// UEFI 12.4.1, SIMPLE_TEXT_OUTPUT_MODE.
struct SimpleTextOutputMode {
  int32_t MaxMode;
  int32_t Mode;
  int32_t Attribute;
  int32_t CursorColumn;
  int32_t CursorRow;
  uint8_t CursorVisible; // BOOLEAN
  uint8_t Padding[3];
};
static_assert(sizeof(SimpleTextOutputMode) == 24);
static_assert(offsetof(SimpleTextOutputMode, Mode) == 4 &&
              offsetof(SimpleTextOutputMode, Attribute) == 8 &&
              offsetof(SimpleTextOutputMode, CursorColumn) == 12 &&
              offsetof(SimpleTextOutputMode, CursorRow) == 16 &&
              offsetof(SimpleTextOutputMode, CursorVisible) == 20);

// UEFI 8.3.1, EFI_TIME, and EFI_TIME_CAPABILITIES.
struct Time {
  uint16_t Year; // 1900 - 9999
  uint8_t Month; // 1 - 12
  uint8_t Day;   // 1 - 31
  uint8_t Hour;  // 0 - 23
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone; // -1440 to 1440 minutes, or EFI_UNSPECIFIED_TIMEZONE
  uint8_t Daylight; // EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT
  uint8_t Pad2;
};
static_assert(sizeof(Time) == 16);
static_assert(offsetof(Time, Month) == 2 && offsetof(Time, Second) == 6 &&
              offsetof(Time, Nanosecond) == 8 && offsetof(Time, TimeZone) == 12 &&
              offsetof(Time, Daylight) == 14);
constexpr int16_t EFI_UNSPECIFIED_TIMEZONE = 0x07FF;
constexpr uint8_t EFI_TIME_ADJUST_DAYLIGHT = 0x01;
constexpr uint8_t EFI_TIME_IN_DAYLIGHT = 0x02;

struct TimeCapabilities {
  uint32_t Resolution; // counts per second
  uint32_t Accuracy;   // error rate in units of 1E-6 parts per million
  uint8_t SetsToZero;  // BOOLEAN
  uint8_t Padding[3];
};
static_assert(sizeof(TimeCapabilities) == 12);
static_assert(offsetof(TimeCapabilities, Accuracy) == 4 &&
              offsetof(TimeCapabilities, SetsToZero) == 8);

} // namespace board::efi
