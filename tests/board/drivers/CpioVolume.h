// A read-only volume in the cpio "newc" archive format, read through a byte-addressed medium.
//
// Format (the "new ASCII" format of GNU cpio, `cpio -o -H newc`, magic "070701", and the same
// with checksums, "070702"): a sequence of entries, each a 110-byte header of the magic and
// thirteen 8-digit hexadecimal fields, the name (NameSize bytes with its terminating NUL), padding
// to a multiple of 4 from the start of the header, the FileSize bytes of data and padding to a
// multiple of 4; the entry named "TRAILER!!!" ends the archive.
//
// Every number read from the medium is checked in 64-bit arithmetic against the medium's size
// before anything is read at it, and every entry moves the offset forward by at least 112 bytes,
// so a hostile archive can neither make a read leave the medium nor make a scan loop. This code
// allocates nothing and keeps nothing between calls: it builds for the host tests as well as for
// the driver images.
#pragma once

#include "tests/UefiProtocols.h"

namespace cpio {

// The medium: Read copies Size bytes at Offset into Buffer (the driver's Disk I/O ReadDisk).
struct CPIO_MEDIA {
  EFI_STATUS (*Read)(VOID *Context, UINT64 Offset, UINTN Size, VOID *Buffer);
  VOID *Context;
  UINT64 Size; // bytes on the medium
};

constexpr UINTN CPIO_HEADER_SIZE = 110;
// Longest stored name this volume reads, terminating NUL included; an archive with a longer one
// is refused as a whole rather than read in part.
constexpr UINTN CPIO_NAME_MAX = 256;
// The smallest entry: a header, a one-byte name and the padding to 4 bytes.
constexpr UINTN CPIO_ENTRY_MIN = 112;

// Mode bits (POSIX <sys/stat.h> values, which newc stores as they are).
constexpr UINT32 CPIO_MODE_TYPE = 0170000;
constexpr UINT32 CPIO_MODE_DIRECTORY = 0040000;
constexpr UINT32 CPIO_MODE_REGULAR = 0100000;

// One entry as read. Path is the stored name made canonical: no leading "./" or "/", "" for the
// root ("." in the archive); components are separated by '/'.
struct CPIO_ENTRY {
  UINT64 HeaderOffset;
  UINT64 DataOffset;
  UINT64 DataSize;
  UINT64 NextOffset; // header of the entry that follows
  UINT32 Mode;
  UINT32 ModificationTime; // seconds since 1970-01-01 00:00 UTC
  bool Trailer;
  UINTN PathLength; // bytes of Path before its NUL
  CHAR8 Path[CPIO_NAME_MAX];
};

// Reads and checks the entry whose header is at Offset. EFI_VOLUME_CORRUPTED for a bad magic or
// digit, a name that is empty, unterminated or has empty, "." or ".." components, or a name or
// data that would end past the medium; EFI_UNSUPPORTED for a name longer than CPIO_NAME_MAX; the
// medium's status when a read fails.
EFI_STATUS ReadEntry(const CPIO_MEDIA &Media, UINT64 Offset, CPIO_ENTRY &Entry);

// True when the medium starts with a newc magic: the quick test a driver's Supported makes.
bool HasMagic(const CPIO_MEDIA &Media);

// Reads every entry up to the trailer: EFI_SUCCESS with the number of entries before it, or the
// first entry's error, or EFI_VOLUME_CORRUPTED when the medium ends before a trailer.
EFI_STATUS CheckVolume(const CPIO_MEDIA &Media, CPIO_ENTRY &Scratch, UINTN &EntryCount);

// The entry whose Path is Path (canonical): EFI_NOT_FOUND when none before the trailer. The root,
// "", is found whether or not the archive stores a "." entry: Entry is then a directory with no
// data at offset 0.
EFI_STATUS FindEntry(const CPIO_MEDIA &Media, const CHAR8 *Path, CPIO_ENTRY &Entry);

// The next entry at or after Offset that lies directly in directory Directory (canonical), for
// a directory listing: EFI_NOT_FOUND at the trailer. Only directories and regular files are
// listed; links, devices and the like are skipped.
EFI_STATUS NextChild(const CPIO_MEDIA &Media, const CHAR8 *Directory, UINT64 Offset,
                     CPIO_ENTRY &Entry);

// Resolves FileName (UEFI 13.5.2: '\' separates components, a leading '\' starts at the root,
// "." is the directory itself and ".." its parent) against the canonical directory Base into a
// canonical path in Out (OutSize bytes). EFI_NOT_FOUND for a ".." above the root or a character
// outside printable ASCII, which no stored name matches; EFI_UNSUPPORTED when the result does not
// fit.
EFI_STATUS ResolvePath(const CHAR8 *Base, const CHAR16 *FileName, CHAR8 *Out, UINTN OutSize);

// The last component of a canonical path ("" for the root).
const CHAR8 *LeafName(const CHAR8 *Path);

// Seconds since 1970-01-01 00:00 UTC as an EFI_TIME in UTC (TimeZone 0, no daylight flags).
void TimeFromSeconds(UINT32 Seconds, EFI_TIME &Time);

bool IsDirectory(const CPIO_ENTRY &Entry);
bool IsRegular(const CPIO_ENTRY &Entry);

} // namespace cpio
