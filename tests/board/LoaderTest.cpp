// The loader on files no loader can lay out, on images that break the memory-protection profile,
// and on paths that are not image files: each one a patched copy of the real image or a path in a
// temporary folder of the test's own, run through ParsePeImage and through the efi-board command.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::HasSubstr;
using ::testing::Not;

static_assert(board::MAX_SIZE_OF_IMAGE <= board::LoadSlotSize(board::MAX_SIZE_OF_IMAGE),
              "a second load must not overlap the first");

// A folder of this test's own, removed when the test ends.
class TempFolder {
public:
  TempFolder() {
    std::string Pattern = ::testing::TempDir() + "loader-XXXXXX";
    Path = mkdtemp(Pattern.data()) != nullptr ? Pattern : std::string();
    EXPECT_FALSE(Path.empty()) << "mkdtemp under " << ::testing::TempDir();
  }
  ~TempFolder() {
    std::error_code Ignored;
    std::filesystem::remove_all(Path, Ignored);
  }
  std::string Write(const std::string &Name, const std::vector<uint8_t> &Bytes) const {
    const std::string File = Path + "/" + Name;
    std::ofstream(File, std::ios::binary)
        .write(reinterpret_cast<const char *>(Bytes.data()),
               static_cast<std::streamsize>(Bytes.size()));
    return File;
  }
  std::string Path;
};

// Where the real image keeps its headers (PE/COFF 3.2 to 4): the COFF header after the
// signature at e_lfanew, the optional header after it, the section table after that. Its
// sections are .text (VA 0x1000, VirtualSize 0x7B8, raw 0x800 at 0x400), .rdata (VA 0x2000,
// VirtualSize 0x4C, raw 0x200 at 0xC00) and .data (VA 0x3000, VirtualSize 0x78, no raw data);
// SizeOfImage 0x4000, SizeOfHeaders 0x400, SectionAlignment 0x1000, a file of 0xE00 bytes.
// (Headers, Locate and Patch: BoardFixture.h.)

// Optional-header offsets (PE/COFF 3.4) and section-header offsets (PE/COFF 4).
constexpr size_t ENTRY = 16, SECTION_ALIGNMENT = 32, SIZE_OF_IMAGE = 56, SIZE_OF_HEADERS = 60,
                 RVA_AND_SIZES = 108, BASERELOC_DIRECTORY = 112 + 8 * 5;
constexpr size_t VIRTUAL_SIZE = 8, VIRTUAL_ADDRESS = 12, RAW_SIZE = 16, RAW_OFFSET = 20;

// A base relocation directory of one block in the zero padding of .rdata's raw data (file 0xD00,
// RVA 0x2100): page Page, SizeOfBlock Size, entries First and a padding entry.
void AddRelocations(std::vector<uint8_t> &F, const Headers &H, uint32_t DirectorySize,
                    uint32_t Page, uint32_t Size, uint16_t First) {
  Patch<uint32_t>(F, H.Optional + BASERELOC_DIRECTORY, 0x2100);
  Patch<uint32_t>(F, H.Optional + BASERELOC_DIRECTORY + 4, DirectorySize);
  Patch<uint32_t>(F, 0xD00, Page);
  Patch<uint32_t>(F, 0xD04, Size);
  Patch<uint16_t>(F, 0xD08, First);
  Patch<uint16_t>(F, 0xD0A, 0); // IMAGE_REL_BASED_ABSOLUTE: padding
}

using Patcher = void (*)(std::vector<uint8_t> &, const Headers &);
struct BadFile {
  const char *Error;
  Patcher Apply;
};

