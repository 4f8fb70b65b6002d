// What the image-service test images share: the signatures of the image services (UEFI 2.10
// section 7.4) and of the few others they call, for the slots the platform layer keeps as plain
// pointers, and the GUIDs they use.
#pragma once

#include "tests/UefiProtocols.h"

namespace imagesvc {

typedef EFI_STATUS(EFIAPI *LOAD_IMAGE)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                       EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                       UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *START_IMAGE)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                        CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                 CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *UNLOAD_IMAGE)(EFI_HANDLE ImageHandle);
typedef VOID(EFIAPI *EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
typedef EFI_STATUS(EFIAPI *CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EVENT_NOTIFY Notify,
                                         VOID *Context, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EVENT_CALL)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *INSTALL_PROTOCOL)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                             UINT32 InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *UNINSTALL_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               VOID *Interface);
typedef EFI_STATUS(EFIAPI *CONNECT_CONTROLLER)(EFI_HANDLE Controller, EFI_HANDLE *Drivers,
                                               EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                               BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *LOCATE_HANDLE_BUFFER)(UINTN SearchType, const EFI_GUID *Protocol,
                                                 VOID *SearchKey, UINTN *NoHandles,
                                                 EFI_HANDLE **Buffer);

template <typename T> T Service(VOID *Slot) { return reinterpret_cast<T>(Slot); }

constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x200;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr UINT32 EFI_NATIVE_INTERFACE = 0;
constexpr EFI_STATUS EFI_ABORTED = EFIERR(21);
constexpr EFI_STATUS LOAD_ERROR = EFIERR(1);

constexpr EFI_GUID LOADED_IMAGE_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID LOADED_IMAGE_DEVICE_PATH_GUID = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};
constexpr EFI_GUID DEVICE_PATH_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID BLOCK_IO_GUID = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID DRIVER_BINDING_GUID = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
// A protocol of the tests' own that the children install.
constexpr EFI_GUID CHILD_PROTOCOL_GUID = {
    0x3C1D5E7A, 0x9B2F, 0x4A61, {0x8D, 0x40, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6}};

// What the exiting child hands back through Exit: a Null-terminated string, then four bytes.
constexpr CHAR16 EXIT_TEXT[] = u"child exits";
constexpr UINT8 EXIT_TAIL[4] = {0xDE, 0xAD, 0xBE, 0xEF};
constexpr UINTN EXIT_DATA_SIZE = sizeof EXIT_TEXT + sizeof EXIT_TAIL;

} // namespace imagesvc
