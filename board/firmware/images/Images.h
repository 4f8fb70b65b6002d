// The images of one boot (UEFI 2.10 section 7.4): each laid out in a room of its own above the
// load base, with its image handle carrying its EFI_LOADED_IMAGE_PROTOCOL and loaded image
// device path, until it is unloaded. The images named on the command line and those an image
// loads share it; the machine executes the code of every image still loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/firmware/handles/Handles.h"
#include "board/firmware/images/LoadedImage.h"
#include "board/firmware/memory/Pages.h"
#include "board/loader/Loader.h"
#include "board/loader/PeImage.h"
#include "board/machine/Machine.h"

namespace board {

// One image of the boot, loaded or unloaded.
struct ImageEntry {
  unsigned Index = 0;    // in load order, from 0: its records slot and its run
  uint64_t Handle = 0;   // IMAGE_HANDLE + Index
  uint64_t Base = 0;     // where it is laid out
  uint64_t Size = 0;     // SizeOfImage
  uint64_t RoomSize = 0; // the room it has: LoadSlotSize(Size)
  uint64_t Entry = 0;    // the entry point's address
  unsigned RelocationsApplied = 0;
  std::vector<CodeRange> Code; // its executable sections as mapped
  ImageRecords Records;
  std::string FileName;
  uint64_t ParentHandle = 0, DeviceHandle = 0;
  bool Started = false;
  bool Unloaded = false;
  const PeImage *Image = nullptr;   // the parsed file: the caller's or the table's own
  std::vector<uint8_t> RecordBytes; // its records slot as last seen (ForeignWrites)
};

// "image 2 (B.efi)": an image as problems name it, by its place in the boot.
std::string ImageName(const ImageEntry &Entry);

// What the caller says about an image it loads.
struct ImageOrigin {
  uint64_t ParentHandle = 0;                 // 0: the board itself
  uint64_t DeviceHandle = 0;                 // 0: a file of the host
  std::vector<uint8_t> FilePath, DevicePath; // empty: the media file path of the file's name
};

class ImageTable {
public:
  // Rooms go from LoadBase up; the machine keeps the exact pc in [LoadBase, TrackedEnd) already
  // and the table widens that as rooms past it are laid out.
  // Map: the memory map, which lists every image laid out.
  ImageTable(Machine &Cpu, Handles &Database, PageMemory &Map, uint64_t LoadBase,
             uint64_t TrackedEnd);

  // Lays Image out in the next free room (the first at LoadBase exactly), writes its records
  // and adds its image handle. Nothing (and Problem, as words) when no room, slot or handle is
  // left, or the loader fails. Image must outlive the table.
  const ImageEntry *Load(const PeImage &Image, const ImageOrigin &Origin, std::string &Problem);
  // The same for an image the table keeps (one read from guest memory has no other owner).
  const ImageEntry *Load(std::unique_ptr<PeImage> Image, const ImageOrigin &Origin,
                         std::string &Problem);
  // An image some earlier set-up laid out at LoadBase with its records written (a reused
  // engine's snapshot holds it): taken in as the first image, its handle added.
  const ImageEntry *Adopt(const PeImage &Image, const LoadedImage &Loaded,
                          const ImageRecords &Records);
  // Marks the image started (StartImage's rule: once only).
  void Started(uint64_t Handle);
  // Unloads: the image's memory poisoned, its records taken off its handle (what the image
  // installed there itself stays), its code no longer executable. False when Handle is no
  // loaded image.
  bool Unload(uint64_t Handle);
  // Called for every image unloaded, once its memory is gone: the firmware's check of what
  // still points into it.
  void OnUnload(std::function<void(const ImageEntry &)> Check) { Unloading = std::move(Check); }

  // UEFI 2.10 section 9.1: an image's loaded image protocol and device path are the firmware's
  // records of it. Each change since the last look to the records of an image other than
  // Writer (the image handle whose code ran since; 0 when none is known), as a problem's words
  // naming both images: all but the image's Unload set to its own code and the load options its
  // parent gives it. Every slot is taken as it is now for the next look.
  std::vector<std::string> ForeignWrites(uint64_t Writer);
  // The loaded image whose executable sections hold Address, or null.
  const ImageEntry *ByCode(uint64_t Address) const;

  // The loaded or unloaded image of a handle, or null.
  const ImageEntry *ByHandle(uint64_t Handle) const;
  // The image whose room's laid-out bytes hold Address (loaded or unloaded), or null.
  const ImageEntry *ByAddress(uint64_t Address) const;
  const std::vector<std::unique_ptr<ImageEntry>> &All() const { return Entries; }
  // Where the next room would begin.
  uint64_t NextBase() const { return Next; }

private:
  Machine &Cpu;
  Handles &Database;
  PageMemory &Map;
  uint64_t LoadBase;
  uint64_t TrackedEnd;
  uint64_t Next;
  unsigned ImageMappings = 0; // of MAX_IMAGE_MAPPINGS, by every image laid out
  std::vector<std::unique_ptr<ImageEntry>> Entries;
  std::vector<std::unique_ptr<PeImage>> Owned;
  std::function<void(const ImageEntry &)> Unloading;

  ImageEntry *Find(uint64_t Handle);
  bool Allowed(const ImageEntry &Entry, uint64_t Writer, uint64_t Offset,
               const std::vector<uint8_t> &Now) const;
  bool RoomFree(uint64_t Base, uint64_t Size, std::string &Problem) const;
  const ImageEntry *Record(std::unique_ptr<ImageEntry> Entry, const ImageOrigin &Origin,
                           const LoadedImage &Loaded, const ImageRecords *Written,
                           std::string &Problem);
  void UpdateCode();
};

} // namespace board
