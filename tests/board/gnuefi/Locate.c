// Two corners of the protocol handler services (UEFI 2.10 section 7.3), each printed with Check:
// LocateHandle with a null BufferSize, where "no handles match" and "matches are found and
// BufferSize is NULL" decide the status, and the agent of the open HandleProtocol makes, which
// OpenProtocolInformation lists and which must be a handle a caller can use.
#include "Checks.h"

static EFI_GUID AbsentProtocol = {
    0x7c1e5a20, 0x43d1, 0x4b8e, {0x9f, 0x02, 0x6a, 0x51, 0xc3, 0x88, 0x10, 0xe4}};
static EFI_GUID LoadedImage = LOADED_IMAGE_PROTOCOL;

EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  CheckTable = SystemTable;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  Check(L"LocateHandle.NullSizeNoMatch",
        Bs->LocateHandle(ByProtocol, &AbsentProtocol, NULL, NULL, NULL));
  Check(L"LocateHandle.NullSizeMatches",
        Bs->LocateHandle(ByProtocol, &LoadedImage, NULL, NULL, NULL));
  void *Interface = NULL;
  Check(L"HandleProtocol.LoadedImage", Bs->HandleProtocol(ImageHandle, &LoadedImage, &Interface));
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = NULL;
  UINTN Count = 0;
  Check(L"OpenProtocolInformation.LoadedImage",
        Bs->OpenProtocolInformation(ImageHandle, &LoadedImage, &Entries, &Count));
  EFI_HANDLE Agent = NULL;
  for (UINTN I = 0; I < Count; I++)
    if (Entries[I].Attributes == EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL)
      Agent = Entries[I].AgentHandle;
  Check(L"OpenProtocolInformation.ByHandleProtocolAgent", Agent != NULL);
  EFI_GUID **Protocols = NULL;
  UINTN Protocols_ = 0;
  Check(L"ProtocolsPerHandle.Agent", Bs->ProtocolsPerHandle(Agent, &Protocols, &Protocols_));
  Check(L"ProtocolsPerHandle.AgentCarriesSome", Protocols_ != 0);
  if (Protocols != NULL)
    Bs->FreePool(Protocols);
  if (Entries != NULL)
    Bs->FreePool(Entries);
  Say(L"done\r\n");
  return EFI_SUCCESS;
}