// Each rule of laying out an image, broken in a copy of the real image; the loader names the
// field and its value.
const BadFile BAD_FILES[] = {
    // A section starts on a multiple of SectionAlignment (PE/COFF 4).
    {"section .text: VirtualAddress 0x1800 is not a multiple of SectionAlignment 0x1000",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(0, VIRTUAL_ADDRESS), 0x1800); }},
    // With 512-byte alignment a section may start mid-page; the board cannot protect it alone.
    {"section .text: VirtualAddress 0x1200 is not on a 4 KiB page, so the section cannot have "
     "protection of its own",
     [](auto &F, const Headers &H) {
       Patch<uint32_t>(F, H.Optional + SECTION_ALIGNMENT, 0x200);
       Patch<uint32_t>(F, H.Field(0, VIRTUAL_ADDRESS), 0x1200);
     }},
    // Sections come in ascending RVA order.
    {"section .data: VirtualAddress 0x1000 is out of RVA order, below section .rdata at 0x2000",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(2, VIRTUAL_ADDRESS), 0x1000); }},
    // .text grown to 0x1800 bytes reaches into .rdata's page at 0x2000.
    {"section .rdata: VirtualAddress 0x2000 overlaps section .text, which occupies up to 0x3000",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(0, VIRTUAL_SIZE), 0x1800); }},
    // .data at 0x3000 of 0x1078 bytes ends past SizeOfImage 0x4000.
    {"section .data: ends at 0x4078, past SizeOfImage 0x4000",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(2, VIRTUAL_SIZE), 0x1078); }},
    // Raw data 0xC00 + 0x400 ends past the 0xE00-byte file.
    {"section .rdata: raw data at 0xC00 of 0x400 bytes runs past the end of the file (0xE00 "
     "bytes)",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(1, RAW_SIZE), 0x400); }},
    // 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits; in 64 bits it is far past the file.
    {"section .rdata: raw data at 0xFFFFFF00 of 0x200 bytes runs past the end of the file (0xE00 "
     "bytes)",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(1, RAW_OFFSET), 0xFFFFFF00); }},
    // SizeOfHeaders covers the headers through the end of the section table (0x180 + 3 * 40).
    {"SizeOfHeaders 0x0 does not cover the headers and section table, which end at 0x1F8",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + SIZE_OF_HEADERS, 0); }},
    {"SizeOfHeaders 0x1400 is past the end of the file (0xE00 bytes)",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + SIZE_OF_HEADERS, 0x1400); }},
    // The headers' pages (0x1400 rounds up to 0x2000) end before the first section.
    {"SizeOfHeaders 0x1400 is past the first section .text at 0x1000",
     [](auto &F, const Headers &H) {
       F.resize(0x2000);
       Patch<uint32_t>(F, H.Optional + SIZE_OF_HEADERS, 0x1400);
     }},
    // .data at 0x3000 ends at 0x3078, past a SizeOfImage of 0x3040 that rounding would cover:
    // the format's rule is broken in a way no rounding mends.
    {"section .data: ends at 0x3078, past SizeOfImage 0x3040",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + SIZE_OF_IMAGE, 0x3040); }},
    // An image takes at most as much memory as the largest file the board reads, 64 MiB.
    {"SizeOfImage 0x10000000 is not from 1 to 0x4000000 bytes",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + SIZE_OF_IMAGE, 0x10000000); }},
    // No sections, and SectionAlignment 128 MiB: SizeOfImage 0x4000 rounds up past 64 MiB.
    {"SizeOfImage 0x4000 rounded up to SectionAlignment 0x8000000 is more than 0x4000000 bytes",
     [](auto &F, const Headers &H) {
       Patch<uint16_t>(F, H.Coff + 2, 0);
       Patch<uint32_t>(F, H.Optional + SECTION_ALIGNMENT, 0x8000000);
     }},
    {"SectionAlignment 0x3000 is not a power of two",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + SECTION_ALIGNMENT, 0x3000); }},
    // At most 96 sections (PE/COFF 3.3).
    {"NumberOfSections 65535 is more than 96",
     [](auto &F, const Headers &H) { Patch<uint16_t>(F, H.Coff + 2, 0xFFFF); }},
    // 40 sections end at 0x180 + 40 * 40 = 0x7C0, past SizeOfHeaders.
    {"SizeOfHeaders 0x400 does not cover the headers and section table, which end at 0x7C0",
     [](auto &F, const Headers &H) { Patch<uint16_t>(F, H.Coff + 2, 40); }},
    {"SizeOfOptionalHeader 0x10 is smaller than a PE32+ optional header (0x70)",
     [](auto &F, const Headers &H) { Patch<uint16_t>(F, H.Coff + 16, 0x10); }},
    {"optional header of 0xFFFF bytes runs past the end of the file",
     [](auto &F, const Headers &H) { Patch<uint16_t>(F, H.Coff + 16, 0xFFFF); }},
    {"NumberOfRvaAndSizes 17 does not fit SizeOfOptionalHeader 0xF0",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + RVA_AND_SIZES, 17); }},
    // The entry lies inside the image.
    {"AddressOfEntryPoint 0xFFFFFFFF is outside the image (SizeOfImage 0x4000)",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + ENTRY, 0xFFFFFFFF); }},
    // 0x2100 + 0xFFFFFF00 wraps to 0x2000 in 32 bits.
    {"base relocation directory at RVA 0x2100 of 0xFFFFFF00 bytes lies outside the raw data of "
     "every section",
     [](auto &F, const Headers &H) { AddRelocations(F, H, 0xFFFFFF00, 0x3000, 12, 0xA000); }},
    // .rdata's raw data ends at 0x2200.
    {"base relocation directory at RVA 0x2100 of 0x200 bytes lies outside the raw data of every "
     "section",
     [](auto &F, const Headers &H) { AddRelocations(F, H, 0x200, 0x3000, 12, 0xA000); }},
    {"base relocation block at RVA 0x2100 is cut off by the directory end",
     [](auto &F, const Headers &H) { AddRelocations(F, H, 4, 0x3000, 12, 0xA000); }},
    // A block ends inside the directory; 0xFFFFFFF4 would wrap the offset in 32 bits.
    {"base relocation block at RVA 0x2100: SizeOfBlock 0xFFFFFFF4 is not an even size from 8 up "
     "to the directory end",
     [](auto &F, const Headers &H) { AddRelocations(F, H, 12, 0x3000, 0xFFFFFFF4, 0xA000); }},
    {"base relocation block at RVA 0x2100: SizeOfBlock 0x10 is not an even size from 8 up to the "
     "directory end",
     [](auto &F, const Headers &H) { AddRelocations(F, H, 12, 0x3000, 16, 0xA000); }},
    // Each DIR64 (type 10) patches 8 bytes inside one section.
    {"base relocation at RVA 0x5000 (block for page 0x5000) patches 8 bytes outside every section",
     [](auto &F, const Headers &H) { AddRelocations(F, H, 12, 0x5000, 12, 0xA000); }},
    {"base relocation at RVA 0x2800 (block for page 0x2000) patches 8 bytes outside every section",
     [](auto &F, const Headers &H) { AddRelocations(F, H, 12, 0x2000, 12, 0xA800); }},
    {"base relocation at RVA 0x3074 (block for page 0x3000) patches 8 bytes outside every section",
     [](auto &F, const Headers &H) { AddRelocations(F, H, 12, 0x3000, 12, 0xA074); }},
    // 0xFFFFF000 + 0xFFF + 8 wraps to 7 in 32 bits.
    {"base relocation at RVA 0xFFFFFFFF (block for page 0xFFFFF000) patches 8 bytes outside every "
     "section",
     [](auto &F, const Headers &H) { AddRelocations(F, H, 12, 0xFFFFF000, 12, 0xAFFF); }},
};

