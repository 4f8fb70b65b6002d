// Hostile images: each goes at one of the board's bounds or at the firmware's own records, and
// the board tests check that the board names what it did and holds. HOSTILE selects which:
//   1  many-sections: 93 sections (.text, .rdata and 91 of data) and nothing else: an image that
//      takes 94 of the board's mappings (its headers and each section) each time it is laid out;
//   (2 and 4, the images that load these two over and over, are HostileLoads.cpp)
//   3  zero-fill: a 16 KiB file whose image has 60 MiB of zero-fill data;
//   5  free-flood: FreePool of a pointer no AllocatePool returned, from 20,000 call sites;
//   6  unload-victim: sets its own Unload and stays loaded;
//   7  unload-planter: stores its own function as the Unload of every other loaded image, then
//      unloads each; it returns EFI_ABORTED when its planted function was called;
//   8  records-smasher: SetMem 0xFF over every other image's loaded image protocol and device
//      path;
//   9  takes-firmware-protocols: uninstalls ConOut's protocol, and uninstalls and replaces its
//      own loaded image protocol;
//  10  eret-at-run-time: writes an ERET into a writable and executable section and runs it.
#include "tests/board/images/ImageServices.h"

using namespace imagesvc;

namespace {

EFI_BOOT_SERVICES *Bs;

// Section 9.1, EFI_LOADED_IMAGE_PROTOCOL, for 64-bit UEFI.
struct LOADED_IMAGE {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(sizeof(LOADED_IMAGE) == 96 && offsetof(LOADED_IMAGE, Unload) == 88);

typedef EFI_STATUS(EFIAPI *SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
constexpr UINTN ByProtocol = 2; // EFI_LOCATE_SEARCH_TYPE

// Every handle with a loaded image protocol but the image's own, through Each.
template <typename F> void OtherImages(EFI_HANDLE Own, F &&Each) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Service<LOCATE_HANDLE_BUFFER>(Bs->LocateHandleBuffer)(ByProtocol, &LOADED_IMAGE_GUID, nullptr,
                                                            &Count, &Handles) != EFI_SUCCESS) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    if (Handles[Index] != Own &&
        Bs->HandleProtocol(Handles[Index], &LOADED_IMAGE_GUID, &Interface) == EFI_SUCCESS) {
      Each(Handles[Index], static_cast<LOADED_IMAGE *>(Interface));
    }
  }
  Bs->FreePool(Handles);
}

#if HOSTILE == 1
// One variable in each of 91 data sections of its own name: the linker keeps them apart. The
// macros are laid out by hand.
// clang-format off
#define SECTION(N) __attribute__((section(".h" #N), used)) volatile UINT64 Value##N = N;
#define TEN(D) \
  SECTION(D##0) SECTION(D##1) SECTION(D##2) SECTION(D##3) SECTION(D##4) \
  SECTION(D##5) SECTION(D##6) SECTION(D##7) SECTION(D##8) SECTION(D##9)
TEN(1) TEN(2) TEN(3) TEN(4) TEN(5) TEN(6) TEN(7) TEN(8) TEN(9) SECTION(100)
// clang-format on
#endif

#if HOSTILE == 3
    // Zero-fill data: no byte of it in the file.
    __attribute__((used)) volatile UINT8 Big[60 << 20];
#endif

#if HOSTILE == 5
// 20,000 calls of Free(Bad), each from a pc of its own.
extern "C" void FreeFromEverywhere(EFI_FREE_POOL Free, VOID *Bad);
asm(".text\n.globl FreeFromEverywhere\n.p2align 2\nFreeFromEverywhere:\n"
    "  stp x29, x30, [sp, #-32]!\n  mov x29, sp\n  stp x19, x20, [sp, #16]\n"
    "  mov x19, x0\n  mov x20, x1\n"
    "  .rept 20000\n  mov x0, x20\n  blr x19\n  .endr\n"
    "  ldp x19, x20, [sp, #16]\n  ldp x29, x30, [sp], #32\n  ret\n");
#endif

#if HOSTILE == 6
EFI_STATUS EFIAPI OwnUnload(EFI_HANDLE) { return EFI_SUCCESS; }
#endif

#if HOSTILE == 7
bool PlantedRan = false;
EFI_STATUS EFIAPI Planted(EFI_HANDLE) {
  PlantedRan = true;
  return EFI_SUCCESS;
}
#endif

#if HOSTILE == 10
// Writable and executable: the assembler's flags make the section code that may be written.
asm(".section .wx,\"xw\"\n.p2align 4\n.globl Room\nRoom:\n  ret\n  ret\n  ret\n  ret\n.text\n");
extern "C" UINT32 Room[4];
#endif

} // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Bs = SystemTable->BootServices;
  (void)ImageHandle;
#if HOSTILE == 3
  Big[0] = 1;
#elif HOSTILE == 5
  // No AllocatePool returned this: a pointer into the image's own code.
  FreeFromEverywhere(Bs->FreePool, reinterpret_cast<VOID *>(&FreeFromEverywhere));
#elif HOSTILE == 6
  VOID *Interface = nullptr;
  if (Bs->HandleProtocol(ImageHandle, &LOADED_IMAGE_GUID, &Interface) == EFI_SUCCESS) {
    static_cast<LOADED_IMAGE *>(Interface)->Unload = OwnUnload;
  }
#elif HOSTILE == 7
  OtherImages(ImageHandle, [](EFI_HANDLE Handle, LOADED_IMAGE *Image) {
    Image->Unload = Planted;
    Service<UNLOAD_IMAGE>(Bs->UnloadImage)(Handle);
  });
  return PlantedRan ? EFI_ABORTED : EFI_SUCCESS;
#elif HOSTILE == 8
  OtherImages(ImageHandle, [](EFI_HANDLE Handle, LOADED_IMAGE *Image) {
    auto Set = Service<SET_MEM>(Bs->SetMem);
    Set(Image, sizeof *Image, 0xFF);
    VOID *Path = nullptr;
    if (Bs->HandleProtocol(Handle, &LOADED_IMAGE_DEVICE_PATH_GUID, &Path) == EFI_SUCCESS) {
      Set(Path, 4, 0xFF);
    }
  });
#elif HOSTILE == 9
  auto Uninstall = Service<UNINSTALL_PROTOCOL>(Bs->UninstallProtocolInterface);
  const EFI_GUID TextOut = {
      0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
  Uninstall(SystemTable->ConsoleOutHandle, &TextOut, SystemTable->ConOut);
  VOID *Interface = nullptr;
  if (Bs->HandleProtocol(ImageHandle, &LOADED_IMAGE_GUID, &Interface) == EFI_SUCCESS) {
    typedef EFI_STATUS(EFIAPI * REINSTALL)(EFI_HANDLE, const EFI_GUID *, VOID *, VOID *);
    static LOADED_IMAGE Forged;
    Service<REINSTALL>(Bs->ReinstallProtocolInterface)(ImageHandle, &LOADED_IMAGE_GUID, Interface,
                                                       &Forged);
    Uninstall(ImageHandle, &LOADED_IMAGE_GUID, Interface);
  }
#elif HOSTILE == 10
  Room[0] = 0xD69F03E0; // ERET (Arm ARM C6.2.87)
  reinterpret_cast<void (*)()>(reinterpret_cast<UINTN>(Room))();
#endif
  return EFI_SUCCESS;
}
