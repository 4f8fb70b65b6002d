// The boot manager (UEFI 2.10 chapter 3), run by the load loop once every controller is
// connected: each boot option, or the removable-media file, read through a volume's simple file
// system, laid out and started as LoadImage and StartImage would.
#include "board/boot/LoadLoop.h"

#include <algorithm>

#include "board/base/Hex.h"
#include "board/firmware/runtime/LoadOption.h"

namespace board {

namespace {

// UEFI 2.10 section 3.5.1.1: the file a removable medium (or a disk with no boot option of its
// own) boots, for AArch64.
constexpr char REMOVABLE_MEDIA_FILE[] = "\\EFI\\BOOT\\BOOTAA64.EFI";
constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4; // UEFI 7.2: the LoadOptions buffer's type

// A CHAR16 text for the report: each character outside printable ASCII as '?'.
std::string AsciiOf(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    Out.push_back(C >= 0x20 && C <= 0x7E ? static_cast<char>(C) : '?');
  }
  return Out;
}

// Section 10.3.5.1, the hard drive media node: type 4, sub-type 1.
bool HardDriveNode(const std::vector<uint8_t> &Path) {
  return Path.size() >= 4 && Path[0] == 0x04 && Path[1] == 0x01;
}

bool EndsWith(const std::vector<uint8_t> &Bytes, const std::vector<uint8_t> &Tail) {
  return Tail.size() <= Bytes.size() &&
         std::equal(Tail.begin(), Tail.end(), Bytes.end() - static_cast<ptrdiff_t>(Tail.size()));
}

} // namespace

// One file from one volume, as LoadImage would take it: read through the volume's simple file
// system, laid out with the volume's handle as DeviceHandle and the media file path as FilePath
// (sections 7.4 and 9.1), its LoadOptions written, then started and run to its end. Found: the
// volume holds Path. False when the run did not return (the boot ends there).
bool LoadLoop::BootFrom(BootAttempt &Tried, const DiskRecord &Disk, uint64_t FileSystem,
                        const std::string &Path, const std::vector<uint8_t> &LoadOptions,
                        bool &Found) {
  FileWalk Walk(Cpu, [this](uint64_t Function, const std::vector<uint64_t> &Args,
                            const std::string &What) { return CallGuest(Function, Args, What); });
  FileRead File;
  File.Path = Path;
  File.Disk = Disk.Number;
  std::vector<uint8_t> Bytes;
  if (!Walk.Read(FileSystem, File, &Bytes)) {
    Tried.Outcome = "the file system's call did not return: " + File.Problem;
    return false;
  }
  Found = File.Found && File.Problem.empty() && !IsError(File.Status);
  if (!Found) {
    return true;
  }
  Tried.Disk = Disk.Number;
  std::string Error;
  auto Parsed = ParsePeImage(std::move(Bytes), Error);
  if (!Parsed) {
    Tried.Outcome = "the loader refuses it: " + Error;
    return true;
  }
  auto &Image = BootImages.emplace_back(std::make_unique<PeImage>(std::move(*Parsed)));
  Image->FileName = Path.substr(Path.rfind('\\') + 1);
  ImageOrigin Origin;
  Origin.DeviceHandle = Disk.Handle;
  Origin.FilePath = MediaFilePath(Path);
  Origin.DevicePath = WithoutEnd(Disk.PathBytes);
  Origin.DevicePath.insert(Origin.DevicePath.end(), Origin.FilePath.begin(), Origin.FilePath.end());
  std::string Why;
  const ImageEntry *Laid = Boot.Images.Load(*Image, Origin, Why);
  if (Laid == nullptr) {
    Tried.Outcome = "cannot be laid out: " + Why;
    return true;
  }
  // Section 9.1: LoadOptions points at LoadOptionsSize bytes the image may read, in memory the
  // firmware allocated for it.
  if (!LoadOptions.empty()) {
    const auto Buffer = Boot.Memory.Allocate(Cpu, EFI_BOOT_SERVICES_DATA, LoadOptions.size(), 0);
    if (!Buffer) {
      Tried.Outcome = "no pool memory left for its LoadOptions";
      Boot.Images.Unload(Laid->Handle);
      return true;
    }
    Cpu.Write(*Buffer, LoadOptions.data(), LoadOptions.size());
    const auto Size = static_cast<uint32_t>(LoadOptions.size());
    Cpu.Write(Laid->Records.LoadedImage + offsetof(efi::LoadedImageProtocol, LoadOptionsSize),
              &Size, sizeof Size);
    Cpu.Write64(Laid->Records.LoadedImage + offsetof(efi::LoadedImageProtocol, LoadOptions),
                *Buffer);
  }
  Images.push_back(Image.get());
  Boot.Record.Run = static_cast<unsigned>(Runs.size());
  RunResult &Info = Runs.emplace_back();
  ChangesAtLastEnd.reset();
  Info.Image = static_cast<unsigned>(Images.size() - 1);
  Info.FileName = Image->FileName;
  Info.PreferredBase = Image->ImageBase;
  Tried.Run = static_cast<unsigned>(Runs.size() - 1);
  StartLaid(Info, *Laid);
  const bool Returned = End(Cpu.Run(Entry));
  const RunResult &Ran = Runs.back();
  if (Ran.Returned) {
    Tried.Outcome = "returned " + StatusName(Ran.Status) + " (" + Hex(Ran.Status) + ")";
  } else if (!Ran.Reset.empty() || !Ran.HandOver.empty()) {
    // It ended the boot as it chose: a reset, a wait for a key no one types, the hand-over.
    Tried.Outcome = "ended: " + (Ran.Reset.empty() ? Ran.HandOver : Ran.Reset);
  } else {
    Tried.Outcome = "did not return: the boot ended in it";
  }
  return Returned;
}

