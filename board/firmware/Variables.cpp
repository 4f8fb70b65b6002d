/*
 * Keeps the variables in one list and decides what a read, write, deletion or space query answers.
 * Set and Query share the attribute check and the space count, so both judge a request by the same
 * rules. The order of the list is the order in which Next walks it. Find returns a pointer into
 * the list, good only until the list changes, and Set and Next turn it into an index by
 * subtracting the start of the list.
 */
#include "board/firmware/Variables.h"

#include "board/base/Hex.h"
#include "board/base/Status.h"

namespace board {

// Joins short names with '|': the non-volatile, boot-service and runtime bits together give
// "NV|BS|RT". Undefined bits follow as one hex number, and no bits at all give "0".
std::string AttributeText(uint32_t Attributes) {
  static const struct {
    uint32_t Bit;
    const char *Name;
  } NAMES[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
               {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
               {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
               {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
               {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
               {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
               {EFI_VARIABLE_APPEND_WRITE, "AP"},
               {EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS, "EA"}};
  std::string Text;
  for (const auto &Entry : NAMES) {
    if ((Attributes & Entry.Bit) != 0) {
      Text += (Text.empty() ? "" : "|") + std::string(Entry.Name);
    }
  }
  if ((Attributes & ~EFI_VARIABLE_ATTRIBUTES_DEFINED) != 0) {
    Text += (Text.empty() ? "" : "|") + Hex(Attributes & ~EFI_VARIABLE_ATTRIBUTES_DEFINED);
  }
  return Text.empty() ? "0" : Text;
}

// Undefined bits are tested first, so a mix of undefined and unsupported bits is the caller's
// error and not EFI_UNSUPPORTED. Attributes without any access bit pass, because Set takes them as
// a deletion; Query has to refuse them itself.
VariableAnswer CheckAttributes(uint32_t Attributes) {
  if ((Attributes & ~EFI_VARIABLE_ATTRIBUTES_DEFINED) != 0) {
    return {EFI_INVALID_PARAMETER, "attributes " + Hex(Attributes) + " have undefined bits"};
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return {EFI_INVALID_PARAMETER, "attributes " + AttributeText(Attributes) +
                                       " give runtime access without boot-service access"};
  }
  if ((Attributes & EFI_VARIABLE_UNSUPPORTED_ATTRIBUTES) != 0) {
    // Not the caller's fault: the platform has no authenticated variables and no hardware
    // error record store, as its EFI_RT_PROPERTIES_TABLE does not promise them either.
    return {EFI_UNSUPPORTED, ""};
  }
  return {EFI_SUCCESS};
}

const Variable *VariableStore::Find(const std::u16string &Name, const GuidBytes &Vendor) const {
  for (const Variable &Entry : List) {
    if (Entry.Name == Name && Entry.Vendor == Vendor) {
      return &Entry;
    }
  }
  return nullptr;
}

VariableAnswer VariableStore::Next(const std::u16string &Name, const GuidBytes &Vendor,
                                   const Variable *&Found) const {
  Found = nullptr;
  size_t At = 0;
  // An empty name starts at the first entry and its GUID is ignored. Otherwise the walk goes on
  // one past the named entry: with two variables, passing the second gives At = 2, which is the
  // end.
  if (!Name.empty()) {
    const Variable *Current = Find(Name, Vendor);
    if (Current == nullptr) {
      return {EFI_INVALID_PARAMETER, "the name and GUID passed in are no variable's"};
    }
    At = static_cast<size_t>(Current - List.data()) + 1;
  }
  if (At >= List.size()) {
    return {EFI_NOT_FOUND};
  }
  Found = &List[At];
  return {EFI_SUCCESS};
}

// Non-volatile and volatile variables are counted apart, and each kind is measured against the
// full VARIABLE_STORAGE.
uint64_t VariableStore::Used(bool NonVolatile) const {
  uint64_t Bytes = 0;
  for (const Variable &Entry : List) {
    if (((Entry.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == NonVolatile) {
      Bytes += Entry.Footprint();
    }
  }
  return Bytes;
}

VariableAnswer VariableStore::Set(const std::u16string &Name, const GuidBytes &Vendor,
                                  uint32_t Attributes, const std::vector<uint8_t> &Data) {
  if (Name.empty()) {
    return {EFI_INVALID_PARAMETER, "VariableName is an empty string"};
  }
  if (VariableAnswer Checked = CheckAttributes(Attributes); Checked.Status != EFI_SUCCESS) {
    return Checked;
  }
  const bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const uint32_t Kept = Attributes & EFI_VARIABLE_KEPT_ATTRIBUTES;
  const Variable *Existing = Find(Name, Vendor);
  // Without this return, an empty append to a missing name would go on to create a variable with
  // no data. An empty append without access bits is not caught here and deletes below.
  if (Append && Data.empty() &&
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) != 0) {
    return {EFI_SUCCESS}; // UEFI 8.2.3: appending nothing neither deletes nor changes
  }
  // UEFI 8.2.3: no access attributes, or a size of 0 without APPEND_WRITE, deletes.
  const bool Deletes =
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0 ||
      (Data.empty() && !Append);
  // Comes before the attribute comparison, so a variable can be deleted with attributes other than
  // its own.
  if (Deletes) {
    if (Existing == nullptr) {
      return {EFI_NOT_FOUND};
    }
    // Existing points into the list and must not be used after this.
    List.erase(List.begin() + (Existing - List.data()));
    return {EFI_SUCCESS};
  }
  if (Existing != nullptr && Existing->Attributes != Kept) {
    return {EFI_INVALID_PARAMETER, "the variable exists with attributes " +
                                       AttributeText(Existing->Attributes) + ", not " +
                                       AttributeText(Kept)};
  }
  // The new value is built apart from the list, so a refusal for lack of space leaves the old one
  // whole. Appending to a missing variable simply creates it with Data.
  Variable Next{Name, Vendor, Kept, Append && Existing != nullptr ? Existing->Data : Data};
  if (Append && Existing != nullptr) {
    Next.Data.insert(Next.Data.end(), Data.begin(), Data.end());
  }
  const bool NonVolatile = (Kept & EFI_VARIABLE_NON_VOLATILE) != 0;
  // The old version's space is freed by the replacement, so it is not counted. If its kind uses
  // 500 bytes, 100 of them for the old version, a new one of 150 is judged as 400 + 150 = 550. The
  // subtraction cannot go below zero: the attributes match by now, so Used has counted the old
  // version.
  const uint64_t Others = Used(NonVolatile) - (Existing != nullptr ? Existing->Footprint() : 0);
  if (Next.Footprint() > MAX_VARIABLE_SIZE || Others + Next.Footprint() > VARIABLE_STORAGE) {
    return {EFI_OUT_OF_RESOURCES, ""};
  }
  // Replacing in place keeps the variable's position, so an update does not disturb a listing
  // under way; new variables go to the end.
  if (Existing != nullptr) {
    List[static_cast<size_t>(Existing - List.data())] = std::move(Next);
  } else {
    List.push_back(std::move(Next));
  }
  return {EFI_SUCCESS};
}

VariableAnswer VariableStore::Query(uint32_t Attributes, Room &Answer) const {
  if (VariableAnswer Checked = CheckAttributes(Attributes); Checked.Status != EFI_SUCCESS) {
    return Checked;
  }
  if ((Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    return {EFI_INVALID_PARAMETER,
            "attributes " + AttributeText(Attributes) + " name no access: no variable has them"};
  }
  // Only the non-volatile bit selects the figures. The largest variable size is the fixed limit,
  // even when less space than that remains.
  const uint64_t Taken = Used((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  Answer = {VARIABLE_STORAGE, VARIABLE_STORAGE - Taken, MAX_VARIABLE_SIZE};
  return {EFI_SUCCESS};
}

} // namespace board
