// board-coverage: merges the instruction counts the board tests wrote and reports the share of
// the image's code that ran, with every range that never ran and the function it lies in.
//
// usage: board-coverage IMAGE.efi IMAGE.map|- COVERAGE-DIR [DEBUG-COPY LCOV-FILE]
//
// IMAGE.map is lld-link's map of the driver built here, whose sources are the driver's own trees.
// Any other image (one of gnu-efi's, efi-board --coverage's) goes with "-": its functions are
// named from the debug copy, and its sources are every file of the line table found on this
// machine outside /usr (the system's headers and gnu-efi's own library are not the image's).
//
// A coverage file (*.cov) holds, for every 4-byte word of the image, the number of times it ran
// as a 64-bit little-endian count; the files are added word by word. With the image's debug copy
// it also reports coverage by source line and by function of the driver's own sources, from the
// DWARF line table and its inlined frames, and writes it as an lcov tracefile (geninfo(1),
// "TRACEFILE FORMAT") for genhtml.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "board/loader/PeImage.h"
#include "board/report/Symbols.h"

namespace {

constexpr const char *USAGE =
    "usage: board-coverage IMAGE.efi IMAGE.map|- COVERAGE-DIR [DEBUG-COPY LCOV-FILE]";
constexpr uint64_t WORD = 4;      // bytes per instruction
constexpr size_t COUNT_BYTES = 8; // bytes per count in a coverage file

// Times each 4-byte word of the image ran, over every coverage file merged.
using Counts = std::vector<uint64_t>;

// Functions by RVA, from lld-link's map: "0001:000000b8  ?Name@@...  00000001400010b8  obj".
std::map<uint64_t, std::string> ReadMap(const std::string &Path, uint64_t ImageBase) {
  std::map<uint64_t, std::string> Functions;
  std::ifstream In(Path);
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream Fields(Line);
    std::string Where, Name, Address;
    if (!(Fields >> Where >> Name >> Address) || Where.rfind("0001:", 0) != 0 ||
        Address.size() != 16 ||
        Address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      continue; // not a symbol line of the code section
    }
    // Undecorate a Microsoft C++ name far enough to read: ?Name@@... -> Name.
    if (Name.front() == '?') {
      Name = Name.substr(1, Name.find('@') - 1);
    }
    const uint64_t Absolute = std::stoull(Address, nullptr, 16);
    if (Absolute >= ImageBase) {
      Functions[Absolute - ImageBase] = Name;
    }
  }
  return Functions;
}

std::string FunctionAt(const std::map<uint64_t, std::string> &Functions, uint64_t Rva) {
  auto It = Functions.upper_bound(Rva);
  if (It == Functions.begin()) {
    return "?";
  }
  --It;
  char Offset[32];
  std::snprintf(Offset, sizeof Offset, "+0x%llx", static_cast<unsigned long long>(Rva - It->first));
  return It->second + Offset;
}

// The RVA of every instruction word of the image's executable sections.
std::vector<uint64_t> CodeWords(const board::PeImage &Image) {
  std::vector<uint64_t> Rvas;
  for (const auto &Section : Image.Sections) {
    if (!Section.Executable())
      continue;
    for (uint64_t Rva = Section.VirtualAddress; Rva < Section.VirtualAddress + Section.VirtualSize;
         Rva += WORD)
      Rvas.push_back(Rva);
  }
  return Rvas;
}

// Adds every *.cov file in Dir into Total; the number of files, or 0 with Error.
unsigned MergeCounts(const std::string &Dir, Counts &Total, std::string &Error) {
  unsigned Files = 0;
  std::error_code Failed;
  for (const auto &Entry : std::filesystem::directory_iterator(Dir, Failed)) {
    if (Entry.path().extension() != ".cov")
      continue;
    std::ifstream In(Entry.path(), std::ios::binary);
    const std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), {});
    if (Bytes.size() != Total.size() * COUNT_BYTES) {
      Error = Entry.path().string() + " holds " + std::to_string(Bytes.size()) + " bytes, not " +
              std::to_string(Total.size() * COUNT_BYTES) + " (8 per word of the image)";
      return 0;
    }
    for (size_t Word = 0; Word < Total.size(); Word++) {
      uint64_t Count = 0;
      for (size_t Byte = 0; Byte < COUNT_BYTES; Byte++)
        Count |= uint64_t{static_cast<uint8_t>(Bytes[Word * COUNT_BYTES + Byte])} << (8 * Byte);
      Total[Word] += Count;
    }
    Files++;
  }
  if (Failed) {
    Error = "cannot read " + Dir + ": " + Failed.message();
  } else if (Files == 0) {
    Error = "no coverage files in " + Dir;
  }
  return Files;
}