// The file DevicePath names (section 3.1.2): a whole path from a volume's device, a short form
// that begins with the volume's HD() node, or a file path alone, looked for on every volume in
// turn. False when a run did not return.
bool LoadLoop::BootFile(BootAttempt &Tried, const std::vector<uint8_t> &DevicePath,
                        const std::vector<uint8_t> &LoadOptions) {
  const std::vector<DiskRecord> Disks = Boot.Disks.Records();
  const std::vector<uint8_t> Path = WithoutEnd(DevicePath);
  for (const VolumeFiles &Volume : Volumes) {
    const auto Disk = std::find_if(Disks.begin(), Disks.end(),
                                   [&](const DiskRecord &D) { return D.Number == Volume.Disk; });
    if (Disk == Disks.end()) {
      continue;
    }
    const std::vector<uint8_t> Device = WithoutEnd(Disk->PathBytes);
    std::vector<uint8_t> Rest;
    if (Tried.Path.empty() || !DevicePath.empty()) {
      size_t Skip = 0;
      if (Path.size() >= Device.size() && std::equal(Device.begin(), Device.end(), Path.begin())) {
        Skip = Device.size(); // the whole path from the device
      } else if (HardDriveNode(Path)) {
        const size_t Length = Path[2] | (Path[3] << 8);
        const std::vector<uint8_t> Node(
            Path.begin(), Path.begin() + static_cast<ptrdiff_t>(std::min(Length, Path.size())));
        if (!EndsWith(Device, Node)) {
          continue; // another partition's short form
        }
        Skip = Node.size();
      } else if (FilePathName(DevicePath) == std::nullopt) {
        continue; // a device path that is not this volume's
      }
      Rest.assign(DevicePath.begin() + static_cast<ptrdiff_t>(Skip), DevicePath.end());
      const auto Name = FilePathName(Rest);
      if (!Name) {
        continue;
      }
      Tried.Path = *Name;
    }
    bool Found = false;
    if (!BootFrom(Tried, *Disk, Volume.FileSystem, Tried.Path, LoadOptions, Found)) {
      return false;
    }
    if (Found) {
      return true;
    }
  }
  if (Tried.Outcome.empty()) {
    Tried.Outcome = Tried.Path.empty() ? "no volume's device path begins FilePathList " +
                                             DevicePathText(DevicePath)
                                       : "no volume holds it";
  }
  return true;
}

