// A parent image that loads child images (tests/board/images/ImageChild.cpp) from buffers it
// carries, starts them, takes their ExitData and unloads them, with good and bad arguments, one
// call site per call in the order the board test's table lists them (UEFI 2.10 section 7.4). A
// driver binding of its own on its image handle, whose Supported refuses every controller, shows
// which handles the firmware connects when a child's StartImage ends. It returns the data checks
// that failed as a bit mask (0: all held), each bit named below.
#include "tests/board/images/ImageServices.h"

using namespace imagesvc;

// The children's files, as the build made them.
#define EMBED(Name, File)                                                                          \
  asm(".section .rdata,\"dr\"\n.balign 16\n.globl " #Name "\n" #Name ":\n.incbin \"" CHILD_DIR     \
      "/" File "\"\n.globl " #Name "End\n" #Name "End:\n.text\n")
EMBED(ChildExits, "child-exits.efi");
EMBED(ChildFails, "child-fails.efi");
EMBED(ChildUnloads, "child-unloads.efi");
EMBED(ChildStays, "child-stays.efi");
extern "C" const UINT8 ChildExits[], ChildExitsEnd[], ChildFails[], ChildFailsEnd[];
extern "C" const UINT8 ChildUnloads[], ChildUnloadsEnd[], ChildStays[], ChildStaysEnd[];

namespace {

enum Check : UINT64 {
  REVISION = 1 << 0,      // the child's Revision is not 0x1000
  PARENT = 1 << 1,        // its ParentHandle is not the parent's image handle
  SYSTEM_TABLE = 1 << 2,  // its SystemTable is not the parent's
  DEVICE = 1 << 3,        // its DeviceHandle is not null: a buffer comes from no device
  LOAD_OPTIONS = 1 << 4,  // its LoadOptionsSize or LoadOptions is not 0
  IMAGE_BASE = 1 << 5,    // ImageBase holds no MZ header, or is the parent's buffer itself
  IMAGE_SIZE = 1 << 6,    // ImageSize is not the SizeOfImage of the child's file
  MEMORY_TYPES = 1 << 7,  // not EfiBootServicesCode (3) and EfiBootServicesData (4)
  UNLOAD = 1 << 8,        // Unload is not 0 before the child runs
  EXIT_SIZE = 1 << 9,     // StartImage's ExitDataSize is not what the child passed to Exit
  EXIT_DATA = 1 << 10,    // the ExitData bytes are not the child's
  NO_EXIT_DATA = 1 << 11, // a child whose entry returned left ExitDataSize or ExitData set
};

EFI_BOOT_SERVICES *Bs;

EFI_STATUS EFIAPI Refuses(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Stops(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return EFI_SUCCESS;
}
EFI_DRIVER_BINDING_PROTOCOL Binding = {Refuses, Refuses, Stops, 0x10, nullptr, nullptr};

// Not an image: no MZ header.
const UINT8 NotAnImage[64] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};

UINT32 Read32(const volatile UINT8 *At) {
  return At[0] | (At[1] << 8) | (At[2] << 16) | (static_cast<UINT32>(At[3]) << 24);
}
// PE/COFF 3.4: SizeOfImage at offset 56 of the optional header, and Subsystem at 68, the optional
// header 24 bytes past e_lfanew.
UINT32 OptionalHeader(const volatile UINT8 *File) { return Read32(File + 0x3C) + 24; }

UINTN SizeOf(const UINT8 *Begin, const UINT8 *End) { return static_cast<UINTN>(End - Begin); }
VOID *Bytes(const UINT8 *File) { return const_cast<UINT8 *>(File); }

UINT64 CheckLoaded(const EFI_LOADED_IMAGE_PROTOCOL *Image, EFI_HANDLE Self, EFI_SYSTEM_TABLE *St,
                   const UINT8 *File) {
  UINT64 Failed = 0;
  const auto *Base = static_cast<const volatile UINT8 *>(Image->ImageBase);
  Failed |= Image->Revision != 0x1000 ? REVISION : 0;
  Failed |= Image->ParentHandle != Self ? PARENT : 0;
  Failed |= Image->SystemTable != St ? SYSTEM_TABLE : 0;
  Failed |= Image->DeviceHandle != nullptr ? DEVICE : 0;
  Failed |= Image->LoadOptionsSize != 0 || Image->LoadOptions != nullptr ? LOAD_OPTIONS : 0;
  if (Base == nullptr || Base[0] != 'M' || Base[1] != 'Z' || Image->ImageBase == File) {
    Failed |= IMAGE_BASE;
  }
  Failed |= Read32(File + OptionalHeader(File) + 56) != Image->ImageSize ? IMAGE_SIZE : 0;
  Failed |= Image->ImageCodeType != 3 || Image->ImageDataType != 4 ? MEMORY_TYPES : 0;
  Failed |= Image->Unload != nullptr ? UNLOAD : 0;
  return Failed;
}

UINT64 CheckExitData(UINTN Size, const CHAR16 *Data) {
  if (Size != EXIT_DATA_SIZE || Data == nullptr) {
    return EXIT_SIZE;
  }
  const auto *Got = reinterpret_cast<const volatile UINT8 *>(Data);
  const auto *Text = reinterpret_cast<const UINT8 *>(EXIT_TEXT);
  for (UINTN At = 0; At < sizeof EXIT_TEXT; At++) {
    if (Got[At] != Text[At]) {
      return EXIT_DATA;
    }
  }
  for (UINTN At = 0; At < sizeof EXIT_TAIL; At++) {
    if (Got[sizeof EXIT_TEXT + At] != EXIT_TAIL[At]) {
      return EXIT_DATA;
    }
  }
  return 0;
}

// The calls on bad arguments, each refused before anything is loaded or started.
VOID Refusals(EFI_HANDLE Self) {
  auto Load = Service<LOAD_IMAGE>(Bs->LoadImage);
  EFI_HANDLE Child = nullptr;
  const UINTN Size = SizeOf(ChildExits, ChildExitsEnd);
  Load(0, Self, nullptr, nullptr, 0, &Child);
  Load(0, Self, nullptr, Bytes(ChildExits), Size, nullptr);
  Load(0, reinterpret_cast<EFI_HANDLE>(0x1234), nullptr, Bytes(ChildExits), Size, &Child);
  Load(0, Self, nullptr, Bytes(NotAnImage), sizeof NotAnImage, &Child);
  // The same child as an EFI ROM image (subsystem 13), which no firmware starts.
  VOID *Copy = nullptr;
  if (Bs->AllocatePool(EfiBootServicesData, Size, &Copy) == EFI_SUCCESS) {
    auto *To = static_cast<volatile UINT8 *>(Copy);
    for (UINTN At = 0; At < Size; At++) {
      To[At] = ChildExits[At];
    }
    To[OptionalHeader(To) + 68] = 13;
    Load(0, Self, nullptr, Copy, Size, &Child);
    Bs->FreePool(Copy);
  }
  Service<START_IMAGE>(Bs->StartImage)(reinterpret_cast<EFI_HANDLE>(0x1234), nullptr, nullptr);
}

UINT64 Children(EFI_HANDLE Self, EFI_SYSTEM_TABLE *St) {
  auto Load = Service<LOAD_IMAGE>(Bs->LoadImage);
  auto Start = Service<START_IMAGE>(Bs->StartImage);
  auto Unload = Service<UNLOAD_IMAGE>(Bs->UnloadImage);
  auto Exit = Service<EXIT>(Bs->Exit);
  UINT64 Failed = 0;
  // The child that exits with data: unloaded, as a driver that failed.
  EFI_HANDLE Exits = nullptr;
  Load(0, Self, nullptr, Bytes(ChildExits), SizeOf(ChildExits, ChildExitsEnd), &Exits);
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  Bs->HandleProtocol(Exits, &LOADED_IMAGE_GUID, reinterpret_cast<VOID **>(&Image));
  if (Image != nullptr) {
    Failed |= CheckLoaded(Image, Self, St, ChildExits);
  }
  UINTN Size = 99;
  CHAR16 *Data = nullptr;
  Start(Exits, &Size, &Data);
  Failed |= CheckExitData(Size, Data);
  Bs->FreePool(Data);
  Bs->HandleProtocol(Exits, &LOADED_IMAGE_GUID, reinterpret_cast<VOID **>(&Image));
  // The child whose entry fails: no ExitData, and unloaded.
  EFI_HANDLE Fails = nullptr;
  Load(0, Self, nullptr, Bytes(ChildFails), SizeOf(ChildFails, ChildFailsEnd), &Fails);
  Size = 99;
  Data = reinterpret_cast<CHAR16 *>(&Size);
  Start(Fails, &Size, &Data);
  Failed |= Size != 0 || Data != nullptr ? NO_EXIT_DATA : 0;
  Unload(Fails);
  // The child with an Unload function.
  EFI_HANDLE Unloads = nullptr;
  Load(0, Self, nullptr, Bytes(ChildUnloads), SizeOf(ChildUnloads, ChildUnloadsEnd), &Unloads);
  Start(Unloads, nullptr, nullptr);
  Unload(Unloads);
  Unload(Unloads);
  // The child that stays, without an Unload function.
  EFI_HANDLE Stays = nullptr;
  Load(0, Self, nullptr, Bytes(ChildStays), SizeOf(ChildStays, ChildStaysEnd), &Stays);
  Start(Stays, nullptr, nullptr);
  Start(Stays, nullptr, nullptr);
  Exit(Stays, EFI_SUCCESS, 0, nullptr);
  Unload(Stays);
  // Children loaded and never started: Exit and UnloadImage free them.
  EFI_HANDLE Never = nullptr;
  Load(0, Self, nullptr, Bytes(ChildExits), SizeOf(ChildExits, ChildExitsEnd), &Never);
  Exit(Never, EFI_SUCCESS, 0, nullptr);
  Start(Never, nullptr, nullptr);
  Load(0, Self, nullptr, Bytes(ChildFails), SizeOf(ChildFails, ChildFailsEnd), &Never);
  Unload(Never);
  return Failed;
}

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  Binding.ImageHandle = ImageHandle;
  Binding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Bs->InstallMultipleProtocolInterfaces(&Handle, &DRIVER_BINDING_GUID, &Binding, nullptr);
  Refusals(ImageHandle);
  return Children(ImageHandle, SystemTable);
}
