/*
 * Decides whether a variable request is allowed and applies it to one list that is searched from
 * the front. Set settles attributes, deletion and size before it touches the list, so a refused
 * write changes nothing. Query shares the attribute check and the byte count per storage class
 * with Set. CheckArchitectural stands apart: the store does not call it, so a caller that wants
 * the rules for the global vendor must ask it before Set. Pointers from Find and Next lead into
 * the list and must not be used after a Set that changes it.
 */
#include "board/firmware/runtime/Variables.h"

#include "board/base/Hex.h"
#include "board/base/Status.h"

#include <string_view>

namespace board {

// Walks the table in bit order, so 0x47 gives "NV|BS|RT|AP" whatever order the caller combined the
// bits in.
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
  // Bits outside the defined mask are joined on as one hexadecimal number, so a message about a
  // bad value still shows them: 0x107 gives "NV|BS|RT" and then 0x100.
  if ((Attributes & ~EFI_VARIABLE_ATTRIBUTES_DEFINED) != 0) {
    Text += (Text.empty() ? "" : "|") + Hex(Attributes & ~EFI_VARIABLE_ATTRIBUTES_DEFINED);
  }
  return Text.empty() ? "0" : Text;
}

// The order decides the status: a malformed value is EFI_INVALID_PARAMETER even if it also asks
// for something unsupported. Attributes without any access bit pass, because Set takes them as a
// deletion.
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

// The name and vendor together are the key, compared exactly and with case. The result is null
// when nothing matches, and otherwise points at the list's own element, from which Next and Set
// work out its index.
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
  if (!Name.empty()) {
    const Variable *Current = Find(Name, Vendor);
    if (Current == nullptr) {
      return {EFI_INVALID_PARAMETER, "the name and GUID passed in are no variable's"};
    }
    // The list is contiguous, so the pointer difference is the index of the current variable and
    // one more is its successor. An empty name leaves the index at 0, which on an empty list ends
    // in EFI_NOT_FOUND below.
    At = static_cast<size_t>(Current - List.data()) + 1;
  }
  if (At >= List.size()) {
    return {EFI_NOT_FOUND};
  }
  Found = &List[At];
  return {EFI_SUCCESS};
}