// Prints the share of instructions that ran and every range that never did.
void ReportInstructions(const std::string &ImagePath, const std::vector<uint64_t> &Code,
                        const Counts &Ran, const std::map<uint64_t, std::string> &Functions,
                        unsigned Files, bool Driver) {
  unsigned Covered = 0;
  std::vector<std::pair<uint64_t, uint64_t>> Missed; // [start, end) RVAs
  for (const uint64_t Rva : Code) {
    if (Ran[Rva / WORD] != 0) {
      Covered++;
    } else if (!Missed.empty() && Missed.back().second == Rva) {
      Missed.back().second += WORD;
    } else {
      Missed.push_back({Rva, Rva + WORD});
    }
  }
  const size_t Total = Code.size();
  std::printf("Coverage of %s%s (%u runs merged)\n", ImagePath.c_str(),
              Driver ? " by the board tests" : "", Files);
  std::printf("  %u of %zu instructions ran at least once: %.1f%%\n", Covered, Total,
              Total == 0 ? 0.0 : 100.0 * Covered / static_cast<double>(Total));
  if (Missed.empty())
    std::printf("  every instruction ran\n");
  for (const auto &[Start, End] : Missed) {
    std::printf("  never ran: RVA 0x%llx-0x%llx (%llu instructions) in %s\n",
                static_cast<unsigned long long>(Start), static_cast<unsigned long long>(End - WORD),
                static_cast<unsigned long long>((End - Start) / WORD),
                FunctionAt(Functions, Start).c_str());
  }
}

// The driver's own source trees; the board's and the tests' are never part of the image.
constexpr const char *DRIVER_TREES[] = {"core/", "publication/", "serial/", "platform/"};

bool DriverSource(const std::string &File) {
  for (const char *Tree : DRIVER_TREES) {
    if (File.rfind(Tree, 0) == 0)
      return true;
  }
  return false;
}

// What the tracefile says about one source file.
struct FileCoverage {
  std::map<unsigned, uint64_t> Lines;           // line -> times it ran
  std::map<std::string, unsigned> FunctionLine; // function -> its first line with code
  std::map<std::string, uint64_t> Entries;      // function -> times it was entered
};
using SourceCoverage = std::map<std::string, FileCoverage>;

// One copy of a function's code in the image, from the debug copy's DWARF (DWARF 4, 3.3.8): the
// function out of line (DW_TAG_subprogram) or inlined at one call (DW_TAG_inlined_subroutine).
// A loop unrolled around a call holds one copy per iteration.
struct Copy {
  unsigned Depth = 0;                             // nesting of the entry in .debug_info
  std::string Function;                           // "ConfigureSataController"
  std::vector<std::pair<uint64_t, uint64_t>> Pcs; // [low, high) absolute addresses
  std::string CallFile;                           // where it is inlined; empty out of line
  unsigned CallLine = 0, CallColumn = 0;
  uint64_t Entry() const {
    uint64_t Low = UINT64_MAX;
    for (const auto &Range : Pcs)
      Low = std::min(Low, Range.first);
    return Low;
  }
  bool Holds(uint64_t Pc) const {
    return std::any_of(Pcs.begin(), Pcs.end(),
                       [Pc](const auto &R) { return Pc >= R.first && Pc < R.second; });
  }
};

// The text between the first '"' and the last one of an attribute line, or the number in its
// parentheses.
std::string Quoted(const std::string &Line) {
  const size_t Open = Line.find('"'), Close = Line.rfind('"');
  return Open == std::string::npos || Close <= Open ? "" : Line.substr(Open + 1, Close - Open - 1);
}
uint64_t Number(const std::string &Line) {
  const size_t Open = Line.find('(');
  return Open == std::string::npos ? 0 : std::strtoull(Line.c_str() + Open + 1, nullptr, 0);
}
// A name as the symbolizer gives it: a Microsoft C++ name undecorated (?Name@@... -> Name).
std::string Plain(std::string Name) {
  if (!Name.empty() && Name.front() == '?')
    Name = Name.substr(1, Name.find('@') - 1);
  return Name;
}
std::string Relative(std::string Path) {
  while (Path.rfind("./", 0) == 0)
    Path.erase(0, 2);
  return Path;
}

