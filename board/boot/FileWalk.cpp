/*
 * Lists the files a guest driver serves, or reads one whole, by calling the driver's own protocol
 * members. List and Read go through OpenVolume, Open, ListDirectory and Close into Member, which
 * fetches the function pointer from guest memory and hands it to Call. Arguments and results pass
 * through fixed slots at FILE_WALK_BASE that later calls reuse, so a result is copied out before
 * the next call. A false return means a guest call did not come back and the walk stops at once;
 * an error status only ends the step it belongs to.
 */
#include "board/boot/FileWalk.h"

#include <cstdio>
#include <cstring>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Sha256.h"
#include "board/base/Status.h"

namespace board {

namespace {

// UEFI 13.4 and 13.5: the members the walk calls, by their offsets in the protocols.
using file_protocol::OPEN_VOLUME_OFFSET;
constexpr uint64_t FILE_OPEN_OFFSET = file_protocol::OPEN_OFFSET;
constexpr uint64_t FILE_CLOSE_OFFSET = file_protocol::CLOSE_OFFSET;
constexpr uint64_t FILE_READ_OFFSET = file_protocol::READ_OFFSET;
using file_protocol::EFI_FILE_MODE_READ;
using file_protocol::INFO_ATTRIBUTE;
using file_protocol::INFO_FILE_NAME;
using file_protocol::INFO_FILE_SIZE;

// The file-walk region: the out-pointer a call stores a new file's This through, the
// BufferSize a Read takes and updates, a path, an EFI_FILE_INFO, a piece of a file.
constexpr uint64_t OUT_POINTER = FILE_WALK_BASE;
constexpr uint64_t BUFFER_SIZE = FILE_WALK_BASE + 0x8;
constexpr uint64_t PATH_NAME = FILE_WALK_BASE + 0x100;
constexpr uint64_t PATH_NAME_BYTES = 0x700;
constexpr uint64_t INFO = FILE_WALK_BASE + 0x800;
constexpr uint64_t INFO_BYTES = 0x800;
constexpr uint64_t DATA = FILE_WALK_BASE + 0x1000;
constexpr uint64_t DATA_BYTES = 0x10000;
// The slots lie end to end: PATH_NAME stops at offset 0x800 where INFO starts, and INFO at 0x1000
// where DATA starts, so enlarging one means moving those after it.
static_assert(PATH_NAME + PATH_NAME_BYTES <= INFO && INFO + INFO_BYTES <= DATA &&
              DATA + DATA_BYTES <= FILE_WALK_BASE + FILE_WALK_SIZE);

// Entries listed from one directory, and bytes read from one file: a driver that never says
// "no more" is cut off here.
constexpr unsigned MAX_ENTRIES = 512;
constexpr uint64_t MAX_FILE_BYTES = 256ULL << 20;

// Stops at a null character or the end of Bytes, so an unterminated name is still bounded; an odd
// last byte is ignored.
std::string FromChar16(const std::vector<uint8_t> &Bytes, uint64_t From) {
  std::string Text;
  for (uint64_t At = From; At + 1 < Bytes.size(); At += 2) {
    const unsigned Char = Bytes[At] | (Bytes[At + 1] << 8);
    if (Char == 0) {
      break;
    }
    if (Char >= 0x20 && Char < 0x7F) {
      Text += static_cast<char>(Char);
    } else {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\u%04x", Char);
      Text += Escape;
    }
  }
  return Text;
}

} // namespace

std::string AttributeText(uint64_t Attribute) {
  static const std::pair<uint64_t, const char *> NAMES[] = {
      {file_attribute::READ_ONLY, "read-only"},
      {file_attribute::HIDDEN, "hidden"},
      {file_attribute::SYSTEM, "system"},
      {file_attribute::DIRECTORY, "directory"},
      {file_attribute::ARCHIVE, "archive"}};
  std::string Text;
  for (const auto &[Bit, Name] : NAMES) {
    if ((Attribute & Bit) != 0) {
      Text += (Text.empty() ? "" : ", ") + std::string(Name);
    }
  }
  // The five named bits together: 0x01 + 0x02 + 0x04 + 0x10 + 0x20. Other bits are shown in hex,
  // so 0x19 gives read-only, directory and then 0x8.
  const uint64_t Known = 0x37;
  if ((Attribute & ~Known) != 0) {
    Text += (Text.empty() ? "" : ", ") + Hex(Attribute & ~Known);
  }
  return Text.empty() ? "none" : Text;
}

// The member at Offset of the protocol at File, called with Args: its status, or nothing when
// it did not return. A member the firmware cannot read is named in Problem, and not called.
std::optional<uint64_t> FileWalk::Member(uint64_t File, uint64_t Offset,
                                         const std::vector<uint64_t> &Args, const std::string &What,
                                         std::string &Problem) {
  uint64_t Function = 0;
  if (!Cpu.Read64(File + Offset, Function) || Function == 0) {
    Problem = What + ": the protocol at " + Hex(File) + " cannot be read";
    // A status rather than nothing, because no guest code ran: callers take it as a failed call
    // and the walk can go on.
    return EFI_INVALID_PARAMETER;
  }
  const auto Status = Call(Function, Args, What);
  // An error status never replaces a problem already recorded, so the earlier cause stays visible.
  if (Status && IsError(*Status) && Problem.empty()) {
    Problem = What + " returned " + StatusName(*Status);
  }
  return Status;
}

// True means the call returned, not that it succeeded; Root is left alone on an error status, so
// the caller's initial 0 marks a volume that did not open.
bool FileWalk::OpenVolume(uint64_t FileSystem, uint64_t &Root, std::string &Problem) {
  // Cleared first so that a driver reporting success without storing a pointer yields 0, not the
  // pointer left by an earlier call.
  Cpu.Write64(OUT_POINTER, 0);
  const auto Status = Member(FileSystem, OPEN_VOLUME_OFFSET, {FileSystem, OUT_POINTER},
                             "OpenVolume of the simple file system " + Hex(FileSystem), Problem);
  if (Status && *Status == EFI_SUCCESS) {
    Cpu.Read64(OUT_POINTER, Root);
  }
  return Status.has_value();
}

// Path: with '\' between names, as UEFI 13.5 writes them.
bool FileWalk::Open(uint64_t Dir, const std::string &Path, uint64_t &File, uint64_t &Status,
                    std::string &Problem) {
  std::vector<uint8_t> Name;
  // At most 0x700 / 2 - 1 = 895 characters are kept, which leaves two bytes for the terminator
  // within the path slot.
  for (char C : Path.substr(0, PATH_NAME_BYTES / 2 - 1)) {
    Name.push_back(static_cast<uint8_t>(C));
    Name.push_back(0);
  }
  Name.insert(Name.end(), {0, 0});
  Cpu.Write(PATH_NAME, Name.data(), Name.size());
  Cpu.Write64(OUT_POINTER, 0);
  const auto Made =
      Member(Dir, FILE_OPEN_OFFSET, {Dir, OUT_POINTER, PATH_NAME, EFI_FILE_MODE_READ, 0},
             "Open of " + Path, Problem);
  Status = Made.value_or(EFI_INVALID_PARAMETER);
  if (Made && *Made == EFI_SUCCESS) {
    Cpu.Read64(OUT_POINTER, File);
  }
  return Made.has_value();
}

// Closed records only that the call returned, even with an error status. The next Close overwrites
// it, so callers test it straight away.
void FileWalk::Close(uint64_t File, const std::string &Path, std::string &Problem) {
  Closed = Member(File, FILE_CLOSE_OFFSET, {File}, "Close of " + Path, Problem).has_value();
}

// Each entry of the directory Dir, whose path is Prefix; with Descend, each directory in it is
// opened and listed too, one level down and no further.
bool FileWalk::ListDirectory(uint64_t Dir, const std::string &Prefix, bool Descend,
                             VolumeFiles &Out) {
  for (unsigned Entry = 0; Entry < MAX_ENTRIES; Entry++) {
    // Set again for each entry, since the driver replaces the capacity with the size it wrote.
    Cpu.Write64(BUFFER_SIZE, INFO_BYTES);
    const auto Status =
        Member(Dir, FILE_READ_OFFSET, {Dir, BUFFER_SIZE, INFO},
               "Read of directory " + (Prefix.empty() ? "\\" : Prefix), Out.Problem);
    if (!Status) {
      return false;
    }
    uint64_t Size = 0;
    Cpu.Read64(BUFFER_SIZE, Size);
    // An error ends this directory but not the walk: Member has already noted it, and the entries
    // found so far are kept.
    if (IsError(*Status) || Size == 0) {
      return true; // UEFI 13.5: a BufferSize of 0 is the end of the directory
    }
    // The lower bound leaves room for the fixed fields and one CHAR16 of name, which the copies
    // below rely on; the upper one is the capacity the driver was given.
    if (Size < INFO_FILE_NAME + 2 || Size > INFO_BYTES) {
      Out.Problem = "Read of directory " + Prefix + "\\ gave an EFI_FILE_INFO of " +
                    std::to_string(Size) + " bytes";
      return true;
    }
    // Copied out of guest memory before any descent, because listing a subdirectory reuses the
    // same INFO and BUFFER_SIZE slots.
    std::vector<uint8_t> Info(Size);
    Cpu.Read(INFO, Info.data(), Size);
    FileEntry Found;
    const std::string Name = FromChar16(Info, INFO_FILE_NAME);
    // Following these would list the directory or its parent again as a child.
    if (Name == "." || Name == "..") {
      continue;
    }
    Found.Path = Prefix + "\\" + Name;
    std::memcpy(&Found.Size, &Info[INFO_FILE_SIZE], 8);
    std::memcpy(&Found.Attribute, &Info[INFO_ATTRIBUTE], 8);
    Out.Files.push_back(Found);
    if (Descend && (Found.Attribute & file_attribute::DIRECTORY) != 0) {
      uint64_t Sub = 0, Opened = 0;
      // Opened by its bare name, as the path is relative to Dir; Found.Path would repeat the
      // prefix.
      if (!Open(Dir, Name, Sub, Opened, Out.Problem)) {
        return false;
      }
      // A directory that fails to open keeps its own entry, and the listing moves on to the next
      // one.
      if (Opened == EFI_SUCCESS) {
        if (!ListDirectory(Sub, Found.Path, false, Out)) {
          return false;
        }
        Close(Sub, Found.Path, Out.Problem);
        if (!Closed) {
          return false;
        }
      }
    }
  }
  Out.Problem = "directory " + (Prefix.empty() ? "\\" : Prefix) + " had more than " +
                std::to_string(MAX_ENTRIES) + " entries";
  return true;
}

bool FileWalk::List(VolumeFiles &Out) {
  uint64_t Root = 0;
  if (!OpenVolume(Out.FileSystem, Root, Out.Problem)) {
    return false;
  }
  // Nothing was opened, so there is nothing to close, and the boot may go on.
  if (Root == 0) {
    return true;
  }
  if (!ListDirectory(Root, "", true, Out)) {
    return false;
  }
  Close(Root, "\\", Out.Problem);
  return Closed;
}

bool FileWalk::Read(uint64_t FileSystem, FileRead &Out, std::vector<uint8_t> *Bytes) {
  uint64_t Root = 0, File = 0;
  if (!OpenVolume(FileSystem, Root, Out.Problem)) {
    return false;
  }
  if (Root == 0) {
    return true;
  }
  if (!Open(Root, Out.Path, File, Out.Status, Out.Problem)) {
    return false;
  }
  Out.Found = Out.Status == EFI_SUCCESS;
  Sha256 Digest;
  std::vector<uint8_t> Piece(DATA_BYTES);
  // A file of 150000 bytes comes as 65536, 65536 and 18928 bytes, then a Read of 0 ends the loop.
  while (Out.Found && Out.Size < MAX_FILE_BYTES) {
    Cpu.Write64(BUFFER_SIZE, DATA_BYTES);
    const auto Status = Member(File, FILE_READ_OFFSET, {File, BUFFER_SIZE, DATA},
                               "Read of " + Out.Path, Out.Problem);
    if (!Status) {
      return false;
    }
    uint64_t Size = 0;
    Cpu.Read64(BUFFER_SIZE, Size);
    // From here Status is that of the latest Read, while Found still tells whether Open succeeded.
    Out.Status = *Status;
    // Checked before the copy because Piece holds just DATA_BYTES.
    if (Size > DATA_BYTES) {
      Out.Problem = "Read of " + Out.Path + " said it read " + std::to_string(Size) +
                    " bytes into a buffer of " + std::to_string(DATA_BYTES);
      break;
    }
    if (IsError(*Status) || Size == 0) {
      break;
    }
    Cpu.Read(DATA, Piece.data(), Size);
    Digest.Add(Piece.data(), Size);
    if (Bytes != nullptr) {
      Bytes->insert(Bytes->end(), Piece.begin(), Piece.begin() + static_cast<ptrdiff_t>(Size));
    }
    Out.Size += Size;
  }
  // File is closed only if Open succeeded, whereas Root is closed either way. After a failed Read
  // the digest and Size cover the bytes read before it.
  if (Out.Found) {
    Out.Sha256 = Digest.HexDigest();
    Close(File, Out.Path, Out.Problem);
    if (!Closed) {
      return false;
    }
  }
  Close(Root, "\\", Out.Problem);
  return Closed;
}

} // namespace board