// Non-volatile and volatile variables are counted apart, since each class has its own
// VARIABLE_STORAGE bytes. The sum is made afresh on each call, so there is no running total to
// keep in step with the list.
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
  // An empty name must never be stored: Next reads it as a request for the first variable, so a
  // listing could not continue past such an entry.
  if (Name.empty()) {
    return {EFI_INVALID_PARAMETER, "VariableName is an empty string"};
  }
  // Deletions pass through this check as well, so one that carries an unsupported bit gets
  // EFI_UNSUPPORTED and the variable stays.
  if (VariableAnswer Checked = CheckAttributes(Attributes); Checked.Status != EFI_SUCCESS) {
    return Checked;
  }
  const bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const uint32_t Kept = Attributes & EFI_VARIABLE_KEPT_ATTRIBUTES;
  const Variable *Existing = Find(Name, Vendor);
  // Without this early return an empty append would go on to create an empty variable where none
  // exists, or fail on differing attributes.
  if (Append && Data.empty() &&
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) != 0) {
    return {EFI_SUCCESS}; // UEFI 8.2.3: appending nothing neither deletes nor changes
  }
  // UEFI 8.2.3: no access attributes, or a size of 0 without APPEND_WRITE, deletes.
  const bool Deletes =
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0 ||
      (Data.empty() && !Append);
  if (Deletes) {
    if (Existing == nullptr) {
      return {EFI_NOT_FOUND};
    }
    // Later entries move down one place, so their order holds. A listing that then passes in the
    // deleted name gets EFI_INVALID_PARAMETER from Next.
    List.erase(List.begin() + (Existing - List.data()));
    return {EFI_SUCCESS};
  }
  // Attributes are fixed once a variable exists; changing them takes a deletion first. The
  // comparison uses Kept, so appending with 0x47 to a variable stored with 0x07 matches.
  if (Existing != nullptr && Existing->Attributes != Kept) {
    return {EFI_INVALID_PARAMETER, "the variable exists with attributes " +
                                       AttributeText(Existing->Attributes) + ", not " +
                                       AttributeText(Kept)};
  }
  // The result is built beside the stored variable, which stays whole if a size check below
  // refuses. An append to a variable that does not exist starts from Data alone and so creates it.
  Variable Next{Name, Vendor, Kept, Append && Existing != nullptr ? Existing->Data : Data};
  if (Append && Existing != nullptr) {
    Next.Data.insert(Next.Data.end(), Data.begin(), Data.end());
  }
  const bool NonVolatile = (Kept & EFI_VARIABLE_NON_VOLATILE) != 0;
  // A replaced variable gives its own bytes back first. The subtraction cannot wrap, because the
  // attribute match above puts Existing in the class being counted. With 0xF000 bytes used, 0x1000
  // of them by Existing, a new footprint of 0x2000 gives 0xE000 + 0x2000 = 0x10000, which just
  // fits.
  const uint64_t Others = Used(NonVolatile) - (Existing != nullptr ? Existing->Footprint() : 0);
  // UEFI 8.2.3: a variable larger than the maximum is EFI_INVALID_PARAMETER ("the DataSize
  // exceeds the maximum allowed"); one the storage left cannot hold is EFI_OUT_OF_RESOURCES.
  if (Next.Footprint() > MAX_VARIABLE_SIZE) {
    // The name counts towards the limit: "Boot0001" takes 2 * (8 + 1) = 18 bytes, which leaves
    // 0x8000 - 18 = 32750 for data. After an append, Next holds the old data too, so repeated
    // small appends also end here.
    return {EFI_INVALID_PARAMETER, "the variable would take " + std::to_string(Next.Footprint()) +
                                       " bytes with its name, more than MaximumVariableSize " +
                                       std::to_string(MAX_VARIABLE_SIZE)};
  }
  if (Others + Next.Footprint() > VARIABLE_STORAGE) {
    return {EFI_OUT_OF_RESOURCES, ""};
  }
  if (Existing != nullptr) {
    // Replacing in place keeps the variable's position, so an update does not disturb a listing in
    // progress. The index is still right because the list has not changed since Find.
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
  // CheckAttributes lets these through for the sake of deletion, so Query has to refuse them
  // itself.
  if ((Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    return {EFI_INVALID_PARAMETER,
            "attributes " + AttributeText(Attributes) + " name no access: no variable has them"};
  }
  const uint64_t Taken = Used((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  // The subtraction cannot wrap, because Set keeps each class within VARIABLE_STORAGE. A new
  // variable's name and its null must also come out of the remaining bytes.
  Answer = {VARIABLE_STORAGE, VARIABLE_STORAGE - Taken, MAX_VARIABLE_SIZE};
  return {EFI_SUCCESS};
}

namespace {

// UEFI 2.10 section 3.3, table "Global Variables": the variables only the firmware changes
// (BS|RT, some NV|BS|RT, each described as read-only or as set by the platform), and the
// writable ones with the attributes they have. A name ending in #### takes four upper-case
// hexadecimal digits there.
constexpr const char16_t *READ_ONLY_GLOBALS[] = {u"AuditMode",
                                                 u"BootCurrent",
                                                 u"BootOptionSupport",
                                                 u"ConInDev",
                                                 u"ConOutDev",
                                                 u"CryptoIndicationsActivated",
                                                 u"CryptoIndicationsSupported",
                                                 u"dbDefault",
                                                 u"dbrDefault",
                                                 u"dbtDefault",
                                                 u"dbxDefault",
                                                 u"DeployedMode",
                                                 u"devAuthBoot",
                                                 u"ErrOutDev",
                                                 u"HwErrRecSupport",
                                                 u"KEKDefault",
                                                 u"LangCodes",
                                                 u"OsIndicationsSupported",
                                                 u"PKDefault",
                                                 u"PlatformLangCodes",
                                                 u"PlatformRecovery####",
                                                 u"SecureBoot",
                                                 u"SetupMode",
                                                 u"SignatureSupport",
                                                 u"VendorKeys"};

constexpr uint32_t NV_BS_RT =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Writes with these attributes pass CheckArchitectural but then get EFI_UNSUPPORTED from
// CheckAttributes in Set, since the time-based bit is among the unsupported ones.
constexpr uint32_t NV_BS_RT_AT = NV_BS_RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

struct GlobalVariable {
  const char16_t *Name;
  uint32_t Attributes;
};
constexpr GlobalVariable WRITABLE_GLOBALS[] = {
    {u"Boot####", NV_BS_RT},      {u"BootNext", NV_BS_RT},
    {u"BootOrder", NV_BS_RT},     {u"ConIn", NV_BS_RT},
    {u"ConOut", NV_BS_RT},        {u"CryptoIndications", NV_BS_RT},
    {u"Driver####", NV_BS_RT},    {u"DriverOrder", NV_BS_RT},
    {u"ErrOut", NV_BS_RT},        {u"KEK", NV_BS_RT_AT},
    {u"Key####", NV_BS_RT},       {u"Lang", NV_BS_RT},
    {u"OsIndications", NV_BS_RT}, {u"OsRecoveryOrder", NV_BS_RT_AT},
    {u"PK", NV_BS_RT_AT},         {u"PlatformLang", NV_BS_RT},
    {u"SysPrep####", NV_BS_RT},   {u"SysPrepOrder", NV_BS_RT},
    {u"Timeout", NV_BS_RT}};

// Name against a table name, #### matching four upper-case hexadecimal digits.
bool NameMatches(const std::u16string &Name, const char16_t *Pattern) {
  const std::u16string_view Form(Pattern);
  // Equal length is required before the loop, which indexes Name by the pattern's length.
  if (Name.size() != Form.size()) {
    return false;
  }
  for (size_t At = 0; At < Form.size(); At++) {
    const char16_t C = Name[At];
    const bool Digit = (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F');
    // "Boot00AF" matches "Boot####" but "Boot00af" does not. A literal # in Name fails too, as it
    // is no digit.
    if (Form[At] == u'#' ? !Digit : C != Form[At]) {
      return false;
    }
  }
  return true;
}

// Makes a name fit for a message: each UTF-16 unit outside printable ASCII becomes one '?', so a
// surrogate pair shows as two.
std::string Narrow(const std::u16string &Name) {
  std::string Text;
  for (const char16_t C : Name) {
    Text += C >= 0x20 && C < 0x7F ? static_cast<char>(C) : '?';
  }
  return Text;
}

} // namespace

VariableAnswer CheckArchitectural(const std::u16string &Name, const GuidBytes &Vendor,
                                  uint32_t Attributes, bool Deletes) {
  if (Vendor != EFI_GLOBAL_VARIABLE_GUID_BYTES) {
    return {EFI_SUCCESS};
  }
  // Deletes is not consulted here, so removing a read-only variable is refused just like writing
  // it.
  for (const char16_t *ReadOnly : READ_ONLY_GLOBALS) {
    if (NameMatches(Name, ReadOnly)) {
      return {EFI_WRITE_PROTECTED, "\"" + Narrow(Name) +
                                       "\" is read-only: the firmware maintains it (UEFI 2.10 "
                                       "section 3.3)"};
    }
  }
  for (const GlobalVariable &Writable : WRITABLE_GLOBALS) {
    if (!NameMatches(Name, Writable.Name)) {
      continue;
    }
    const uint32_t Kept = Attributes & EFI_VARIABLE_KEPT_ATTRIBUTES;
    // APPEND_WRITE is masked off first, so appending to "BootOrder" with 0x47 is accepted as 0x07.
    // A deletion skips the comparison because it may carry no attributes at all.
    if (!Deletes && Kept != Writable.Attributes) {
      return {EFI_INVALID_PARAMETER, "\"" + Narrow(Name) + "\" has the attributes " +
                                         AttributeText(Writable.Attributes) + ", not " +
                                         AttributeText(Kept) + " (UEFI 2.10 section 3.3)"};
    }
    return {EFI_SUCCESS};
  }
  if (Deletes) {
    return {EFI_SUCCESS}; // deleting one the store holds by another way in (seeded) is no harm
  }
  return {EFI_INVALID_PARAMETER, "\"" + Narrow(Name) +
                                     "\" is no variable UEFI 2.10 section 3.3 defines, and only "
                                     "those may be made under EFI_GLOBAL_VARIABLE"};
}

} // namespace board