// llvm-dwarfdump's text of the debug copy's DWARF, in Text.
bool DumpDebugInfo(const std::string &DebugCopy, std::string &Text, std::string &Error) {
  std::string Shell = "'"; // the path quoted for the shell
  for (const char C : DebugCopy)
    Shell += C == '\'' ? std::string("'\\''") : std::string(1, C);
  FILE *Pipe = popen(("llvm-dwarfdump --debug-info " + Shell + "' 2>/dev/null").c_str(), "r");
  if (Pipe == nullptr) {
    Error = "cannot run llvm-dwarfdump";
    return false;
  }
  char Chunk[65536];
  for (size_t Got; (Got = fread(Chunk, 1, sizeof Chunk, Pipe)) > 0;)
    Text.append(Chunk, Got);
  if (pclose(Pipe) != 0) {
    Error = "llvm-dwarfdump cannot read " + DebugCopy;
    return false;
  }
  return true;
}

// Reads every copy with code from llvm-dwarfdump's text of .debug_info: a line
// "0x...:   DW_TAG_..." opens an entry (its indentation is its depth), the attribute lines
// below it belong to it, and a DW_AT_ranges value continues with one "[low, high)" per line.
bool ReadCopies(const std::string &DebugCopy, std::vector<Copy> &Copies, std::string &Error) {
  std::string Text;
  if (!DumpDebugInfo(DebugCopy, Text, Error))
    return false;
  std::istringstream In(Text);
  std::optional<Copy> Open;
  auto Close = [&]() {
    if (Open && !Open->Pcs.empty() && !Open->Function.empty())
      Copies.push_back(*Open);
    Open.reset();
  };
  for (std::string Line; std::getline(In, Line);) {
    const size_t Tag = Line.find("DW_TAG_");
    if (Line.rfind("0x", 0) == 0 && Tag != std::string::npos) {
      Close();
      if (Line.compare(Tag, 17, "DW_TAG_subprogram") == 0 ||
          Line.compare(Tag, 26, "DW_TAG_inlined_subroutine") == 0) {
        Open = Copy{};
        Open->Depth = static_cast<unsigned>(Tag - Line.find(':'));
      }
      continue;
    }
    if (!Open)
      continue;
    if (Line.find("DW_AT_abstract_origin") != std::string::npos ||
        (Line.find("DW_AT_name") != std::string::npos && Open->Function.empty()))
      Open->Function = Plain(Quoted(Line));
    else if (Line.find("DW_AT_low_pc") != std::string::npos)
      Open->Pcs = {{Number(Line), Number(Line)}};
    else if (Line.find("DW_AT_high_pc") != std::string::npos && !Open->Pcs.empty())
      Open->Pcs.front().second = Number(Line);
    else if (Line.find("DW_AT_call_file") != std::string::npos)
      Open->CallFile = Relative(Quoted(Line));
    else if (Line.find("DW_AT_call_line") != std::string::npos)
      Open->CallLine = static_cast<unsigned>(Number(Line));
    else if (Line.find("DW_AT_call_column") != std::string::npos)
      Open->CallColumn = static_cast<unsigned>(Number(Line));
    else if (const size_t Range = Line.find("[0x"); Range != std::string::npos) {
      const char *At = Line.c_str() + Range + 1;
      char *End = nullptr;
      const uint64_t Low = std::strtoull(At, &End, 16);
      const uint64_t High = std::strtoull(End + 1, nullptr, 16);
      Open->Pcs.push_back({Low, High});
    }
  }
  Close();
  return true;
}

// The copy an instruction belongs to: the most deeply nested one that holds it.
const Copy *CopyOf(const std::vector<Copy> &Copies, uint64_t Pc) {
  const Copy *Found = nullptr;
  for (const Copy &C : Copies) {
    if (C.Holds(Pc) && (Found == nullptr || C.Depth > Found->Depth))
      Found = &C;
  }
  return Found;
}

uint64_t CountAt(const Counts &Ran, uint64_t Rva) {
  return Rva / WORD < Ran.size() ? Ran[Rva / WORD] : 0;
}

