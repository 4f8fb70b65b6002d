#include "board/report/Symbols.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "board/loader/PeImage.h"

#include "board/base/Hex.h"

namespace board {

namespace {

constexpr const char *SYMBOLIZER = "llvm-symbolizer";
constexpr const char *PRIMITIVES = "platform/Registers.h";
constexpr size_t READ_CHUNK = 65536;
// The debug copy, opened and checked here, is the symbolizer's descriptor 3: it reads the very
// file that was checked to be a regular one.
constexpr int OBJECT_FD = 3;
constexpr int FIRST_PRIVATE_FD = 10; // where the board keeps it, never equal to OBJECT_FD

// The symbolizer's path as the compiler recorded it ("././core/DriverEntry.cpp").
std::string Relative(std::string Path) {
  while (Path.rfind("./", 0) == 0) {
    Path.erase(0, 2);
  }
  return Path;
}

// Runs Argv with InputFd as its stdin, ObjectFd as its OBJECT_FD and stderr on /dev/null (what it
// would say about a hostile file does not reach the terminal); each line of its stdout goes to
// OnLine. False when it cannot be started or fails.
bool Capture(const std::vector<std::string> &Argv, int InputFd, int ObjectFd,
             const std::function<void(const std::string &)> &OnLine, std::string &Error) {
  int Pipe[2];
  if (pipe2(Pipe, O_CLOEXEC) != 0) {
    Error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&Actions, InputFd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, ObjectFd, OBJECT_FD);
  std::vector<char *> Args;
  Args.reserve(Argv.size() + 1);
  for (const auto &Arg : Argv)
    Args.push_back(const_cast<char *>(Arg.c_str()));
  Args.push_back(nullptr);
  pid_t Child = 0;
  const int Spawned =
      posix_spawnp(&Child, Argv[0].c_str(), &Actions, nullptr, Args.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  close(Pipe[1]);
  if (Spawned != 0) {
    close(Pipe[0]);
    Error = "cannot run " + Argv[0];
    return false;
  }
  std::vector<char> Chunk(READ_CHUNK);
  std::string Pending;
  // Each pass reads some output; the child's exit closes the pipe and ends the loop.
  for (ssize_t Got; (Got = read(Pipe[0], Chunk.data(), Chunk.size())) != 0;) {
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0)
      break;
    Pending.append(Chunk.data(), static_cast<size_t>(Got));
    size_t Done = 0;
    for (size_t End; (End = Pending.find('\n', Done)) != std::string::npos; Done = End + 1)
      OnLine(Pending.substr(Done, End - Done));
    Pending.erase(0, Done);
  }
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    Error = Argv[0] + " failed";
    return false;
  }
  return true;
}

} // namespace

