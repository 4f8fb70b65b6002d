// The page services and the memory map (UEFI 2.10 section 7.2) and ExitBootServices (section
// 7.4), each bad argument the status its section lists and a problem naming the call.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/images/Images.h"
#include "board/firmware/memory/MemoryServices.h"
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
// UEFI 7.2, AllocatePool: EFI_INVALID_PARAMETER when PoolType is in the range
// EfiMaxMemoryType..0x6FFFFFFF or is EfiPersistentMemory; the OEM (0x70000000..0x7FFFFFFF) and
// OS-vendor (0x80000000..0xFFFFFFFF) types are valid. Nothing past 32 bits is an
// EFI_MEMORY_TYPE.
bool PoolTypeValid(uint64_t Type) {
  if (Type > 0xFFFFFFFFULL || Type == efi::EfiPersistentMemory) {
    return false;
  }
  return Type < efi::EfiMaxMemoryType || Type >= efi::FIRST_OEM_MEMORY_TYPE;
}
} // namespace

// UEFI 7.2, AllocatePages: EFI_INVALID_PARAMETER for an unknown Type, a MemoryType no caller
// may allocate or a null Memory; EFI_OUT_OF_RESOURCES when no pages are left, EFI_NOT_FOUND
// when none are free below the limit or at the address asked for.
uint64_t MemoryServices::AllocatePages(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t How = Args[0], Type = Args[1], Count = Args[2], MemoryPtr = Args[3];
  if (How > efi::AllocateAddress) {
    Call.Misuse(
        WithStatus(Call.Numbered() + "Type " + std::to_string(How) + " is no EFI_ALLOCATE_TYPE",
                   EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (!AllocatableType(Type)) {
    Call.Misuse(WithStatus(Call.Numbered() + "MemoryType " + Hex(Type) + " is not one to allocate",
                           EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (MemoryPtr == 0) {
    Call.Misuse(WithStatus(Call.Numbered() + "Memory is null", EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (!Call.Readable(Cpu, "Memory", MemoryPtr, 8) || !Call.Writable(Cpu, "Memory", MemoryPtr, 8)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Asked = 0; // the limit or the address, for AllocateMaxAddress and AllocateAddress
  Cpu.Read64(MemoryPtr, Asked);
  std::string Why;
  const auto Address = Pages.Allocate(Cpu, How, static_cast<uint32_t>(Type), Count, Asked,
                                      Call.Counted[Call.Serving], Call.Record.Run, Why);
  if (!Address) {
    const uint64_t Status = How == efi::AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
    Call.Limit(Call.Numbered() + PagesText(Count) +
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
uint64_t MemoryServices::FreePages(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t At = Args[0], Count = Args[1];
  if (At % PAGE_SIZE != 0 || Count == 0) {
    Call.Misuse(
        WithStatus(Call.Numbered() +
                       (Count == 0 ? "Pages is 0" : "Memory " + Hex(At) + " is not page-aligned"),
                   EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  switch (Pages.Free(Cpu, At, Count)) {
  case PageMemory::FreeOutcome::Freed:
    return EFI_SUCCESS;
  case PageMemory::FreeOutcome::NotAllocated:
    break;
  }
  Call.Misuse(WithStatus(Call.Numbered() + PagesText(Count) + " at " + Hex(At) +
                             ", which AllocatePages did not hand out",
                         EFI_NOT_FOUND));
  return EFI_NOT_FOUND;
}

// UEFI 7.2, GetMemoryMap: EFI_BUFFER_TOO_SMALL with the size needed written back;
// EFI_INVALID_PARAMETER for a null MemoryMapSize, and for a null MemoryMap (or a null place
// for the key, the descriptor size or the version) when the buffer is big enough.
uint64_t MemoryServices::GetMemoryMap(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t SizePtr = Args[0], MapPtr = Args[1], KeyPtr = Args[2], DescSizePtr = Args[3],
                 VersionPtr = Args[4];
  if (SizePtr == 0) {
    Call.Misuse(WithStatus(Call.Numbered() + "MemoryMapSize is null", EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (!Call.Readable(Cpu, "MemoryMapSize", SizePtr, 8) ||
      !Call.Writable(Cpu, "MemoryMapSize", SizePtr, 8)) {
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
      Call.Misuse(WithStatus(Call.Numbered() + Name + " is null", EFI_INVALID_PARAMETER));
      return EFI_INVALID_PARAMETER;
    }
  }
  if (!Call.Writable(Cpu, "MemoryMap", MapPtr, Needed) ||
      !Call.Writable(Cpu, "MapKey", KeyPtr, 8) ||
      !Call.Writable(Cpu, "DescriptorSize", DescSizePtr, 8) ||
      !Call.Writable(Cpu, "DescriptorVersion", VersionPtr, 4)) {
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

// UEFI 7.4.6, ExitBootServices: ImageHandle is the exiting image's (any image started, a
// chain-loaded one too); EFI_INVALID_PARAMETER when MapKey is not the current map's (the caller
// gets the map again and retries). Before the key is checked, the first call signals
// EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, whose notify functions may still allocate; once it
// holds, the exit-boot-services group (EVT_SIGNAL_EXIT_BOOT_SERVICES) is signalled and its
// notify functions run without the memory allocation services; then the boot services are gone
// and the system table's boot-time fields are cleared (4.3.1, 7.4.6).
uint64_t MemoryServices::ExitBootServices(Machine & /*Cpu*/, std::vector<uint64_t> &Args) {
  const ImageEntry *Image = Images != nullptr ? Images->ByHandle(Args[0]) : nullptr;
  const bool Known = Images != nullptr ? Image != nullptr && Image->Started
                                       : Args[0] == IMAGE_HANDLE + Call.Record.Run;
  if (!Known) {
    Call.Misuse(WithStatus(Call.Numbered() + "ImageHandle " + Hex(Args[0]) +
                               " is the handle of no image started",
                           EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (!Call.Phase->BeforeExitSignalled) {
    Call.Phase->BeforeExitSignalled = true;
    Events.SignalGroup(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES_BYTES);
  }
  // The key is checked once the before-exit notify functions ran: they may change the map.
  GuestRequest Check;
  Check.What = "ExitBootServices";
  Check.Returned = [this, Key = Args[1], At = Call.Caller](Machine &Cpu, uint64_t) {
    return FinishExit(Cpu, Key, At);
  };
  Nested.Queue(std::move(Check));
  return EFI_SUCCESS;
}

Verdict MemoryServices::FinishExit(Machine & /*Cpu*/, uint64_t MapKey, uint64_t At) {
  if (MapKey != Pages.MapKey()) {
    Nested.SetStatus(EFI_INVALID_PARAMETER);
    return Verdict::Continue();
  }
  Call.Phase->Stage = FirmwareStage::Exiting;
  Events.SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES_BYTES);
  GuestRequest Gone;
  Gone.What = "ExitBootServices";
  Gone.Returned = [this, At](Machine &Cpu, uint64_t) {
    Call.Phase->Stage = FirmwareStage::Runtime;
    Call.Phase->ExitInstructions = Cpu.Instructions();
    Call.Phase->ExitPc = At;
    Call.Phase->RuntimeRegions.clear();
    for (const efi::MemoryDescriptor &Region : Pages.Map()) {
      if ((Region.Attribute & efi::EFI_MEMORY_RUNTIME) != 0) {
        Call.Phase->RuntimeRegions.push_back(Region);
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

uint64_t MemoryServices::Injected(AllocFault Fault, DriverMemory &Guest, uint64_t BufferPtr) {
  switch (Fault) {
  case AllocFault::Fail:
    return EFI_OUT_OF_RESOURCES;
  case AllocFault::FailLeavingJunk:
    Guest.GuestWrite64(BufferPtr, JUNK_POINTER);
    return EFI_OUT_OF_RESOURCES;
  case AllocFault::SucceedNull:
    Guest.GuestWrite64(BufferPtr, 0);
    return EFI_SUCCESS;
  case AllocFault::None:
    break;
  }
  return EFI_SUCCESS;
}

// UEFI 7.2, AllocatePool: EFI_INVALID_PARAMETER for a bad PoolType or a null Buffer,
// EFI_OUT_OF_RESOURCES when the pool cannot hold Size bytes.
uint64_t MemoryServices::AllocatePool(Machine &Cpu, std::vector<uint64_t> &Args) {
  const uint64_t Type = Args[0], Size = Args[1], BufferPtr = Args[2];
  const BootCall::CallName Name = Call.Current();
  const unsigned Number = Name.Call;
  if (!PoolTypeValid(Type)) {
    Call.Misuse(WithStatus(Name.Text() + "invalid pool type " + std::to_string(Type),
                           EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  DriverMemory Guest(Cpu, Memory);
  if (BufferPtr == 0) {
    Call.Misuse(WithStatus(Name.Text() + "Buffer 0x0 is not writable", EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (const auto Why = Guest.Refusal(BufferPtr, 8, true)) {
    Call.Misuse(
        WithStatus(Name.Text() + "Buffer " + Hex(BufferPtr) + " is not writable (" + *Why + ")",
                   EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (const auto Fault = Faults.find(Number);
      Fault != Faults.end() && Fault->second != AllocFault::None) {
    return Injected(Fault->second, Guest, BufferPtr);
  }
  const auto Address = Memory.Allocate(Cpu, static_cast<uint32_t>(Type), Size, Number);
  if (!Address) {
    // Legitimate to ask; the driver has to cope with the answer.
    Call.Limit(WithStatus(
        Name.Text() + (Memory.Full() ? "the pool already holds its " +
                                           std::to_string(POOL_MAX_BUFFERS) + " buffers"
                                     : "size " + Hex(Size) + " is more than the pool holds"),
        EFI_OUT_OF_RESOURCES));
    return EFI_OUT_OF_RESOURCES;
  }
  // Checked above, and the new buffer's pages lie apart from every other: still the driver's.
  Guest.StoreChecked64(BufferPtr, *Address);
  return EFI_SUCCESS;
}

uint64_t MemoryServices::FreePool(Machine &Cpu, std::vector<uint64_t> &Args) {
  // UEFI 7.2, FreePool: EFI_INVALID_PARAMETER for an invalid Buffer; a null one frees nothing.
  if (Args[0] == 0) {
    Call.Harmless(
        WithStatus("FreePool of NULL from pc " + Hex(Call.Caller), EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  switch (Memory.Free(Cpu, Args[0])) {
  case Pool::FreeOutcome::Freed:
    return EFI_SUCCESS;
  case Pool::FreeOutcome::AlreadyFreed:
    Call.Misuse("double FreePool of " + Hex(Args[0]) + " from pc " + Hex(Call.Caller));
    return EFI_INVALID_PARAMETER;
  case Pool::FreeOutcome::Unknown:
    break;
  }
  Call.Misuse("FreePool of " + Hex(Args[0]) + ", which AllocatePool never returned, from pc " +
              Hex(Call.Caller));
  return EFI_INVALID_PARAMETER;
}

} // namespace board