// Counts by source line and by function, as a developer reads them:
// - a copy of a function was entered as often as its entry (its lowest instruction) ran, and a
//   function as often as all its copies together;
// - within one copy a line ran as often as its most frequent instruction, and a line as often
//   as in all copies together (an unrolled loop holds a copy of the line per iteration);
// - a line that calls an inlined function ran at least as often as the copies made for that
//   call were entered, so the lines of a function inlined into another keep their own file.
SourceCoverage ByLine(const std::map<uint64_t, std::vector<board::SourceFrame>> &Frames,
                      const std::vector<Copy> &Copies, uint64_t ImageBase, const Counts &Ran,
                      const std::function<bool(const std::string &)> &OwnSource) {
  SourceCoverage Out;
  std::map<std::pair<const Copy *, std::pair<std::string, unsigned>>, uint64_t> InCopy;
  for (const auto &[Rva, Stack] : Frames) {
    for (const board::SourceFrame &Frame : Stack) {
      if (Frame.Line == 0 || !OwnSource(Frame.File))
        continue; // DWARF 4, 6.2.5.1: line 0 is code of no source line
      auto Known = Out[Frame.File].FunctionLine.try_emplace(Frame.Function, Frame.Line).first;
      Known->second = std::min(Known->second, Frame.Line);
    }
    const board::SourceFrame &Inner = Stack.front();
    if (Inner.Line != 0 && OwnSource(Inner.File)) {
      uint64_t &Most = InCopy[{CopyOf(Copies, ImageBase + Rva), {Inner.File, Inner.Line}}];
      Most = std::max(Most, CountAt(Ran, Rva));
    }
  }
  for (const auto &[Where, Count] : InCopy)
    Out[Where.second.first].Lines[Where.second.second] += Count;
  std::map<std::tuple<std::string, unsigned, unsigned>, uint64_t> Calls; // file, line, column
  for (const Copy &C : Copies) {
    const uint64_t Entered = C.Entry() >= ImageBase ? CountAt(Ran, C.Entry() - ImageBase) : 0;
    for (auto &[File, Coverage] : Out) {
      if (Coverage.FunctionLine.count(C.Function) != 0)
        Coverage.Entries[C.Function] += Entered;
    }
    if (!C.CallFile.empty() && OwnSource(C.CallFile))
      Calls[{C.CallFile, C.CallLine, C.CallColumn}] += Entered;
  }
  for (const auto &[Call, Entered] : Calls) {
    uint64_t &Line = Out[std::get<0>(Call)].Lines[std::get<1>(Call)];
    Line = std::max(Line, Entered);
  }
  return Out;
}

// The line table names sources relative to the tree the image was built from; the debug copy
// lies inside that tree's build directory, so the first of its parents holding File is the root.
std::string SourcePath(const std::string &DebugCopy, const std::string &File) {
  namespace fs = std::filesystem;
  std::error_code Ignored;
  for (fs::path Dir = fs::absolute(DebugCopy).parent_path(); !Dir.empty();
       Dir = Dir.parent_path()) {
    if (fs::exists(Dir / File, Ignored))
      return (Dir / File).string();
    if (Dir == Dir.root_path())
      break;
  }
  return File;
}

// The sources of an image other than the driver built here: every file of its line table that
// is found on this machine, outside /usr (the system's headers, gnu-efi's library and crt0).
std::function<bool(const std::string &)> FoundSources(const std::string &DebugCopy) {
  auto Known = std::make_shared<std::map<std::string, bool>>();
  return [DebugCopy, Known](const std::string &File) {
    const auto It = Known->find(File);
    if (It != Known->end())
      return It->second;
    const std::string Path = SourcePath(DebugCopy, File);
    std::error_code Ignored;
    const bool Own = std::filesystem::is_regular_file(Path, Ignored) && Path.rfind("/usr/", 0) != 0;
    return (*Known)[File] = Own;
  };
}

// Function names by RVA from the debug copy, for an image without a map: where the outermost
// frame's function changes from one instruction to the next.
std::map<uint64_t, std::string>
FunctionsOf(const std::map<uint64_t, std::vector<board::SourceFrame>> &Frames) {
  std::map<uint64_t, std::string> Functions;
  std::string Last;
  for (const auto &[Rva, Stack] : Frames) {
    // The symbolizer's "??": code of no function it knows (gnu-efi's crt0).
    const std::string Name = Stack.empty() ? "??" : Stack.back().Function;
    if (Name != Last)
      Functions[Rva] = Name;
    Last = Name;
  }
  return Functions;
}

struct Totals {
  unsigned Lines = 0, LinesRan = 0, Functions = 0, FunctionsRan = 0;
  std::vector<std::string> Missed; // "file:line" of every line that never ran
};