namespace {

// The debug copy opened for the symbolizer, or -1 with Error when it is not a regular file.
int OpenDebugCopy(const std::string &DebugCopy, std::string &Error) {
  // O_NONBLOCK: a FIFO must not wait for a writer; it is refused below as not regular.
  const int Fd = open(DebugCopy.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) {
    Error = "cannot open " + Printable(DebugCopy) + ": " + std::strerror(errno);
    return -1;
  }
  struct stat Info {};
  if (fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    Error = Printable(DebugCopy) + " is not a regular file";
    close(Fd);
    return -1;
  }
  const int Kept = fcntl(Fd, F_DUPFD_CLOEXEC, FIRST_PRIVATE_FD);
  close(Fd);
  if (Kept < 0) {
    Error = std::string("cannot keep the debug copy open: ") + std::strerror(errno);
  }
  return Kept;
}

// One frame of llvm-symbolizer's JSON output; false for an address it has no line for.
bool FrameOf(const nlohmann::json &Symbol, SourceFrame &Frame) {
  const auto File = Symbol.find("FileName");
  const auto Function = Symbol.find("FunctionName");
  const auto Line = Symbol.find("Line");
  if (File == Symbol.end() || !File->is_string() || File->get_ref<const std::string &>().empty())
    return false;
  Frame.File = Relative(File->get<std::string>());
  Frame.Function = Function != Symbol.end() && Function->is_string() &&
                           !Function->get_ref<const std::string &>().empty()
                       ? Function->get<std::string>()
                       : "??";
  Frame.Line = Line != Symbol.end() && Line->is_number_unsigned() ? Line->get<unsigned>() : 0;
  return true;
}

// The addresses, one per line, in a file of memory only: the symbolizer reads them from its stdin
// at its own pace, however many there are (no command line to outgrow, no pipe to deadlock on).
int AddressList(uint64_t ImageBase, const std::vector<uint64_t> &Rvas, std::string &Error) {
  const int Fd = memfd_create("addresses", MFD_CLOEXEC);
  std::string Text;
  for (const uint64_t Rva : Rvas)
    Text += Hex(ImageBase + Rva) + "\n";
  size_t Done = 0;
  // Each pass writes at least one byte or gives up.
  while (Fd >= 0 && Done < Text.size()) {
    const ssize_t Wrote = write(Fd, Text.data() + Done, Text.size() - Done);
    if (Wrote <= 0 && errno != EINTR)
      break;
    Done += Wrote > 0 ? static_cast<size_t>(Wrote) : 0;
  }
  if (Fd < 0 || Done != Text.size() || lseek(Fd, 0, SEEK_SET) != 0) {
    Error = std::string("cannot list the addresses: ") + std::strerror(errno);
    if (Fd >= 0)
      close(Fd);
    return -1;
  }
  return Fd;
}

// An address without a line has only empty file names, and most are: parsing is the cost. The
// marker cannot occur inside a name, where a quote is escaped.
bool NamesAFile(const std::string &Line) {
  constexpr std::string_view MARK = "\"FileName\":\"";
  for (size_t At = Line.find(MARK); At != std::string::npos; At = Line.find(MARK, At + 1)) {
    if (At + MARK.size() < Line.size() && Line[At + MARK.size()] != '"')
      return true;
  }
  return false;
}

// One answer line of llvm-symbolizer's JSON output: {"Address":"0x...","Symbol":[frames]}. Each
// answer names its address, so one the symbolizer leaves out or garbles cannot shift the others.
void TakeAnswer(const std::string &Line, uint64_t ImageBase,
                std::map<uint64_t, std::vector<SourceFrame>> &Frames) {
  if (!NamesAFile(Line))
    return;
  const nlohmann::json Answer = nlohmann::json::parse(Line, nullptr, false);
  if (!Answer.is_object())
    return;
  const auto Address = Answer.find("Address");
  const auto Symbols = Answer.find("Symbol");
  if (Address == Answer.end() || !Address->is_string() || Symbols == Answer.end() ||
      !Symbols->is_array())
    return;
  const uint64_t Absolute = std::strtoull(Address->get<std::string>().c_str(), nullptr, 16);
  std::vector<SourceFrame> Stack;
  for (const auto &Symbol : *Symbols) {
    SourceFrame Frame;
    if (Symbol.is_object() && FrameOf(Symbol, Frame))
      Stack.push_back(std::move(Frame));
  }
  if (!Stack.empty() && Absolute >= ImageBase)
    Frames[Absolute - ImageBase] = std::move(Stack);
}

} // namespace

bool Symbolize(const std::string &DebugCopy, uint64_t ImageBase, const std::vector<uint64_t> &Rvas,
               std::map<uint64_t, std::vector<SourceFrame>> &Frames, std::string &Error) {
  if (Rvas.empty())
    return true;
  const int ObjectFd = OpenDebugCopy(DebugCopy, Error);
  if (ObjectFd < 0)
    return false;
  const int Input = AddressList(ImageBase, Rvas, Error);
  const std::set<uint64_t> Asked(Rvas.begin(), Rvas.end());
  std::map<uint64_t, std::vector<SourceFrame>> Answered;
  const bool Ran =
      Input >= 0 &&
      Capture(
          {SYMBOLIZER, "--obj=/dev/fd/" + std::to_string(OBJECT_FD), "--inlining",
           "--functions=short", "--output-style=JSON"},
          Input, ObjectFd, [&](const std::string &Line) { TakeAnswer(Line, ImageBase, Answered); },
          Error);
  if (Input >= 0)
    close(Input);
  close(ObjectFd);
  for (auto &[Rva, Stack] : Answered) {
    if (Asked.count(Rva) != 0)
      Frames[Rva] = std::move(Stack);
  }
  return Ran;
}

