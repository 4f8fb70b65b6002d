#include "board/firmware/images/Images.h"

#include <algorithm>
#include <cstring>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"

namespace board {

namespace {
uint64_t RecordSlot(unsigned Index) { return IMAGE_RECORD_BASE + IMAGE_RECORD_STRIDE * Index; }
} // namespace

// The images' share of the machine's mappings leaves room for every pool buffer and page
// allocation beside the board's own regions.
static_assert(MAX_IMAGE_MAPPINGS + POOL_MAX_BUFFERS + MAX_PAGE_ALLOCATIONS + 64 <= MAX_MAPPINGS);

ImageTable::ImageTable(Machine &Cpu, Handles &Database, PageMemory &Map, uint64_t LoadBase,
                       uint64_t TrackedEnd)
    : Cpu(Cpu), Database(Database), Map(Map), LoadBase(LoadBase), TrackedEnd(TrackedEnd),
      Next(LoadBase) {}

// A room must stay below the handles and clear of every board region.
bool ImageTable::RoomFree(uint64_t Base, uint64_t Size, std::string &Problem) const {
  if (Entries.size() >= MAX_IMAGES) {
    Problem = "the board holds " + std::to_string(MAX_IMAGES) + " images at most";
    return false;
  }
  if (Base >= LOAD_BASE_LIMIT || Size > LOAD_BASE_LIMIT - Base) {
    Problem = "no room for " + Hex(Size) + " bytes at " + Hex(Base) + " below the handles at " +
              Hex(LOAD_BASE_LIMIT);
    return false;
  }
  for (const BoardRegion &R : BOARD_REGIONS) {
    if (Base < R.End() && R.Begin < Base + Size) {
      Problem = "the room at " + Hex(Base) + "-" + Hex(Base + Size - 1) + " overlaps the board's " +
                R.Name;
      return false;
    }
  }
  return true;
}

const ImageEntry *ImageTable::Load(const PeImage &Image, const ImageOrigin &Origin,
                                   std::string &Problem) {
  auto Entry = std::make_unique<ImageEntry>();
  Entry->Base = Next;
  Entry->Size = Image.SizeOfImage;
  Entry->RoomSize = LoadSlotSize(Image.SizeOfImage);
  if (!RoomFree(Entry->Base, Entry->RoomSize, Problem)) {
    return nullptr;
  }
  // Loaded and unloaded images alike keep their mappings (an unloaded one is poisoned in place).
  const unsigned Mappings = MappingsOf(Image);
  if (Mappings > MAX_IMAGE_MAPPINGS - ImageMappings) {
    Problem = "the board maps " + std::to_string(MAX_IMAGE_MAPPINGS) +
              " image headers and sections at most, " + std::to_string(ImageMappings) +
              " of them taken, and the image has " + std::to_string(Mappings);
    return nullptr;
  }
  ImageMappings += Mappings;
  // The room is taken whatever the loader does: a failed layout may have mapped part of it.
  Next += Entry->RoomSize;
  Entry->Image = &Image;
  const std::optional<LoadedImage> Loaded =
      LoadImage(Cpu, Image, Entry->Base, Problem, Entry->RelocationsApplied);
  if (!Loaded) {
    return nullptr;
  }
  return Record(std::move(Entry), Origin, *Loaded, nullptr, Problem);
}

const ImageEntry *ImageTable::Load(std::unique_ptr<PeImage> Image, const ImageOrigin &Origin,
                                   std::string &Problem) {
  const PeImage &Kept = *Image;
  Owned.push_back(std::move(Image));
  return Load(Kept, Origin, Problem);
}

const ImageEntry *ImageTable::Adopt(const PeImage &Image, const LoadedImage &Loaded,
                                    const ImageRecords &Records) {
  auto Entry = std::make_unique<ImageEntry>();
  Entry->Base = Loaded.Base;
  Entry->Size = Image.SizeOfImage;
  Entry->RoomSize = LoadSlotSize(Image.SizeOfImage);
  Entry->Image = &Image;
  Entry->RelocationsApplied = Loaded.RelocationsApplied;
  Next = Loaded.Base + Entry->RoomSize;
  ImageMappings += MappingsOf(Image);
  std::string Unused;
  return Record(std::move(Entry), {}, Loaded, &Records, Unused);
}

// UEFI 2.10 section 7.4, LoadImage: the image gets a handle of its own with its
// EFI_LOADED_IMAGE_PROTOCOL and its device path (section 9.2), before anything starts it.
// Written: records already in memory (an adopted image); otherwise they are written here.
const ImageEntry *ImageTable::Record(std::unique_ptr<ImageEntry> Entry, const ImageOrigin &Origin,
                                     const LoadedImage &Loaded, const ImageRecords *Written,
                                     std::string &Problem) {
  Entry->Index = static_cast<unsigned>(Entries.size());
  Entry->Handle = IMAGE_HANDLE + Entry->Index;
  Entry->Entry = Loaded.Entry;
  Entry->Code = Loaded.Code;
  Entry->FileName = Entry->Image->FileName;
  Entry->ParentHandle = Origin.ParentHandle;
  Entry->DeviceHandle = Origin.DeviceHandle;
  if (Written != nullptr) {
    Entry->Records = *Written;
  } else {
    const ImageRecordFacts Facts{
        Entry->Index,     Entry->Base,         Entry->Size,         Entry->Image->Subsystem,
        Entry->FileName,  Origin.ParentHandle, Origin.DeviceHandle, Origin.FilePath,
        Origin.DevicePath};
    const std::optional<ImageRecords> Records = WriteImageRecords(Cpu, Facts);
    if (!Records) {
      Problem = "the image's device path does not fit its records";
      UnloadImage(Cpu, *Entry->Image, Entry->Base);
      return nullptr;
    }
    Entry->Records = *Records;
  }
  Database.AddFirmwareHandle(
      Entry->Handle,
      {{EFI_LOADED_IMAGE_PROTOCOL_GUID_BYTES, Entry->Records.LoadedImage},
       {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID_BYTES, Entry->Records.DevicePath}});
  // The map lists the image as its loaded image protocol has it (UEFI 9.1, ImageCodeType).
  uint32_t CodeType = efi::EfiBootServicesCode;
  Cpu.Read(Entry->Records.LoadedImage + offsetof(efi::LoadedImageProtocol, ImageCodeType),
           &CodeType, sizeof CodeType);
  Map.ImageLoaded(Entry->Base, Entry->Size, CodeType);
  if (Next > TrackedEnd) {
    // Calls into this image's code keep their exact pc as the earlier images' do.
    TrackedEnd = Next;
    Cpu.TrackPc(LoadBase, TrackedEnd);
  }
  if (Written == nullptr) {
    Cpu.Rescan(Entry->Code); // bytes the loader just wrote, whatever lay there before
  }
  Entry->RecordBytes.resize(IMAGE_RECORD_STRIDE);
  Cpu.Read(RecordSlot(Entry->Index), Entry->RecordBytes.data(), IMAGE_RECORD_STRIDE);
  Entries.push_back(std::move(Entry));
  UpdateCode();
  return Entries.back().get();
}

// The machine executes the code of every image still loaded, so calls from one image into
// another (a protocol member, a notify function) run as calls into the caller's own code do.
void ImageTable::UpdateCode() {
  std::vector<CodeRange> Ranges;
  for (const auto &Entry : Entries) {
    if (!Entry->Unloaded) {
      Ranges.insert(Ranges.end(), Entry->Code.begin(), Entry->Code.end());
    }
  }
  Cpu.SetCode(std::move(Ranges), RETURN_TRAP);
}

ImageEntry *ImageTable::Find(uint64_t Handle) {
  for (auto &Entry : Entries) {
    if (Entry->Handle == Handle) {
      return Entry.get();
    }
  }
  return nullptr;
}

void ImageTable::Started(uint64_t Handle) {
  if (ImageEntry *Entry = Find(Handle)) {
    Entry->Started = true;
  }
}

// UEFI 2.10 section 7.4, UnloadImage: the image's memory is released (poisoned here, so that
// whatever still points into it reads garbage) and its handle loses the firmware's records.
bool ImageTable::Unload(uint64_t Handle) {
  ImageEntry *Entry = Find(Handle);
  if (Entry == nullptr || Entry->Unloaded) {
    return false;
  }
  UnloadImage(Cpu, *Entry->Image, Entry->Base);
  Database.RemoveFirmwareProtocols(Handle, {EFI_LOADED_IMAGE_PROTOCOL_GUID_BYTES,
                                            EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID_BYTES});
  Entry->Unloaded = true;
  UpdateCode();
  if (Unloading) {
    Unloading(*Entry);
  }
  return true;
}

std::string ImageName(const ImageEntry &Entry) {
  return "image " + std::to_string(Entry.Index + 1) +
         (Entry.FileName.empty() ? "" : " (" + Printable(Entry.FileName) + ")");
}

namespace {

// The field of EFI_LOADED_IMAGE_PROTOCOL (section 9.1) at Offset of a records slot, or the
// device path after it.
const char *RecordPart(uint64_t Offset) {
  struct Field {
    uint64_t End;
    const char *Name;
  };
  static constexpr Field FIELDS[] = {{8, "Revision"},
                                     {16, "ParentHandle"},
                                     {24, "SystemTable"},
                                     {32, "DeviceHandle"},
                                     {40, "FilePath"},
                                     {48, "Reserved"},
                                     {56, "LoadOptionsSize"},
                                     {64, "LoadOptions"},
                                     {72, "ImageBase"},
                                     {80, "ImageSize"},
                                     {88, "ImageCodeType and ImageDataType"},
                                     {96, "Unload"}};
  for (const Field &F : FIELDS) {
    if (Offset < F.End) {
      return F.Name;
    }
  }
  return "device path";
}

} // namespace

// Whether a change by Writer to byte Offset of Entry's records slot, which now holds Now, is
// one the firmware allows: the image's Unload set to code of its own (or cleared), whoever
// stored it, and the load options its parent gives it before it starts (section 9.1:
// LoadOptionsSize and LoadOptions are the image's load options, which its loader passes).
bool ImageTable::Allowed(const ImageEntry &Entry, uint64_t Writer, uint64_t Offset,
                         const std::vector<uint8_t> &Now) const {
  constexpr uint64_t UNLOAD = offsetof(efi::LoadedImageProtocol, Unload);
  constexpr uint64_t OPTIONS = offsetof(efi::LoadedImageProtocol, LoadOptionsSize);
  constexpr uint64_t OPTIONS_END = offsetof(efi::LoadedImageProtocol, ImageBase);
  if (Offset >= UNLOAD && Offset < UNLOAD + 8) {
    uint64_t Unload = 0;
    std::memcpy(&Unload, Now.data() + UNLOAD, 8);
    return Unload == 0 || ByCode(Unload) == &Entry;
  }
  return Writer != 0 && Writer == Entry.ParentHandle && Offset >= OPTIONS && Offset < OPTIONS_END;
}

std::vector<std::string> ImageTable::ForeignWrites(uint64_t Writer) {
  std::vector<std::string> Found;
  const ImageEntry *By = ByHandle(Writer);
  std::vector<uint8_t> Now(IMAGE_RECORD_STRIDE);
  for (const auto &Entry : Entries) {
    if (Entry->RecordBytes.size() != IMAGE_RECORD_STRIDE ||
        !Cpu.Read(RecordSlot(Entry->Index), Now.data(), IMAGE_RECORD_STRIDE) ||
        Now == Entry->RecordBytes) {
      continue;
    }
    // The first and last bytes changed against the rules, when a known image ran meanwhile
    // (after the entries, with no image running, nobody can be named).
    std::optional<size_t> First, Last;
    for (size_t At = 0; By != nullptr && Entry->Handle != Writer && At < Now.size(); At++) {
      if (Now[At] != Entry->RecordBytes[At] && !Allowed(*Entry, Writer, At, Now)) {
        First = First.value_or(At);
        Last = At;
      }
    }
    if (First) {
      const std::string From = RecordPart(*First), To = RecordPart(*Last);
      Found.push_back(ImageName(*By) + " wrote into the records of " + ImageName(*Entry) +
                      ": bytes " + Hex(RecordSlot(Entry->Index) + *First) + "-" +
                      Hex(RecordSlot(Entry->Index) + *Last) + " (" + From +
                      (From == To ? "" : " to " + To) +
                      "); an image's loaded image protocol and device path are the firmware's "
                      "records of it (UEFI 2.10 section 9.1)");
    }
    Entry->RecordBytes = Now;
  }
  return Found;
}

const ImageEntry *ImageTable::ByCode(uint64_t Address) const {
  for (const auto &Entry : Entries) {
    for (const CodeRange &Range : Entry->Code) {
      if (!Entry->Unloaded && Address >= Range.Begin && Address < Range.End) {
        return Entry.get();
      }
    }
  }
  return nullptr;
}

const ImageEntry *ImageTable::ByHandle(uint64_t Handle) const {
  const auto At = std::find_if(Entries.begin(), Entries.end(),
                               [Handle](const auto &Entry) { return Entry->Handle == Handle; });
  return At == Entries.end() ? nullptr : At->get();
}

const ImageEntry *ImageTable::ByAddress(uint64_t Address) const {
  const auto At = std::find_if(Entries.begin(), Entries.end(), [Address](const auto &Entry) {
    return Address >= Entry->Base && Address - Entry->Base < Entry->Size;
  });
  return At == Entries.end() ? nullptr : At->get();
}

} // namespace board
