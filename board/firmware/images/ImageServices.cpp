// The image services (UEFI 2.10 section 7.4): LoadImage from a buffer or from the file a simple
// file system serves, StartImage, Exit and UnloadImage. Images go into the boot's image table.
// StartImage is a call into the guest (the image's entry with its handle and the system table),
// which Exit of that image ends early from any depth of its own stack; reading a file and
// calling an image's Unload function are calls into the guest too, each a continuation.
#include <algorithm>
#include <cstring>

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/disks/FileProtocol.h"
#include "board/firmware/images/ImageServices.h"
#include "board/firmware/images/Images.h"

namespace board {

namespace {

// PE/COFF 3.2 to 3.4: where a file says what machine and subsystem it is for.
constexpr size_t E_LFANEW = 0x3C;
constexpr size_t COFF_MACHINE = 4;        // after the "PE\0\0" signature
constexpr size_t OPTIONAL_HEADER = 24;    // signature and COFF header
constexpr size_t OPTIONAL_SUBSYSTEM = 68; // in the PE32+ optional header

// Section 7.4, LoadImage: EFI_UNSUPPORTED for an image of a type the firmware does not start (a
// machine other than AArch64, a subsystem that is no EFI image's), EFI_LOAD_ERROR for one it
// cannot read at all.
uint64_t RefusalStatus(const std::vector<uint8_t> &File) {
  const auto Get = [&File](size_t At, size_t Size, uint32_t &Value) {
    Value = 0;
    if (At + Size > File.size()) {
      return false;
    }
    std::memcpy(&Value, File.data() + At, Size);
    return true;
  };
  uint32_t Pe = 0, Signature = 0, Machine = 0, Subsystem = 0;
  if (!Get(0, 2, Signature) || Signature != 0x5A4D || !Get(E_LFANEW, 4, Pe) ||
      !Get(Pe, 4, Signature) || Signature != 0x4550 || !Get(Pe + COFF_MACHINE, 2, Machine)) {
    return EFI_LOAD_ERROR;
  }
  if (Machine != IMAGE_FILE_MACHINE_ARM64) {
    return EFI_UNSUPPORTED;
  }
  if (Get(Pe + OPTIONAL_HEADER + OPTIONAL_SUBSYSTEM, 2, Subsystem) &&
      SubsystemName(static_cast<uint16_t>(Subsystem)) == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return EFI_LOAD_ERROR;
}

// The text of the media file path nodes after the device's part of a path (section 10.3.5.4:
// consecutive nodes' names are concatenated), '\' between names; false when a node after the
// device's is not a file path node.
bool FileNameOf(const std::vector<uint8_t> &Path, const ParsedPath &Parsed, uint64_t From,
                std::string &Name) {
  for (const PathNode &Node : Parsed.Nodes) {
    if (Node.Offset < From || Node.Type == device_path::END) {
      continue;
    }
    if (Node.Type != device_path::MEDIA || Node.SubType != 4) {
      return false;
    }
    std::string Part;
    for (uint64_t At = Node.Offset + 4; At + 1 < Node.Offset + Node.Length; At += 2) {
      const unsigned Char = Path[At] | (Path[At + 1] << 8);
      if (Char == 0) {
        break;
      }
      Part += Char < 0x80 ? static_cast<char>(Char) : '?';
    }
    if (!Name.empty() && Name.back() != '\\' && (Part.empty() || Part.front() != '\\')) {
      Name += '\\';
    }
    Name += Part;
  }
  return !Name.empty();
}

// The last name of a path, for the report.
std::string BaseName(const std::string &Path) {
  const size_t Slash = Path.find_last_of('\\');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

} // namespace

// StartImage's record of the image it started.
struct ImageServices::Start {
  uint64_t Handle = 0;
  uint64_t SizePtr = 0, DataPtr = 0; // ExitDataSize and ExitData as the caller passed them
  uint64_t Caller = 0;
  HandleSnapshot Before;
};

// UEFI 7.4, LoadImage: EFI_INVALID_PARAMETER for a null ImageHandle or a ParentImageHandle that
// is no image's, EFI_NOT_FOUND when both SourceBuffer and DevicePath are null (or no file
// system on the device holds the file), EFI_LOAD_ERROR or EFI_UNSUPPORTED for an image the
// loader refuses. A DevicePath with a SourceBuffer names where the image came from.
uint64_t ImageServices::LoadImage(Machine &Cpu, std::vector<uint64_t> &Args) {
  if (Images == nullptr) {
    return Call.NotModelled(Cpu, Args);
  }
  auto Load = std::make_shared<LoadRequest>();
  Load->Name = Call.Numbered();
  Load->Caller = Call.Caller;
  Load->Parent = Args[1];
  Load->HandlePtr = Args[5];
  const uint64_t PathPtr = Args[2], Buffer = Args[3], Size = Args[4];
  if (const auto Why = Call.OutRefusal(Cpu, "ImageHandle", Load->HandlePtr, 8)) {
    Call.Misuse(WithStatus(Load->Name + *Why, EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  const ImageEntry *Parent = Images->ByHandle(Load->Parent);
  if (Parent == nullptr || Parent->Unloaded) {
    Call.Misuse(WithStatus(Load->Name + "ParentImageHandle " + Hex(Load->Parent) +
                               " is no loaded image's handle",
                           EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (Buffer == 0 && PathPtr == 0) {
    return EFI_NOT_FOUND;
  }
  if (PathPtr != 0) {
    if (!LoadPath(Cpu, PathPtr, Buffer == 0, *Load)) {
      return EFI_INVALID_PARAMETER;
    }
    if (Buffer == 0) {
      if (Load->DeviceHandle == 0 || Load->Path.empty()) {
        return EFI_NOT_FOUND; // no file system holds the path, or the path names no file
      }
      return LoadFromFile(Cpu, Load);
    }
  }
  if (Size == 0 || Size > MAX_FILE_SIZE) {
    Call.Record.Warning(NoteKind::Loader, Call.Caller,
                        Load->Name + "SourceSize " + Hex(Size) +
                            " is no image the loader takes: " + "EFI_LOAD_ERROR");
    return EFI_LOAD_ERROR;
  }
  if (!Call.Readable(Cpu, "SourceBuffer", Buffer, Size)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> File(Size);
  Cpu.Read(Buffer, File.data(), Size);
  return FinishLoad(Cpu, *Load, std::move(File));
}

// DevicePath read: the device is the handle whose path is its longest prefix (one with a file
// system when the file is to be read, any device when the image is in a buffer), the nodes after
// it the file's path; false, after naming the problem, for a path that breaks the node rules.
bool ImageServices::LoadPath(Machine &Cpu, uint64_t PathPtr, bool FromFile, LoadRequest &Load) {
  const PoolExtentOf Extent = [this](uint64_t At) { return ExtentIn(Memory, At); };
  const PathReading Given = ReadDevicePath(Cpu, PathPtr, Extent);
  if (!Given.Problem.empty()) {
    Call.Misuse(WithStatus(Load.Name + Given.Problem, EFI_INVALID_PARAMETER));
    return false;
  }
  Load.DevicePath = Given.Bytes;
  uint64_t Matched = 0;
  const GuidBytes &On =
      FromFile ? EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID_BYTES : EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES;
  if (Database.LocateDevicePath(Cpu, On, PathPtr, Extent, Load.DeviceHandle, Matched).Status !=
      EFI_SUCCESS) {
    Load.DeviceHandle = 0;
    Matched = 0;
  }
  Load.FilePath.assign(Given.Bytes.begin() + static_cast<ptrdiff_t>(Matched), Given.Bytes.end());
  FileNameOf(Given.Bytes, Given.Parsed, Matched, Load.Path);
  return true;
}

// The file's bytes parsed and laid out; the new handle stored through the caller's pointer.
uint64_t ImageServices::FinishLoad(Machine &Cpu, const LoadRequest &Load,
                                   std::vector<uint8_t> File) {
  const uint64_t Refused = RefusalStatus(File);
  std::string Error;
  auto Parsed = ParsePeImage(std::move(File), Error);
  if (!Parsed) {
    Call.Record.Warning(NoteKind::Loader, Load.Caller,
                        Load.Name + "the loader refuses the image: " + Error + ": " +
                            StatusName(Refused));
    return Refused;
  }
  auto Image = std::make_unique<PeImage>(std::move(*Parsed));
  Image->FileName = BaseName(Load.Path);
  ImageOrigin Origin;
  Origin.ParentHandle = Load.Parent;
  Origin.DeviceHandle = Load.DeviceHandle;
  Origin.FilePath = Load.FilePath;
  Origin.DevicePath = Load.DevicePath;
  std::string Problem;
  const ImageEntry *Entry = Images->Load(std::move(Image), Origin, Problem);
  if (Entry == nullptr) {
    Call.Record.Warning(NoteKind::ServiceLimit, Load.Caller,
                        WithStatus(Load.Name + Problem, EFI_OUT_OF_RESOURCES));
    return EFI_OUT_OF_RESOURCES;
  }
  DriverMemory(Cpu, Memory).GuestWrite64(Load.HandlePtr, Entry->Handle);
  return EFI_SUCCESS;
}

ImageServices::HandleSnapshot ImageServices::Snapshot() const {
  HandleSnapshot Now;
  for (const auto &List : {Database.All(), Database.Firmware()}) {
    for (const HandleEntry &Handle : List) {
      auto &Protocols = Now[Handle.Value];
      for (const Protocol &Entry : Handle.Protocols) {
        Protocols.emplace_back(Entry.Guid, Entry.Interface);
      }
    }
  }
  return Now;
}

// Section 7.4, StartImage, the EFI 1.10 extension: each handle made or changed while the image
// ran is connected (ConnectController with Recursive TRUE) before StartImage returns.
void ImageServices::ConnectChanged(Machine &Cpu, const HandleSnapshot &Before) {
  if (!Connect.Modelled()) {
    return;
  }
  std::vector<uint64_t> Changed;
  for (const auto &[Handle, Protocols] : Snapshot()) {
    const auto Was = Before.find(Handle);
    if (Was == Before.end() || Was->second != Protocols) {
      Changed.push_back(Handle);
    }
  }
  if (Changed.empty()) {
    return;
  }
  Connector &Inner = Connect.NewConnector();
  // Tasks run innermost (last) first: the first handle goes on top.
  for (auto Handle = Changed.rbegin(); Handle != Changed.rend(); ++Handle) {
    Inner.Connect(*Handle, true);
  }
  // The firmware's own connect: StartImage's caller keeps the image's status.
  Connect.DriveConnector(Cpu, Inner, [](Machine &, uint64_t) {});
}

// The image Handle names, still loaded; nothing, and a problem, when it names none (UEFI 7.4:
// StartImage, Exit and UnloadImage answer EFI_INVALID_PARAMETER then).
const ImageEntry *ImageServices::LoadedImageOf(uint64_t Handle, const std::string &Name) {
  const ImageEntry *Image = Images->ByHandle(Handle);
  if (Image == nullptr || Image->Unloaded) {
    Call.Misuse(WithStatus(Name + "ImageHandle " + Hex(Handle) + " is no loaded image",
                           EFI_INVALID_PARAMETER));
    return nullptr;
  }
  return Image;
}

// The image StartImage or Exit names (Args[0]), still loaded; nothing, with the status to return,
// when the board keeps no image table (not modelled) or the handle names no loaded image.
const ImageEntry *ImageServices::ServedImage(Machine &Cpu, std::vector<uint64_t> &Args,
                                             const std::string &Name, uint64_t &Refused) {
  if (Images == nullptr) {
    Refused = Call.NotModelled(Cpu, Args);
    return nullptr;
  }
  Refused = EFI_INVALID_PARAMETER;
  return LoadedImageOf(Args[0], Name);
}

// UEFI 7.4, StartImage: EFI_INVALID_PARAMETER for a handle that is no loaded image's or an image
// started already; else the image's entry runs, and its status (or its Exit's) is StartImage's.
uint64_t ImageServices::StartImage(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  uint64_t Refused = EFI_SUCCESS;
  const ImageEntry *Image = ServedImage(Cpu, Args, Name, Refused);
  if (Image == nullptr) {
    return Refused;
  }
  if (Image->Started) {
    Call.Misuse(
        WithStatus(Name + "image " + Hex(Args[0]) + " was started already", EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  // ExitDataSize is ignored when ExitData is null; both are stored through when it is not.
  if (Args[2] != 0) {
    for (const auto &[What, Pointer] :
         {std::pair{"ExitDataSize", Args[1]}, {"ExitData", Args[2]}}) {
      if (const auto Why = Call.OutRefusal(Cpu, What, Pointer, 8)) {
        Call.Misuse(WithStatus(Name + *Why, EFI_INVALID_PARAMETER));
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  // What the caller wrote into other images' records (its child's load options among them)
  // is its own doing, not the child's.
  for (std::string &Text : Images->ForeignWrites(Nested.EntryImage())) {
    Call.Record.Problem(NoteKind::ServiceMisuse, std::nullopt, std::move(Text));
  }
  Images->Started(Image->Handle);
  auto Started = std::make_shared<Start>();
  *Started = {Image->Handle, Args[1], Args[2], Call.Caller, Snapshot()};
  GuestRequest Entry;
  Entry.Function = Image->Entry;
  Entry.Args = {Image->Handle, SYSTEM_TABLE};
  Entry.Image = Image->Handle;
  Entry.What = "entry of image " + Hex(Image->Handle) +
               (Image->FileName.empty() ? "" : " (" + Printable(Image->FileName) + ")") +
               " started by StartImage";
  Entry.Returned = [this, Started](Machine &Again, uint64_t Status) {
    return ImageEnded(Again, *Started, Status);
  };
  Nested.Queue(std::move(Entry));
  return EFI_SUCCESS; // replaced by the image's status when its entry ends
}

// The entry returned Status, or Exit ended it with that status and ExitData: the data goes to
// StartImage's caller (or is freed when the caller asked for none), an application and a driver
// that failed are unloaded (section 7.4, Exit), and what the entry made is connected.
Verdict ImageServices::ImageEnded(Machine &Cpu, const Start &Started, uint64_t Status) {
  const ExitDataBuffer Data = std::exchange(ExitData, {});
  DriverMemory Guest(Cpu, Memory);
  if (Started.DataPtr != 0) {
    Guest.GuestWrite64(Started.SizePtr, Data.Size);
    Guest.GuestWrite64(Started.DataPtr, Data.Buffer);
  } else if (Data.Buffer != 0) {
    Memory.Free(Cpu, Data.Buffer); // the caller cannot take it: the firmware frees it
  }
  // UEFI 7.1: an entry is called at TPL_APPLICATION and ends at it.
  if (Events.Tpl() != TPL_APPLICATION) {
    Call.Record.Problem(NoteKind::ReturnState, Cpu.CallSite(),
                        "the entry of image " + Hex(Started.Handle) + " ended at " +
                            TplName(Events.Tpl()) +
                            ", not at the TPL_APPLICATION it was called at");
    Events.Restore(TPL_APPLICATION);
  }
  for (std::string &Text : Images->ForeignWrites(Started.Handle)) {
    Call.Record.Problem(NoteKind::ServiceMisuse, std::nullopt, std::move(Text));
  }
  const ImageEntry *Image = Images->ByHandle(Started.Handle);
  if (Image != nullptr && !Image->Unloaded &&
      (IsError(Status) || Image->Image->Subsystem == IMAGE_SUBSYSTEM_EFI_APPLICATION)) {
    Images->Unload(Started.Handle);
  }
  Nested.SetStatus(Status);
  if (!IsError(Status)) {
    ConnectChanged(Cpu, Started.Before);
  }
  return Verdict::Continue();
}

// Section 7.4, Exit: ExitData is a buffer AllocatePool returned, holding a Null-terminated
// string first. One that is not is named and passed on as none, and left where it is.
ImageServices::ExitDataBuffer ImageServices::CheckedExitData(Machine &Cpu, uint64_t Size,
                                                             uint64_t Buffer) {
  if (Buffer == 0) {
    return {};
  }
  const PoolExtent Extent = ExtentIn(Memory, Buffer);
  if (!Extent.Live || Extent.Available != Extent.AllocationSize || Size > Extent.Available ||
      Size < 2) {
    Call.Misuse(Call.Numbered() + "ExitData " + Hex(Buffer) + " with ExitDataSize " + Hex(Size) +
                " is not a buffer from AllocatePool holding that many bytes: passed on as none");
    return {};
  }
  std::vector<uint8_t> Bytes(Size);
  Cpu.Read(Buffer, Bytes.data(), Size);
  bool Terminated = false;
  for (uint64_t At = 0; At + 1 < Size && !Terminated; At += 2) {
    Terminated = Bytes[At] == 0 && Bytes[At + 1] == 0;
  }
  if (!Terminated) {
    Call.Misuse(Call.Numbered() + "ExitData " + Hex(Buffer) +
                " holds no Null-terminated string within its ExitDataSize bytes");
  }
  return {Size, Buffer};
}

// UEFI 7.4, Exit: an image loaded and not started is unloaded (EFI_SUCCESS); the image that is
// executing, called from its own entry and not from a function the firmware called in it (a
// notify function), ends with ExitStatus and does not return; any other handle is
// EFI_INVALID_PARAMETER.
uint64_t ImageServices::Exit(Machine &Cpu, std::vector<uint64_t> &Args) {
  const std::string Name = Call.Numbered();
  uint64_t Refused = EFI_SUCCESS;
  const ImageEntry *Image = ServedImage(Cpu, Args, Name, Refused);
  if (Image == nullptr) {
    return Refused;
  }
  if (!Image->Started) {
    Images->Unload(Image->Handle);
    return EFI_SUCCESS;
  }
  if (const uint64_t Executing = Nested.EntryImage(); Executing != Image->Handle) {
    Call.Misuse(
        WithStatus(Name + "image " + Hex(Args[0]) +
                       (Executing != 0 ? " is not the image executing (" + Hex(Executing) + " is)"
                        : Nested.Active() ? " is not the image executing: Exit called from the " +
                                                Nested.Innermost() + ", not from an image's entry"
                                          : " is not the image executing: no image's entry runs"),
                   EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  ExitData = CheckedExitData(Cpu, Args[2], Args[3]);
  if (!Nested.Active() && ExitData.Buffer != 0) {
    Memory.Free(Cpu, std::exchange(ExitData, {}).Buffer); // no StartImage to hand it to
  }
  Exiting = Args[1];
  return Args[1];
}

// UEFI 7.4, UnloadImage: an image not started is unloaded; a started one is unloaded when its
// Unload function returns EFI_SUCCESS (its status is returned either way), and EFI_UNSUPPORTED
// when it has none. EFI_INVALID_PARAMETER for a handle that is no loaded image's.
uint64_t ImageServices::UnloadImage(Machine &Cpu, std::vector<uint64_t> &Args) {
  if (Images == nullptr) {
    return Call.NotModelled(Cpu, Args);
  }
  const std::string Name = Call.Numbered();
  // What the image that runs wrote into other images' records so far: before the Unload
  // function read from them is trusted.
  for (std::string &Text : Images->ForeignWrites(Nested.EntryImage())) {
    Call.Record.Problem(NoteKind::ServiceMisuse, std::nullopt, std::move(Text));
  }
  // An image unloaded already: its handle is gone, and nothing is left to unload.
  if (const ImageEntry *Gone = Images->ByHandle(Args[0]); Gone != nullptr && Gone->Unloaded) {
    Call.Harmless(WithStatus(Name + "image " + Hex(Args[0]) + " was unloaded already",
                             EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  const ImageEntry *Image = LoadedImageOf(Args[0], Name);
  if (Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t Handle = Image->Handle;
  if (!Image->Started) {
    Images->Unload(Handle);
    return EFI_SUCCESS;
  }
  // The image's code still runs below this call: unloading it would pull it from under itself.
  if (Nested.Running(Handle)) {
    Call.Misuse(
        WithStatus(Name + "image " + Hex(Handle) + " is still executing", EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Unload = 0;
  Cpu.Read64(Image->Records.LoadedImage + offsetof(efi::LoadedImageProtocol, Unload), Unload);
  if (Unload == 0) {
    return EFI_UNSUPPORTED;
  }
  // Section 9.1: Unload is the image's own function. One in another image's code was put there
  // by someone else: it is not called as the image's, and the image has none the firmware knows.
  if (const ImageEntry *Owner = Images->ByCode(Unload); Owner != nullptr && Owner != Image) {
    Call.Misuse(Name + "the Unload of " + ImageName(*Image) + " is " + Hex(Unload) + ", code of " +
                ImageName(*Owner) + ", not its own: not called, EFI_UNSUPPORTED");
    return EFI_UNSUPPORTED;
  }
  GuestRequest Request;
  Request.Function = Unload;
  Request.Args = {Handle};
  Request.What = "Unload function " + Hex(Unload) + " of image " + Hex(Handle);
  Request.Returned = [this, Handle](Machine &, uint64_t Status) {
    if (Status == EFI_SUCCESS) {
      Images->Unload(Handle);
    }
    Nested.SetStatus(Status);
    return Verdict::Continue();
  };
  Nested.Queue(std::move(Request));
  return EFI_SUCCESS; // replaced by the Unload function's status
}

} // namespace board