// The boot manager (UEFI 2.10 section 3.1.1), once every controller is connected: the path
// --boot-path names, else each option of BootOrder in turn (section 3.3), else the
// removable-media file on every volume (section 3.5.1.1). An image that returns passes the boot
// on to the next. False when a run did not return.
bool LoadLoop::BootManager() {
  std::vector<uint8_t> Given;
  if (!Config.LoadOptions.empty()) {
    for (char16_t C : Config.LoadOptions) {
      Given.push_back(static_cast<uint8_t>(C & 0xFF));
      Given.push_back(static_cast<uint8_t>(C >> 8));
    }
    Given.insert(Given.end(), {0, 0});
  }
  const auto Note = [this](const std::string &Text) {
    Boot.Record.Warning(NoteKind::BootManager, std::nullopt, "boot manager: " + Text);
  };
  if (!Config.BootPath.empty()) {
    BootAttempt &Tried = BootTried.emplace_back();
    Tried.Option = "--boot-path";
    Tried.Path = Config.BootPath;
    return BootFile(Tried, {}, Given);
  }
  bool Started = false;
  const Variable *Order = Boot.Variables.Find(u"BootOrder", EFI_GLOBAL_VARIABLE_GUID_BYTES);
  std::optional<std::vector<uint16_t>> Numbers;
  if (Order != nullptr) {
    Numbers = ParseBootOrder(Order->Data);
    if (!Numbers) {
      Note("BootOrder holds " + std::to_string(Order->Data.size()) +
           " bytes, no array of UINT16 (UEFI 2.10 section 3.3): its options are not tried");
    }
  }
  for (uint16_t Number : Numbers.value_or(std::vector<uint16_t>{})) {
    BootAttempt &Tried = BootTried.emplace_back();
    const std::u16string Name = BootOptionName(Number);
    Tried.Option = std::string(Name.begin(), Name.end());
    const Variable *Option = Boot.Variables.Find(Name, EFI_GLOBAL_VARIABLE_GUID_BYTES);
    if (Option == nullptr) {
      Tried.Outcome = "no such variable";
      Note("BootOrder names " + Tried.Option + ", which the variable store does not hold");
      continue;
    }
    std::string Problem;
    const auto Parsed = ParseLoadOption(Option->Data, Problem);
    if (!Parsed) {
      Tried.Outcome = "malformed EFI_LOAD_OPTION: " + Problem;
      Note(Tried.Option + " is no EFI_LOAD_OPTION (UEFI 2.10 section 3.1.3): " + Problem);
      continue;
    }
    Tried.Option += " \"" + AsciiOf(Parsed->Description) + "\"";
    if ((Parsed->Attributes & load_option::ACTIVE) == 0) {
      Tried.Outcome = "skipped: LOAD_OPTION_ACTIVE is clear";
      continue;
    }
    // Section 3.3, BootCurrent: the option selected for the current boot.
    Boot.Variables.Set(u"BootCurrent", EFI_GLOBAL_VARIABLE_GUID_BYTES,
                       EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       {static_cast<uint8_t>(Number & 0xFF), static_cast<uint8_t>(Number >> 8)});
    if (!BootFile(Tried, Parsed->FilePath, Given.empty() ? Parsed->OptionalData : Given)) {
      return false;
    }
    Started = Started || Tried.Run.has_value();
  }
  if (Started) {
    return true;
  }
  BootAttempt &Tried = BootTried.emplace_back();
  Tried.Option = "removable media";
  Tried.Path = REMOVABLE_MEDIA_FILE;
  return BootFile(Tried, {}, Given);
}

} // namespace board
