// The page services and the memory map (UEFI 2.10 section 7.2) and ExitBootServices (section
// 7.4), each bad argument the status its section lists and a problem naming the call.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/dispatch/BootServices.h"
#include "board/firmware/images/Images.h"
#include "board/firmware/tables/Firmware.h"

namespace board {

namespace {
std::string PagesText(uint64_t Count) {
  return Count == 1 ? "1 page" : std::to_string(Count) + " pages";
}

// UEFI 7.2, AllocatePages: the types a caller may allocate: those below EfiMaxMemoryType but
// EfiPersistentMemory and EfiUnacceptedMemoryType, and the OEM and OS-vendor ranges above.
bool AllocatableType(uint64_t Type) {
  if (Type > 0xFFFFFFFFULL) {
    return false;
  }
  return Type >= efi::FIRST_OEM_MEMORY_TYPE ||
         (Type < efi::EfiMaxMemoryType && Type != efi::EfiPersistentMemory &&
          Type != efi::EfiUnacceptedMemoryType);
}
} // namespace

// UEFI 7.2, AllocatePages: EFI_INVALID_PARAMETER for an unknown Type, a MemoryType no caller
// may allocate or a null Memory; EFI_OUT_OF_RESOURCES when no pages are left, EFI_NOT_FOUND
// when none are free below the limit or at the address asked for.
uint64_t BootServices::AllocatePages(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t How = Args[0], Type = Args[1], Count = Args[2], MemoryPtr = Args[3];
  if (How > efi::AllocateAddress) {
    Misuse(Numbered() + "Type " + std::to_string(How) +
           " is no EFI_ALLOCATE_TYPE: EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (!AllocatableType(Type)) {
    Misuse(Numbered() + "MemoryType " + Hex(Type) +
           " is not one to allocate: EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (MemoryPtr == 0) {
    Misuse(Numbered() + "Memory is null: EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (!Readable(Cpu, "Memory", MemoryPtr, 8) || !Writable(Cpu, "Memory", MemoryPtr, 8)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Asked = 0; // the limit or the address, for AllocateMaxAddress and AllocateAddress
  Cpu.Read64(MemoryPtr, Asked);
  std::string Why;
  const auto Address = Pages.Allocate(Cpu, How, static_cast<uint32_t>(Type), Count, Asked,
                                      Counted[Serving], Record.Run, Why);
  if (!Address) {
    const uint64_t Status = How == efi::AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
    Limit(Numbered() + PagesText(Count) +
          (How == efi::AllocateMaxAddress ? " at or below " + Hex(Asked)
           : How == efi::AllocateAddress  ? " at " + Hex(Asked)
                                          : "") +
          ": " + Why + ": " + StatusName(Status));
    return Status;
  }
  DriverMemory(Cpu, Memory).GuestWrite64(MemoryPtr, *Address);
  return EFI_SUCCESS;
}

// UEFI 7.2, FreePages: EFI_INVALID_PARAMETER for an address that is not page-aligned or no
// pages; EFI_NOT_FOUND for pages AllocatePages did not hand out. Any part of an allocation may
// go (a caller that wants aligned pages allocates more and frees the head and the tail).
uint64_t BootServices::FreePages(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t At = Args[0], Count = Args[1];
  if (At % PAGE_SIZE != 0 || Count == 0) {
    Misuse(Numbered() + (Count == 0 ? "Pages is 0" : "Memory " + Hex(At) + " is not page-aligned") +
           ": EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  switch (Pages.Free(Cpu, At, Count)) {
  case PageMemory::FreeOutcome::Freed:
    return EFI_SUCCESS;
  case PageMemory::FreeOutcome::NotAllocated:
    break;
  }
  Misuse(Numbered() + PagesText(Count) + " at " + Hex(At) +
         ", which AllocatePages did not hand out: EFI_NOT_FOUND");
  return EFI_NOT_FOUND;
}

// UEFI 7.2, GetMemoryMap: EFI_BUFFER_TOO_SMALL with the size needed written back;
// EFI_INVALID_PARAMETER for a null MemoryMapSize, and for a null MemoryMap (or a null place
// for the key, the descriptor size or the version) when the buffer is big enough.
uint64_t BootServices::GetMemoryMap(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t SizePtr = Args[0], MapPtr = Args[1], KeyPtr = Args[2], DescSizePtr = Args[3],
                 VersionPtr = Args[4];
  if (SizePtr == 0) {
    Misuse(Numbered() + "MemoryMapSize is null: EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (!Readable(Cpu, "MemoryMapSize", SizePtr, 8) || !Writable(Cpu, "MemoryMapSize", SizePtr, 8)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Given = 0;
  Cpu.Read64(SizePtr, Given);
  const std::vector<efi::MemoryDescriptor> Map = Pages.Map();
  const uint64_t Needed = Map.size() * efi::DESCRIPTOR_SIZE;
  DriverMemory Guest(Cpu, Memory);
  if (Given < Needed) {
    Guest.GuestWrite64(SizePtr, Needed);
    if (DescSizePtr != 0 && !Guest.Refusal(DescSizePtr, 8, true)) {
      Guest.GuestWrite64(DescSizePtr, efi::DESCRIPTOR_SIZE);
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  for (const auto &[Name, Pointer] : {std::pair{"MemoryMap", MapPtr},
                                      {"MapKey", KeyPtr},
                                      {"DescriptorSize", DescSizePtr},
                                      {"DescriptorVersion", VersionPtr}}) {
    if (Pointer == 0) {
      Misuse(Numbered() + Name + " is null: EFI_INVALID_PARAMETER");
      return EFI_INVALID_PARAMETER;
    }
  }
  if (!Writable(Cpu, "MemoryMap", MapPtr, Needed) || !Writable(Cpu, "MapKey", KeyPtr, 8) ||
      !Writable(Cpu, "DescriptorSize", DescSizePtr, 8) ||
      !Writable(Cpu, "DescriptorVersion", VersionPtr, 4)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> Bytes(Needed, 0);
  for (size_t Index = 0; Index < Map.size(); Index++) {
    std::memcpy(Bytes.data() + Index * efi::DESCRIPTOR_SIZE, &Map[Index], sizeof Map[Index]);
  }
  Guest.GuestWrite(MapPtr, Bytes.data(), Bytes.size());
  Guest.GuestWrite64(SizePtr, Needed);
  Guest.GuestWrite64(KeyPtr, Pages.MapKey());
  Guest.GuestWrite64(DescSizePtr, efi::DESCRIPTOR_SIZE);
  const uint32_t Version = efi::EFI_MEMORY_DESCRIPTOR_VERSION;
  Guest.GuestWrite(VersionPtr, &Version, 4);
  return EFI_SUCCESS;
}

namespace {
// UEFI 7.2, table "Memory Allocation Functions", and the services that return a buffer from
// AllocatePool: what a notify function of the exit-boot-services group may not call (7.4.6).
constexpr std::string_view ALLOCATING[] = {
    "AllocatePages", "FreePages",          "GetMemoryMap",       "AllocatePool",
    "FreePool",      "LocateHandleBuffer", "ProtocolsPerHandle", "OpenProtocolInformation"};
} // namespace

std::optional<std::string> BootServices::Gone(unsigned Slot) const {
  if (Phase->Stage == FirmwareStage::Runtime) {
    return "after ExitBootServices, when no boot service is left";
  }
  if (Phase->Stage == FirmwareStage::Exiting &&
      std::find(std::begin(ALLOCATING), std::end(ALLOCATING), SLOTS[Slot].Name) !=
          std::end(ALLOCATING)) {
    return "from a notify function of the exit-boot-services group, which may not use the "
           "memory allocation services (UEFI 2.10 section 7.4.6)";
  }
  return std::nullopt;
}

// UEFI 7.4.6, ExitBootServices: ImageHandle is the exiting image's (any image started, a
// chain-loaded one too); EFI_INVALID_PARAMETER when MapKey is not the current map's (the caller
// gets the map again and retries). Before the key is checked, the first call signals
// EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, whose notify functions may still allocate; once it
// holds, the exit-boot-services group (EVT_SIGNAL_EXIT_BOOT_SERVICES) is signalled and its
// notify functions run without the memory allocation services; then the boot services are gone
// and the system table's boot-time fields are cleared (4.3.1, 7.4.6).
uint64_t BootServices::ExitBootServices(Machine & /*Cpu*/, std::vector<uint64_t> &Args) {
  const ImageEntry *Image = Images != nullptr ? Images->ByHandle(Args[0]) : nullptr;
  const bool Known =
      Images != nullptr ? Image != nullptr && Image->Started : Args[0] == IMAGE_HANDLE + Record.Run;
  if (!Known) {
    Misuse(Numbered() + "ImageHandle " + Hex(Args[0]) +
           " is the handle of no image started: EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (!Phase->BeforeExitSignalled) {
    Phase->BeforeExitSignalled = true;
    Events.SignalGroup(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES_BYTES);
  }
  // The key is checked once the before-exit notify functions ran: they may change the map.
  GuestRequest Check;
  Check.What = "ExitBootServices";
  Check.Returned = [this, Key = Args[1], At = Caller](Machine &Cpu, uint64_t) {
    return FinishExit(Cpu, Key, At);
  };
  Nested.Queue(std::move(Check));
  return EFI_SUCCESS;
}

Verdict BootServices::FinishExit(Machine & /*Cpu*/, uint64_t MapKey, uint64_t At) {
  if (MapKey != Pages.MapKey()) {
    Nested.SetStatus(EFI_INVALID_PARAMETER);
    return Verdict::Continue();
  }
  Phase->Stage = FirmwareStage::Exiting;
  Events.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES_BYTES);
  GuestRequest Gone;
  Gone.What = "ExitBootServices";
  Gone.Returned = [this, At](Machine &Cpu, uint64_t) {
    Phase->Stage = FirmwareStage::Runtime;
    Phase->ExitInstructions = Cpu.Instructions();
    Phase->ExitPc = At;
    Phase->RuntimeRegions.clear();
    for (const efi::MemoryDescriptor &Region : Pages.Map()) {
      if ((Region.Attribute & efi::EFI_MEMORY_RUNTIME) != 0) {
        Phase->RuntimeRegions.push_back(Region);
      }
    }
    Cpu.WatchHandOver(true);
    EndBootTimeFields(Cpu);
    Nested.SetStatus(EFI_SUCCESS);
    return Verdict::Continue();
  };
  Nested.Queue(std::move(Gone));
  return Verdict::Continue();
}

} // namespace board