// One file's record of the tracefile: functions (FN, FNDA, FNF, FNH), then lines (DA, LF, LH).
void WriteRecord(std::ostream &Out, const std::string &Path, const std::string &File,
                 const FileCoverage &Coverage, Totals &Sum) {
  Out << "TN:board\nSF:" << Path << "\n";
  for (const auto &[Function, Line] : Coverage.FunctionLine)
    Out << "FN:" << Line << "," << Function << "\n";
  unsigned Entered = 0;
  for (const auto &[Function, Line] : Coverage.FunctionLine) {
    const auto It = Coverage.Entries.find(Function);
    const uint64_t Count = It == Coverage.Entries.end() ? 0 : It->second;
    Out << "FNDA:" << Count << "," << Function << "\n";
    Entered += Count != 0;
  }
  Out << "FNF:" << Coverage.FunctionLine.size() << "\nFNH:" << Entered << "\n";
  unsigned Ran = 0;
  for (const auto &[Line, Count] : Coverage.Lines) {
    Out << "DA:" << Line << "," << Count << "\n";
    Ran += Count != 0;
    if (Count == 0)
      Sum.Missed.push_back(File + ":" + std::to_string(Line));
  }
  Out << "LF:" << Coverage.Lines.size() << "\nLH:" << Ran << "\nend_of_record\n";
  Sum.Lines += static_cast<unsigned>(Coverage.Lines.size());
  Sum.LinesRan += Ran;
  Sum.Functions += static_cast<unsigned>(Coverage.FunctionLine.size());
  Sum.FunctionsRan += Entered;
}

double Share(unsigned Part, unsigned Whole) { return Whole == 0 ? 0.0 : 100.0 * Part / Whole; }

// Writes the tracefile and prints the share of lines and functions reached and every line that
// was not.
bool ReportLines(const SourceCoverage &Sources, const std::string &DebugCopy,
                 const std::string &Path, bool Driver) {
  const char *Whose = Driver ? "the driver" : "the image";
  std::ofstream Out(Path);
  Totals Sum;
  for (const auto &[File, Coverage] : Sources)
    WriteRecord(Out, SourcePath(DebugCopy, File), File, Coverage, Sum);
  if (!Out)
    return false;
  std::printf("  %u of %u source lines of %s ran at least once: %.1f%% (%s)\n", Sum.LinesRan,
              Sum.Lines, Whose, Share(Sum.LinesRan, Sum.Lines), Path.c_str());
  std::printf("  %u of %u functions of %s were entered: %.1f%%, in %zu source files\n",
              Sum.FunctionsRan, Sum.Functions, Whose, Share(Sum.FunctionsRan, Sum.Functions),
              Sources.size());
  for (const auto &Line : Sum.Missed)
    std::printf("  never reached: %s\n", Line.c_str());
  return true;
}

int Fail(const std::string &What) {
  std::cerr << "board-coverage: " << What << "\n";
  return 2;
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc != 4 && Argc != 6) {
    std::cerr << USAGE << "\n";
    return 2;
  }
  std::string Error;
  const auto Image = board::LoadPeImage(Argv[1], Error);
  if (!Image)
    return Fail(Error);
  Counts Ran(Image->SizeOfImage / WORD, 0);
  const unsigned Files = MergeCounts(Argv[3], Ran, Error);
  if (Files == 0)
    return Fail(Error);
  const std::vector<uint64_t> Code = CodeWords(*Image);
  const bool Driver = std::string(Argv[2]) != "-";
  std::map<uint64_t, std::vector<board::SourceFrame>> Frames;
  // Lines from another build's debug copy would name the wrong source.
  if (Argc == 6 && !board::DebugCopyMatches(Argv[4], *Image, Error))
    return Fail(Error);
  if (Argc == 6 && !board::Symbolize(Argv[4], Image->ImageBase, Code, Frames, Error))
    return Fail(Error);
  ReportInstructions(Argv[1], Code, Ran,
                     Driver ? ReadMap(Argv[2], Image->ImageBase) : FunctionsOf(Frames), Files,
                     Driver);
  if (Argc == 4)
    return 0;
  std::vector<Copy> Copies;
  if (!ReadCopies(Argv[4], Copies, Error))
    return Fail(Error);
  const std::function<bool(const std::string &)> OwnSource =
      Driver ? std::function<bool(const std::string &)>(DriverSource) : FoundSources(Argv[4]);
  if (!ReportLines(ByLine(Frames, Copies, Image->ImageBase, Ran, OwnSource), Argv[4], Argv[5],
                   Driver))
    return Fail(std::string("cannot write ") + Argv[5]);
  return 0;
}
