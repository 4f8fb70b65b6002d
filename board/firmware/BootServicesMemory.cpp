// The page services and the memory map (UEFI 2.10 section 7.2) and ExitBootServices (section
// 7.4), each bad argument the status its section lists and a problem naming the call.
#include <cstring>

#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/BootServices.h"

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
  Args = {Cpu.X(0), Cpu.X(1), Cpu.X(2), Cpu.X(3)};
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
  Args = {Cpu.X(0), Cpu.X(1)};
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
  Args = {Cpu.X(0), Cpu.X(1), Cpu.X(2), Cpu.X(3), Cpu.X(4)};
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

// UEFI 7.4, ExitBootServices: EFI_INVALID_PARAMETER when MapKey is not the current map's (the
// caller gets the map again and retries). After it the boot services are gone: the exit
// group's events are signalled, and any later call of a boot service is a problem.
uint64_t BootServices::ExitBootServices(Machine &Cpu, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1)};
  if (Args[0] != IMAGE_HANDLE + Record.Run) {
    Misuse(Numbered() + "ImageHandle " + Hex(Args[0]) + " is not the image's handle " +
           Hex(IMAGE_HANDLE + Record.Run) + ": EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  if (Args[1] != Pages.MapKey()) {
    return EFI_INVALID_PARAMETER;
  }
  Exited = true;
  Events.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES_BYTES);
  return EFI_SUCCESS;
}

} // namespace board
