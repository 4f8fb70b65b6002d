// board-coverage: merges the instruction coverage the board tests wrote and reports the share
// of the image's code that ran, with every range that never ran and the function it lies in.
//
// usage: board-coverage IMAGE.efi IMAGE.map COVERAGE-DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "board/PeImage.h"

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

} // namespace

int main(int Argc, char **Argv) {
  if (Argc != 4) {
    std::cerr << "usage: board-coverage IMAGE.efi IMAGE.map COVERAGE-DIR\n";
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
  unsigned Files = 0;
  for (const auto &Entry : std::filesystem::directory_iterator(Argv[3])) {
    if (Entry.path().extension() != ".cov") {
      continue;
    }
    std::ifstream In(Entry.path(), std::ios::binary);
    std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), {});
    for (size_t Word = 0; Word < Bytes.size() && Word < Ran.size(); Word++) {
      Ran[Word] |= Bytes[Word] != 0;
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
  return 0;
}
