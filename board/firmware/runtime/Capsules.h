// Capsules as UpdateCapsule and QueryCapsuleCapabilities take them (UEFI 2.10 section 8.5.3):
// the capsule header, the scatter-gather list's block descriptors, the flags 8.5.3 defines and
// their rules, and the record the platform keeps of each capsule handed to it before its reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "board/base/Guids.h"

namespace board {

namespace efi {
// UEFI 8.5.3.1, EFI_CAPSULE_HEADER.
struct CapsuleHeader {
  uint8_t CapsuleGuid[16];
  uint32_t HeaderSize;
  uint32_t Flags;
  uint32_t CapsuleImageSize; // the header included
};
static_assert(sizeof(CapsuleHeader) == 28);
static_assert(offsetof(CapsuleHeader, HeaderSize) == 16 && offsetof(CapsuleHeader, Flags) == 20 &&
              offsetof(CapsuleHeader, CapsuleImageSize) == 24);

// UEFI 8.5.3, EFI_CAPSULE_BLOCK_DESCRIPTOR: a data block (Length not 0), a continuation
// pointer to more descriptors (Length 0, Address not 0), or the end of the list (both 0).
struct CapsuleBlockDescriptor {
  uint64_t Length;
  uint64_t Address; // DataBlock or ContinuationPointer
};
static_assert(sizeof(CapsuleBlockDescriptor) == 16 &&
              offsetof(CapsuleBlockDescriptor, Address) == 8);
} // namespace efi

// UEFI 8.5.3, the flags of bits 16 to 31 UEFI 2.10 defines; bits 0 to 15 are the
// capsule GUID's own.
constexpr uint32_t CAPSULE_FLAGS_PERSIST_ACROSS_RESET = 0x00010000;
constexpr uint32_t CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE = 0x00020000;
constexpr uint32_t CAPSULE_FLAGS_INITIATE_RESET = 0x00040000;

// What the board takes: capsules of up to this many bytes (QueryCapsuleCapabilities'
// MaximumCapsuleSize), this many per call, and scatter-gather lists of this many descriptors.
constexpr uint64_t MAX_CAPSULE_SIZE = 0x2000000; // 32 MiB
constexpr uint64_t MAX_CAPSULES_PER_CALL = 64;
constexpr unsigned MAX_BLOCK_DESCRIPTORS = 4096;

// Why a capsule's header is no capsule the platform takes (8.5.3: a HeaderSize below the
// header's or past the capsule, a capsule past MAX_CAPSULE_SIZE, POPULATE_SYSTEM_TABLE or
// INITIATE_RESET without PERSIST_ACROSS_RESET); empty when it is one.
std::string CapsuleRefusal(const efi::CapsuleHeader &Header);

// The flags in words: "PERSIST_ACROSS_RESET|INITIATE_RESET", the GUID's own bits as a number.
std::string CapsuleFlagsText(uint32_t Flags);

// One capsule handed to UpdateCapsule, as the report lists it.
struct CapsuleRecord {
  uint64_t Seq = 0;
  unsigned Run = 0;
  uint64_t Pc = 0; // the UpdateCapsule call
  GuidBytes Guid{};
  uint32_t HeaderSize = 0, Flags = 0, ImageSize = 0;
  uint64_t Status = 0; // what the call returned (EFI_SUCCESS for a capsule that reset the board)
  bool Reset = false;  // its CAPSULE_FLAGS_INITIATE_RESET ended the run
};

} // namespace board
