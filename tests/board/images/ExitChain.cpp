// A boot manager's step: loads an OS loader from a buffer it carries (ImageChild.cpp, CHILD 7)
// and starts it; the loader exits boot services with its own handle, not the first image's
// (UEFI 2.10 section 7.4.6), and takes the machine over. StartImage never returns then; if it
// does, the loader's status comes back.
#include "tests/board/images/ImageServices.h"

using namespace imagesvc;

asm(".section .rdata,\"dr\"\n.balign 16\n.globl Loader\nLoader:\n.incbin \"" CHILD_DIR
    "/child-exits-boot-services.efi\"\n.globl LoaderEnd\nLoaderEnd:\n.text\n");
extern "C" const UINT8 Loader[], LoaderEnd[];

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      Service<LOAD_IMAGE>(Bs->LoadImage)(0, ImageHandle, nullptr, const_cast<UINT8 *>(Loader),
                                         static_cast<UINTN>(LoaderEnd - Loader), &Child);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return Service<START_IMAGE>(Bs->StartImage)(Child, nullptr, nullptr);
}
