// The signatures of the boot services the test images call through the slots the platform layer
// keeps as plain pointers (UEFI 2.10 sections 7.1, 7.2 and 7.5), written once for every image.
#pragma once

#include "tests/UefiProtocols.h"

namespace testservices {

// UEFI 7.1: events, timers and task priority.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);
typedef EFI_TPL(EFIAPI *RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI *RESTORE_TPL)(EFI_TPL OldTpl);
typedef EFI_STATUS(EFIAPI *CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                         VOID *Context, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                            const VOID *Context, const EFI_GUID *EventGroup,
                                            EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *SET_TIMER)(EFI_EVENT Event, UINTN Type, UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI *WAIT_FOR_EVENT)(UINTN Count, EFI_EVENT *Events, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EVENT_CALL)(EFI_EVENT Event);
// UEFI 7.5: Stall and the watchdog.
typedef EFI_STATUS(EFIAPI *STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI *SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 Code, UINTN DataSize,
                                               CHAR16 *Data);

// UEFI 7.2: pages and the memory map.
struct MEMORY_DESCRIPTOR {
  UINT32 Type;
  UINT32 Pad;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
typedef EFI_STATUS(EFIAPI *ALLOCATE_PAGES)(UINTN Type, UINT32 MemoryType, UINTN Pages,
                                           UINT64 *Memory);
typedef EFI_STATUS(EFIAPI *FREE_PAGES)(UINT64 Memory, UINTN Pages);
typedef EFI_STATUS(EFIAPI *GET_MEMORY_MAP)(UINTN *Size, MEMORY_DESCRIPTOR *Map, UINTN *Key,
                                           UINTN *DescriptorSize, UINT32 *Version);

} // namespace testservices
