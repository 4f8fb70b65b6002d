// LoadImage's file copy (UEFI 2.10 section 7.4): the image's file read through the simple file
// system on the device its path names, each member of the driver that serves it (OpenVolume,
// Open, Read, Close) a call into the guest, one continuation after another.
#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/disks/FileProtocol.h"
#include "board/firmware/images/ImageServices.h"
#include "board/firmware/images/Images.h"

namespace board {

namespace {

// The scratch buffer a load from a file hands the driver's file protocol: the out-pointer, the
// BufferSize a Read takes and updates, the path name, and the piece of the file read.
constexpr uint64_t SCRATCH_OUT = 0;
constexpr uint64_t SCRATCH_SIZE = 8;
constexpr uint64_t SCRATCH_PATH = 0x10;
constexpr uint64_t SCRATCH_PATH_BYTES = 0x7F0;
constexpr uint64_t SCRATCH_DATA = 0x800;
constexpr uint64_t SCRATCH_DATA_BYTES = 0x8000;
constexpr uint64_t SCRATCH_BYTES = SCRATCH_DATA + SCRATCH_DATA_BYTES;
static_assert(SCRATCH_BYTES <= LOAD_SCRATCH_STRIDE);

} // namespace

// Section 7.4, LoadImage, a file copy operation: the file read through the simple file system on
// the device, a chain of calls into the driver that serves it (OpenVolume, Open, Read until it
// reads nothing more, Close of the file and of the root), in a buffer of the firmware's own
// memory, never the guest's pool, so that nothing the driver frees is used.
uint64_t ImageServices::LoadFromFile(Machine &Cpu, const std::shared_ptr<LoadRequest> &Load) {
  for (const auto &List : {Database.All(), Database.Firmware()}) {
    for (const HandleEntry &Handle : List) {
      for (const Protocol &Entry : Handle.Protocols) {
        if (Handle.Value == Load->DeviceHandle &&
            Entry.Guid == EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID_BYTES) {
          Load->FileSystem = Entry.Interface;
        }
      }
    }
  }
  if (Load->FileSystem == 0) {
    return EFI_NOT_FOUND;
  }
  // The firmware's own room for this depth: a load inside a file protocol member called for
  // this one (one depth down) has the next.
  const unsigned Depth = Nested.Depth();
  if (Depth >= CHILD_HANDLE_DEPTHS) {
    Call.Limit(Load->Name +
               "the firmware has no buffer left for the file at this depth of calls: " +
               "EFI_OUT_OF_RESOURCES");
    return EFI_OUT_OF_RESOURCES;
  }
  Load->Scratch = LoadScratch(Depth);
  Cpu.Fill(Load->Scratch, 0, SCRATCH_DATA); // what the last load left, out-pointers and name
  QueueFileCall(Cpu, Load);
  return EFI_NOT_FOUND; // until the file is read: the last step sets the status
}

void ImageServices::QueueFileCall(Machine &Cpu, std::shared_ptr<LoadRequest> Load) {
  using Step = LoadRequest::Step;
  LoadRequest &L = *Load;
  GuestRequest Request;
  uint64_t This = 0, Offset = file_protocol::CLOSE_OFFSET;
  const std::string For = " for " + L.Name.substr(0, L.Name.size() - 2);
  switch (L.Next) {
  case Step::OpenVolume:
    This = L.FileSystem;
    Offset = file_protocol::OPEN_VOLUME_OFFSET;
    Request.Args = {This, L.Scratch + SCRATCH_OUT};
    Request.What = "OpenVolume of the simple file system " + Hex(This) + For;
    break;
  case Step::Open: {
    std::vector<uint8_t> Name;
    for (const char C : L.Path.substr(0, SCRATCH_PATH_BYTES / 2 - 1)) {
      Name.insert(Name.end(), {static_cast<uint8_t>(C), 0});
    }
    Name.insert(Name.end(), {0, 0});
    Cpu.Write(L.Scratch + SCRATCH_PATH, Name.data(), Name.size());
    This = L.Root;
    Offset = file_protocol::OPEN_OFFSET;
    Request.Args = {This, L.Scratch + SCRATCH_OUT, L.Scratch + SCRATCH_PATH,
                    file_protocol::EFI_FILE_MODE_READ, 0};
    Request.What = "Open of " + Printable(L.Path) + For;
    break;
  }
  case Step::Read:
    Cpu.Write64(L.Scratch + SCRATCH_SIZE, SCRATCH_DATA_BYTES);
    This = L.File;
    Offset = file_protocol::READ_OFFSET;
    Request.Args = {This, L.Scratch + SCRATCH_SIZE, L.Scratch + SCRATCH_DATA};
    Request.What = "Read of " + Printable(L.Path) + For;
    break;
  case Step::CloseFile:
  case Step::CloseRoot:
    This = L.Next == Step::CloseFile ? L.File : L.Root;
    Request.Args = {This};
    Request.What = "Close of " + (L.Next == Step::CloseFile ? Printable(L.Path) : "\\") + For;
    break;
  case Step::Done:
    Nested.SetStatus(L.Status == EFI_SUCCESS ? FinishLoad(Cpu, L, std::move(L.Bytes)) : L.Status);
    return;
  }
  if (!Cpu.Read64(This + Offset, Request.Function) || Request.Function == 0) {
    Call.Misuse(L.Name + Request.What + ": the protocol at " + Hex(This) + " cannot be read");
    L.Status = EFI_DEVICE_ERROR;
    L.Next = Step::Done;
    QueueFileCall(Cpu, std::move(Load));
    return;
  }
  Request.Returned = [this, Load](Machine &Again, uint64_t Status) {
    FileReturned(Again, *Load, Status);
    QueueFileCall(Again, Load);
    return Verdict::Continue();
  };
  Nested.Queue(std::move(Request));
}

// What one member returned decides the next: a volume or file that does not open is
// EFI_NOT_FOUND, a read that fails EFI_DEVICE_ERROR (section 7.4, LoadImage); each file opened
// is closed.
void ImageServices::FileReturned(Machine &Cpu, LoadRequest &L, uint64_t Status) {
  using Step = LoadRequest::Step;
  switch (L.Next) {
  case Step::OpenVolume:
  case Step::Open: {
    uint64_t Opened = 0;
    Cpu.Read64(L.Scratch + SCRATCH_OUT, Opened);
    const bool Volume = L.Next == Step::OpenVolume;
    if (IsError(Status) || Opened == 0) {
      L.Status = Volume ? EFI_DEVICE_ERROR : EFI_NOT_FOUND;
      L.Next = Volume ? Step::Done : Step::CloseRoot;
      return;
    }
    (Volume ? L.Root : L.File) = Opened;
    L.Next = Volume ? Step::Open : Step::Read;
    return;
  }
  case Step::Read: {
    uint64_t Size = 0;
    Cpu.Read64(L.Scratch + SCRATCH_SIZE, Size);
    if (IsError(Status) || Size > SCRATCH_DATA_BYTES || L.Bytes.size() + Size > MAX_FILE_SIZE) {
      L.Status = IsError(Status) || Size > SCRATCH_DATA_BYTES ? EFI_DEVICE_ERROR : EFI_LOAD_ERROR;
      L.Next = Step::CloseFile;
      return;
    }
    if (Size == 0) {
      L.Next = Step::CloseFile; // section 13.5, Read: nothing more at the end of the file
      return;
    }
    const size_t Had = L.Bytes.size();
    L.Bytes.resize(Had + Size);
    Cpu.Read(L.Scratch + SCRATCH_DATA, L.Bytes.data() + Had, Size);
    return;
  }
  case Step::CloseFile:
    L.Next = Step::CloseRoot;
    return;
  case Step::CloseRoot:
  case Step::Done:
    L.Next = Step::Done;
    return;
  }
}

} // namespace board