namespace {

// The section of Copy with Section's name and RVA, or null.
const PeSection *SameSection(const PeImage &Copy, const PeSection &Section) {
  for (const PeSection &Candidate : Copy.Sections) {
    if (Candidate.RawName == Section.RawName && Candidate.VirtualAddress == Section.VirtualAddress)
      return &Candidate;
  }
  return nullptr;
}

// A section's raw data as the file holds it: the part past the end of the file, which the
// loader lays out as zeros (within FileAlignment), is not in it.
std::span<const uint8_t> RawBytes(const PeImage &Image, const PeSection &Section) {
  const uint64_t Begin = std::min<uint64_t>(Section.RawOffset, Image.File.size());
  const uint64_t End =
      std::min<uint64_t>(uint64_t{Section.RawOffset} + Section.RawSize, Image.File.size());
  return {Image.File.data() + Begin, static_cast<size_t>(End - Begin)};
}

bool SameBytes(const PeImage &A, const PeSection &InA, const PeImage &B, const PeSection &InB) {
  const auto BytesA = RawBytes(A, InA), BytesB = RawBytes(B, InB);
  return InA.RawSize == InB.RawSize &&
         std::equal(BytesA.begin(), BytesA.end(), BytesB.begin(), BytesB.end());
}

} // namespace

