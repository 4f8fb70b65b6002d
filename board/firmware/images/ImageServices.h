// The image services of the boot-services table (UEFI 2.10 section 7.4): LoadImage from a
// buffer or from the file a simple file system serves, StartImage, Exit and UnloadImage, on the
// boot's image table, and the check of what the firmware still holds that points into an image
// it unloaded. Each slot's handler, as the dispatcher's table binds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/base/Status.h"
#include "board/firmware/dispatch/BootCall.h"
#include "board/firmware/dispatch/GuestCalls.h"
#include "board/firmware/drivermodel/ConnectServices.h"
#include "board/firmware/events/EventTable.h"
#include "board/firmware/handles/Handles.h"
#include "board/firmware/tables/TableServices.h"

namespace board {

class ImageTable;
struct ImageEntry;

class ImageServices {
public:
  ImageServices(BootCall &Call, Handles &Database, EventTable &Events, GuestCalls &Nested,
                ConnectServices &Connect, const TableServices &Tables)
      : Call(Call), Memory(Call.Memory), Database(Database), Events(Events), Nested(Nested),
        Connect(Connect), Tables(Tables) {}

  // LoadImage, StartImage, Exit and UnloadImage lay out, start and unload images in this table;
  // without one they are not modelled.
  void UseImages(ImageTable &Table) { Images = &Table; }
  // What the firmware still holds that points into Image, just unloaded: each a problem
  // (UnloadChecks.cpp).
  void CheckUnloaded(const Machine &Cpu, const ImageEntry &Image);
  // The ExitStatus of the Exit just served, when it ends an image: its entry returns with it.
  std::optional<uint64_t> TakeExiting() { return std::exchange(Exiting, std::nullopt); }

  uint64_t LoadImage(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t StartImage(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t Exit(Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t UnloadImage(Machine &Cpu, std::vector<uint64_t> &Args);

private:
  BootCall &Call;
  Pool &Memory;
  Handles &Database;
  EventTable &Events;
  GuestCalls &Nested;
  ConnectServices &Connect;
  const TableServices &Tables;
  ImageTable *Images = nullptr;

  // What one LoadImage call knows while its file is read.
  struct LoadRequest {
    std::string Name; // "LoadImage call 1: "
    uint64_t Caller = 0;
    uint64_t Parent = 0, HandlePtr = 0;
    uint64_t DeviceHandle = 0;
    std::vector<uint8_t> DevicePath, FilePath; // through their End nodes; empty: none given
    std::string Path;                          // the file's, "\\DIR\\FILE.EFI"
    // The read: each member call is one step, the status the first failure's.
    enum class Step : uint8_t { OpenVolume, Open, Read, CloseFile, CloseRoot, Done };
    Step Next = Step::OpenVolume;
    uint64_t FileSystem = 0, Scratch = 0, Root = 0, File = 0;
    uint64_t Status = EFI_SUCCESS;
    std::vector<uint8_t> Bytes;
  };
  // What a load from a buffer or a file says about the image; LoadImage's last step.
  bool LoadPath(Machine &Cpu, uint64_t PathPtr, bool FromFile, LoadRequest &Load);
  uint64_t FinishLoad(Machine &Cpu, const LoadRequest &Load, std::vector<uint8_t> File);
  uint64_t LoadFromFile(Machine &Cpu, const std::shared_ptr<LoadRequest> &Load);
  void QueueFileCall(Machine &Cpu, std::shared_ptr<LoadRequest> Load);
  void FileReturned(Machine &Cpu, LoadRequest &Load, uint64_t Status);
  // StartImage's end: the entry returned, or its image called Exit.
  struct Start;
  Verdict ImageEnded(Machine &Cpu, const Start &Started, uint64_t Status);
  // The handles and their protocols (GUID and interface), to find those an image's entry made
  // or changed (UEFI 7.4, StartImage, the EFI 1.10 extension).
  using HandleSnapshot = std::map<uint64_t, std::vector<std::pair<GuidBytes, uint64_t>>>;
  HandleSnapshot Snapshot() const;
  void ConnectChanged(Machine &Cpu, const HandleSnapshot &Before);
  // ExitData as Exit passed it on, for the StartImage it ends.
  struct ExitDataBuffer {
    uint64_t Size = 0, Buffer = 0;
  };
  ExitDataBuffer CheckedExitData(Machine &Cpu, uint64_t Size, uint64_t Buffer);
  std::optional<uint64_t> Exiting; // the ExitStatus of the Exit being served, when it ends an image
  ExitDataBuffer ExitData;
  const ImageEntry *LoadedImageOf(uint64_t Handle, const std::string &Name);
  const ImageEntry *ServedImage(Machine &Cpu, std::vector<uint64_t> &Args, const std::string &Name,
                                uint64_t &Refused);
};

} // namespace board
