/*
 * Writes the report's sections on the state a boot left in the firmware: consoles, variables,
 * handles, disks, capsules, SATA ports, driver bindings, files, boot options and the pool. Each
 * section function only reads finished records and prints to the stream, so none relies on another
 * having run first. Detail lines are indented to fall under the figures of a ten-column heading.
 * The helpers join records kept in separate lists, by handle and interface for protocols and by
 * name and vendor for variables.
 */
#include "board/report/ReportFirmware.h"

#include <iomanip>
#include <set>

#include "board/base/Hex.h"
#include "board/base/Status.h"

namespace board {

namespace {

constexpr char16_t LINE_FEED = 0x000A, CARRIAGE_RETURN = 0x000D;

// The lines of a console's text: broken at each LF, the CRs dropped, no empty last line.
std::vector<std::u16string> LinesOf(const std::u16string &Text) {
  // Starting with one empty line keeps back() valid before the first character. "a\r\nb\n" gives
  // "a", "b" and an empty third line, which is removed at the end.
  std::vector<std::u16string> Lines(1);
  for (const char16_t Char : Text) {
    if (Char == LINE_FEED) {
      Lines.emplace_back();
    } else if (Char != CARRIAGE_RETURN) {
      Lines.back() += Char;
    }
  }
  // Only one trailing line goes: "a\n\n" still gives "a" and an empty line, while an empty text
  // gives no lines at all.
  if (Lines.back().empty()) {
    Lines.pop_back();
  }
  return Lines;
}

std::string VariableName(const std::u16string &Name, const GuidBytes &Vendor) {
  // The name is escaped so that control characters in it cannot break up the report line. The
  // vendor GUID goes with it because UEFI variable names are unique only within a vendor.
  return "\"" + ConsoleText(Name) + "\" " + GuidText(Vendor);
}

std::string AccessLine(const VariableAccess &A) {
  std::string Line = std::string(A.Service) + " " + VariableName(A.Name, A.Vendor);
  // Attributes and size are inputs of SetVariable, so they are printed whatever the status. For
  // the other services they are results, and are printed only after EFI_SUCCESS.
  if (std::string(A.Service) == "SetVariable") {
    Line +=
        " " + AttributeText(A.Attributes) + ", " + ByteCount(A.Size) + ": " + StatusName(A.Status);
  } else {
    Line += ": " + StatusName(A.Status);
    if (A.Status == EFI_SUCCESS) {
      Line += ", " + ByteCount(A.Size) + ", " + AttributeText(A.Attributes);
    }
  }
  return Line;
}

// Compares name and vendor alone, the pair that identifies a variable, so that the caller can go
// on to compare the contents. The pointer leads into List and is valid only while List is alive
// and unchanged; null means no such variable.
const Variable *FindIn(const std::vector<Variable> &List, const Variable &Like) {
  for (const Variable &Entry : List) {
    if (Entry.Name == Like.Name && Entry.Vendor == Like.Vendor) {
      return &Entry;
    }
  }
  return nullptr;
}

} // namespace

std::string ConsoleText(const std::u16string &Text) {
  std::string Out;
  for (const char16_t Char : Text) {
    if (Char == u'\\') {
      Out += "\\\\";
    } else if (Char >= 0x20 && Char < 0x7F) {
      Out += static_cast<char>(Char);
    } else {
      // Hex puts "0x" in front, which substr(2) drops, leaving the four digits.
      Out += "\\u" + Hex(Char, 4).substr(2);
    }
  }
  return Out;
}

std::string Utf8Of(const std::u16string &Text) {
  std::string Out;
  for (const char16_t Unit : Text) {
    // A surrogate encoded on its own would be invalid UTF-8, so each one becomes U+FFFD. Units are
    // handled one at a time, so a surrogate pair gives two replacement characters.
    const uint32_t Code = Unit >= 0xD800 && Unit <= 0xDFFF ? 0xFFFD : Unit;
    if (Code < 0x80) {
      Out += static_cast<char>(Code);
    } else if (Code < 0x800) {
      Out += static_cast<char>(0xC0 | (Code >> 6));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    } else {
      // Three bytes are enough for any 16-bit unit, so there is no four-byte case. 0x20AC gives E2
      // 82 AC.
      Out += static_cast<char>(0xE0 | (Code >> 12));
      Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    }
  }
  return Out;
}

// Each output console's text, line by line, and what it could not keep or show.
void ConsoleSummary(std::ostream &Out, const BootResult &R) {
  // Printed for the first console only, then replaced by blanks of the same width so that later
  // consoles line up under it.
  const char *Heading = "Console   ";
  for (const ConsoleStream &Stream : R.Console) {
    Out << Heading << Stream.Name << " ";
    Heading = "          ";
    // A console that received only characters without a glyph has no text but was written to, so
    // it goes on to the counts below instead of "nothing written".
    if (Stream.Text.empty() && Stream.Unrendered == 0) {
      Out << "nothing written\n";
      continue;
    }
    const auto Lines = LinesOf(Stream.Text);
    // The line count covers only the kept text, while the character count includes what was
    // dropped: 100 kept and 20 dropped read "120 characters (the last 20 not kept)".
    Out << Lines.size() << (Lines.size() == 1 ? " line, " : " lines, ")
        << Stream.Text.size() + Stream.Dropped << " characters";
    if (Stream.Dropped != 0) {
      Out << " (the last " << Stream.Dropped << " not kept)";
    }
    if (Stream.Unrendered != 0) {
      Out << "; " << Stream.Unrendered << " without a glyph, skipped";
    }
    Out << "\n";
    for (const auto &Line : Lines) {
      Out << "          | " << ConsoleText(Line) << "\n";
    }
  }
}

// The variable services' calls, then how the store at the end differs from the one at power-on.
void VariableSummary(std::ostream &Out, const ReportInput &In) {
  const BootResult &R = *In.Result;
  const std::vector<Variable> &Seeded = In.Config->Variables;
  // Accesses beyond those kept still count, so this total can exceed the number of lines that
  // follow.
  const uint64_t Calls = R.VariableAccesses.size() + R.VariableAccessesDropped;
  Out << "Variables " << Seeded.size() << " at power-on, " << R.Variables.size() << " at the end; "
      << Calls << (Calls == 1 ? " read or write" : " reads and writes") << "\n";
  for (const VariableAccess &A : R.VariableAccesses) {
    Out << "          " << AccessLine(A) << "\n";
  }
  if (R.VariableAccessesDropped != 0) {
    Out << "          (" << R.VariableAccessesDropped << " more not kept)\n";
  }
  // The two stores are compared in both directions. This loop finds variables that were made or
  // changed, the next one those that are gone. A variable that ends equal to its power-on state is
  // not listed, even if it was written in between; the access lines above show such writes.
  for (const Variable &Now : R.Variables) {
    const Variable *Was = FindIn(Seeded, Now);
    if (Was == nullptr || !(*Was == Now)) {
      Out << "          " << (Was == nullptr ? "made " : "changed ")
          << VariableName(Now.Name, Now.Vendor) << " " << AttributeText(Now.Attributes) << ", "
          << ByteCount(Now.Data.size()) << "\n";
    }
  }
  for (const Variable &Was : Seeded) {
    if (FindIn(R.Variables, Was) == nullptr) {
      Out << "          deleted " << VariableName(Was.Name, Was.Vendor) << "\n";
    }
  }
}

namespace {

const PublishedDevice *DeviceOn(const BootResult &R, uint64_t Handle) {
  for (const auto &Device : R.Devices) {
    if (Device.Handle == Handle) {
      return &Device;
    }
  }
  return nullptr;
}

void MmioDeviceLines(std::ostream &Out, const PublishedDevice &Device) {
  Out << "            MMIO device  " << (Device.DeviceType.empty() ? "?" : Device.DeviceType)
      << " (type GUID in " << Device.DeviceTypeLocation << "), DMA mode " << Device.DmaMode
      << (Device.InitHook == 0 ? ", no init hook" : ", init hook set") << "\n";
  for (const auto &Window : Device.Windows) {
    Out << "                         window " << Hex(Window.Minimum) << "-" << Hex(Window.Maximum)
        << ", length " << Hex(Window.Length, 0) << ", "
        << (Window.AddressWidth != 0
                ? std::to_string(Window.AddressWidth) + "-bit window"
                : "granularity " + std::to_string(Window.Granularity) + ", no address width")
        << (Window.ResourceType == 0 ? ", memory" : ", other resource type") << "\n";
  }
}

// The index is the UEFI memory type number, so the order of the names must not change. Types 0 to
// 6 have a name here; 7 and above get the general words.
const char *MemoryTypeName(uint32_t Type) {
  static const char *const NAMES[] = {"EfiReservedMemoryType", "EfiLoaderCode",
                                      "EfiLoaderData",         "EfiBootServicesCode",
                                      "EfiBootServicesData",   "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData"};
  return Type < sizeof NAMES / sizeof NAMES[0] ? NAMES[Type] : "another memory type";
}

// The loaded image protocol's fields as the image left them (UEFI 2.10 section 9.1).
void LoadedImageLines(std::ostream &Out, const LoadedImageReading &L) {
  const efi::LoadedImageProtocol &F = L.Fields;
  Out << "            loaded image  at " << Hex(L.Interface) << ": revision " << Hex(F.Revision)
      << ", ImageBase " << Hex(F.ImageBase) << ", ImageSize " << Hex(F.ImageSize) << ", "
      << MemoryTypeName(F.ImageCodeType) << ", " << MemoryTypeName(F.ImageDataType) << "\n"
      << "                          FilePath " << L.FilePathText << ", "
      << (F.Unload == 0 ? std::string("no Unload") : "Unload " + Hex(F.Unload)) << "\n";
}

// One handle: every protocol on it by name (UEFI_PROTOCOLS) or GUID, the MMIO device and
// loaded image ones with what they hold.
void HandleLines(std::ostream &Out, const BootResult &R, const HandleEntry &Handle,
                 const std::string &Label) {
  // Null for a handle that published no MMIO device. Its protocols then take the plain line below,
  // even a device path.
  const PublishedDevice *Device = DeviceOn(R, Handle.Value);
  Out << "          " << Hex(Handle.Value) << Label << "\n";
  for (const auto &Entry : Handle.Protocols) {
    const LoadedImageReading *Loaded = nullptr;
    // Handle and interface must both match. The loop does not stop at a match, so the last
    // matching reading is the one shown.
    for (const auto &L : R.LoadedImages) {
      Loaded = L.Handle == Handle.Value && L.Interface == Entry.Interface ? &L : Loaded;
    }
    if (Entry.Guid == MMIO_DEVICE_PROTOCOL_GUID_BYTES && Device != nullptr) {
      MmioDeviceLines(Out, *Device);
    } else if (Entry.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES && Device != nullptr) {
      Out << "            device path  " << (Device->PathText.empty() ? "?" : Device->PathText)
          << "\n";
    } else if (Entry.Guid == EFI_LOADED_IMAGE_PROTOCOL_GUID_BYTES && Loaded != nullptr) {
      LoadedImageLines(Out, *Loaded);
    } else {
      // Also reached by the three GUIDs tested above when no record goes with them, so no protocol
      // on the handle is passed over in silence.
      Out << "            " << ProtocolName(Entry.Guid) << " at " << Hex(Entry.Interface) << "\n";
    }
  }
  // The conditional yields a vector by value, either a copy of Problems or an empty one, and the
  // range-for keeps it alive for the whole loop. This avoids reading through a null Device.
  for (const auto &Problem : Device != nullptr ? Device->Problems : std::vector<std::string>{}) {
    Out << "            PROBLEM: " << Problem << "\n";
  }
}

// Per port of each controller: the link, the disk, the commands served and the rules broken,
// for every controller Shown picks.
template <typename F>
void SataPorts(std::ostream &Out, const std::vector<SataControllerStatus> &Sata, F Shown) {
  // Order is the controller's place in the full list and is printed first on each port's line.
  // Controllers that Shown leaves out still use up their number, so the same controller keeps its
  // number whatever the filter.
  for (size_t Order = 0; Order < Sata.size(); Order++) {
    const SataControllerStatus &C = Sata[Order];
    for (const SataPortStatus &P : C.Ports) {
      if (!Shown(C, P)) {
        continue;
      }
      // setw holds for the next item only, but std::left stays in force on the stream, so
      // std::right has to follow or later padded output would change sides.
      Out << "          " << Order << " " << std::left << std::setw(14) << Hex(C.Base)
          << std::setw(6) << P.Port << std::right << (P.Link ? "up" : "down")
          << (P.Link || P.Down.empty() ? "" : ": " + P.Down) << "\n";
      if (P.HasDisk) {
        Out << "                                disk " << Printable(P.File) << ", "
            << Plural(P.Bytes / ata::SECTOR_SIZE, "sector") << ", " << P.Model << ", "
            << (P.Writable ? "read-write" : "read-only") << "\n";
      }
      std::string Served;
      for (const auto &[Command, Count] : P.Served) {
        Served += (Served.empty() ? "" : ", ") + Command + " " + std::to_string(Count);
      }
      // A port that served nothing says "none", so its line is there for every port shown.
      Out << "                                commands: " << (Served.empty() ? "none" : Served)
          << "\n";
      for (const std::string &Rule : P.Rules) {
        Out << "                                rule broken: " << Rule << "\n";
      }
    }
  }
}

} // namespace

std::string Plural(uint64_t Count, const char *Noun) {
  // Adds a plain "s" for any count but 1, 0 included ("0 blocks"). Nouns such as "entry" need
  // their own wording, as in FilesSummary.
  return std::to_string(Count) + " " + Noun + (Count == 1 ? "" : "s");
}

// The handles the image made, counted, after the firmware's own: each load's image handle and
// the consoles.
void HandleSummary(std::ostream &Out, const BootResult &R) {
  Out << "Handles   " << R.FirmwareHandles.size() + R.Handles.size() << ": "
      << R.FirmwareHandles.size() << " of the firmware's, " << R.Handles.size()
      << (R.Runs.size() > 1 ? " made by the images\n" : " made by the image\n");
  for (const auto &Handle : R.FirmwareHandles) {
    // An image handle no load of the board's has is one an image's LoadImage made.
    const bool Image =
        std::any_of(Handle.Protocols.begin(), Handle.Protocols.end(), [](const Protocol &P) {
          return P.Guid == EFI_LOADED_IMAGE_PROTOCOL_GUID_BYTES;
        });
    std::string Label = Image ? "  image handle made by LoadImage" : "  the firmware's";
    for (const auto &L : R.LoadedImages) {
      // Runs after the general label is set, because a known load is the more exact answer: a
      // reading with Run 0 on this handle makes it "image handle of load 1". Readings of other
      // handles leave the label as it was.
      Label =
          L.Handle == Handle.Value ? "  image handle of load " + std::to_string(L.Run + 1) : Label;
    }
    HandleLines(Out, R, Handle, Label);
  }
  for (const auto &Handle : R.Handles) {
    HandleLines(Out, R, Handle, "");
  }
}

// Each disk: its file, its geometry and what the boot did with it.
void DiskSummary(std::ostream &Out, const BootResult &R) {
  if (R.Disks.empty()) {
    return;
  }
  Out << "Disks     " << R.Disks.size() << "\n";
  for (const DiskRecord &Disk : R.Disks) {
    const DiskGeometry &G = Disk.Geometry;
    Out << "          disk " << Disk.Number << " " << Printable(Disk.Path);
    // A partition is listed as a disk of its own that names its parent. The optional is tested
    // rather than its value, so a parent numbered 0 is still printed.
    if (Disk.PartitionOf) {
      Out << ", partition " << Disk.PartitionNumber << " of disk " << *Disk.PartitionOf
          << " from block " << Disk.StartLba;
    }
    Out << "\n";
    if (!Disk.FileSystem.empty()) {
      Out << "            the firmware's file system: " << Disk.FileSystem << "\n";
    }
    // LastBlock is the index of the last block, hence the 1 added: a LastBlock of 2047 is a disk
    // of 2048 blocks. An IoAlign of 0 or 1 both mean that buffers need no alignment.
    Out << "            handle " << Hex(Disk.Handle) << ", " << Plural(G.LastBlock + 1, "block")
        << " of " << G.BlockSize << " bytes, " << (G.ReadOnly ? "read-only" : "read-write")
        << ", media " << G.MediaId << ", "
        << (G.IoAlign > 1 ? "buffers aligned to " + std::to_string(G.IoAlign)
                          : std::string("buffers anywhere"))
        << "\n"
        << "            device path " << DevicePathText(Disk.PathBytes) << "\n"
        << "            " << Plural(Disk.Reads, "read") << " (" << ByteCount(Disk.BytesRead)
        << "), " << Plural(Disk.Writes, "write") << " (" << ByteCount(Disk.BytesWritten) << "), "
        << Plural(Disk.Refused, "call") << " refused\n";
  }
  Out << "\n";
}

// UEFI 8.5.3: each capsule UpdateCapsule took, as the platform keeps it for its reset.
void CapsuleSummary(std::ostream &Out, const BootResult &R) {
  if (R.Capsules.empty()) {
    return;
  }
  Out << "Capsules  " << R.Capsules.size() << " taken by UpdateCapsule\n";
  for (const CapsuleRecord &C : R.Capsules) {
    Out << "          " << GuidText(C.Guid) << "  " << CapsuleFlagsText(C.Flags) << ", "
        << C.ImageSize << " bytes (header " << C.HeaderSize << "), load " << C.Run + 1 << ", from "
        << Hex(C.Pc) << (C.Reset ? "; it reset the platform" : "") << "\n";
  }
  Out << "\n";
}

// Each SATA controller the boot attached a disk to or whose HBA registers the guest reached, as
// the boot left it: per port the link, the disk, the commands served and the rules broken.
void SataPortSummary(std::ostream &Out, const BootResult &R) {
  // The same test decides whether the section appears and which ports it lists, so the heading
  // never stands above an empty list. A touched controller shows all its ports, an untouched one
  // only those with a disk.
  const auto Shown = [](const SataControllerStatus &C, const SataPortStatus &P) {
    return C.Touched || P.HasDisk;
  };
  const bool Any = std::any_of(R.Sata.begin(), R.Sata.end(), [&](const SataControllerStatus &C) {
    return std::any_of(C.Ports.begin(), C.Ports.end(),
                       [&](const SataPortStatus &P) { return Shown(C, P); });
  });
  if (!Any) {
    return;
  }
  Out << "SATA      controller     port  link\n";
  SataPorts(Out, R.Sata, Shown);
  Out << "\n";
}

// The controllers one load reached or had commands served through (SataSince): their ports as
// the load left them, with the commands and the rules broken while it ran.
void LoadSataPorts(std::ostream &Out, const RunResult &Info) {
  // Stricter than SataPortSummary: a disk that is merely attached does not count, only a
  // controller touched during this load. No blank line is written after the ports here.
  if (std::none_of(Info.Sata.begin(), Info.Sata.end(),
                   [](const SataControllerStatus &C) { return C.Touched; })) {
    return;
  }
  Out << "SATA      controller     port  link, in this load\n";
  SataPorts(Out, Info.Sata,
            [](const SataControllerStatus &C, const SataPortStatus &) { return C.Touched; });
}

// The driver model after dispatch: every binding call but the Supported calls a driver
// declined, which are only counted, then what each Stop left behind.
void DriverModelSummary(std::ostream &Out, const BootResult &R) {
  if (R.Bindings.empty()) {
    return;
  }
  unsigned Declined = 0;
  for (const BindingEvent &Call : R.Bindings) {
    // Status means something only once the call has returned, so Returned is part of the test. A
    // Supported call that never returned, or failed in another way, is not counted as declined and
    // gets its own line.
    Declined +=
        Call.Member == BindingMember::Supported && Call.Returned && Call.Status == EFI_UNSUPPORTED;
  }
  Out << "Drivers   " << Plural(R.Bindings.size(), "driver binding call") << ", " << Declined
      << " of them Supported answering EFI_UNSUPPORTED\n";
  for (const BindingEvent &Call : R.Bindings) {
    // Must stay the same test as in the count above, or the heading's number would no longer match
    // the calls left out here.
    if (Call.Member == BindingMember::Supported && Call.Returned &&
        Call.Status == EFI_UNSUPPORTED) {
      continue;
    }
    std::string Name = BindingMemberName(Call.Member);
    // Pads the name to ten columns so that the addresses line up. resize would also cut a longer
    // name, so a new member name has to stay below ten characters to keep its space.
    Name.resize(10, ' ');
    Out << "          " << Name << Hex(Call.Interface) << " (handle " << Hex(Call.Binding)
        << ") on " << Hex(Call.Controller);
    if (Call.Children != 0) {
      Out << ", "
          << (Call.Children == 1 ? std::string("1 child")
                                 : std::to_string(Call.Children) + " children");
    }
    Out << (Call.Returned ? " = " + StatusName(Call.Status) : std::string(": never returned"))
        << "\n";
  }
  for (const StopLeftovers &Stop : R.Stops) {
    // A Stop that left nothing behind prints no line, so each line here names at least one kind of
    // leftover.
    if (Stop.Empty()) {
      continue;
    }
    Out << "          Stop for " << Hex(Stop.Binding) << " on " << Hex(Stop.Controller) << " left:";
    for (const std::string &Name : Stop.Opened) {
      Out << " " << Name << " open;";
    }
    for (uint64_t Child : Stop.Children) {
      Out << " child handle " << Hex(Child) << ";";
    }
    for (unsigned Call : Stop.LivePool) {
      Out << " pool allocation " << Call << ";";
    }
    Out << "\n";
  }
  Out << "\n";
}

// Every volume a driver served, as the firmware listed it, and the file --read asked for.
void FilesSummary(std::ostream &Out, const BootResult &R) {
  for (const VolumeFiles &Volume : R.Volumes) {
    Out << "Files     disk " << Volume.Disk << " (handle " << Hex(Volume.Handle)
        << "), simple file system at " << Hex(Volume.FileSystem) << ": " << Volume.Files.size()
        << (Volume.Files.size() == 1 ? " entry" : " entries") << "\n";
    for (const FileEntry &File : Volume.Files) {
      std::string Name = File.Path;
      // The test keeps resize from cutting off a long path: shorter ones are padded to 30 columns,
      // longer ones push the size to the right.
      if (Name.size() < 30) {
        Name.resize(30, ' ');
      }
      Out << "          " << Name << " " << ByteCount(File.Size) << ", "
          << AttributeText(File.Attribute) << "\n";
    }
    // Comes after the entries, so a listing that broke off still shows what was found before the
    // problem.
    if (!Volume.Problem.empty()) {
      Out << "          stopped: " << Volume.Problem << "\n";
    }
  }
  if (R.Read) {
    const FileRead &Read = *R.Read;
    Out << "Read      " << Read.Path << " on disk " << Read.Disk << ": ";
    // The size and digest are printed only for a file that was found and read without a problem.
    // Otherwise the problem is given, or "not read" when none was recorded.
    if (Read.Found && Read.Problem.empty()) {
      Out << ByteCount(Read.Size) << ", SHA-256 " << Read.Sha256 << "\n";
    } else {
      Out << (Read.Problem.empty() ? "not read" : Read.Problem) << "\n";
    }
  }
  // One blank line closes both parts together, and none is written when neither printed anything.
  if (!R.Volumes.empty() || R.Read) {
    Out << "\n";
  }
}

// With --boot: each option the boot manager tried, in order, and how it ended.
void BootSummary(std::ostream &Out, const BootResult &R) {
  const char *Head = "Boot      ";
  for (const BootAttempt &Tried : R.BootTried) {
    Out << Head << Tried.Option;
    if (!Tried.Path.empty()) {
      Out << ": " << Tried.Path; // printable ASCII, as the options and FilePathName keep it
    }
    // Disk and Run are optionals and are tested as such, so disk 0 is printed and Run 0 reads
    // "entry 1".
    if (Tried.Disk) {
      Out << " on disk " << *Tried.Disk;
    }
    if (Tried.Run) {
      Out << ", entry " << *Tried.Run + 1;
    }
    Out << ": " << Tried.Outcome << "\n";
    Head = "          ";
  }
  if (!R.BootTried.empty()) {
    Out << "\n";
  }
}

// Unlike most sections this one has no early return: a boot without allocations still gets its
// line, with zero counts and no pool types.
void PoolSummary(std::ostream &Out, const BootResult &R) {
  uint64_t Bytes = 0;
  unsigned Freed = 0;
  std::set<uint32_t> Types;
  for (const auto &Allocation : R.Allocations) {
    Bytes += Allocation.Size;
    Freed += Allocation.Freed;
    Types.insert(Allocation.PoolType);
  }
  Out << "Pool      " << Plural(R.Allocations.size(), "allocation") << ", " << ByteCount(Bytes);
  // Type 4 is EfiBootServicesData, the one type given by name, and only when every allocation has
  // it. Anything else is listed as numbers, each once and in ascending order as the set keeps
  // them: types 4, 2 and 4 give "pool types: 2 4".
  if (Types.size() == 1 && *Types.begin() == 4) {
    Out << ", all EfiBootServicesData";
  } else if (!Types.empty()) {
    Out << ", pool types:";
    for (uint32_t Type : Types)
      Out << " " << Type;
  }
  Out << "; " << Freed << " freed, " << R.Allocations.size() - Freed << " live\n";
}

} // namespace board