// A file no loader can lay out is a bad file: one line naming the field, exit 2.
TEST(Loader, RejectsWhatNoLoaderCanLayOut) {
  const TempFolder Folder;
  const auto &Original = DriverImage().File;
  const Headers H = Locate(Original);
  unsigned Index = 0;
  for (const BadFile &Case : BAD_FILES) {
    std::vector<uint8_t> File = Original;
    Case.Apply(File, H);
    std::string Error;
    EXPECT_FALSE(board::ParsePeImage(File, Error).has_value()) << Case.Error;
    EXPECT_EQ(Case.Error, Error);
    const std::string Path = Folder.Write("bad-" + std::to_string(Index++) + ".efi", File);
    const Command Result = RunBoard({Path});
    EXPECT_EQ(2, Result.Exit) << Case.Error;
    EXPECT_EQ("efi-board: " + Path + ": " + Case.Error + "\n", Result.Output);
  }
}

// A well-formed relocation directory in the same place parses, so the cases above fail on the
// one field they break.
TEST(Loader, AcceptsTheRelocationDirectoryTheCasesBreak) {
  std::vector<uint8_t> File = DriverImage().File;
  AddRelocations(File, Locate(File), 12, 0x3000, 12, 0xA070);
  std::string Error;
  const auto Image = board::ParsePeImage(File, Error);
  ASSERT_TRUE(Image.has_value()) << Error;
  ASSERT_EQ(1u, Image->Relocations.size());
  EXPECT_EQ(0x3070u, Image->Relocations[0].Rva);
  EXPECT_EQ(board::IMAGE_REL_BASED_DIR64, Image->Relocations[0].Type);
}

