// Images that load one file over and over from a buffer they carry (UEFI 2.10 section 7.4,
// LoadImage), tests/board/images/Hostile.cpp built beforehand. LOADS selects which:
//   1  loads-sections: loads many-sections.efi (94 mappings each time) 12 times and keeps them;
//   2  loads-zero-fill: loads zero-fill.efi (60 MiB of zero-fill data) and unloads it, 31 times.
#include "tests/board/images/ImageServices.h"

using namespace imagesvc;

#define EMBED(Name, File)                                                                          \
  asm(".section .rdata,\"dr\"\n.balign 16\n.globl " #Name "\n" #Name ":\n.incbin \"" CHILD_DIR     \
      "/" File "\"\n.globl " #Name "End\n" #Name "End:\n.text\n")
#if LOADS == 1
EMBED(Child, "many-sections.efi");
constexpr unsigned TIMES = 12;
#else
EMBED(Child, "zero-fill.efi");
constexpr unsigned TIMES = 31;
#endif
extern "C" const UINT8 Child[], ChildEnd[];

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  auto Load = Service<LOAD_IMAGE>(Bs->LoadImage);
  for (unsigned Index = 0; Index < TIMES; Index++) {
    EFI_HANDLE Loaded = nullptr;
    if (Load(false, ImageHandle, nullptr, const_cast<UINT8 *>(Child),
             static_cast<UINTN>(ChildEnd - Child), &Loaded) == EFI_SUCCESS &&
        LOADS == 2) {
      Service<UNLOAD_IMAGE>(Bs->UnloadImage)(Loaded);
    }
  }
  return EFI_SUCCESS;
}
