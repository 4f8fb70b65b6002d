/*
 * Serves the UEFI simple file system and file protocols to guest drivers out of FAT volumes. Mount
 * recognises a volume and writes an interface into guest memory whose member pointer is a trap
 * address; a driver's call through it arrives at OnTrap, which collects the argument registers,
 * lets Serve run the member and puts the status in X0. Attach comes first, as it sets the machine,
 * maps the region and sizes the table of open files. An open file is a slot of that table, and the
 * slot's number gives the guest address the driver holds as its handle. Slots refer to volumes by
 * index, and each keeps its own copy of the FAT node, its position and the directories above it.
 */
#include "board/firmware/disks/FatFiles.h"

#include <algorithm>
#include <cstring>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/disks/FileProtocol.h"
#include "board/firmware/memory/DriverMemory.h"
#include "board/loader/PeImage.h"

namespace board {

namespace {

constexpr unsigned MEMBER_COUNT = static_cast<unsigned>(efi::FileMember::Count);
// A member's trap is FILE_TRAPS.First plus its index, so more members than the range counts would
// run past its end.
static_assert(MEMBER_COUNT <= FILE_TRAPS.Count);

// Indexed by efi::FileMember, so the order must be that of the enumeration. The length alone does
// not protect it: two swapped entries still compile and mislabel calls, and a missing one leaves a
// null name.
constexpr const char *MEMBER_NAMES[MEMBER_COUNT] = {"SimpleFileSystem.OpenVolume",
                                                    "File.Open",
                                                    "File.Close",
                                                    "File.Delete",
                                                    "File.Read",
                                                    "File.Write",
                                                    "File.GetPosition",
                                                    "File.SetPosition",
                                                    "File.GetInfo",
                                                    "File.SetInfo",
                                                    "File.Flush"};
// The arguments each member takes (UEFI 2.10 sections 13.4.1 and 13.5.2 to 13.5.11), This first.
constexpr unsigned ARGUMENTS[MEMBER_COUNT] = {2, 5, 1, 1, 3, 3, 2, 2, 4, 4, 1};

// OnTrap receives the same member as a slot counted from 0, without FILE_TRAPS.First, and adds
// that back when it logs the call.
constexpr uint64_t MemberTrap(efi::FileMember Member) {
  return TrapAddress(FILE_TRAPS.First + static_cast<unsigned>(Member));
}

// A file name the board reads from the driver: at most this many CHAR16 before its NUL.
constexpr uint64_t MAX_NAME_CHARS = 4096;
// Data moves between a volume and the driver's memory in pieces of at most this many bytes.
constexpr uint64_t CHUNK = 1 << 20;
constexpr uint64_t END_OF_FILE = ~0ULL;

// Fields FAT has no value for stay zero from the initialiser. The zone is given as unspecified
// because a FatTime carries none.
efi::Time TimeOf(const FatTime &T) {
  efi::Time Out{};
  Out.Year = T.Year;
  Out.Month = T.Month;
  Out.Day = T.Day;
  Out.Hour = T.Hour;
  Out.Minute = T.Minute;
  Out.Second = T.Second;
  Out.TimeZone = efi::EFI_UNSPECIFIED_TIMEZONE;
  return Out;
}

// The way back from TimeOf. Time zone, daylight and fractions of a second are dropped without
// converting, so the clock fields are stored as the driver gave them.
FatTime FatTimeOf(const efi::Time &T) {
  FatTime Out;
  Out.Year = T.Year;
  Out.Month = T.Month;
  Out.Day = T.Day;
  Out.Hour = T.Hour;
  Out.Minute = T.Minute;
  Out.Second = T.Second;
  return Out;
}

// Writes CHAR16 units low byte first, whatever the host's order, then a NUL. "AB" becomes 41 00 42
// 00 00 00, and an empty name still adds the two bytes of its NUL.
void AppendName(std::vector<uint8_t> &Out, const std::u16string &Name) {
  for (const char16_t C : Name) {
    Out.push_back(static_cast<uint8_t>(C));
    Out.push_back(static_cast<uint8_t>(C >> 8));
  }
  Out.push_back(0);
  Out.push_back(0);
}

} // namespace

const char *FatFileSystems::MemberName(efi::FileMember Member) {
  return MEMBER_NAMES[static_cast<unsigned>(Member)];
}

// Starts afresh: volumes and open files of an earlier machine are forgotten. Files gets its full
// length here and is not resized by the code below, which lets members hold a reference to one
// slot while Hand fills another.
bool FatFileSystems::Attach(Machine &Engine, std::string &Error) {
  Cpu = &Engine;
  Volumes.clear();
  Files.assign(MAX_OPEN_FILES, OpenFile{});
  return MapRegion(Engine, FILE_PROTOCOL_REGION, Error);
}

// Answers nothing before Attach, when the table of volumes is full, or when the disk holds no FAT
// volume. Named is written on success only.
std::optional<uint64_t> FatFileSystems::Mount(unsigned Disk, VolumeIo Io, std::string &Named) {
  if (Cpu == nullptr || Volumes.size() >= MAX_FILE_SYSTEMS) {
    return std::nullopt;
  }
  std::string Why;
  auto Fat = FatVolume::Mount(std::move(Io), Why);
  if (!Fat) {
    return std::nullopt; // no FAT volume: most disks hold none, and that is no fault
  }
  // The address follows from the number of volumes already mounted: with two present, the third
  // lies at the base plus two strides. It is therefore taken before the new volume is appended.
  const uint64_t Interface = FILE_PROTOCOL_BASE + FILE_SYSTEM_STRIDE * Volumes.size();
  const efi::SimpleFileSystemProtocol Protocol = {efi::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION,
                                                  MemberTrap(efi::FileMember::OpenVolume)};
  Cpu->Write(Interface, &Protocol, sizeof Protocol);
  std::string Label;
  // The label goes into a line of text, so each unit outside ASCII becomes one '?'. A labelled
  // volume then reads like "FAT32 volume BOOTDISK, read-write".
  for (const char16_t C : Fat->Label()) {
    Label.push_back(C < 0x80 ? static_cast<char>(C) : '?');
  }
  Named = std::string(FatTypeName(Fat->Type())) + " volume" +
          (Label.empty() ? std::string(", no label") : " " + Printable(Label)) +
          (Fat->ReadOnly() ? ", read-only" : ", read-write");
  Volumes.push_back({Disk, std::move(Fat), Interface});
  return Interface;
}

// Turns a guest handle back into its slot: the base plus three strides is slot 3, while eight
// bytes further on is no handle at all. The lower bound is tested first, as the unsigned
// subtraction would otherwise wrap. A closed slot gives null just as a foreign address does.
FatFileSystems::OpenFile *FatFileSystems::FileOf(uint64_t This) {
  if (This < OPEN_FILE_BASE || (This - OPEN_FILE_BASE) % OPEN_FILE_STRIDE != 0) {
    return nullptr;
  }
  const uint64_t Index = (This - OPEN_FILE_BASE) / OPEN_FILE_STRIDE;
  return Index < Files.size() && Files[Index].Used ? &Files[Index] : nullptr;
}

// Records a misuse by the driver at the call site OnTrap noted, and passes the status through so
// that a member can return the call directly. Answers a correct driver may also get, such as
// EFI_NOT_FOUND or EFI_WRITE_PROTECTED, are returned without it.
uint64_t FatFileSystems::Refused(const char *Member, const std::string &Why, uint64_t Status) {
  Record.Problem(NoteKind::ServiceMisuse, Caller,
                 std::string(Member) + ": " + Why + ": " + StatusName(Status));
  return Status;
}

// The call site is noted before anything else, since the problems and warnings recorded while
// serving the call name it. A slot beyond the member tables halts the run, because neither table
// could be indexed with it.
Verdict FatFileSystems::OnTrap(unsigned Slot, Machine &Engine) {
  Caller = Engine.CallSite();
  if (Slot >= MEMBER_COUNT) {
    return Verdict::Halt(NoteKind::ServiceMisuse,
                         "driver called file-protocol slot " + std::to_string(Slot) +
                             ", which no protocol member has (from " + Hex(Caller) + ")");
  }
  std::vector<uint64_t> Args;
  // AArch64 passes the first eight integer arguments in X0 to X7. The longest list here is the
  // five of File.Open, so the stack is not read.
  for (unsigned Index = 0; Index < ARGUMENTS[Slot]; Index++) {
    Args.push_back(Engine.X(Index));
  }
  const uint64_t Status = Serve(static_cast<efi::FileMember>(Slot), Engine, Args);
  Log.Keep(FILE_TRAPS.First + Slot, MEMBER_NAMES[Slot], Caller, Args, Status);
  Engine.SetX(0, Status);
  return Verdict::Continue();
}

uint64_t FatFileSystems::Serve(efi::FileMember Member, Machine &Engine,
                               std::vector<uint64_t> &Args) {
  using efi::FileMember;
  const char *Name = MEMBER_NAMES[static_cast<unsigned>(Member)];
  // OpenVolume is handled ahead of the rest because its This is a file system interface, which
  // FileOf would reject. The other members need This to be an open file.
  if (Member == FileMember::OpenVolume) {
    return OpenVolume(Engine, Args[0], Args[1]);
  }
  OpenFile *File = FileOf(Args[0]);
  if (File == nullptr) {
    return Refused(Name, "This " + Hex(Args[0]) + " is no open file of the firmware's",
                   EFI_INVALID_PARAMETER);
  }
  FatVolume &Fat = *Volumes[File->Volume].Fat;
  DriverMemory Guest(Engine, Memory);
  switch (Member) {
  case FileMember::Open:
    return Open(Engine, *File, Args[1], Args[2], Args[3], Args[4]);
  case FileMember::Close:
    // Closing only frees the slot. Hand takes the first free one, so the same address can later
    // stand for another file.
    File->Used = false;
    return EFI_SUCCESS;
  case FileMember::Delete: {
    // Section 13.5.4: the handle is closed whether or not the file could be deleted.
    const bool Writable = (File->Mode & efi::EFI_FILE_MODE_WRITE) != 0 && !Fat.ReadOnly();
    // The deletion works on a copy, so the slot can be given up first, whatever Fat.Delete then
    // answers.
    const FatNode Node = File->Node;
    File->Used = false;
    // A handle without write mode or a read-only volume stops before Fat.Delete is called. That
    // and a failed deletion both come out as the warning, not as an error.
    return Writable && Fat.Delete(Node) == EFI_SUCCESS ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
  }
  case FileMember::Read:
    return Read(Engine, *File, Args[1], Args[2]);
  case FileMember::Write:
    return Write(Engine, *File, Args[1], Args[2]);
  case FileMember::GetPosition:
    if (File->Node.Directory) {
      return EFI_UNSUPPORTED; // section 13.5.9
    }
    if (!Guest.GuestWrite64(Args[1], File->Position)) {
      return Refused(Name, "Position " + Hex(Args[1]) + " is not writable", EFI_INVALID_PARAMETER);
    }
    return EFI_SUCCESS;
  case FileMember::SetPosition:
    // Section 13.5.10: a directory can only be rewound; 0xFFFFFFFFFFFFFFFF is a file's end.
    if (File->Node.Directory) {
      if (Args[1] != 0) {
        return EFI_UNSUPPORTED;
      }
      File->Position = 0;
      return EFI_SUCCESS;
    }
    // Positions past the end are accepted here. Read answers EFI_DEVICE_ERROR for them, while a
    // position exactly at the end reads zero bytes with success.
    File->Position = Args[1] == END_OF_FILE ? File->Node.Size : Args[1];
    return EFI_SUCCESS;
  case FileMember::GetInfo:
    return GetInfo(Engine, *File, Args[1], Args[2], Args[3]);
  case FileMember::SetInfo:
    return SetInfo(Engine, *File, Args[1], Args[2], Args[3]);
  case FileMember::Flush:
    // Section 13.5.11: writes go through to the disk; only a handle opened read-only is refused.
    if ((File->Mode & efi::EFI_FILE_MODE_WRITE) == 0) {
      return EFI_ACCESS_DENIED;
    }
    return Fat.ReadOnly() ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  default:
    return EFI_UNSUPPORTED;
  }
}

// Turns a prepared OpenFile into a handle: finds a free slot, checks the driver's pointer, writes
// the protocol into the slot's guest memory and stores its address. The slot is marked used only
// after the pointer has passed, so a refused call takes up no slot.
uint64_t FatFileSystems::Hand(Machine &Engine, OpenFile File, uint64_t NewHandle) {
  const auto Free =
      std::find_if(Files.begin(), Files.end(), [](const OpenFile &F) { return !F.Used; });
  if (Free == Files.end()) {
    Record.Warning(NoteKind::ServiceLimit, Caller,
                   WithStatus("File.Open: " + std::to_string(MAX_OPEN_FILES) +
                                  " files are open, the most the firmware holds",
                              EFI_OUT_OF_RESOURCES));
    return EFI_OUT_OF_RESOURCES;
  }
  const uint64_t Interface =
      OPEN_FILE_BASE + OPEN_FILE_STRIDE * static_cast<uint64_t>(Free - Files.begin());
  DriverMemory Guest(Engine, Memory);
  if (const auto Why = Guest.Refusal(NewHandle, 8, true)) {
    return Refused("File.Open", "NewHandle " + Hex(NewHandle) + " is not writable (" + *Why + ")",
                   EFI_INVALID_PARAMETER);
  }
  efi::FileProtocol Protocol{};
  Protocol.Revision = efi::EFI_FILE_PROTOCOL_REVISION;
  // Fills the member pointers as one array starting at Open. This needs efi::FileProtocol to keep
  // its members as adjacent 64-bit fields in the order of efi::FileMember. Member 0, OpenVolume,
  // belongs to the other protocol, hence the loop from 1 and the index one lower: member 1, Open,
  // goes to Members[0].
  uint64_t *Members = &Protocol.Open;
  for (unsigned Member = 1; Member < MEMBER_COUNT; Member++) {
    Members[Member - 1] = MemberTrap(static_cast<efi::FileMember>(Member));
  }
  Engine.Write(Interface, &Protocol, sizeof Protocol);
  File.Used = true;
  *Free = std::move(File);
  Guest.StoreChecked64(NewHandle, Interface);
  return EFI_SUCCESS;
}

// Each call yields a new handle on the root, with its own position.
uint64_t FatFileSystems::OpenVolume(Machine &Engine, uint64_t This, uint64_t Root) {
  const auto Found = std::find_if(Volumes.begin(), Volumes.end(),
                                  [This](const Volume &V) { return V.Interface == This; });
  if (Found == Volumes.end()) {
    return Refused("SimpleFileSystem.OpenVolume",
                   "This " + Hex(This) + " is no simple file system of the firmware's",
                   EFI_INVALID_PARAMETER);
  }
  OpenFile File;
  File.Volume = static_cast<size_t>(Found - Volumes.begin());
  File.Node = Found->Fat->Root();
  // OpenVolume has no mode argument, so the root gets as much access as the volume allows. Above
  // stays empty, which is how Open recognises that there is no parent to climb to.
  File.Mode = efi::EFI_FILE_MODE_READ | (Found->Fat->ReadOnly() ? 0 : efi::EFI_FILE_MODE_WRITE);
  return Hand(Engine, std::move(File), Root);
}

// Walks the path one part at a time, keeping in Result the node reached and in Above the
// directories from the root down to that node's parent. Looking up a name pushes onto Above and
// ".." pops from it, so no parent has to be searched for on the disk. Nothing is handed out until
// the whole path has been resolved.
uint64_t FatFileSystems::Open(Machine &Engine, OpenFile &From, uint64_t NewHandle, uint64_t NamePtr,
                              uint64_t Mode, uint64_t Attributes) {
  DriverMemory Guest(Engine, Memory);
  // Section 13.5.2: the three modes a file may be opened in.
  if (Mode != efi::EFI_FILE_MODE_READ &&
      Mode != (efi::EFI_FILE_MODE_READ | efi::EFI_FILE_MODE_WRITE) &&
      Mode != (efi::EFI_FILE_MODE_READ | efi::EFI_FILE_MODE_WRITE | efi::EFI_FILE_MODE_CREATE)) {
    return Refused("File.Open",
                   "OpenMode " + Hex(Mode) + " is none of the three section 13.5.2 allows",
                   EFI_INVALID_PARAMETER);
  }
  std::u16string Name;
  for (uint64_t Index = 0;; Index++) {
    uint16_t Unit = 0;
    // Read one unit at a time, so a short name near the end of readable memory is not refused for
    // the bytes after its NUL. The limit ends the loop for a string without one.
    if (Index == MAX_NAME_CHARS || !Guest.GuestRead(NamePtr + 2 * Index, &Unit, 2)) {
      return Refused("File.Open",
                     "FileName " + Hex(NamePtr) + " is no readable string of at most " +
                         std::to_string(MAX_NAME_CHARS) + " characters",
                     EFI_INVALID_PARAMETER);
    }
    if (Unit == 0) {
      break;
    }
    Name.push_back(static_cast<char16_t>(Unit));
  }
  FatVolume &Fat = *Volumes[From.Volume].Fat;
  // Decided before any lookup, so on a read-only volume a write mode gets this answer even for a
  // name that does not exist.
  if ((Mode & efi::EFI_FILE_MODE_WRITE) != 0 && Fat.ReadOnly()) {
    return EFI_WRITE_PROTECTED;
  }
  // A path from the root when it begins with '\', else from This's directory (the directory
  // itself, or the one a file lies in).
  OpenFile Result;
  Result.Volume = From.Volume;
  Result.Mode = Mode;
  if (!Name.empty() && Name[0] == u'\\') {
    Result.Node = Fat.Root();
  } else if (From.Node.Directory) {
    Result.Node = From.Node;
    Result.Above = From.Above;
  } else {
    // From is a file, so the walk starts in the directory that holds it, whose own parents are one
    // fewer. For \EFI\BOOT\A.EFI, Above is root, EFI, BOOT; the walk starts at BOOT with root, EFI
    // above it.
    Result.Node = From.Above.empty() ? Fat.Root() : From.Above.back();
    Result.Above = From.Above;
    if (!Result.Above.empty()) {
      Result.Above.pop_back();
    }
  }
  std::vector<std::u16string> Parts;
  std::u16string Part;
  // The added backslash closes the last part without a second push after the loop. Empty parts are
  // dropped, so "\EFI\\BOOT\" gives EFI and BOOT. A name that is empty or just "\" gives no parts,
  // and the starting node itself is opened.
  for (const char16_t C : Name + u"\\") {
    if (C == u'\\') {
      if (!Part.empty()) {
        Parts.push_back(Part);
      }
      Part.clear();
    } else {
      Part.push_back(C);
    }
  }
  for (size_t Index = 0; Index < Parts.size(); Index++) {
    const bool Last = Index + 1 == Parts.size();
    if (!Result.Node.Directory) {
      return EFI_NOT_FOUND; // a file has no entries
    }
    if (Parts[Index] == u".") {
      continue;
    }
    if (Parts[Index] == u"..") {
      if (Result.Above.empty()) {
        return EFI_NOT_FOUND; // the root has no parent
      }
      Result.Node = Result.Above.back();
      Result.Above.pop_back();
      continue;
    }
    FatNode Next;
    uint64_t Status = Fat.Lookup(Result.Node, Parts[Index], Next);
    // Creation applies to the last part alone: a missing directory in the middle of the path stays
    // EFI_NOT_FOUND. When the name already exists it is opened as it is and Attributes has no
    // effect.
    if (Status == EFI_NOT_FOUND && Last && (Mode & efi::EFI_FILE_MODE_CREATE) != 0) {
      const bool Directory = (Attributes & efi::EFI_FILE_DIRECTORY) != 0;
      Status = Fat.Create(Result.Node, Parts[Index], Directory, Next);
      // Create has already been told about the directory bit, so a second change of the entry is
      // made only if some other valid attribute was asked for.
      if (Status == EFI_SUCCESS &&
          (Attributes & ~efi::EFI_FILE_DIRECTORY & efi::EFI_FILE_VALID_ATTR) != 0) {
        Status =
            Fat.SetAttributes(Next, static_cast<uint8_t>(Attributes & efi::EFI_FILE_VALID_ATTR));
      }
    }
    // Damage on the medium is worth a warning with the volume's own explanation. Other failures
    // are left to the status alone.
    if (Status == EFI_VOLUME_CORRUPTED) {
      Record.Warning(NoteKind::Media, Caller,
                     WithStatus("File.Open: disk " + std::to_string(Volumes[From.Volume].Disk) +
                                    ": " + Fat.LastError(),
                                EFI_VOLUME_CORRUPTED));
    }
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    // The current node must go onto Above before the next line overwrites it, as it is the parent
    // of the node just found.
    Result.Above.push_back(Result.Node);
    Result.Node = std::move(Next);
  }
  // Section 13.5.2: a read-only file is not opened for writing.
  if ((Mode & efi::EFI_FILE_MODE_WRITE) != 0 &&
      (Result.Node.Attributes & fat::ATTR_READ_ONLY) != 0) {
    return EFI_ACCESS_DENIED;
  }
  return Hand(Engine, std::move(Result), NewHandle);
}

// The BufferSize a member was given, which it reads and writes back; the refusal of a pointer
// the driver could not use so.
std::optional<uint64_t> FatFileSystems::BufferSizeAt(const DriverMemory &Guest, const char *Member,
                                                     uint64_t SizePtr, uint64_t &Size) {
  // An empty result means go on, with Size filled in; a value is the status to return. Writability
  // is tested now because the size is stored back after data and position have moved, when a
  // refusal would come too late.
  if (Guest.GuestRead64(SizePtr, Size) && !Guest.Refusal(SizePtr, 8, true)) {
    return std::nullopt;
  }
  return Refused(Member, "BufferSize " + Hex(SizePtr) + " is not readable and writable",
                 EFI_INVALID_PARAMETER);
}

// The refusal of a Buffer of Size bytes the member would store into (Write) or load from.
std::optional<uint64_t> FatFileSystems::BufferRefusal(const DriverMemory &Guest, const char *Member,
                                                      uint64_t Buffer, uint64_t Size, bool Write) {
  // With nothing to move, Buffer is not looked at, so a null pointer with size 0 passes.
  const auto Why = Size == 0 ? std::nullopt : Guest.Refusal(Buffer, Size, Write);
  if (!Why) {
    return std::nullopt;
  }
  return Refused(Member,
                 "Buffer " + Hex(Buffer) + " (" + std::to_string(Size) + " bytes) is not " +
                     (Write ? "writable" : "readable") + " (" + *Why + ")",
                 EFI_INVALID_PARAMETER);
}

// Answers a call that returns one whole record or nothing. For a record of 92 bytes, a BufferSize
// of 80 is answered EFI_BUFFER_TOO_SMALL with 92 stored, so the driver can allocate and retry;
// with 200 the record is copied and 92 stored. An empty record stores 0 and leaves Buffer
// untouched.
uint64_t FatFileSystems::Reply(Machine &Engine, uint64_t SizePtr, uint64_t Buffer,
                               const std::vector<uint8_t> &Out) {
  DriverMemory Guest(Engine, Memory);
  uint64_t Size = 0;
  if (const auto Refusal = BufferSizeAt(Guest, "File", SizePtr, Size)) {
    return *Refusal;
  }
  if (Size < Out.size()) {
    Guest.StoreChecked64(SizePtr, Out.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Out.empty() && !Guest.GuestWrite(Buffer, Out.data(), Out.size())) {
    return Refused("File",
                   "Buffer " + Hex(Buffer) + " (" + std::to_string(Out.size()) +
                       " bytes) is not writable",
                   EFI_INVALID_PARAMETER);
  }
  Guest.StoreChecked64(SizePtr, Out.size());
  return EFI_SUCCESS;
}

std::vector<uint8_t> FatFileSystems::InfoOf(const FatNode &Node) const {
  efi::FileInfo Info{};
  Info.FileSize = Node.Size;
  Info.PhysicalSize = Node.Size;
  Info.CreateTime = TimeOf(Node.Created);
  Info.LastAccessTime = TimeOf(Node.Accessed);
  Info.ModificationTime = TimeOf(Node.Modified);
  // The FAT attribute bits are EFI_FILE_INFO's (section 13.5.16 and the FAT specification 6).
  Info.Attribute =
      (Node.Attributes & efi::EFI_FILE_VALID_ATTR) | (Node.Directory ? efi::EFI_FILE_DIRECTORY : 0);
  std::vector<uint8_t> Out(sizeof Info);
  // UEFI 2.10 13.5.4: a directory's entries are read with their names, ".." too, though the
  // ".." of a first-level directory is the root (which, opened, has no name: Root() has none).
  AppendName(Out, Node.Name);
  // The size includes the name and its NUL, so it is known only once the name has been appended.
  // The finished structure is then copied over the zeroed space kept for it at the front.
  Info.Size = Out.size();
  std::memcpy(Out.data(), &Info, sizeof Info);
  return Out;
}

uint64_t FatFileSystems::Read(Machine &Engine, OpenFile &File, uint64_t SizePtr, uint64_t Buffer) {
  FatVolume &Fat = *Volumes[File.Volume].Fat;
  DriverMemory Guest(Engine, Memory);
  if (File.Node.Directory) {
    // Section 13.5.5: a directory reads one EFI_FILE_INFO per call, and a size of 0 at its end.
    uint64_t Position = File.Position;
    std::optional<FatNode> Next;
    if (const uint64_t Status = Fat.ReadDirectory(File.Node, Position, Next);
        Status != EFI_SUCCESS) {
      return Status;
    }
    // No next entry becomes an empty record, for which Reply stores the size 0 that marks the
    // directory's end.
    const uint64_t Status =
        Reply(Engine, SizePtr, Buffer, Next ? InfoOf(*Next) : std::vector<uint8_t>{});
    // The advanced position is kept only if the entry reached the driver. After
    // EFI_BUFFER_TOO_SMALL the next call therefore offers the same entry again.
    if (Status == EFI_SUCCESS) {
      File.Position = Position;
    }
    return Status;
  }
  uint64_t Size = 0;
  if (const auto Refusal = BufferSizeAt(Guest, "File.Read", SizePtr, Size)) {
    return *Refusal;
  }
  // Section 13.5.5: a read from beyond the end of the file is EFI_DEVICE_ERROR.
  if (File.Position > File.Node.Size) {
    return EFI_DEVICE_ERROR;
  }
  // The check above keeps the subtraction from wrapping. In a file of 1000 bytes at position 900,
  // a request for 512 becomes 100. The cut comes before the buffer check, so only the bytes that
  // can be filled have to be writable.
  Size = std::min(Size, File.Node.Size - File.Position);
  if (const auto Refusal = BufferRefusal(Guest, "File.Read", Buffer, Size, true)) {
    return *Refusal;
  }
  // A file of any size passes through at most 1 MiB of host memory: 2.5 MiB move as 1, 1 and 0.5.
  // For size 0 the vector is empty and the loop does not run.
  std::vector<uint8_t> Chunk(std::min(Size, CHUNK));
  for (uint64_t Done = 0; Done < Size;) {
    uint64_t Got = 0;
    const uint64_t Piece = std::min<uint64_t>(Chunk.size(), Size - Done);
    if (const uint64_t Status = Fat.Read(File.Node, File.Position, Piece, Chunk.data(), Got);
        Status != EFI_SUCCESS) {
      if (Status == EFI_VOLUME_CORRUPTED) {
        Record.Warning(NoteKind::Media, Caller,
                       WithStatus("File.Read: disk " + std::to_string(Volumes[File.Volume].Disk) +
                                      ": " + Fat.LastError(),
                                  EFI_VOLUME_CORRUPTED));
      }
      return Status;
    }
    // Stored without a check of its own, because BufferRefusal has already covered the whole
    // range.
    Engine.Write(Buffer + Done, Chunk.data(), Got);
    File.Position += Got;
    Done += Got;
    if (Got < Piece) {
      break;
    }
  }
  Guest.StoreChecked64(SizePtr, Size);
  return EFI_SUCCESS;
}

uint64_t FatFileSystems::Write(Machine &Engine, OpenFile &File, uint64_t SizePtr, uint64_t Buffer) {
  FatVolume &Fat = *Volumes[File.Volume].Fat;
  DriverMemory Guest(Engine, Memory);
  // Section 13.5.6, in the order of its list.
  if (File.Node.Directory) {
    return EFI_UNSUPPORTED;
  }
  if (Fat.ReadOnly()) {
    return EFI_WRITE_PROTECTED;
  }
  if ((File.Mode & efi::EFI_FILE_MODE_WRITE) == 0) {
    return EFI_ACCESS_DENIED;
  }
  uint64_t Size = 0;
  if (const auto Refusal = BufferSizeAt(Guest, "File.Write", SizePtr, Size)) {
    return *Refusal;
  }
  if (const auto Refusal = BufferRefusal(Guest, "File.Write", Buffer, Size, false)) {
    return *Refusal;
  }
  std::vector<uint8_t> Chunk(std::min(Size, CHUNK));
  uint64_t Done = 0;
  uint64_t Status = EFI_SUCCESS;
  while (Done < Size) {
    const uint64_t Piece = std::min<uint64_t>(Chunk.size(), Size - Done);
    Engine.Read(Buffer + Done, Chunk.data(), Piece);
    Status = Fat.Write(File.Node, File.Position, Piece, Chunk.data());
    if (Status != EFI_SUCCESS) {
      // Leaves the loop instead of returning, since the pieces already written still have to be
      // shown to the other handles and counted in BufferSize.
      break;
    }
    File.Position += Piece;
    Done += Piece;
  }
  // Every other handle of the same file sees its new size and clusters.
  for (OpenFile &Other : Files) {
    // Handles hold copies of the node, so a size changed through one is not seen by the rest. The
    // same file is recognised by its volume and the offset of its directory entry; the root has no
    // entry and is left out.
    if (Other.Used && &Other != &File && Other.Volume == File.Volume && !Other.Node.Root &&
        Other.Node.EntryOffset == File.Node.EntryOffset) {
      Other.Node.Size = File.Node.Size;
      Other.Node.FirstCluster = File.Node.FirstCluster;
    }
  }
  // On failure too, the driver learns how many bytes were written before it.
  Guest.StoreChecked64(SizePtr, Done);
  return Status;
}

// Section 13.5.12 and 13.5.13: the GUID InformationType points at, or the refusal of a pointer
// the driver could not read.
std::optional<uint64_t> FatFileSystems::InformationType(const DriverMemory &Guest,
                                                        const char *Member, uint64_t Type,
                                                        GuidBytes &Guid) {
  if (Guest.GuestRead(Type, Guid.data(), Guid.size())) {
    return std::nullopt;
  }
  return Refused(Member, "InformationType " + Hex(Type) + " is not readable",
                 EFI_INVALID_PARAMETER);
}

uint64_t FatFileSystems::GetInfo(Machine &Engine, OpenFile &File, uint64_t Type, uint64_t SizePtr,
                                 uint64_t Buffer) {
  FatVolume &Fat = *Volumes[File.Volume].Fat;
  DriverMemory Guest(Engine, Memory);
  GuidBytes Guid{};
  if (const auto Refusal = InformationType(Guest, "File.GetInfo", Type, Guid)) {
    return *Refusal;
  }
  if (Guid == efi::EFI_FILE_INFO_ID) {
    return Reply(Engine, SizePtr, Buffer, InfoOf(File.Node));
  }
  if (Guid == efi::EFI_FILE_SYSTEM_INFO_ID) {
    std::vector<uint8_t> Out(efi::FS_INFO_LABEL, 0);
    AppendName(Out, Fat.Label());
    // Listed after the label is appended, because the first value is the size of the complete
    // record.
    const uint64_t Values[] = {Out.size(), Fat.ReadOnly() ? 1ULL : 0ULL, Fat.VolumeSize(),
                               Fat.FreeSpace()};
    const uint64_t Offsets[] = {efi::FS_INFO_SIZE, efi::FS_INFO_READ_ONLY, efi::FS_INFO_VOLUME_SIZE,
                                efi::FS_INFO_FREE_SPACE};
    for (unsigned Index = 0; Index < 4; Index++) {
      // ReadOnly, at index 1, is a single byte in the record; the others take eight. The one-byte
      // copy picks up the 0 or 1 on a little-endian host.
      std::memcpy(Out.data() + Offsets[Index], &Values[Index], Index == 1 ? 1 : 8);
    }
    const uint32_t Block = Fat.ClusterSize();
    std::memcpy(Out.data() + efi::FS_INFO_BLOCK_SIZE, &Block, 4);
    return Reply(Engine, SizePtr, Buffer, Out);
  }
  if (Guid == efi::EFI_FILE_SYSTEM_VOLUME_LABEL_ID) {
    std::vector<uint8_t> Out;
    AppendName(Out, Fat.Label());
    return Reply(Engine, SizePtr, Buffer, Out);
  }
  return EFI_UNSUPPORTED;
}

// Applies an EFI_FILE_INFO in the order name, size, attributes, times. A step runs only if the
// ones before it succeeded, and there is no undoing: when the size cannot be set, a rename already
// made remains.
uint64_t FatFileSystems::SetInfo(Machine &Engine, OpenFile &File, uint64_t Type, uint64_t Size,
                                 uint64_t Buffer) {
  FatVolume &Fat = *Volumes[File.Volume].Fat;
  DriverMemory Guest(Engine, Memory);
  GuidBytes Guid{};
  if (const auto Refusal = InformationType(Guest, "File.SetInfo", Type, Guid)) {
    return *Refusal;
  }
  if (Guid != efi::EFI_FILE_INFO_ID) {
    return Guid == efi::EFI_FILE_SYSTEM_INFO_ID || Guid == efi::EFI_FILE_SYSTEM_VOLUME_LABEL_ID
               ? (Fat.ReadOnly() ? EFI_WRITE_PROTECTED : EFI_UNSUPPORTED)
               : EFI_UNSUPPORTED;
  }
  // Section 13.5.16: an EFI_FILE_INFO with its name, no larger than the board reads.
  if (Size < sizeof(efi::FileInfo) + 2 || Size > sizeof(efi::FileInfo) + 2 * MAX_NAME_CHARS) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // The bounds above limit this allocation and guarantee that the fixed part copied below is
  // present, with room for at least one CHAR16 after it.
  std::vector<uint8_t> In(Size);
  if (!Guest.GuestRead(Buffer, In.data(), In.size())) {
    return Refused("File.SetInfo", "Buffer " + Hex(Buffer) + " is not readable",
                   EFI_INVALID_PARAMETER);
  }
  efi::FileInfo Info{};
  std::memcpy(&Info, In.data(), sizeof Info);
  std::u16string Name;
  // The name ends at its NUL or at the end of the buffer, whichever comes first. An odd last byte
  // is not read as half a character.
  for (uint64_t At = sizeof Info; At + 1 < In.size(); At += 2) {
    const char16_t C = static_cast<char16_t>(In[At] | In[At + 1] << 8);
    if (C == 0) {
      break;
    }
    Name.push_back(C);
  }
  if (Fat.ReadOnly()) {
    return EFI_WRITE_PROTECTED;
  }
  if ((File.Mode & efi::EFI_FILE_MODE_WRITE) == 0) {
    return EFI_ACCESS_DENIED;
  }
  if (File.Node.Root) {
    return EFI_ACCESS_DENIED; // the root has no entry to change
  }
  // A file cannot be turned into a directory or back, and attribute bits outside the valid set are
  // refused before anything is changed.
  if (((Info.Attribute & efi::EFI_FILE_DIRECTORY) != 0) != File.Node.Directory ||
      (Info.Attribute & ~efi::EFI_FILE_VALID_ATTR) != 0) {
    return EFI_ACCESS_DENIED;
  }
  const FatNode &Parent = File.Above.empty() ? Fat.Root() : File.Above.back();
  uint64_t Status = EFI_SUCCESS;
  // A driver that returns the name GetInfo gave it causes no rename, so it can change just the
  // size or the times.
  if (Name != File.Node.Name) {
    // A name with a path would move the file to another directory: not done here.
    if (Name.find(u'\\') != std::u16string::npos) {
      return EFI_ACCESS_DENIED;
    }
    Status = Fat.Rename(File.Node, Parent, Name);
  }
  if (Status == EFI_SUCCESS && !File.Node.Directory && Info.FileSize != File.Node.Size) {
    Status = Fat.SetSize(File.Node, Info.FileSize);
  }
  // Differences outside the mask do not count as a change: 0x30 and 0x20 both leave 0x20, so the
  // entry is not rewritten.
  if (Status == EFI_SUCCESS && (Info.Attribute & 0x27) != (File.Node.Attributes & 0x27)) {
    Status = Fat.SetAttributes(File.Node, static_cast<uint8_t>(Info.Attribute));
  }
  // A time whose fields are all zero is left as it is (section 13.5.16).
  if (Status == EFI_SUCCESS && (Info.CreateTime.Year != 0 || Info.ModificationTime.Year != 0)) {
    // SetTimes takes all three times at once. One whose year is 0 counts as not given, and the
    // node's present value is passed in its place.
    Status = Fat.SetTimes(
        File.Node, Info.CreateTime.Year != 0 ? FatTimeOf(Info.CreateTime) : File.Node.Created,
        Info.LastAccessTime.Year != 0 ? FatTimeOf(Info.LastAccessTime) : File.Node.Accessed,
        Info.ModificationTime.Year != 0 ? FatTimeOf(Info.ModificationTime) : File.Node.Modified);
  }
  return Status;
}

} // namespace board