namespace {

// ELF's identification (System V ABI, 4.1 "ELF Header"): the magic number that tells an ELF
// debug copy from a PE one.
constexpr uint8_t ELF_MAGIC[] = {0x7F, 'E', 'L', 'F'};

bool IsElf(const std::vector<uint8_t> &File) {
  return File.size() >= sizeof ELF_MAGIC &&
         std::equal(ELF_MAGIC, ELF_MAGIC + sizeof ELF_MAGIC, File.begin());
}

// The room [0, End) the image's sections take from ImageBase, each section's raw data clipped to
// the file as the loader lays it out.
uint64_t SectionsEnd(const PeImage &Image) {
  uint64_t End = 0;
  for (const PeSection &Section : Image.Sections)
    End = std::max<uint64_t>(End, uint64_t{Section.VirtualAddress} + Section.RawSize);
  return End;
}

// An ELF debug copy, as a gnu-efi build makes it: the shared object `objcopy -O binary` copies
// the image out of, so each byte of a section of the image is the byte the ELF's allocated
// sections put at ImageBase + RVA, or zero where none lies. The ELF is read by libelf from
// memory; every section's place is checked in 64-bit arithmetic before its bytes are used.
bool ElfCopyMatches(const std::string &Shown, std::vector<uint8_t> &File, const PeImage &Image,
                    std::string &Error) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    Error = "cannot read ELF files: " + std::string(elf_errmsg(-1));
    return false;
  }
  Elf *Object = elf_memory(reinterpret_cast<char *>(File.data()), File.size());
  GElf_Ehdr Header{};
  const auto NotOurs = [&](const std::string &Why) {
    Error = Shown + " is not a debug copy: " + Why;
    if (Object != nullptr)
      elf_end(Object);
    return false;
  };
  if (Object == nullptr || elf_kind(Object) != ELF_K_ELF ||
      gelf_getehdr(Object, &Header) == nullptr)
    return NotOurs("an ELF file libelf cannot read");
  if (Header.e_ident[EI_CLASS] != ELFCLASS64 || Header.e_ident[EI_DATA] != ELFDATA2LSB ||
      Header.e_machine != EM_AARCH64)
    return NotOurs("not a 64-bit little-endian AArch64 ELF file");
  // The image's bytes as the ELF lays them out, from ImageBase: zero where no section lies.
  const uint64_t End = SectionsEnd(Image);
  std::vector<uint8_t> Laid(End, 0);
  bool Code = false; // an allocated section of the ELF lies in an executable one of the image
  for (Elf_Scn *Section = elf_nextscn(Object, nullptr); Section != nullptr;
       Section = elf_nextscn(Object, Section)) {
    GElf_Shdr Shdr{};
    if (gelf_getshdr(Section, &Shdr) == nullptr)
      return NotOurs("a section header libelf cannot read");
    if ((Shdr.sh_flags & SHF_ALLOC) == 0 || Shdr.sh_type == SHT_NOBITS || Shdr.sh_size == 0)
      continue;
    Elf_Data *Data = elf_rawdata(Section, nullptr);
    if (Data == nullptr || Data->d_buf == nullptr || Data->d_size != Shdr.sh_size)
      return NotOurs("a section whose bytes lie outside the file");
    // Where it lies from ImageBase, kept to the image's room; an address below ImageBase or
    // wrapping past the top is not the image's.
    if (Shdr.sh_addr < Image.ImageBase ||
        Shdr.sh_addr - Image.ImageBase > UINT64_MAX - Shdr.sh_size)
      continue;
    const uint64_t From = Shdr.sh_addr - Image.ImageBase;
    if (From >= End)
      continue;
    const uint64_t Count = std::min<uint64_t>(Shdr.sh_size, End - From);
    const auto *Bytes = static_cast<const uint8_t *>(Data->d_buf);
    std::copy(Bytes, Bytes + Count, Laid.begin() + static_cast<std::ptrdiff_t>(From));
    for (const PeSection &Candidate : Image.Sections) {
      Code = Code || (Candidate.Executable() &&
                      From < uint64_t{Candidate.VirtualAddress} + Candidate.RawSize &&
                      Candidate.VirtualAddress < From + Count);
    }
  }
  elf_end(Object);
  if (!Code) {
    Error = Shown + " is the debug copy of another image: none of its sections lies in the "
                    "image's code";
    return false;
  }
  for (const PeSection &Section : Image.Sections) {
    // The bytes the file holds, then the zeros the loader lays out past its end.
    const auto Bytes = RawBytes(Image, Section);
    const auto Begin = Laid.begin() + Section.VirtualAddress;
    if (!std::equal(Bytes.begin(), Bytes.end(), Begin) ||
        !std::all_of(Begin + static_cast<std::ptrdiff_t>(Bytes.size()), Begin + Section.RawSize,
                     [](uint8_t Byte) { return Byte == 0; })) {
      Error = Shown + " is the debug copy of another image: its bytes at the " + Section.Name +
              " section differ from the image's";
      return false;
    }
  }
  return true;
}

} // namespace

bool DebugCopyMatches(const std::string &DebugCopy, const PeImage &Image, std::string &Error) {
  const std::string Shown = Printable(DebugCopy);
  std::string Why;
  auto File = ReadFile(DebugCopy, Why);
  if (File && IsElf(*File))
    return ElfCopyMatches(Shown, *File, Image, Error);
  auto Copy = File ? ParsePeImage(std::move(*File), Why) : std::nullopt;
  if (!Copy) {
    Error = File ? Shown + " is not a debug copy: " + Why : Why;
    return false;
  }
  if (Copy->ImageBase != Image.ImageBase || Copy->EntryRva != Image.EntryRva) {
    Error = Shown + " is the debug copy of another image: its ImageBase or entry point differs";
    return false;
  }
  for (const PeSection &Section : Image.Sections) {
    const PeSection *Same = SameSection(*Copy, Section);
    if (Same == nullptr || Same->VirtualSize != Section.VirtualSize ||
        !SameBytes(Image, Section, *Copy, *Same)) {
      Error = Shown + " is the debug copy of another image: its " + Section.Name +
              " section differs from the image's";
      return false;
    }
  }
  return true;
}

