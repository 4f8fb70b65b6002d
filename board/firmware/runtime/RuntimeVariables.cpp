// The variable services of RuntimeServices (UEFI 2.10 section 8.2): each reads the caller's
// arguments, asks the store and writes the answer back where the caller could have written it.
#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/runtime/RuntimeServices.h"

namespace board {

void RuntimeServices::Access(VariableAccess Entry) {
  if (Kept.size() >= MAX_VARIABLE_ACCESSES) {
    Dropped++;
    return;
  }
  Entry.Seq = Record.Take();
  Entry.Run = Record.Run;
  Entry.Pc = Caller;
  Kept.push_back(std::move(Entry));
}

// A CHAR16 name up to its null, read no further than MaxBytes.
bool RuntimeServices::ReadName(const DriverMemory &Guest, uint64_t Pointer, uint64_t MaxBytes,
                               std::u16string &Name) {
  if (Pointer == 0) {
    Invalid("VariableName is null");
    return false;
  }
  for (uint64_t At = 0; At + 2 <= MaxBytes && At / 2 < MAX_VARIABLE_NAME; At += 2) {
    char16_t Char = 0;
    if (!Guest.GuestRead(Pointer + At, &Char, 2)) {
      const auto Why = Guest.Refusal(Pointer + At, 2, false);
      Invalid("VariableName " + Hex(Pointer) + " is not readable to its null at " +
              Hex(Pointer + At) + (Why ? " (" + *Why + ")" : std::string()));
      return false;
    }
    if (Char == 0) {
      return true;
    }
    Name += Char;
  }
  Invalid("VariableName " + Hex(Pointer) + " has no null within " +
          std::to_string(std::min<uint64_t>(MaxBytes, 2 * MAX_VARIABLE_NAME)) + " bytes");
  return false;
}

bool RuntimeServices::ReadVendor(const DriverMemory &Guest, uint64_t Pointer, GuidBytes &Vendor) {
  if (Pointer == 0 || !Guest.GuestRead(Pointer, Vendor.data(), Vendor.size())) {
    Invalid("VendorGuid " + Hex(Pointer) + " is not readable");
    return false;
  }
  return true;
}

// UEFI 8.2.2, GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data): Attributes is
// optional and set on EFI_SUCCESS and on EFI_BUFFER_TOO_SMALL; a DataSize too small gets the
// size needed.
uint64_t RuntimeServices::GetVariable(Machine &Cpu, std::vector<uint64_t> &Args) {
  DriverMemory Guest(Cpu, Memory);
  std::u16string Name;
  GuidBytes Vendor{};
  uint64_t Size = 0;
  if (!ReadName(Guest, Args[0], UINT64_MAX, Name) || !ReadVendor(Guest, Args[1], Vendor)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Args[3] == 0 || !Guest.GuestRead64(Args[3], Size) || Guest.Refusal(Args[3], 8, true)) {
    return Invalid("DataSize " + Hex(Args[3]) + " is not a writable UINTN");
  }
  const Variable *Found = Visible(Store.Find(Name, Vendor));
  VariableAccess Entry{0, 0, "GetVariable", Name, Vendor};
  uint64_t Status = EFI_NOT_FOUND;
  if (Found != nullptr && Size < Found->Data.size()) {
    Status = EFI_BUFFER_TOO_SMALL;
  } else if (Found != nullptr && Args[4] == 0 && !Found->Data.empty()) {
    return Invalid("Data is null and DataSize " + std::to_string(Size) + " is not too small");
  } else if (Found != nullptr &&
             !Guest.GuestWrite(Args[4], Found->Data.data(), Found->Data.size())) {
    return Invalid("Data " + Hex(Args[4]) + " is not writable for " +
                   std::to_string(Found->Data.size()) + " bytes");
  } else if (Found != nullptr) {
    Status = EFI_SUCCESS;
    Entry.Size = Found->Data.size();
  }
  if (Found != nullptr) {
    if (Args[2] != 0 && !Writable(Guest, "Attributes", Args[2], 4)) {
      return EFI_INVALID_PARAMETER;
    }
    Entry.Attributes = Found->Attributes;
    Guest.GuestWrite64(Args[3], Found->Data.size());
    if (Args[2] != 0) {
      Guest.GuestWrite(Args[2], &Found->Attributes, 4);
    }
  }
  Entry.Status = Status;
  Access(std::move(Entry));
  return Status;
}

// UEFI 8.2.3, GetNextVariableName(VariableNameSize, VariableName, VendorGuid): the name passed
// in is null-terminated within VariableNameSize bytes and names a variable, or is empty for
// the first.
uint64_t RuntimeServices::GetNextVariableName(Machine &Cpu, std::vector<uint64_t> &Args) {
  DriverMemory Guest(Cpu, Memory);
  uint64_t Size = 0;
  if (Args[0] == 0 || !Guest.GuestRead64(Args[0], Size) || Guest.Refusal(Args[0], 8, true)) {
    return Invalid("VariableNameSize " + Hex(Args[0]) + " is not a writable UINTN");
  }
  std::u16string Name;
  GuidBytes Vendor{};
  if (!ReadName(Guest, Args[1], Size, Name) || !ReadVendor(Guest, Args[2], Vendor)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Name.empty() && Store.Find(Name, Vendor) != nullptr &&
      Visible(Store.Find(Name, Vendor)) == nullptr) {
    return Invalid(
        "the name and GUID passed in are a variable without EFI_VARIABLE_RUNTIME_ACCESS, "
        "which is gone after ExitBootServices (UEFI 2.10 section 8.2.1)");
  }
  const Variable *Found = nullptr;
  VariableAnswer Answer = Store.Next(Name, Vendor, Found);
  if (Answer.Status == EFI_INVALID_PARAMETER) {
    return Invalid(Answer.Why);
  }
  // After ExitBootServices the boot-service-only variables are not listed (8.2.1).
  while (Found != nullptr && Visible(Found) == nullptr) {
    const Variable Skipped = *Found;
    Answer = Store.Next(Skipped.Name, Skipped.Vendor, Found);
  }
  if (Found == nullptr) {
    return Answer.Status; // EFI_NOT_FOUND: the last variable was passed in
  }
  const uint64_t Needed = 2 * (Found->Name.size() + 1);
  Guest.GuestWrite64(Args[0], Needed);
  if (Size < Needed) {
    return EFI_BUFFER_TOO_SMALL;
  }
  const std::u16string Terminated = Found->Name + u'\0';
  if (!Guest.GuestWrite(Args[1], Terminated.data(), Needed) ||
      !Guest.GuestWrite(Args[2], Found->Vendor.data(), Found->Vendor.size())) {
    return Invalid("VariableName " + Hex(Args[1]) + " or VendorGuid " + Hex(Args[2]) +
                   " is not writable");
  }
  return EFI_SUCCESS;
}

// UEFI 8.2.4, SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data).
uint64_t RuntimeServices::SetVariable(Machine &Cpu, std::vector<uint64_t> &Args) {
  const DriverMemory Guest(Cpu, Memory);
  std::u16string Name;
  GuidBytes Vendor{};
  if (!ReadName(Guest, Args[0], UINT64_MAX, Name) || !ReadVendor(Guest, Args[1], Vendor)) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t Attributes = Args[2] & 0xFFFFFFFF, Size = Args[3];
  if (Size != 0 && Args[4] == 0) {
    return Invalid("Data is null with DataSize " + std::to_string(Size));
  }
  std::vector<uint8_t> Data;
  // UEFI 8.2.3: "the DataSize exceeds the maximum allowed" (QueryVariableInfo's
  // MaximumVariableSize) is EFI_INVALID_PARAMETER.
  if (Size > MAX_VARIABLE_SIZE) {
    const uint64_t Status =
        Invalid("DataSize " + std::to_string(Size) + " is more than MaximumVariableSize " +
                std::to_string(MAX_VARIABLE_SIZE));
    Access({0, 0, "SetVariable", Name, Vendor, static_cast<uint32_t>(Attributes), Size, Status});
    return Status;
  }
  Data.resize(Size);
  if (Size != 0 && !Guest.GuestRead(Args[4], Data.data(), Size)) {
    return Invalid("Data " + Hex(Args[4]) + " is not readable for " + std::to_string(Size) +
                   " bytes");
  }
  VariableAnswer Answer = Refusal(Name, Vendor, static_cast<uint32_t>(Attributes), Size);
  if (Answer.Status == EFI_SUCCESS) {
    Answer = Store.Set(Name, Vendor, static_cast<uint32_t>(Attributes), Data);
  }
  if (Answer.Status == EFI_INVALID_PARAMETER || Answer.Status == EFI_WRITE_PROTECTED) {
    Misuse(Answer.Why + ": " + StatusName(Answer.Status));
  } else if (IsError(Answer.Status) && Answer.Status != EFI_NOT_FOUND) {
    Limit("attributes " + AttributeText(static_cast<uint32_t>(Attributes)) + ", " +
          std::to_string(Size) + " bytes: " + StatusName(Answer.Status));
  }
  Access(
      {0, 0, "SetVariable", Name, Vendor, static_cast<uint32_t>(Attributes), Size, Answer.Status});
  return Answer.Status;
}

// UEFI 8.2.5, QueryVariableInfo(Attributes, MaximumVariableStorageSize,
// RemainingVariableStorageSize, MaximumVariableSize).
uint64_t RuntimeServices::QueryVariableInfo(Machine &Cpu, std::vector<uint64_t> &Args) {
  DriverMemory Guest(Cpu, Memory);
  if (!Writable(Guest, "MaximumVariableStorageSize", Args[1], 8) ||
      !Writable(Guest, "RemainingVariableStorageSize", Args[2], 8) ||
      !Writable(Guest, "MaximumVariableSize", Args[3], 8)) {
    return EFI_INVALID_PARAMETER;
  }
  // UEFI 8.2.5: after ExitBootServices only the runtime-accessible variables are asked about.
  if (Phase->AtRuntime() && (Args[0] & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return Invalid("attributes " + AttributeText(static_cast<uint32_t>(Args[0])) +
                   " lack EFI_VARIABLE_RUNTIME_ACCESS after ExitBootServices");
  }
  VariableStore::Room Room{};
  const VariableAnswer Answer = Store.Query(static_cast<uint32_t>(Args[0]), Room);
  if (Answer.Status == EFI_INVALID_PARAMETER) {
    return Invalid(Answer.Why);
  }
  if (Answer.Status == EFI_SUCCESS) {
    Guest.GuestWrite64(Args[1], Room.Maximum);
    Guest.GuestWrite64(Args[2], Room.Remaining);
    Guest.GuestWrite64(Args[3], Room.MaximumVariable);
  }
  return Answer.Status;
}

const Variable *RuntimeServices::Visible(const Variable *Found) const {
  if (Found != nullptr && Phase->AtRuntime() &&
      (Found->Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
    return nullptr;
  }
  return Found;
}

// What SetVariable refuses before the store's own rules: the architectural variables (UEFI 2.10
// section 3.3) and, after ExitBootServices, all but the non-volatile runtime variables (8.2.3:
// "Variables that have runtime access but that are not nonvolatile are read-only data variables
// once ExitBootServices() is performed"; only NV|BS|RT ones may be set then).
VariableAnswer RuntimeServices::Refusal(const std::u16string &Name, const GuidBytes &Vendor,
                                        uint32_t Attributes, uint64_t Size) const {
  const bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool Deletes =
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0 ||
      (Size == 0 && !Append);
  if (VariableAnswer Global = CheckArchitectural(Name, Vendor, Attributes, Deletes);
      Global.Status != EFI_SUCCESS) {
    return Global;
  }
  if (!Phase->AtRuntime()) {
    return {EFI_SUCCESS};
  }
  const Variable *Existing = Store.Find(Name, Vendor);
  if (Existing != nullptr && Visible(Existing) == nullptr) {
    // A boot-service-only variable is gone for the caller: nothing to delete, none to make.
    if (Deletes) {
      return {EFI_NOT_FOUND};
    }
  } else if (Existing != nullptr && (Existing->Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    return {EFI_WRITE_PROTECTED, "a volatile runtime variable is read-only after "
                                 "ExitBootServices (UEFI 2.10 section 8.2.3)"};
  }
  constexpr uint32_t NV_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;
  if (!Deletes && (Attributes & NV_RT) != NV_RT) {
    return {EFI_INVALID_PARAMETER,
            "attributes " + AttributeText(Attributes) +
                ": after ExitBootServices only non-volatile runtime variables can be set (UEFI "
                "2.10 section 8.2.3)"};
  }
  return {EFI_SUCCESS};
}

} // namespace board