// What the parser accepts, the loader lays out: a section with no raw data (SizeOfRawData 0) has
// no file bytes, so its PointerToRawData is never read, wherever it points (PE/COFF 4); a
// VirtualSize of 0 still loads the raw bytes. Each copy boots clean, as the real image does.
TEST(Loader, LaysOutEveryImageTheParserAccepts) {
  const std::pair<const char *, Patcher> Cases[] = {
      // .data has no raw data; its pointer is past the end of the 0xE00-byte file.
      {"no raw data, pointer past the file",
       [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(2, RAW_OFFSET), 0xFFFFFFF0); }},
      {"no raw data, pointer at the file's end",
       [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(2, RAW_OFFSET), 0xE00); }},
      // .rdata with VirtualSize 0: its 0x200 raw bytes are laid out.
      {"VirtualSize 0",
       [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(1, VIRTUAL_SIZE), 0); }},
  };
  for (const auto &[Name, Apply] : Cases) {
    std::vector<uint8_t> File = DriverImage().File;
    Apply(File, Locate(File));
    std::string Error;
    const auto Image = board::ParsePeImage(File, Error);
    ASSERT_TRUE(Image.has_value()) << Name << ": " << Error;
    const board::BootResult R = board::Boot(*Image, {});
    EXPECT_EQ(0, board::ExitStatusOf(R))
        << Name << ": " << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
    EXPECT_EQ(4u, R.Devices.size()) << Name;
  }
}

// Bytes from the file reach the terminal escaped: a section name with ESC, a backslash and a
// byte above 0x7F prints as \x1b, \x5c and \x80, in the report and in an error.
TEST(Loader, SectionNamesArePrintedEscaped) {
  const TempFolder Folder;
  std::vector<uint8_t> File = DriverImage().File;
  const Headers H = Locate(File);
  const uint8_t Name[8] = {0x1B, '[', '2', 'J', '\\', 0x80, 't', 0};
  std::memcpy(File.data() + H.Field(0, 0), Name, 8);
  const std::string Escaped = "\\x1b[2J\\x5c\\x80t";

  const Command Boot = RunBoard({Folder.Write("named.efi", File)});
  EXPECT_EQ(0, Boot.Exit) << Boot.Output;
  EXPECT_THAT(Boot.Output, HasSubstr("sections: " + Escaped + " 0x"));

  Patch<uint32_t>(File, H.Field(0, VIRTUAL_ADDRESS), 0x1800);
  const Command Bad = RunBoard({Folder.Write("named-bad.efi", File)});
  EXPECT_EQ(2, Bad.Exit);
  EXPECT_THAT(Bad.Output, HasSubstr("section " + Escaped + ": VirtualAddress 0x1800"));

  for (const std::string &Output : {Boot.Output, Bad.Output}) {
    for (const char C : Output) {
      EXPECT_TRUE(C == '\n' || (C >= 0x20 && C < 0x7F)) << "byte " << int(uint8_t(C));
    }
  }
}

struct ProfileCase {
  const char *Rule;
  Patcher Apply;
  int ExitWhenBooted; // with --protection off
};

// Each rule of the memory-protection profile broken in a copy of the real image.
const ProfileCase PROFILE_CASES[] = {
    // NX_COMPAT (0x0100) cleared from DllCharacteristics 0x8160.
    {"NX_COMPAT is not set in DllCharacteristics 0x8060",
     [](auto &F, const Headers &H) { Patch<uint16_t>(F, H.Optional + 70, 0x8060); }, 0},
    // Pages of 4 KiB cannot give sections aligned to 512 bytes their own protection.
    {"SectionAlignment 0x200 is below 4 KiB",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + SECTION_ALIGNMENT, 0x200); },
     0},
    // IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE on .data.
    {"section .data is both writable and executable",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Field(2, 36), 0xE0000040); }, 0},
    // Data directory 1, the import table; a driver reaches the firmware through its tables only.
    {"image has an import directory at RVA 0x2000",
     [](auto &F, const Headers &H) {
       Patch<uint32_t>(F, H.Optional + 112 + 8, 0x2000);
       Patch<uint32_t>(F, H.Optional + 112 + 12, 0x14);
     },
     0},
    // The entry in .rdata: booted anyway, the first fetch faults on a non-executable page.
    {"entry point RVA 0x2000 is not inside an executable section",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + ENTRY, 0x2000); }, 1},
    // The entry in the headers, still inside the image, so not a parse error.
    {"entry point RVA 0x0 is not inside an executable section",
     [](auto &F, const Headers &H) { Patch<uint32_t>(F, H.Optional + ENTRY, 0); }, 1},
};

