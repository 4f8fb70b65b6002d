// UpdateCapsule and QueryCapsuleCapabilities (UEFI 2.10 section 8.5.3): the capsule headers and
// the scatter-gather list checked as that section says, each capsule taken recorded as the
// platform keeps it for its reset, and a capsule that asks the platform to reset ending the run
// as ResetSystem does.
#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/runtime/RuntimeServices.h"

namespace board {

namespace {
constexpr uint32_t EfiResetCold = 0; // UEFI 8.5.1, EFI_RESET_TYPE
} // namespace

uint64_t RuntimeServices::ReadCapsules(const DriverMemory &Guest, uint64_t Array, uint64_t Count,
                                       uint64_t Unusable,
                                       std::vector<efi::CapsuleHeader> &Headers) {
  if (Count == 0) {
    return Invalid("CapsuleCount is 0");
  }
  if (Count > MAX_CAPSULES_PER_CALL) {
    Limit(WithStatus("the platform takes " + std::to_string(MAX_CAPSULES_PER_CALL) +
                         " capsules at a time, not " + std::to_string(Count),
                     EFI_OUT_OF_RESOURCES));
    return EFI_OUT_OF_RESOURCES;
  }
  if (Array == 0 || Guest.Refusal(Array, 8 * Count, false)) {
    return Invalid("CapsuleHeaderArray " + Hex(Array) + " is not readable for " +
                   std::to_string(Count) + " pointers");
  }
  for (uint64_t At = 0; At < Count; At++) {
    uint64_t Pointer = 0;
    efi::CapsuleHeader Header{};
    const std::string Name = "CapsuleHeaderArray[" + std::to_string(At) + "] ";
    if (!Guest.GuestRead64(Array + 8 * At, Pointer) || Pointer == 0 ||
        !Guest.GuestRead(Pointer, &Header, sizeof Header)) {
      return Invalid(Name + Hex(Pointer) + " is no readable capsule header");
    }
    if (const std::string Why = CapsuleRefusal(Header); !Why.empty()) {
      Misuse(Name + GuidText(Header.CapsuleGuid) + ": " + Why + ": " + StatusName(Unusable));
      return Unusable;
    }
    if (Guest.Refusal(Pointer, Header.CapsuleImageSize, false)) {
      return Invalid(Name + GuidText(Header.CapsuleGuid) + " at " + Hex(Pointer) +
                     " is not readable for its CapsuleImageSize " +
                     std::to_string(Header.CapsuleImageSize));
    }
    Headers.push_back(Header);
  }
  return EFI_SUCCESS;
}

// 8.5.3: the list of EFI_CAPSULE_BLOCK_DESCRIPTOR the platform finds the capsules by after its
// reset: data blocks, continuation pointers, a terminating entry; it must describe at least the
// bytes of every capsule handed over.
uint64_t RuntimeServices::CheckScatterGather(const DriverMemory &Guest, uint64_t List,
                                             uint64_t Needed) {
  if (List == 0) {
    return Invalid(
        "ScatterGatherList is null, and a capsule has CAPSULE_FLAGS_PERSIST_ACROSS_RESET");
  }
  uint64_t At = List, Described = 0;
  for (unsigned Seen = 0;; Seen++) {
    if (Seen == MAX_BLOCK_DESCRIPTORS) {
      return Invalid("ScatterGatherList " + Hex(List) + " does not end within " +
                     std::to_string(MAX_BLOCK_DESCRIPTORS) + " descriptors");
    }
    efi::CapsuleBlockDescriptor D{};
    if (!Guest.GuestRead(At, &D, sizeof D)) {
      return Invalid("ScatterGatherList descriptor at " + Hex(At) + " is not readable");
    }
    if (D.Length == 0 && D.Address == 0) {
      break;
    }
    if (D.Length == 0) {
      At = D.Address; // a continuation pointer
      continue;
    }
    if (D.Length > MAX_CAPSULE_SIZE * MAX_CAPSULES_PER_CALL ||
        Guest.Refusal(D.Address, D.Length, false)) {
      return Invalid("ScatterGatherList data block at " + Hex(D.Address) + " of " +
                     std::to_string(D.Length) + " bytes is not readable");
    }
    Described += D.Length;
    At += sizeof D;
  }
  if (Described < Needed) {
    return Invalid("ScatterGatherList describes " + std::to_string(Described) +
                   " bytes, less than the capsules' " + std::to_string(Needed));
  }
  return EFI_SUCCESS;
}

// UEFI 8.5.3.1, UpdateCapsule(CapsuleHeaderArray, CapsuleCount, ScatterGatherList):
// EFI_INVALID_PARAMETER for a CapsuleCount of 0, a capsule size or an incompatible set of flags;
// the scatter-gather list is read only when a capsule persists across the reset. A capsule
// without CAPSULE_FLAGS_PERSIST_ACROSS_RESET is processed at once; one with
// CAPSULE_FLAGS_INITIATE_RESET makes the platform reset, and the call does not return.
uint64_t RuntimeServices::UpdateCapsule(Machine &Cpu, std::vector<uint64_t> &Args) {
  const DriverMemory Guest(Cpu, Memory);
  std::vector<efi::CapsuleHeader> Headers;
  if (const uint64_t Status = ReadCapsules(Guest, Args[0], Args[1], EFI_INVALID_PARAMETER, Headers);
      Status != EFI_SUCCESS) {
    return Status;
  }
  uint64_t Persisting = 0;
  const efi::CapsuleHeader *Resetting = nullptr;
  for (const efi::CapsuleHeader &H : Headers) {
    if ((H.Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0) {
      Persisting += H.CapsuleImageSize;
    }
    if ((H.Flags & CAPSULE_FLAGS_INITIATE_RESET) != 0 && Resetting == nullptr) {
      Resetting = &H;
    }
  }
  if (Persisting != 0) {
    if (const uint64_t Status = CheckScatterGather(Guest, Args[2], Persisting);
        Status != EFI_SUCCESS) {
      return Status;
    }
  }
  for (const efi::CapsuleHeader &H : Headers) {
    CapsuleRecord Entry;
    Entry.Seq = Record.Take();
    Entry.Run = Record.Run;
    Entry.Pc = Caller;
    std::copy(std::begin(H.CapsuleGuid), std::end(H.CapsuleGuid), Entry.Guid.begin());
    Entry.HeaderSize = H.HeaderSize;
    Entry.Flags = H.Flags;
    Entry.ImageSize = H.CapsuleImageSize;
    Entry.Status = EFI_SUCCESS;
    Entry.Reset = &H == Resetting;
    CapsuleLog.push_back(Entry);
  }
  if (Resetting != nullptr) {
    Ending = Verdict::Halt(NoteKind::SystemReset,
                           "UpdateCapsule: capsule " + GuidText(Resetting->CapsuleGuid) + " (" +
                               CapsuleFlagsText(Resetting->Flags) + ", " +
                               std::to_string(Resetting->CapsuleImageSize) +
                               " bytes) made the platform reset, from " + Hex(Caller));
  }
  return EFI_SUCCESS;
}

// UEFI 8.5.3.2, QueryCapsuleCapabilities(CapsuleHeaderArray, CapsuleCount, MaximumCapsuleSize,
// ResetType): EFI_INVALID_PARAMETER for a null MaximumCapsuleSize (and ResetType, which is
// stored the same way), EFI_UNSUPPORTED for a capsule the platform cannot take; otherwise the
// largest capsule and the reset a persisting capsule needs, a cold one.
uint64_t RuntimeServices::QueryCapsuleCapabilities(Machine &Cpu, std::vector<uint64_t> &Args) {
  DriverMemory Guest(Cpu, Memory);
  if (!Writable(Guest, "MaximumCapsuleSize", Args[2], 8) ||
      !Writable(Guest, "ResetType", Args[3], 4)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<efi::CapsuleHeader> Headers;
  if (const uint64_t Status = ReadCapsules(Guest, Args[0], Args[1], EFI_UNSUPPORTED, Headers);
      Status != EFI_SUCCESS) {
    return Status;
  }
  Guest.GuestWrite64(Args[2], MAX_CAPSULE_SIZE);
  const uint32_t Reset = EfiResetCold;
  Guest.GuestWrite(Args[3], &Reset, sizeof Reset);
  return EFI_SUCCESS;
}

} // namespace board
