// efi-board: boots a driver image on the emulated SoC and prints the boot report.
//
// Exit status: one of board/programs/ExitStatus.h (--help and efi-board(1) list them), so that a
// broken board (an exception, an emulator error it did not expect, or a sanitizer report: 3)
// never passes for a misbehaving driver (1).
//
// Files: only regular files are read (the image, its debug copy); the --json file is opened
// without blocking and never truncated when it is an input: an image, its debug copy, a disk or
// the variables file. Every path, value and name from a file is printed escaped.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <streambuf>

#include "board/base/Hex.h"
#include "board/base/Version.h"
#include "board/loader/Loader.h"
#include "board/machine/Machine.h"
#include "board/programs/ExitStatus.h"
#include "board/programs/Options.h"
#include "board/report/Report.h"
#include "board/report/Symbols.h"

namespace {

using namespace board;

void Say(const std::string &Line) { std::cerr << "efi-board: " << Line << "\n"; }

// --json - writes the JSON alone to standard output; the report goes to standard error then.
const std::string JSON_TO_STDOUT = "-";

// Where the report goes: standard output, standard error beside --json -, nowhere with --quiet.
class ReportStream {
public:
  explicit ReportStream(const Options &Opts)
      : Out(Opts.Quiet                        ? Null
            : Opts.JsonPath == JSON_TO_STDOUT ? std::cerr
                                              : std::cout) {}
  std::ostream &operator*() { return Out; }

private:
  std::ostream Null{nullptr}; // no buffer: everything written to it is dropped
  std::ostream &Out;
};

// Ctrl-C: the boot ends where it is, and the report so far is printed. A second one kills the
// program at once (SA_RESETHAND gives the default action back).
void OnInterrupt(int) { InterruptRuns(); }

// An interrupt ignored when the board started (a background job's) stays ignored.
void CatchInterrupt() {
  struct sigaction Before {};
  if (sigaction(SIGINT, nullptr, &Before) != 0 || Before.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction Action {};
  Action.sa_handler = OnInterrupt;
  Action.sa_flags = SA_RESETHAND;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, nullptr);
}

// A file as the kernel knows it: the same device and inode is the same file, whatever its name.
struct FileId {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool Known = false;
};

FileId IdOf(const std::string &Path) {
  struct stat Info {};
  if (Path.empty() || stat(Path.c_str(), &Info) != 0) {
    return {};
  }
  return {Info.st_dev, Info.st_ino, true};
}

// Where the debug copy of X.efi is looked for, in this order: X.debug.efi beside it, then X.so,
// the ELF a gnu-efi build copies X.efi out of; none without an extension.
std::vector<std::string> BesidePaths(const std::string &ImagePath) {
  const size_t Dot = ImagePath.rfind('.');
  if (Dot == std::string::npos || ImagePath.find('/', Dot) != std::string::npos) {
    return {};
  }
  return {ImagePath.substr(0, Dot) + ".debug" + ImagePath.substr(Dot),
          ImagePath.substr(0, Dot) + ".so"};
}

// The debug copy beside ImagePath that belongs to Image, if one does; for each file there that
// does not, Note says why it is not used (when none is).
std::string FindBeside(const std::string &ImagePath, const PeImage &Image, std::string &Note) {
  std::string Notes;
  for (const std::string &Beside : BesidePaths(ImagePath)) {
    // A FIFO or a device of that name is no debug copy: opening it could wait for ever.
    struct stat Info {};
    if (stat(Beside.c_str(), &Info) != 0) {
      continue;
    }
    std::string Why;
    if (!S_ISREG(Info.st_mode)) {
      Why = Printable(Beside) + " is not a regular file";
    } else if (DebugCopyMatches(Beside, Image, Why)) {
      return Beside;
    }
    Notes += (Notes.empty() ? "no source lines: " : "; ") + Why;
  }
  Note = Notes;
  return {};
}

// The debug copy: --symbols FILE, which must belong to the image (else Error, a bad file); else
// X.debug.efi or X.so beside X.efi when that is a regular file that belongs to the image (for
// another one, Note says why it is not used); else none.
bool FindSymbols(const Options &Opts, const PeImage &Image, std::string &Symbols, std::string &Note,
                 std::string &Error) {
  if (!Opts.SymbolFile.empty()) {
    Symbols = Opts.SymbolFile;
    return DebugCopyMatches(Symbols, Image, Error);
  }
  Symbols = FindBeside(Opts.ImagePath, Image, Note);
  return true;
}

// Writes to a descriptor and keeps the first error, so that a full disk is told, not ignored.
class FdBuffer : public std::streambuf {
public:
  explicit FdBuffer(int Fd) : Fd(Fd) { setp(Buffer, Buffer + sizeof Buffer); }
  ~FdBuffer() override { close(Fd); }
  FdBuffer(const FdBuffer &) = delete;
  FdBuffer &operator=(const FdBuffer &) = delete;
  int Error() const { return Failed; }

protected:
  int_type overflow(int_type C) override {
    if (!Drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(C, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(C);
      pbump(1);
    }
    return traits_type::not_eof(C);
  }
  int sync() override { return Drain() ? 0 : -1; }

private:
  int Fd;
  int Failed = 0;
  char Buffer[65536];

  bool Drain() {
    const char *From = pbase();
    // Each pass writes at least one byte or ends with the error.
    while (Failed == 0 && From < pptr()) {
      const ssize_t Wrote = write(Fd, From, static_cast<size_t>(pptr() - From));
      if (Wrote < 0 && errno == EINTR) {
        continue;
      }
      if (Wrote <= 0) {
        Failed = Wrote < 0 ? errno : EIO;
        break;
      }
      From += Wrote;
    }
    setp(Buffer, Buffer + sizeof Buffer);
    return Failed == 0;
  }
};

// Opens --json FILE before the boot, so that a target that cannot be written is a bad option,
// said at once. O_NONBLOCK: a FIFO with no reader is refused (ENXIO) instead of waiting for one.
// The file is truncated only once it is known to be neither the image nor its debug copy (the
// one in use, or the one beside the image even when it was not used).
std::optional<int> OpenJson(const Options &Opts, const std::string &Symbols, std::string &Error) {
  if (Opts.JsonPath == JSON_TO_STDOUT) {
    const int Fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (Fd < 0) {
      Error = std::string("cannot write the JSON to standard output: ") + std::strerror(errno);
      return std::nullopt;
    }
    return Fd;
  }
  const std::string Shown = Printable(Opts.JsonPath);
  const int Fd = open(Opts.JsonPath.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (Fd < 0) {
    Error = "cannot write " + Shown + ": " +
            (errno == ENXIO ? "a FIFO with no reader" : std::strerror(errno));
    return std::nullopt;
  }
  struct stat Info {};
  const FileId Image = IdOf(Opts.ImagePath), Debug = IdOf(Symbols);
  const auto Is = [&Info](const FileId &Id) {
    return Id.Known && Id.Device == Info.st_dev && Id.Inode == Info.st_ino;
  };
  // Every debug copy that may lie beside an image, used or not.
  const auto IsBeside = [&Is, &Opts] {
    return std::any_of(Opts.ImagePaths.begin(), Opts.ImagePaths.end(), [&Is](const auto &Path) {
      const auto Paths = BesidePaths(Path);
      return std::any_of(Paths.begin(), Paths.end(),
                         [&Is](const std::string &Beside) { return Is(IdOf(Beside)); });
    });
  };
  if (fstat(Fd, &Info) != 0) {
    Error = "cannot stat " + Shown + ": " + std::strerror(errno);
  } else if (Opts.ImagePaths.size() > 1 &&
             std::any_of(Opts.ImagePaths.begin() + 1, Opts.ImagePaths.end(),
                         [&Is](const std::string &Path) { return Is(IdOf(Path)); })) {
    Error = "refusing --json " + Shown + ": it is an image, which the JSON would overwrite";
  } else if (Is(Image) || Is(Debug) || IsBeside()) {
    Error = "refusing --json " + Shown + ": it is the " + (Is(Image) ? "image" : "debug copy") +
            " itself, which the JSON would overwrite";
  } else if (std::any_of(Opts.Config.Disks.begin(), Opts.Config.Disks.end(),
                         [&Is](const DiskConfig &Disk) { return Is(IdOf(Disk.Path)); })) {
    Error = "refusing --json " + Shown + ": it is a disk, which the JSON would overwrite";
  } else if (Is(IdOf(Opts.VariablesPath))) {
    Error =
        "refusing --json " + Shown + ": it is the --variables file, which the JSON would overwrite";
  } else if (S_ISREG(Info.st_mode) && ftruncate(Fd, 0) != 0) {
    Error = "cannot write " + Shown + ": " + std::strerror(errno);
  } else {
    // Found a reader, or a file: from here writes may wait, as for any output.
    fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    return Fd;
  }
  close(Fd);
  return std::nullopt;
}

// The JSON of the boot into Fd; 0, or the errno of the first write that failed.
int WriteJsonTo(int Fd, const ReportInput &In) {
  FdBuffer Buffer(Fd);
  std::ostream Out(&Buffer);
  WriteJson(Out, In);
  Out.flush();
  return Buffer.Error() != 0 ? Buffer.Error() : (Out ? 0 : EIO);
}

// The boot's own status stays what it is; a JSON that could not be written is said after the
// report, and has an exit status of its own (a board fault still wins: it proves nothing).
int Finish(int Status, std::optional<int> &Json, const Options &Opts, const ReportInput &In) {
  if (!Json) {
    return Status;
  }
  const int Failed = WriteJsonTo(*Json, In);
  Json.reset();
  if (Failed == 0) {
    return Status;
  }
  std::cout.flush();
  Say("cannot write the JSON to " + Printable(Opts.JsonPath) + ": " + std::strerror(Failed) +
      " (the boot's own exit status: " + std::to_string(Status) + ")");
  return Status == EXIT_BOARD_FAULT ? Status : EXIT_JSON_UNWRITTEN;
}

// --coverage DIR must name a folder, said before anything boots.
bool CheckCoverageDir(const std::string &Dir, std::string &Error) {
  struct stat Info {};
  if (stat(Dir.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode)) {
    Error = "bad value for --coverage: " + Printable(Dir) + " is not a folder";
    return false;
  }
  return true;
}

// Each image's instruction counts into Dir/FILE/efi-board-PID-N.cov (N: its place on the command
// line, so that one image given twice writes twice): for every 4-byte word of the image the times
// it ran, as a 64-bit little-endian count, the form board-coverage merges. False (and Error) for
// the first file that cannot be written.
bool WriteCoverage(const std::string &Dir, const ImageList &Images, const BootResult &Result,
                   std::string &Error) {
  for (size_t Index = 0; Index < Images.size(); Index++) {
    const std::vector<uint32_t> &Counts =
        Result.ExecutedByImage.empty() ? Result.Executed : Result.ExecutedByImage[Index];
    const std::string Folder = Dir + "/" + Images[Index]->FileName;
    if (mkdir(Folder.c_str(), 0777) != 0 && errno != EEXIST) {
      Error = "cannot write the coverage of " + Printable(Images[Index]->FileName) + " into " +
              Printable(Folder) + ": " + std::strerror(errno);
      return false;
    }
    const std::string Path =
        Folder + "/efi-board-" + std::to_string(getpid()) + "-" + std::to_string(Index) + ".cov";
    std::string Bytes(Counts.size() * sizeof(uint64_t), '\0');
    for (size_t Word = 0; Word < Counts.size(); Word++) {
      for (unsigned Byte = 0; Byte < sizeof(uint32_t); Byte++) {
        Bytes[Word * sizeof(uint64_t) + Byte] = static_cast<char>(Counts[Word] >> (8 * Byte));
      }
    }
    const int Fd = open(Path.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    int Failed = Fd < 0 ? errno : 0;
    if (Fd >= 0) {
      FdBuffer Buffer(Fd);
      std::ostream Out(&Buffer);
      Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
      Out.flush();
      Failed = Buffer.Error() != 0 ? Buffer.Error() : (Out ? 0 : EIO);
    }
    if (Failed != 0) {
      Error = "cannot write " + Printable(Path) + ": " + std::strerror(Failed);
      return false;
    }
  }
  return true;
}

// The report of an image the memory-protection profile refused: the rules it breaks.
void WriteRefusal(std::ostream &Out, const std::string &Path, const BootResult &Result) {
  Out << "Boot report for " << Printable(Path) << "\n\n"
      << "Not started: " << board::PROTECTION_REFUSAL << " (" << board::PROTECTION_OVERRIDE
      << " boots it anyway)\n\n";
  const auto Rules = board::Texts(Result, board::NoteLevel::Problem);
  for (size_t Index = 0; Index < Rules.size(); Index++) {
    Out << (Index == 0 ? "Problems  " : "          ") << Rules[Index] << "\n";
  }
}

// Where an image's symbols go in gdb: symbol-file -o and add-symbol-file -o add the offset to
// every address of the file, the image's base - its ImageBase (a PE debug copy's addresses and a
// gnu-efi ELF's are both ImageBase + RVA).
struct GdbSymbols {
  std::string Name; // the image's file, for what is said about it
  uint64_t Base = 0;
  uint64_t ImageBase = 0;
  std::string File; // its debug copy; empty: none
};

std::string SymbolCommand(bool First, const GdbSymbols &Image, uint64_t Base) {
  char Offset[32];
  std::snprintf(Offset, sizeof Offset, "0x%llx",
                static_cast<unsigned long long>(Base - Image.ImageBase));
  return std::string(First ? "symbol-file" : "add-symbol-file") + " -o " + Offset + " " +
         Printable(Image.File);
}

// The gdb command line that connects and loads each image's symbols where it is laid out: the
// first image at the load base, each next one in the room above (LoadSlotSize), as the boot lays
// them out unless an image loads others before them. Without a debug copy the line only
// connects, and the next says where one comes from.
void PrintConnectLine(uint16_t Port, const std::vector<GdbSymbols> &Images) {
  std::string Line = "efi-board: connect with: gdb-multiarch -ex 'set architecture aarch64' -ex "
                     "'target remote 127.0.0.1:" +
                     std::to_string(Port) + "'";
  bool First = true;
  for (const GdbSymbols &Image : Images) {
    if (!Image.File.empty()) {
      Line += " -ex '" + SymbolCommand(First, Image, Image.Base) + "'";
      First = false;
    }
  }
  std::fprintf(stderr, "%s\n", Line.c_str());
  for (const GdbSymbols &Image : Images) {
    if (!Image.File.empty()) {
      continue;
    }
    if (Images.size() == 1) {
      std::fprintf(stderr, "efi-board: no debug copy, so no symbols: build with -g and give "
                           "--symbols FILE (IMAGE.debug.efi or a gnu-efi IMAGE.so beside the "
                           "image is taken by itself)\n");
    } else {
      std::fprintf(stderr,
                   "efi-board: no debug copy of %s, so no symbols for it: build it with -g "
                   "(IMAGE.debug.efi or a gnu-efi IMAGE.so beside the image is taken by "
                   "itself)\n",
                   Printable(Image.Name).c_str());
    }
  }
  std::fflush(stderr);
}

// The images of the boot with their debug copies (Symbols, in order) and the bases the connect
// line gives them.
std::vector<GdbSymbols> SymbolsAtBases(const Options &Opts, const ImageList &Images,
                                       const std::vector<std::string> &Symbols) {
  std::vector<GdbSymbols> Out;
  uint64_t Base = Opts.Config.LoadBase;
  for (size_t Index = 0; Index < Images.size(); Index++) {
    Out.push_back({Images[Index]->FileName, Base, Images[Index]->ImageBase, Symbols[Index]});
    Base += LoadSlotSize(Images[Index]->SizeOfImage);
  }
  return Out;
}

// The boot, under the debugger with --gdb; nothing when the debugger's port cannot be had.
// Others: the images after the first, started after it; Symbols: each image's debug copy.
// No Image: --boot with no image on the command line, booting from the disks alone.
std::optional<BootResult> Run(const Options &Opts, const PeImage *Image,
                              const std::vector<PeImage> &Others,
                              const std::vector<std::string> &Symbols, std::string &Error) {
  if (Image == nullptr) {
    return Boot(ImageList{}, Opts.Config);
  }
  ImageList Images = {Image};
  for (const PeImage &Other : Others) {
    Images.push_back(&Other);
  }
  if (Opts.GdbPort < 0) {
    return Images.size() == 1 ? Boot(*Image, Opts.Config) : Boot(Images, Opts.Config);
  }
  const std::vector<GdbSymbols> Expected = SymbolsAtBases(Opts, Images, Symbols);
  DebugOptions Debug;
  Debug.Port = static_cast<uint16_t>(Opts.GdbPort);
  Debug.Listening = [&Expected](uint16_t Port) { PrintConnectLine(Port, Expected); };
  // An image an earlier one's LoadImage pushed to another room: its symbols go there.
  Debug.Laid = [&Expected](unsigned Index, uint64_t Base) {
    if (Index < Expected.size() && Base != Expected[Index].Base && !Expected[Index].File.empty()) {
      Say(Printable(Expected[Index].Name) + " is laid out at " + Hex(Base) + ", not at " +
          Hex(Expected[Index].Base) + " as the connect line has it: in gdb, " +
          SymbolCommand(false, Expected[Index], Base));
    }
  };
  Debug.ExitStatus = ExitStatusOf;
  return DebugBoot(Images, Opts.Config, Debug, Error);
}

// The images after the first, each read and parsed; nothing (and Error naming the file) when
// one is no image the board can load.
std::optional<std::vector<PeImage>> ReadOthers(const Options &Opts, std::string &Error) {
  std::vector<PeImage> Others;
  for (size_t Index = 1; Index < Opts.ImagePaths.size(); Index++) {
    auto Image = LoadPeImage(Opts.ImagePaths[Index], Error);
    if (!Image) {
      return std::nullopt;
    }
    Others.push_back(std::move(*Image));
  }
  return Others;
}

// The rooms the images take, first to last, must stay clear of the board's regions.
bool CheckBase(const Options &Opts, const PeImage &Image, const std::vector<PeImage> &Others,
               std::string &Error) {
  std::vector<uint64_t> Sizes = {Image.SizeOfImage};
  uint64_t Mappings = static_cast<uint64_t>(MappingsOf(Image)) * (Opts.Config.LoadTwice ? 2 : 1);
  for (const PeImage &Other : Others) {
    Sizes.push_back(Other.SizeOfImage);
    Mappings += MappingsOf(Other);
  }
  // The images of the command line are all laid out, before any boots: what the board cannot
  // map is refused here rather than found when the last of them is loaded.
  if (Mappings > MAX_IMAGE_MAPPINGS) {
    Error = "the images have " + std::to_string(Mappings) +
            " headers and sections to map: the board maps " + std::to_string(MAX_IMAGE_MAPPINGS) +
            " at most";
    return false;
  }
  return CheckLoadBase(Opts.Config, Sizes, Error);
}

// The report's images when there are several: each path with its parsed file.
std::vector<std::pair<std::string, const PeImage *>>
ReportImages(const Options &Opts, const PeImage *Image, const std::vector<PeImage> &Others) {
  if (Others.empty()) {
    return {};
  }
  std::vector<std::pair<std::string, const PeImage *>> Out = {{Opts.ImagePath, Image}};
  for (size_t Index = 0; Index < Others.size(); Index++) {
    Out.emplace_back(Opts.ImagePaths[Index + 1], &Others[Index]);
  }
  return Out;
}

int BootAndReport(const Options &Opts) {
  std::string Error, Symbols, Note;
  // With --boot the command line may name no image: the boot manager boots from the disks.
  const bool NoImage = Opts.ImagePaths.empty();
  std::optional<PeImage> Image;
  std::optional<std::vector<PeImage>> Others;
  if (NoImage) {
    Others.emplace();
  } else if (!(Image = LoadPeImage(Opts.ImagePath, Error)) || !(Others = ReadOthers(Opts, Error)) ||
             !CheckBase(Opts, *Image, *Others, Error) ||
             !FindSymbols(Opts, *Image, Symbols, Note, Error)) {
    Say(Error);
    return EXIT_USAGE;
  }
  const PeImage *First = Image ? &*Image : nullptr;
  for (const DiskConfig &Disk : Opts.Config.Disks) {
    if (!CheckDisk(Disk, Error)) {
      Say(Error);
      return EXIT_USAGE;
    }
  }
  for (const SataConfig &Sata : Opts.Config.Sata) {
    if (!CheckDisk(Sata.Disk, Error)) {
      Say(Error);
      return EXIT_USAGE;
    }
  }
  if (!Opts.CoverageDir.empty() && !CheckCoverageDir(Opts.CoverageDir, Error)) {
    Say(Error);
    return EXIT_USAGE;
  }
  std::optional<int> Json;
  if (!Opts.JsonPath.empty() && !(Json = OpenJson(Opts, Symbols, Error))) {
    Say(Error);
    return EXIT_USAGE;
  }
  if (!Note.empty()) {
    Say(Note);
  }
  // Each image after the first has the debug copy beside it, when there is one.
  std::vector<std::string> OtherSymbols;
  for (size_t Index = 0; Index < Others->size(); Index++) {
    std::string Why;
    OtherSymbols.push_back(FindBeside(Opts.ImagePaths[Index + 1], (*Others)[Index], Why));
    if (!Why.empty()) {
      Say(Why);
    }
  }
  // The boot applies the memory-protection profile: a refused image has no runs to report.
  std::vector<std::string> AllSymbols = {Symbols};
  AllSymbols.insert(AllSymbols.end(), OtherSymbols.begin(), OtherSymbols.end());
  std::optional<BootResult> Result = Run(Opts, First, *Others, AllSymbols, Error);
  if (!Result) {
    Say(Error);
    return EXIT_USAGE;
  }
  ReportStream Report(Opts);
  if (!Result->Started) {
    WriteRefusal(*Report, Opts.ImagePath, *Result);
    return Finish(ExitStatusOf(*Result), Json, Opts,
                  {Opts.ImagePath, First, &Opts.Config, &*Result, nullptr, false,
                   ReportImages(Opts, First, *Others)});
  }
  SourceMap Sources;
  if (!Symbols.empty() && !Sources.Load(Symbols, *Image, *Result, Error)) {
    Say("no source lines from " + Printable(Symbols) + ": " + Error);
  }
  for (size_t Index = 0; Index < OtherSymbols.size(); Index++) {
    const std::string &Copy = OtherSymbols[Index];
    if (!Copy.empty() &&
        !Sources.Load(Copy, (*Others)[Index], *Result, Error, static_cast<unsigned>(Index + 1))) {
      Say("no source lines from " + Printable(Copy) + ": " + Error);
    }
  }
  const ReportInput In{Opts.ImagePath,
                       First,
                       &Opts.Config,
                       &*Result,
                       Sources.Empty() ? nullptr : &Sources,
                       true,
                       ReportImages(Opts, First, *Others)};
  WriteReport(*Report, In, Opts.Trace);
  (*Report).flush();
  if (const std::string Fault = BoardFaultOf(*Result); !Fault.empty()) {
    Say(Fault);
  } else if (Result->Runs.empty() && !Result->BootTried.empty()) {
    Say("nothing booted: no image on the command line, and no boot option or removable medium "
        "started one (the report's Boot section says what was tried)");
  }
  int Status = ExitStatusOf(*Result);
  if (!Opts.CoverageDir.empty()) {
    ImageList Images;
    if (First != nullptr) {
      Images.push_back(First);
    }
    for (const PeImage &Other : *Others) {
      Images.push_back(&Other);
    }
    if (!WriteCoverage(Opts.CoverageDir, Images, *Result, Error)) {
      std::cout.flush();
      Say(Error + " (the boot's own exit status: " + std::to_string(Status) + ")");
      Status = Status == EXIT_BOARD_FAULT ? Status : EXIT_JSON_UNWRITTEN;
    }
  }
  return Finish(Status, Json, Opts, In);
}

} // namespace

// A sanitizer report is a fault of the board (or of the host code it runs), never of the
// driver: make it exit 3 rather than the sanitizers' default 1.
extern "C" const char *__asan_default_options() { return "exitcode=3"; }
extern "C" const char *__ubsan_default_options() { return "exitcode=3:print_stacktrace=1"; }
// A leak inside the emulator library itself (Debian's libunicorn: the blocks it allocates when
// guest code writes over code it has translated, as GRUB's module loader does) is no fault of the
// board's, and is not reported as one.
extern "C" const char *__lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }

int main(int Argc, char **Argv) {
  board::Options Opts;
  std::string Error;
  if (!board::ParseOptions({Argv + 1, Argv + Argc}, Opts, Error)) {
    // One line and nothing on standard output: a script sees the refusal, not a report.
    Say(Error);
    return board::EXIT_USAGE;
  }
  if (Opts.Help) {
    std::cout << board::HelpText();
    return board::EXIT_CLEAN;
  }
  if (Opts.Version) {
    std::cout << "efi-board " << board::BOARD_VERSION << "\n"
              << "emulator: " << board::EmulatorLibrary() << "\n";
    return board::EXIT_CLEAN;
  }
  // Under gdb an interrupt is the debugger's to send: Ctrl-C there stops the target.
  if (Opts.GdbPort < 0) {
    CatchInterrupt();
  }
  try {
    return BootAndReport(Opts);
  } catch (const std::exception &Failure) {
    std::cout.flush();
    Say(std::string("board fault: ") + Failure.what());
    return board::EXIT_BOARD_FAULT;
  } catch (...) {
    Say("board fault: unknown exception");
    return board::EXIT_BOARD_FAULT;
  }
}
