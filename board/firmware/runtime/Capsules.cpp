/*
 * Checks a capsule header against the size and flag rules, and puts its flags into words for a
 * reader. Both functions work on their arguments alone. CapsuleRefusal gives the first rule
 * broken, so a header with several problems is reported for one of them.
 */
#include "board/firmware/runtime/Capsules.h"

#include "board/base/Hex.h"

namespace board {

std::string CapsuleRefusal(const efi::CapsuleHeader &Header) {
  if (Header.HeaderSize < sizeof(efi::CapsuleHeader)) {
    return "HeaderSize " + std::to_string(Header.HeaderSize) +
           " is less than the header's 28 bytes";
  }
  if (Header.HeaderSize > Header.CapsuleImageSize) {
    return "HeaderSize " + std::to_string(Header.HeaderSize) + " is more than CapsuleImageSize " +
           std::to_string(Header.CapsuleImageSize);
  }
  if (Header.CapsuleImageSize > MAX_CAPSULE_SIZE) {
    return "CapsuleImageSize " + std::to_string(Header.CapsuleImageSize) +
           " is more than the platform's " + std::to_string(MAX_CAPSULE_SIZE) + " bytes";
  }
  // Both remaining rules depend on this bit: Flags 0x00040000 is refused, 0x00050000 passes.
  const bool Persist = (Header.Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0;
  if (!Persist && (Header.Flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) != 0) {
    return "CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE is set without CAPSULE_FLAGS_PERSIST_ACROSS_RESET";
  }
  if (!Persist && (Header.Flags & CAPSULE_FLAGS_INITIATE_RESET) != 0) {
    return "CAPSULE_FLAGS_INITIATE_RESET is set without CAPSULE_FLAGS_PERSIST_ACROSS_RESET";
  }
  return "";
}

std::string CapsuleFlagsText(uint32_t Flags) {
  std::string Text;
  const struct {
    uint32_t Bit;
    const char *Name;
  } NAMED[] = {{CAPSULE_FLAGS_PERSIST_ACROSS_RESET, "PERSIST_ACROSS_RESET"},
               {CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, "POPULATE_SYSTEM_TABLE"},
               {CAPSULE_FLAGS_INITIATE_RESET, "INITIATE_RESET"}};
  for (const auto &N : NAMED) {
    if ((Flags & N.Bit) != 0) {
      Text += (Text.empty() ? "" : "|") + std::string(N.Name);
      // Clearing each named bit leaves only the unnamed ones for the number below: 0x00050001
      // gives PERSIST_ACROSS_RESET, INITIATE_RESET and then the leftover 1.
      Flags &= ~N.Bit;
    }
  }
  // Text is still empty here when Flags was 0, so zero is printed as a number rather than as
  // nothing.
  if (Flags != 0 || Text.empty()) {
    Text += (Text.empty() ? "" : "|") + Hex(Flags);
  }
  return Text;
}

} // namespace board