const SourceFrame *ReaderFrame(const std::vector<SourceFrame> &Frames) {
  for (const auto &Frame : Frames) {
    if (Frame.Line != 0 && Frame.File != PRIMITIVES)
      return &Frame;
  }
  return Frames.empty() ? nullptr : &Frames.front();
}

const SourceMap::ImageLines *SourceMap::Find(uint64_t Address, uint64_t &Rva) const {
  for (const ImageLines &Image : Images) {
    for (const uint64_t Base : Image.Bases) {
      if (Address >= Base && Address - Base < Image.SizeOfImage) {
        Rva = Address - Base;
        return &Image;
      }
    }
  }
  return nullptr;
}

bool SourceMap::Load(const std::string &DebugCopy, const PeImage &Image, const BootResult &Result,
                     std::string &Error, unsigned ImageIndex) {
  ImageLines Into;
  Into.SizeOfImage = Image.SizeOfImage;
  // Each debug copy is one image's: the other images' code lies in rooms of their own.
  for (const auto &Run : Result.Runs) {
    if (Run.Image == ImageIndex)
      Into.Bases.push_back(Run.LoadBase);
  }
  const auto Rva = [&Into](uint64_t Pc, std::set<uint64_t> &Rvas) {
    for (const uint64_t Base : Into.Bases) {
      if (Pc >= Base && Pc - Base < Into.SizeOfImage) {
        Rvas.insert(Pc - Base);
        return;
      }
    }
  };
  std::set<uint64_t> Rvas;
  for (const auto &A : Result.Accesses)
    Rva(A.Pc, Rvas);
  for (const auto &C : Result.Calls)
    Rva(C.Pc, Rvas);
  for (const auto &S : Result.Stores)
    Rva(S.Pc, Rvas);
  for (const auto &Entry : Result.Notes) {
    if (Entry.Pc)
      Rva(*Entry.Pc, Rvas);
  }
  // Notify functions are named where the Events section lists them.
  for (const auto &Event : Result.Events)
    Rva(Event.NotifyFunction, Rvas);
  std::map<uint64_t, std::vector<SourceFrame>> Frames;
  if (!Symbolize(DebugCopy, Image.ImageBase, {Rvas.begin(), Rvas.end()}, Frames, Error))
    return false;
  for (const auto &[R, Stack] : Frames) {
    // Names from the file: escaped, as everything else from a file is before it is shown.
    const auto Text = [](const SourceFrame &Frame) {
      return Printable(Frame.Function) + " " + Printable(Frame.File) + ":" +
             std::to_string(Frame.Line);
    };
    const SourceFrame *Frame = ReaderFrame(Stack);
    if (Frame == nullptr)
      continue;
    Into.Lines[R] = Text(*Frame);
    for (const SourceFrame *Outer = Frame + 1; Outer != Stack.data() + Stack.size(); Outer++)
      Into.Stacks[R].push_back(Text(*Outer));
  }
  if (!Into.Lines.empty())
    Images.push_back(std::move(Into));
  return true;
}

std::string SourceMap::Describe(uint64_t Address) const {
  uint64_t R = 0;
  const ImageLines *Image = Find(Address, R);
  if (Image == nullptr)
    return {};
  const auto Found = Image->Lines.find(R);
  return Found == Image->Lines.end() ? std::string() : Found->second;
}

std::vector<std::string> SourceMap::Inlined(uint64_t Address) const {
  uint64_t R = 0;
  const ImageLines *Image = Find(Address, R);
  if (Image == nullptr)
    return {};
  const auto Found = Image->Stacks.find(R);
  return Found == Image->Stacks.end() ? std::vector<std::string>() : Found->second;
}

} // namespace board
