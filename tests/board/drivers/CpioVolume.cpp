// The cpio "newc" reader: see CpioVolume.h for the format and the rules it holds a medium to.
#include "tests/board/drivers/CpioVolume.h"

namespace cpio {
namespace {

// Header fields, each 8 hexadecimal digits after the 6-byte magic, in archive order.
enum HeaderField : UINTN {
  // The enumerator's value is the field's index in the header, so the order must follow the
  // archive and unused fields must stay; FieldMode, 1, starts at byte 6 + 1 * 8 = 14.
  FieldIno,
  FieldMode,
  FieldUid,
  FieldGid,
  FieldNlink,
  FieldMtime,
  FieldFileSize,
  FieldDevMajor,
  FieldDevMinor,
  FieldRdevMajor,
  FieldRdevMinor,
  FieldNameSize,
  FieldCheck,
  FieldCount
};
constexpr UINTN MAGIC_SIZE = 6;
constexpr UINTN FIELD_DIGITS = 8;
// 6 + 13 * 8 = 110, so adding or dropping a field above stops the build.
static_assert(MAGIC_SIZE + FieldCount * FIELD_DIGITS == CPIO_HEADER_SIZE);

constexpr const CHAR8 *TRAILER_NAME = "TRAILER!!!";
// The longest FileName ResolvePath walks, in characters: a bound on a caller's string.
constexpr UINTN FILE_NAME_MAX = 32768;

constexpr UINT64 AlignUp4(UINT64 Value) { return (Value + 3) & ~static_cast<UINT64>(3); }

// Compares exactly Length bytes and does not stop at a NUL, so callers check first that both texts
// are that long.
bool SameBytes(const CHAR8 *A, const CHAR8 *B, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

UINTN Length(const CHAR8 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

// "070701" (no checksum) or "070702" (with checksum): the same layout.
bool IsMagic(const UINT8 *Bytes) {
  return SameBytes(reinterpret_cast<const CHAR8 *>(Bytes), "07070", 5) &&
         (Bytes[5] == '1' || Bytes[5] == '2');
}

// Eight digits of 4 bits fill Value exactly, so the shift loses nothing: "000081A4" gives 0x81A4,
// octal 0100644. On a bad digit Value is left partly built and must not be used.
bool ParseField(const UINT8 *Header, HeaderField Field, UINT32 &Value) {
  const UINT8 *Digits = Header + MAGIC_SIZE + Field * FIELD_DIGITS;
  Value = 0;
  for (UINTN Index = 0; Index < FIELD_DIGITS; Index++) {
    UINT8 Digit = Digits[Index];
    UINT32 Nibble;
    if (Digit >= '0' && Digit <= '9') {
      Nibble = Digit - '0';
    } else if (Digit >= 'A' && Digit <= 'F') {
      Nibble = Digit - 'A' + 10;
    } else if (Digit >= 'a' && Digit <= 'f') {
      Nibble = Digit - 'a' + 10;
    } else {
      return false;
    }
    Value = (Value << 4) | Nibble;
  }
  return true;
}

// Strips one leading "./" or any leading '/', makes "." the root "", and refuses names with empty,
// "." or ".." components, which would alias other names or escape the root.
bool Canonicalize(CHAR8 *Path, UINTN &PathLength) {
  // Skip counts the leading bytes to drop: 2 for "./a", 1 for "/a" and 1 for ".", which leaves the
  // empty root name.
  UINTN Skip = 0;
  if (PathLength >= 2 && Path[0] == '.' && Path[1] == '/') {
    Skip = 2;
  }
  while (Skip < PathLength && Path[Skip] == '/') {
    Skip++;
  }
  if (PathLength - Skip == 1 && Path[Skip] == '.') {
    Skip++;
  }
  // Runs through Index == PathLength so that the NUL moves down with the name.
  for (UINTN Index = Skip; Index <= PathLength; Index++) {
    Path[Index - Skip] = Path[Index];
  }
  PathLength -= Skip;
  UINTN Start = 0;
  // Index == PathLength closes the last component, so "a/" ends in one of size 0 and is refused,
  // as is "a//b". The root has no components and skips the loop.
  for (UINTN Index = 0; PathLength != 0 && Index <= PathLength; Index++) {
    if (Index < PathLength && Path[Index] != '/') {
      continue;
    }
    UINTN Size = Index - Start;
    if (Size == 0 || (Size == 1 && Path[Start] == '.') ||
        (Size == 2 && Path[Start] == '.' && Path[Start + 1] == '.')) {
      return false;
    }
    Start = Index + 1;
  }
  return true;
}

// Reads the NameSize bytes of the name at NameOffset, checks their NUL and makes them canonical.
EFI_STATUS ReadName(const CPIO_MEDIA &Media, UINT64 NameOffset, UINT32 NameSize,
                    CPIO_ENTRY &Entry) {
  // The zero test also protects NameSize - 1 below from wrapping.
  if (NameSize == 0 || NameOffset + NameSize > Media.Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Entry.Path holds CPIO_NAME_MAX bytes, so this must come before the read.
  if (NameSize > CPIO_NAME_MAX) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = Media.Read(Media.Context, NameOffset, NameSize, Entry.Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Entry.PathLength = NameSize - 1;
  // The last byte is tested first, so Length cannot run past the name. The second test refuses an
  // inner NUL: "a", NUL, "b", NUL has PathLength 3 but Length 1.
  if (Entry.Path[Entry.PathLength] != 0 || Length(Entry.Path) != Entry.PathLength) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Compared with the name as stored, before it is made canonical: "./TRAILER!!!" is an ordinary
  // entry and does not end the archive.
  Entry.Trailer = Entry.PathLength == Length(TRAILER_NAME) &&
                  SameBytes(Entry.Path, TRAILER_NAME, Entry.PathLength);
  if (!Entry.Trailer && !Canonicalize(Entry.Path, Entry.PathLength)) {
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

// True when Path lies directly in Directory (both canonical); the root is in no directory.
bool IsChildOf(const CHAR8 *Path, UINTN PathLength, const CHAR8 *Directory) {
  UINTN DirectoryLength = Length(Directory);
  UINTN First = 0;
  if (DirectoryLength != 0) {
    // For Directory "a", the length test rejects "a" and "ab", and the '/' test rejects "abc";
    // "a/b" passes with First at 2.
    if (PathLength <= DirectoryLength + 1 || !SameBytes(Path, Directory, DirectoryLength) ||
        Path[DirectoryLength] != '/') {
      return false;
    }
    First = DirectoryLength + 1;
  }
  // Reached with nothing left only when both are the root, which would otherwise be listed inside
  // itself.
  if (First == PathLength) {
    return false;
  }
  for (UINTN Index = First; Index < PathLength; Index++) {
    if (Path[Index] == '/') {
      return false;
    }
  }
  return true;
}

} // namespace

bool IsDirectory(const CPIO_ENTRY &Entry) {
  // The whole type field is compared, since types share bits: a POSIX symbolic link, 0120000, also
  // has the bit of a regular file.
  return (Entry.Mode & CPIO_MODE_TYPE) == CPIO_MODE_DIRECTORY;
}

bool IsRegular(const CPIO_ENTRY &Entry) {
  return (Entry.Mode & CPIO_MODE_TYPE) == CPIO_MODE_REGULAR;
}

EFI_STATUS ReadEntry(const CPIO_MEDIA &Media, UINT64 Offset, CPIO_ENTRY &Entry) {
  // The first test keeps the subtraction from wrapping.
  if (Offset > Media.Size || Media.Size - Offset < CPIO_HEADER_SIZE) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT8 Header[CPIO_HEADER_SIZE];
  EFI_STATUS Status = Media.Read(Media.Context, Offset, CPIO_HEADER_SIZE, Header);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Mode, Mtime, FileSize, NameSize;
  if (!IsMagic(Header) || !ParseField(Header, FieldMode, Mode) ||
      !ParseField(Header, FieldMtime, Mtime) || !ParseField(Header, FieldFileSize, FileSize) ||
      !ParseField(Header, FieldNameSize, NameSize)) {
    return EFI_VOLUME_CORRUPTED;
  }
  Status = ReadName(Media, Offset + CPIO_HEADER_SIZE, NameSize, Entry);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // 64-bit sums of 32-bit fields and an offset below the medium's size: none can wrap.
  UINT64 DataOffset = AlignUp4(Offset + CPIO_HEADER_SIZE + NameSize);
  // Only the data must fit, not its padding, so NextOffset may lie past the medium; the next
  // ReadEntry then refuses it.
  if (DataOffset > Media.Size || Media.Size - DataOffset < FileSize) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Set only on success, whereas ReadName may already have changed Path and Trailer on a failure.
  Entry.HeaderOffset = Offset;
  Entry.DataOffset = DataOffset;
  Entry.DataSize = FileSize;
  Entry.NextOffset = AlignUp4(DataOffset + FileSize);
  Entry.Mode = Mode;
  Entry.ModificationTime = Mtime;
  return EFI_SUCCESS;
}

bool HasMagic(const CPIO_MEDIA &Media) {
  UINT8 Magic[MAGIC_SIZE];
  if (Media.Size < CPIO_HEADER_SIZE || EFI_ERROR(Media.Read(Media.Context, 0, MAGIC_SIZE, Magic))) {
    return false;
  }
  return IsMagic(Magic);
}

EFI_STATUS CheckVolume(const CPIO_MEDIA &Media, CPIO_ENTRY &Scratch, UINTN &EntryCount) {
  EntryCount = 0;
  // Each entry is at least CPIO_ENTRY_MIN bytes and NextOffset only grows, so ReadEntry refuses
  // an offset past the medium after at most Size / CPIO_ENTRY_MIN entries.
  for (UINT64 Offset = 0;; Offset = Scratch.NextOffset) {
    EFI_STATUS Status = ReadEntry(Media, Offset, Scratch);
    if (EFI_ERROR(Status) || Scratch.Trailer) {
      return Status;
    }
    EntryCount++;
  }
}

// Scans from the first header, and the first of several equal names wins. Path must not point into
// Entry.Path, which each ReadEntry overwrites.
EFI_STATUS FindEntry(const CPIO_MEDIA &Media, const CHAR8 *Path, CPIO_ENTRY &Entry) {
  UINTN PathLength = Length(Path);
  for (UINT64 Offset = 0;; Offset = Entry.NextOffset) {
    EFI_STATUS Status = ReadEntry(Media, Offset, Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Entry.Trailer) {
      break;
    }
    if (Entry.PathLength == PathLength && SameBytes(Entry.Path, Path, PathLength)) {
      return EFI_SUCCESS;
    }
  }
  // Entry holds the trailer here, so every field is replaced for the root.
  if (PathLength != 0) {
    return EFI_NOT_FOUND;
  }
  // An archive need not store "."; its root exists all the same.
  Entry.HeaderOffset = Entry.DataOffset = Entry.DataSize = Entry.NextOffset = 0;
  Entry.Mode = CPIO_MODE_DIRECTORY | 0555;
  Entry.ModificationTime = 0;
  Entry.Trailer = false;
  Entry.PathLength = 0;
  Entry.Path[0] = 0;
  return EFI_SUCCESS;
}

// A listing starts at Offset 0 and goes on from the NextOffset of the entry last returned.
EFI_STATUS NextChild(const CPIO_MEDIA &Media, const CHAR8 *Directory, UINT64 Offset,
                     CPIO_ENTRY &Entry) {
  for (;; Offset = Entry.NextOffset) {
    EFI_STATUS Status = ReadEntry(Media, Offset, Entry);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Entry.Trailer) {
      return EFI_NOT_FOUND;
    }
    if ((IsDirectory(Entry) || IsRegular(Entry)) &&
        IsChildOf(Entry.Path, Entry.PathLength, Directory)) {
      return EFI_SUCCESS;
    }
  }
}

// Out[0..Used) is the path so far, without a NUL until the end, so Out is unusable after an error.
// The work is on text alone: "..\c" from "a/b" cuts Used from 3 to 1, then appends "/c" to give
// "a/c".
EFI_STATUS ResolvePath(const CHAR8 *Base, const CHAR16 *FileName, CHAR8 *Out, UINTN OutSize) {
  UINTN Used = 0;
  if (FileName[0] != u'\\') {
    Used = Length(Base);
    if (Used >= OutSize) {
      return EFI_UNSUPPORTED;
    }
    for (UINTN Index = 0; Index < Used; Index++) {
      Out[Index] = Base[Index];
    }
  }
  UINTN Start = 0;
  for (UINTN Index = 0;; Index++) {
    // Tested before the character is read.
    if (Index == FILE_NAME_MAX) {
      return EFI_INVALID_PARAMETER;
    }
    CHAR16 Char = FileName[Index];
    if (Char != 0 && Char != u'\\') {
      continue;
    }
    const CHAR16 *Part = FileName + Start;
    UINTN PartLength = Index - Start;
    if (PartLength == 2 && Part[0] == u'.' && Part[1] == u'.') {
      if (Used == 0) {
        return EFI_NOT_FOUND;
      }
      while (Used > 0 && Out[Used - 1] != '/') {
        Used--;
      }
      Used = Used > 0 ? Used - 1 : 0;
    } else if (PartLength != 0 && !(PartLength == 1 && Part[0] == u'.')) {
      UINTN Separator = Used != 0 ? 1 : 0;
      // With >=, one byte stays free for the final NUL.
      if (Used + Separator + PartLength >= OutSize) {
        return EFI_UNSUPPORTED;
      }
      if (Separator != 0) {
        Out[Used++] = '/';
      }
      for (UINTN At = 0; At < PartLength; At++) {
        // Checked before the cast, which would turn 0x141 into 'A'. A '/' would split one
        // component into two.
        if (Part[At] < 0x20 || Part[At] > 0x7E || Part[At] == u'/') {
          return EFI_NOT_FOUND;
        }
        Out[Used++] = static_cast<CHAR8>(Part[At]);
      }
    }
    if (Char == 0) {
      break;
    }
    Start = Index + 1;
  }
  Out[Used] = 0;
  return EFI_SUCCESS;
}

// The result points into Path and lives only as long as it does.
const CHAR8 *LeafName(const CHAR8 *Path) {
  const CHAR8 *Leaf = Path;
  for (const CHAR8 *At = Path; *At != 0; At++) {
    if (*At == '/') {
      Leaf = At + 1;
    }
  }
  return Leaf;
}

// The proleptic Gregorian calendar from a day count, in 400-year eras of 146097 days counted
// from 0000-03-01, so that the leap day ends each year.
void TimeFromSeconds(UINT32 Seconds, EFI_TIME &Time) {
  UINT64 Days = Seconds / 86400;
  UINT64 InDay = Seconds % 86400;
  UINT64 Shifted = Days + 719468; // days from 0000-03-01 to 1970-01-01
  UINT64 Era = Shifted / 146097;
  UINT64 DayOfEra = Shifted - Era * 146097;
  // Takes the leap days out before dividing by 365. For 2000-02-29, Days is 11016, Era 4 and
  // DayOfEra 146096, so (146096 - 100 + 4 - 1) / 365 gives 399.
  UINT64 YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  UINT64 DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  // Five months from March span 153 days. DayOfYear 365 gives (1825 + 2) / 153 = 11, hence
  // February, and a Day of 365 - 337 + 1 = 29.
  UINT64 MonthFromMarch = (5 * DayOfYear + 2) / 153;
  UINT64 Month = MonthFromMarch < 10 ? MonthFromMarch + 3 : MonthFromMarch - 9;
  // January and February belong to the year that began the March before, hence the 1: 399 + 1600 +
  // 1 = 2000.
  Time.Year = static_cast<UINT16>(YearOfEra + Era * 400 + (Month <= 2 ? 1 : 0));
  Time.Month = static_cast<UINT8>(Month);
  Time.Day = static_cast<UINT8>(DayOfYear - (153 * MonthFromMarch + 2) / 5 + 1);
  Time.Hour = static_cast<UINT8>(InDay / 3600);
  Time.Minute = static_cast<UINT8>(InDay % 3600 / 60);
  Time.Second = static_cast<UINT8>(InDay % 60);
  Time.Pad1 = 0;
  Time.Nanosecond = 0;
  Time.TimeZone = 0;
  Time.Daylight = 0;
  Time.Pad2 = 0;
}

} // namespace cpio