// With --protection on the image is not started, the rule is named and the board exits 1; with
// --protection off it boots and the rule is a warning; by default it boots, as most firmware
// boots an image from elsewhere, with one warning naming the rule and how to refuse it.
TEST(Loader, ProtectionProfileRefusesEachRule) {
  const TempFolder Folder;
  const auto &Original = DriverImage().File;
  const Headers H = Locate(Original);
  unsigned Index = 0;
  for (const ProfileCase &Case : PROFILE_CASES) {
    std::vector<uint8_t> File = Original;
    Case.Apply(File, H);
    std::string Error;
    const auto Image = board::ParsePeImage(File, Error);
    ASSERT_TRUE(Image.has_value()) << Error;
    EXPECT_EQ(std::vector<std::string>{Case.Rule}, board::CheckProtectionProfile(*Image));

    const std::string Path = Folder.Write("profile-" + std::to_string(Index++) + ".efi", File);
    const Command Refused = RunBoard({"--protection", "on", Path});
    EXPECT_EQ(1, Refused.Exit) << Case.Rule;
    EXPECT_EQ("Boot report for " + Path +
                  "\n\nNot started: the image breaks the memory-protection profile "
                  "(--protection off boots it anyway)\n\nProblems  memory protection: " +
                  Case.Rule + "\n",
              Refused.Output);

    const Command Booted = RunBoard({"--protection", "off", Path});
    EXPECT_EQ(Case.ExitWhenBooted, Booted.Exit) << Case.Rule << "\n" << Booted.Output;
    // The violations head the run's warnings, after its problems.
    EXPECT_THAT(Booted.Output,
                HasSubstr(std::string("\nWarnings  memory protection: ") + Case.Rule + "\n"));
    EXPECT_THAT(Booted.Output, Not(HasSubstr("Not started")));

    const Command ByDefault = RunBoard({Path});
    EXPECT_EQ(Case.ExitWhenBooted, ByDefault.Exit) << Case.Rule << "\n" << ByDefault.Output;
    EXPECT_THAT(ByDefault.Output,
                HasSubstr(std::string("\nWarnings  memory protection: booted although it breaks "
                                      "the profile firmware with memory protection enforces "
                                      "(--protection on refuses it): ") +
                          Case.Rule + "\n"));
    EXPECT_THAT(ByDefault.Output, Not(HasSubstr("Not started")));
  }
  EXPECT_TRUE(board::CheckProtectionProfile(DriverImage()).empty());
  EXPECT_EQ(2, RunBoard({"--protection", "maybe", DRIVER_IMAGE}).Exit);
}

// Every boot applies the profile, not only the program: Boot, DebugBoot and a reused session
// refuse a breaking image with protection on (not started, no run, the rule as the one problem)
// and boot it with protection off (the rule as the first warning).
TEST(Loader, EveryBootAppliesTheProfile) {
  const auto &Original = DriverImage().File;
  const Headers H = Locate(Original);
  for (const ProfileCase &Case : PROFILE_CASES) {
    std::vector<uint8_t> File = Original;
    Case.Apply(File, H);
    std::string Error;
    const auto Image = board::ParsePeImage(File, Error);
    ASSERT_TRUE(Image.has_value()) << Error;
    const std::string Rule = std::string("memory protection: ") + Case.Rule;
    board::BoardConfig On;
    On.Protection = board::ProtectionMode::On;
    board::BoardConfig Off;
    Off.Protection = board::ProtectionMode::Off;
    board::BoardSession Reused(*Image);
    // The debugger is never waited for: a refused image is not started at all.
    board::DebugOptions NoClient;
    NoClient.AcceptTimeoutMs = 0;
    std::string NotListening;
    const auto Debugged = board::DebugBoot(*Image, On, NoClient, NotListening);
    ASSERT_TRUE(Debugged.has_value()) << NotListening;
    for (const board::BootResult &Refused : {board::Boot(*Image, On), Reused.Boot(On), *Debugged}) {
      EXPECT_FALSE(Refused.Started) << Case.Rule;
      EXPECT_TRUE(Refused.Runs.empty()) << Case.Rule;
      EXPECT_EQ(std::vector<std::string>{Rule}, board::Texts(Refused, board::NoteLevel::Problem));
      EXPECT_EQ(1, board::ExitStatusOf(Refused)) << Case.Rule;
    }
    for (const board::BootResult &Booted : {board::Boot(*Image, Off), Reused.Boot(Off)}) {
      EXPECT_TRUE(Booted.Started) << Case.Rule;
      const auto Warnings = board::Texts(Booted, board::NoteLevel::Warning);
      ASSERT_FALSE(Warnings.empty()) << Case.Rule;
      EXPECT_EQ(Rule, Warnings.front());
      EXPECT_EQ(Case.ExitWhenBooted, board::ExitStatusOf(Booted)) << Case.Rule;
    }
  }
  // The conforming image boots with protection on and no warning about it.
  const board::BootResult Clean = board::Boot(DriverImage(), {});
  EXPECT_TRUE(Clean.Started);
  EXPECT_EQ(0, board::ExitStatusOf(Clean));
}

