// board-coverage: merges the instruction coverage the board tests wrote and reports the share
// of the image's code that ran, with every range that never ran and the function it lies in.
//
// usage: board-coverage IMAGE.efi IMAGE.map COVERAGE-DIR [DEBUG-COPY LCOV-FILE]
//
// With the image's debug copy it also reports coverage by source line of the driver's own
// sources, from the DWARF line table, and writes it as an lcov tracefile (geninfo(1), "TRACEFILE
// FORMAT") for genhtml.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "board/loader/PeImage.h"
#include "board/report/Symbols.h"

namespace {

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
    // Undecorate the Microsoft C++ name far enough to read: ?Name@@... -> Name.
    if (Name.front() == '?') {
      Name = Name.substr(1, Name.find('@') - 1);
    }
    Functions[std::stoull(Address, nullptr, 16) - ImageBase] = Name;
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

// The driver's own source trees; the board's and the tests' are never part of the image.
constexpr const char *DRIVER_TREES[] = {"core/", "publication/", "serial/", "platform/"};

bool DriverSource(const std::string &File) {
  for (const char *Tree : DRIVER_TREES) {
    if (File.rfind(Tree, 0) == 0)
      return true;
  }
  return false;
}

// Runs that reached each source line: per line the most any of its instructions got. An
// instruction belongs to the line the line table gives it, the innermost frame's.
using LineHits = std::map<std::string, std::map<unsigned, unsigned>>;

bool LinesOf(const board::PeImage &Image, const std::string &DebugCopy,
             const std::vector<unsigned> &Runs, LineHits &Hits, std::string &Error) {
  std::vector<uint64_t> Rvas;
  for (const auto &Section : Image.Sections) {
    if (!Section.Executable())
      continue;
    for (uint64_t Rva = Section.VirtualAddress; Rva < Section.VirtualAddress + Section.VirtualSize;
         Rva += 4)
      Rvas.push_back(Rva);
  }
  std::map<uint64_t, std::vector<board::SourceFrame>> Frames;
  if (!board::Symbolize(DebugCopy, Image.ImageBase, Rvas, Frames, Error))
    return false;
  for (const auto &[Rva, Stack] : Frames) {
    const board::SourceFrame &Inner = Stack.front();
    if (Inner.Line == 0 || !DriverSource(Inner.File))
      continue; // DWARF 4, 6.2.5.1: line 0 is code of no source line
    unsigned &Count = Hits[Inner.File][Inner.Line];
    Count = std::max(Count, Rva / 4 < Runs.size() ? Runs[Rva / 4] : 0u);
  }
  return true;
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

// Writes the tracefile and prints the share of lines reached and every line that was not.
bool ReportLines(const LineHits &Hits, const std::string &DebugCopy, const std::string &Path) {
  std::ofstream Out(Path);
  unsigned Lines = 0, Reached = 0;
  std::vector<std::string> Missed;
  for (const auto &[File, Counts] : Hits) {
    Out << "TN:board\nSF:" << SourcePath(DebugCopy, File) << "\n";
    unsigned FileReached = 0;
    for (const auto &[Line, Count] : Counts) {
      Out << "DA:" << Line << "," << Count << "\n";
      FileReached += Count != 0;
      if (Count == 0)
        Missed.push_back(File + ":" + std::to_string(Line));
    }
    Out << "LF:" << Counts.size() << "\nLH:" << FileReached << "\nend_of_record\n";
    Lines += static_cast<unsigned>(Counts.size());
    Reached += FileReached;
  }
  if (!Out)
    return false;
  std::printf("  %u of %u source lines of the driver ran at least once: %.1f%% (%s)\n", Reached,
              Lines, Lines == 0 ? 0.0 : 100.0 * Reached / Lines, Path.c_str());
  for (const auto &Line : Missed)
    std::printf("  never reached: %s\n", Line.c_str());
  return true;
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc != 4 && Argc != 6) {
    std::cerr << "usage: board-coverage IMAGE.efi IMAGE.map COVERAGE-DIR [DEBUG-COPY LCOV-FILE]\n";
    return 2;
  }
  std::string Error;
  auto Image = board::LoadPeImage(Argv[1], Error);
  if (!Image) {
    std::cerr << "board-coverage: " << Error << "\n";
    return 2;
  }
  const auto Functions = ReadMap(Argv[2], Image->ImageBase);

  std::vector<uint8_t> Ran(Image->SizeOfImage / 4, 0);
  std::vector<unsigned> Runs(Ran.size(), 0); // coverage files that ran each word
  unsigned Files = 0;
  for (const auto &Entry : std::filesystem::directory_iterator(Argv[3])) {
    if (Entry.path().extension() != ".cov") {
      continue;
    }
    std::ifstream In(Entry.path(), std::ios::binary);
    std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), {});
    for (size_t Word = 0; Word < Bytes.size() && Word < Ran.size(); Word++) {
      Ran[Word] |= Bytes[Word] != 0;
      Runs[Word] += Bytes[Word] != 0;
    }
    Files++;
  }
  if (Files == 0) {
    std::cerr << "board-coverage: no coverage files in " << Argv[3] << "\n";
    return 2;
  }

  unsigned Total = 0, Covered = 0;
  std::vector<std::pair<uint64_t, uint64_t>> Missed; // [start, end) RVAs
  for (const auto &Section : Image->Sections) {
    if (!Section.Executable()) {
      continue;
    }
    for (uint64_t Rva = Section.VirtualAddress; Rva < Section.VirtualAddress + Section.VirtualSize;
         Rva += 4) {
      Total++;
      if (Ran[Rva / 4]) {
        Covered++;
      } else if (!Missed.empty() && Missed.back().second == Rva) {
        Missed.back().second += 4;
      } else {
        Missed.push_back({Rva, Rva + 4});
      }
    }
  }
  std::printf("Coverage of %s by the board tests (%u runs merged)\n", Argv[1], Files);
  std::printf("  %u of %u instructions ran at least once: %.1f%%\n", Covered, Total,
              100.0 * Covered / Total);
  if (Missed.empty()) {
    std::printf("  every instruction ran\n");
  }
  for (const auto &[Start, End] : Missed) {
    std::printf("  never ran: RVA 0x%llx-0x%llx (%llu instructions) in %s\n",
                static_cast<unsigned long long>(Start), static_cast<unsigned long long>(End - 4),
                static_cast<unsigned long long>((End - Start) / 4),
                FunctionAt(Functions, Start).c_str());
  }
  if (Argc == 6) {
    LineHits Hits;
    if (!LinesOf(*Image, Argv[4], Runs, Hits, Error)) {
      std::cerr << "board-coverage: " << Error << "\n";
      return 2;
    }
    if (!ReportLines(Hits, Argv[4], Argv[5])) {
      std::cerr << "board-coverage: cannot write " << Argv[5] << "\n";
      return 2;
    }
  }
  return 0;
}
