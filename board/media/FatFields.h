// The FAT volume's private helpers, shared by its reading half (Fat.cpp) and its writing half
// (FatWrite.cpp): little-endian fields, name comparison and the on-disk date and time words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/media/Fat.h"

namespace board::fat {

// The board keeps one FAT in memory: up to 16 Mi FAT32 entries, a 64 GiB volume of 4 KiB
// clusters. A FAT past it is the board's limit, named at mount.
constexpr uint64_t MAX_FAT_BYTES = 64ULL << 20;
// FAT32's FSInfo sector (section 5).
constexpr uint32_t FSI_LEAD_SIG = 0x41615252;
constexpr uint32_t FSI_STRUC_SIG = 0x61417272;
constexpr uint64_t FSI_FREE_COUNT = 488;
constexpr uint64_t FSI_NXT_FREE = 492;
constexpr uint32_t FSI_UNKNOWN = 0xFFFFFFFF;

inline uint16_t Le16(const uint8_t *At) { return static_cast<uint16_t>(At[0] | At[1] << 8); }
inline uint32_t Le32(const uint8_t *At) {
  return static_cast<uint32_t>(At[0]) | static_cast<uint32_t>(At[1]) << 8 |
         static_cast<uint32_t>(At[2]) << 16 | static_cast<uint32_t>(At[3]) << 24;
}
inline void Put16(uint8_t *At, uint32_t Value) {
  At[0] = static_cast<uint8_t>(Value);
  At[1] = static_cast<uint8_t>(Value >> 8);
}
inline void Put32(uint8_t *At, uint32_t Value) {
  Put16(At, Value);
  Put16(At + 2, Value >> 16);
}

inline bool PowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// The upper case of a UCS-2 character for name comparisons: ASCII and Latin-1, as the
// firmware's collation of file names compares them.
inline char16_t Upper(char16_t C) {
  if ((C >= u'a' && C <= u'z') || (C >= 0xE0 && C <= 0xFE && C != 0xF7))
    return static_cast<char16_t>(C - 0x20);
  return C;
}
inline bool SameName(const std::u16string &A, const std::u16string &B) {
  if (A.size() != B.size())
    return false;
  for (size_t Index = 0; Index < A.size(); Index++) {
    if (Upper(A[Index]) != Upper(B[Index]))
      return false;
  }
  return true;
}

inline FatTime TimeOf(uint16_t Date, uint16_t Time) {
  FatTime Out;
  Out.Year = static_cast<uint16_t>(1980 + (Date >> 9));
  Out.Month = static_cast<uint8_t>((Date >> 5) & 0x0F);
  Out.Day = static_cast<uint8_t>(Date & 0x1F);
  Out.Hour = static_cast<uint8_t>(Time >> 11);
  Out.Minute = static_cast<uint8_t>((Time >> 5) & 0x3F);
  Out.Second = static_cast<uint8_t>(2 * (Time & 0x1F));
  return Out;
}
// Section 6.1: years 1980 to 2107; a time outside that is clamped into it.
inline uint16_t DateWord(const FatTime &T) {
  const unsigned Year = std::clamp<unsigned>(T.Year, 1980, 2107) - 1980;
  return static_cast<uint16_t>(Year << 9 | (T.Month & 0x0F) << 5 | (T.Day & 0x1F));
}
inline uint16_t TimeWord(const FatTime &T) {
  return static_cast<uint16_t>((T.Hour & 0x1F) << 11 | (T.Minute & 0x3F) << 5 |
                               ((T.Second / 2) & 0x1F));
}

// The short name of an entry as shown: "BASE.EXT", lower-cased as DIR_NTRes asks.
inline std::u16string ShortText(const uint8_t *Entry) {
  const uint8_t NtRes = Entry[fat::DIR_NT_RES];
  std::u16string Base, Ext;
  for (unsigned Index = 0; Index < 11; Index++) {
    uint8_t Byte = Entry[Index];
    if (Index == 0 && Byte == fat::ENTRY_KANJI_E5)
      Byte = fat::ENTRY_FREE;
    char16_t C = Byte; // the OEM code page read as Latin-1
    const bool InBase = Index < 8;
    if ((InBase && (NtRes & fat::NT_LOWER_BASE)) || (!InBase && (NtRes & fat::NT_LOWER_EXT))) {
      if (C >= u'A' && C <= u'Z')
        C = static_cast<char16_t>(C + 0x20);
    }
    (InBase ? Base : Ext).push_back(C);
  }
  while (!Base.empty() && Base.back() == u' ')
    Base.pop_back();
  while (!Ext.empty() && Ext.back() == u' ')
    Ext.pop_back();
  return Ext.empty() ? Base : Base + u"." + Ext;
}

// Section 6.1: the characters a short name may hold besides letters and digits.
inline bool ShortChar(char16_t C) {
  if ((C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9'))
    return true;
  return std::u16string_view(u"$%'-_@~`!(){}^#&").find(C) != std::u16string_view::npos;
}

} // namespace board::fat