// Reads the file as uid 65534 in a child, so that a mode-000 file is unreadable even when the
// tests run as root; returns the error the loader gave.
std::string ReadAsNobody(const std::string &Path) {
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    return "pipe failed";
  }
  const pid_t Child = fork();
  if (Child == 0) {
    close(Pipe[0]);
    std::string Error = "read succeeded";
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      Error = "cannot drop privileges";
    } else if (board::ReadFile(Path, Error)) {
      Error = "read succeeded";
    }
    (void)!write(Pipe[1], Error.data(), Error.size());
    _exit(0);
  }
  close(Pipe[1]);
  std::string Error;
  char Buffer[512];
  ssize_t Got;
  while ((Got = read(Pipe[0], Buffer, sizeof Buffer)) > 0) {
    Error.append(Buffer, static_cast<size_t>(Got));
  }
  close(Pipe[0]);
  waitpid(Child, nullptr, 0);
  return Error;
}

// A path that is not a readable image file of at most 64 MiB is refused with the reason before
// anything is read: exit 2 and one line, never an abort.
TEST(Loader, RefusesPathsThatAreNotImageFiles) {
  const TempFolder Folder;
  const std::string Directory = Folder.Path + "/image.efi";
  ASSERT_EQ(0, mkdir(Directory.c_str(), 0755));
  const std::string Fifo = Folder.Path + "/fifo.efi";
  ASSERT_EQ(0, mkfifo(Fifo.c_str(), 0644));
  // 64 MiB and one byte, sparse: refusing it must not need the bytes.
  const std::string Huge = Folder.Path + "/huge.efi";
  const int Fd = open(Huge.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(Fd, 0);
  ASSERT_EQ(0, ftruncate(Fd, 64 * 1024 * 1024 + 1));
  close(Fd);

  const std::pair<std::string, std::string> Cases[] = {
      {Directory, Directory + " is a directory, not an image file"},
      {Fifo, Fifo + " is not a regular file"},
      {Huge, Huge + " is 67108865 bytes, more than the 64 MiB an image file may have"},
      {Folder.Path + "/missing.efi",
       "cannot open " + Folder.Path + "/missing.efi: No such file or directory"},
  };
  for (const auto &[Path, Reason] : Cases) {
    std::string Error;
    EXPECT_FALSE(board::ReadFile(Path, Error).has_value()) << Path;
    EXPECT_EQ(Reason, Error);
    const Command Result = RunBoard({Path});
    EXPECT_EQ(2, Result.Exit) << Path;
    EXPECT_EQ("efi-board: " + Reason + "\n", Result.Output);
  }

  // Mode 000 in a folder others may enter: unreadable to anyone but root, so read as nobody.
  ASSERT_EQ(0, chmod(Folder.Path.c_str(), 0755));
  const std::string Locked = Folder.Write("locked.efi", DriverImage().File);
  ASSERT_EQ(0, chmod(Locked.c_str(), 0));
  EXPECT_EQ("cannot open " + Locked + ": Permission denied", ReadAsNobody(Locked));
}

// Exactly 64 MiB is still read, whole; the limit is on the size, not on the reading.
TEST(Loader, ReadsAFileOfExactly64MiB) {
  const TempFolder Folder;
  const std::string Path = Folder.Path + "/edge.efi";
  const int Fd = open(Path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(Fd, 0);
  ASSERT_EQ(0, ftruncate(Fd, 64 * 1024 * 1024));
  close(Fd);
  std::string Error;
  const auto Bytes = board::ReadFile(Path, Error);
  ASSERT_TRUE(Bytes.has_value()) << Error;
  EXPECT_EQ(64u * 1024 * 1024, Bytes->size());
}

} // namespace
