// The boot manager (UEFI 2.10 chapter 3): EFI_LOAD_OPTION and BootOrder read from golden bytes
// (sections 3.1.3 and 3.3), and boots of a gnu-efi image from a FAT ESP the test makes with
// mkfs.fat, mtools and sfdisk in its own folder: the removable-media default (3.5.1.1), a path
// given, Boot#### options in BootOrder's order.
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "BoardFixture.h"
#include "board/firmware/runtime/LoadOption.h"
#include "tests/media/MediaFixture.h"

namespace {

using boardtest::ReadImage;
using mediatest::MakeFile;
using mediatest::MustRun;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Bytes = std::vector<uint8_t>;

// Section 10.3.5.4: a media file path node for "\A" (4 + 6 bytes), then End Entire.
const Bytes FILE_A = {0x04, 0x04, 0x0A, 0x00, '\\', 0, 'A', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}

// Each EFI_LOAD_OPTION: its fields as section 3.1.3 lays them out, or the rule it breaks.
TEST(LoadOption, ParsesTheFieldsOrNamesTheRule) {
  struct Case {
    const char *Scenario;
    Bytes Option;
    const char *Problem; // null: well-formed
    uint32_t Attributes;
    std::u16string Description;
    Bytes OptionalData;
  };
  const Case CASES[] = {
      // Attributes ACTIVE, FilePathListLength 14, "T", the path, OptionalData "o\0".
      {"whole",
       Concat({{0x01, 0, 0, 0, 14, 0, 'T', 0, 0, 0}, FILE_A, {'o', 0}}),
       nullptr,
       1,
       u"T",
       {'o', 0}},
      // No OptionalData: what follows FilePathList is empty.
      {"no optional data",
       Concat({{0x00, 0x01, 0, 0, 14, 0, 0, 0}, FILE_A}),
       nullptr,
       0x100,
       u"",
       {}},
      {"short", {0x01, 0, 0, 0, 14}, "5 bytes: shorter than", 0, u"", {}},
      {"no null in Description",
       {0x01, 0, 0, 0, 14, 0, 'T', 0, 'U'},
       "Description has no null",
       0,
       u"",
       {}},
      {"FilePathListLength 0", {0x01, 0, 0, 0, 0, 0, 0, 0}, "FilePathListLength is 0", 0, u"", {}},
      {"FilePathListLength past the end",
       Concat({{0x01, 0, 0, 0, 15, 0, 0, 0}, FILE_A}),
       "FilePathListLength 15 runs past the 14 bytes",
       0,
       u"",
       {}},
      // A node Length of 2 is shorter than a node's header (section 10.3.1).
      {"node shorter than its header",
       {0x01, 0, 0, 0, 8, 0, 0, 0, 0x04, 0x04, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00},
       "has Length 2",
       0,
       u"",
       {}},
      // The list's 10 bytes hold the file node but no End Entire node.
      {"no End node",
       Concat({{0x01, 0, 0, 0, 10, 0, 0, 0}, FILE_A}),
       "ends without an End Entire Device Path node",
       0,
       u"",
       {}},
  };
  for (const Case &C : CASES) {
    std::string Problem;
    const auto Parsed = board::ParseLoadOption(C.Option, Problem);
    if (C.Problem != nullptr) {
      EXPECT_FALSE(Parsed) << C.Scenario;
      EXPECT_THAT(Problem, HasSubstr(C.Problem)) << C.Scenario;
      continue;
    }
    ASSERT_TRUE(Parsed) << C.Scenario << ": " << Problem;
    EXPECT_EQ(C.Attributes, Parsed->Attributes) << C.Scenario;
    EXPECT_EQ(C.Description, Parsed->Description) << C.Scenario;
    EXPECT_EQ(FILE_A, Parsed->FilePath) << C.Scenario;
    EXPECT_EQ(C.OptionalData, Parsed->OptionalData) << C.Scenario;
    EXPECT_EQ(std::optional<std::string>("\\A"), board::FilePathName(Parsed->FilePath));
  }
}

// Section 3.3: BootOrder is an array of UINT16, little-endian; Boot#### has four upper-case hex
// digits; section 10.3.5.4: the node's Length counts the header and the name's null.
TEST(LoadOption, BootOrderNamesAndFilePaths) {
  EXPECT_EQ(std::optional<std::vector<uint16_t>>({0x0001, 0x1A2B}),
            board::ParseBootOrder({0x01, 0x00, 0x2B, 0x1A}));
  EXPECT_FALSE(board::ParseBootOrder({0x01, 0x00, 0x02}));
  EXPECT_EQ(u"Boot1A2B", board::BootOptionName(0x1A2B));
  EXPECT_EQ(FILE_A, board::MediaFilePath("\\A"));
  // Two nodes' names joined by '\'.
  const Bytes Two = {0x04, 0x04, 0x08, 0x00, 'D', 0, 0,    0,    0x04, 0x04,
                     0x08, 0x00, 'F',  0,    0,   0, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(std::optional<std::string>("D\\F"), board::FilePathName(Two));
  // A node of another type is no file path.
  EXPECT_FALSE(board::FilePathName({0x01, 0x01, 0x06, 0x00, 0, 0, 0x7F, 0xFF, 0x04, 0x00}));
}

const char ESP_GUID[] = "0F0E0D0C-0B0A-0908-0706-050403020100";

// A 20 MiB GPT disk with one EFI system partition at block 2048 (0x8000 blocks), a FAT16 volume
// holding the echo image as \EFI\BOOT\BOOTAA64.EFI (or the test image Loader) and as
// \APPS\ECHO.EFI.
std::string EspDisk(const mediatest::Scratch &Dir, const std::string &Loader = "gnuefi-boot-echo") {
  const std::string Esp = Dir.File("esp.img");
  MakeFile(Esp, 16 << 20);
  MustRun({"mkfs.fat", "-F", "16", "-n", "ESP", Esp});
  const std::string Echo = std::string(GNUEFI_DIR) + "/gnuefi-boot-echo.efi";
  MustRun({"mmd", "-i", Esp, "::/EFI", "::/EFI/BOOT", "::/APPS"});
  MustRun({"mcopy", "-i", Esp, std::string(GNUEFI_DIR) + "/" + Loader + ".efi",
           "::/EFI/BOOT/BOOTAA64.EFI"});
  MustRun({"mcopy", "-i", Esp, Echo, "::/APPS/ECHO.EFI"});
  const std::string Disk = Dir.File("disk.img");
  MakeFile(Disk, 20 << 20);
  MustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", Disk},
          std::string("label: gpt\nstart=2048, size=32768, "
                      "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=") +
              ESP_GUID + "\n");
  mediatest::CopyInto(Disk, 2048 * 512, Esp);
  return Disk;
}

// Section 10.3.5.1: the ESP's HD() node (partition 1, start 0x800, size 0x8000, the GUID in its
// mixed-endian byte order, MBRType 2 GPT, SignatureType 2 GUID), the short form of 3.1.2.
const Bytes ESP_HD = {0x04, 0x01, 42,   0,    1,    0,    0,    0,    0x00, 0x08, 0,
                      0,    0,    0,    0,    0,    0x00, 0x80, 0,    0,    0,    0,
                      0,    0,    0x0C, 0x0D, 0x0E, 0x0F, 0x0A, 0x0B, 0x08, 0x09, 0x07,
                      0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x02, 0x02};

// Boot#### holding Attributes, Description and HD(ESP)/File(Path) with OptionalData.
board::Variable BootOption(uint16_t Number, uint32_t Attributes, const std::string &Description,
                           const std::string &Path, const Bytes &OptionalData) {
  const Bytes File = board::MediaFilePath(Path);
  const size_t ListLength = ESP_HD.size() + File.size();
  Bytes Data = {static_cast<uint8_t>(Attributes), static_cast<uint8_t>(Attributes >> 8), 0, 0,
                static_cast<uint8_t>(ListLength), static_cast<uint8_t>(ListLength >> 8)};
  for (char C : Description) {
    Data.insert(Data.end(), {static_cast<uint8_t>(C), 0});
  }
  Data.insert(Data.end(), {0, 0});
  Data.insert(Data.end(), ESP_HD.begin(), ESP_HD.end());
  Data.insert(Data.end(), File.begin(), File.end());
  Data.insert(Data.end(), OptionalData.begin(), OptionalData.end());
  return {board::BootOptionName(Number), board::EFI_GLOBAL_VARIABLE_GUID_BYTES, 7, Data};
}

board::Variable BootOrder(std::initializer_list<uint16_t> Numbers) {
  Bytes Data;
  for (uint16_t N : Numbers) {
    Data.insert(Data.end(), {static_cast<uint8_t>(N), static_cast<uint8_t>(N >> 8)});
  }
  return {u"BootOrder", board::EFI_GLOBAL_VARIABLE_GUID_BYTES, 7, Data};
}

// Every line the echo image printed to ConOut, without its CR.
std::vector<std::string> EchoLines(const board::BootResult &R) {
  std::vector<std::string> Lines;
  if (R.Console.empty()) {
    return Lines;
  }
  std::istringstream In(mediatest::Utf8(R.Console[0].Text));
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') {
      Line.pop_back();
    }
    Lines.push_back(Line);
  }
  return Lines;
}

std::vector<std::string> Tried(const board::BootResult &R) {
  std::vector<std::string> Out;
  for (const board::BootAttempt &A : R.BootTried) {
    Out.push_back(A.Option + " | " + A.Path + " | " + A.Outcome);
  }
  return Out;
}

// Each boot: what the boot manager tried, in order, and what the echo image saw.
TEST(BootManager, BootsAsAMachineDoes) {
  // UCS-2 "opt" and its null: OptionalData the image gets as LoadOptions (3.1.3).
  const Bytes OPT = {'o', 0, 'p', 0, 't', 0, 0, 0};
  struct Case {
    const char *Scenario;
    std::vector<board::Variable> Variables;
    std::string BootPath;
    std::u16string LoadOptions;
    std::vector<std::string> Tried;
    std::vector<std::string> Echo; // the lines after DeviceHandle and DeviceFileSystem
  };
  const Case CASES[] = {
      // No BootOrder: the removable-media file on the ESP (3.5.1.1), without LoadOptions.
      {"removable media",
       {},
       "",
       u"",
       {"removable media | \\EFI\\BOOT\\BOOTAA64.EFI | returned EFI_SUCCESS (0x0)"},
       {"FilePath \\EFI\\BOOT\\BOOTAA64.EFI", "LoadOptionsSize 0x0",
        "BootCurrentStatus 0x800000000000000E"}},
      // A path given, with --load-options: 6 bytes, "hi" and its null.
      {"a path given",
       {},
       "\\APPS\\ECHO.EFI",
       u"hi",
       {"--boot-path | \\APPS\\ECHO.EFI | returned EFI_SUCCESS (0x0)"},
       {"FilePath \\APPS\\ECHO.EFI", "LoadOptionsSize 0x6", "LoadOptions hi",
        "BootCurrentStatus 0x800000000000000E"}},
      // Boot0001 in BootOrder: OptionalData as LoadOptions, BootCurrent 1 (3.3).
      {"Boot0001",
       {BootOrder({1}), BootOption(1, 1, "Echo", "\\APPS\\ECHO.EFI", OPT)},
       "",
       u"",
       {"Boot0001 \"Echo\" | \\APPS\\ECHO.EFI | returned EFI_SUCCESS (0x0)"},
       {"FilePath \\APPS\\ECHO.EFI", "LoadOptionsSize 0x8", "LoadOptions opt",
        "BootCurrentStatus 0x0", "BootCurrent 0x1"}},
      // The first option names a file no volume holds: the second boots.
      {"a missing file, then the next",
       {BootOrder({2, 1}), BootOption(2, 1, "Gone", "\\EFI\\GONE.EFI", {}),
        BootOption(1, 1, "Echo", "\\APPS\\ECHO.EFI", OPT)},
       "",
       u"",
       {"Boot0002 \"Gone\" | \\EFI\\GONE.EFI | no volume holds it",
        "Boot0001 \"Echo\" | \\APPS\\ECHO.EFI | returned EFI_SUCCESS (0x0)"},
       {"FilePath \\APPS\\ECHO.EFI", "LoadOptionsSize 0x8", "LoadOptions opt",
        "BootCurrentStatus 0x0", "BootCurrent 0x1"}},
      // LOAD_OPTION_ACTIVE clear: the boot manager skips the option (3.1.3).
      {"an inactive option",
       {BootOrder({3, 1}), BootOption(3, 0, "Off", "\\APPS\\ECHO.EFI", {}),
        BootOption(1, 1, "Echo", "\\APPS\\ECHO.EFI", OPT)},
       "",
       u"",
       {"Boot0003 \"Off\" |  | skipped: LOAD_OPTION_ACTIVE is clear",
        "Boot0001 \"Echo\" | \\APPS\\ECHO.EFI | returned EFI_SUCCESS (0x0)"},
       {"FilePath \\APPS\\ECHO.EFI", "LoadOptionsSize 0x8", "LoadOptions opt",
        "BootCurrentStatus 0x0", "BootCurrent 0x1"}},
      // FilePathListLength 255 runs past the option's end: named, and the next one boots.
      {"a malformed option",
       {BootOrder({4, 1}),
        {u"Boot0004", board::EFI_GLOBAL_VARIABLE_GUID_BYTES, 7, {1, 0, 0, 0, 0xFF, 0, 0, 0}},
        BootOption(1, 1, "Echo", "\\APPS\\ECHO.EFI", OPT)},
       "",
       u"",
       {"Boot0004 |  | malformed EFI_LOAD_OPTION: FilePathListLength 255 runs past the 0 bytes "
        "after Description",
        "Boot0001 \"Echo\" | \\APPS\\ECHO.EFI | returned EFI_SUCCESS (0x0)"},
       {"FilePath \\APPS\\ECHO.EFI", "LoadOptionsSize 0x8", "LoadOptions opt",
        "BootCurrentStatus 0x0", "BootCurrent 0x1"}},
  };
  for (const Case &C : CASES) {
    mediatest::Scratch Dir;
    board::BoardConfig Config;
    Config.Disks = {{EspDisk(Dir)}};
    Config.Protection = board::ProtectionMode::Off;
    Config.Boot = true;
    Config.BootPath = C.BootPath;
    Config.LoadOptions = C.LoadOptions;
    Config.Variables = C.Variables;
    const board::BootResult R =
        board::Boot(ReadImage(std::string(GNUEFI_DIR) + "/HelloDriver.efi"), Config);
    EXPECT_EQ(C.Tried, Tried(R)) << C.Scenario;
    // Disk 1 is the ESP, the partition driver's child: the image's DeviceHandle (9.1).
    ASSERT_EQ(2u, R.Disks.size()) << C.Scenario;
    std::ostringstream Handle;
    Handle << "DeviceHandle 0x" << std::hex << std::uppercase << R.Disks[1].Handle;
    std::vector<std::string> Echo = {"LoadedImage 0x0", Handle.str(), "DeviceFileSystem 0x0"};
    Echo.insert(Echo.end(), C.Echo.begin(), C.Echo.end());
    const std::vector<std::string> Lines = EchoLines(R);
    // HelloDriver's three lines come first.
    ASSERT_GE(Lines.size(), 3u) << C.Scenario;
    EXPECT_EQ(Echo, std::vector<std::string>(Lines.begin() + 3, Lines.end())) << C.Scenario;
    ASSERT_EQ(2u, R.Runs.size()) << C.Scenario;
    // Besides the two entries the guest ran the trap stubs of the firmware's file protocol
    // that the board's file walk called.
    EXPECT_LT(R.Runs[0].AllInstructions + R.Runs[1].AllInstructions, R.GuestInstructions)
        << C.Scenario;
    for (const board::Note &N : R.Notes) {
      EXPECT_NE(board::NoteKind::BoardFault, N.Kind) << C.Scenario << ": " << N.Text;
      EXPECT_NE(board::NoteLevel::Problem, N.Level) << C.Scenario << ": " << N.Text;
    }
  }
}

// Without a disk or a driver binding the guest runs the entry alone: its instructions, each
// counted once, are all the boot's.
TEST(BootManager, TheGuestsInstructionsWithoutADisk) {
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off;
  const board::BootResult R =
      board::Boot(ReadImage(std::string(GNUEFI_DIR) + "/HelloDriver.efi"), Config);
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_GT(R.Runs[0].AllInstructions, 0u);
  EXPECT_EQ(R.Runs[0].AllInstructions, R.GuestInstructions);
}

// A malformed option and a BootOrder entry with no variable are warnings of class boot-manager.
TEST(BootManager, BrokenOptionsAreNamed) {
  mediatest::Scratch Dir;
  board::BoardConfig Config;
  Config.Disks = {{EspDisk(Dir)}};
  Config.Protection = board::ProtectionMode::Off;
  Config.Boot = true;
  Config.Variables = {BootOrder({4, 5}),
                      {u"Boot0004", board::EFI_GLOBAL_VARIABLE_GUID_BYTES, 7, {1, 0, 0}}};
  const board::BootResult R =
      board::Boot(ReadImage(std::string(GNUEFI_DIR) + "/HelloDriver.efi"), Config);
  std::vector<std::string> Named;
  for (const board::Note &N : R.Notes) {
    if (N.Kind == board::NoteKind::BootManager) {
      Named.push_back(N.Text);
    }
  }
  EXPECT_THAT(Named, ElementsAre(StartsWith("boot manager: Boot0004 is no EFI_LOAD_OPTION (UEFI "
                                            "2.10 section 3.1.3): 3 bytes"),
                                 "boot manager: BootOrder names Boot0005, which the variable "
                                 "store does not hold"));
  // Neither option started: the removable-media default boots.
  ASSERT_EQ(3u, R.BootTried.size());
  EXPECT_EQ("removable media", R.BootTried[2].Option);
  EXPECT_EQ(std::optional<unsigned>(1), R.BootTried[2].Run);
}

// Without a volume that holds the file, the attempt says so and the boot ends cleanly.
TEST(BootManager, NoVolumeHoldsTheFile) {
  mediatest::Scratch Dir;
  board::BoardConfig Config;
  Config.Disks = {{EspDisk(Dir)}};
  Config.Protection = board::ProtectionMode::Off;
  Config.Boot = true;
  Config.BootPath = "\\NONE.EFI";
  const board::BootResult R =
      board::Boot(ReadImage(std::string(GNUEFI_DIR) + "/HelloDriver.efi"), Config);
  EXPECT_EQ(std::vector<std::string>{"--boot-path | \\NONE.EFI | no volume holds it"}, Tried(R));
  EXPECT_EQ(1u, R.Runs.size());
}

// The command line: --boot-path and --load-options reach the image; the report's Boot section
// and the JSON's boot list say what was tried; a --load-options outside UTF-8 is exit 2.
TEST(BootManager, FromTheCommandLine) {
  mediatest::Scratch Dir;
  const std::string Disk = EspDisk(Dir);
  const std::string Hello = std::string(GNUEFI_DIR) + "/HelloDriver.efi";
  const std::string Json = Dir.File("out.json");
  const boardtest::Command Ran =
      boardtest::RunBoard({"--disk", Disk, "--boot-path", "APPS/ECHO.EFI", "--load-options", "a b",
                           "--json", Json, Hello});
  EXPECT_EQ(0, Ran.Exit) << Ran.Output;
  EXPECT_THAT(Ran.Output, HasSubstr("| LoadOptions a b"));
  EXPECT_THAT(Ran.Output, HasSubstr("Boot      --boot-path: \\APPS\\ECHO.EFI on disk 1, entry 2: "
                                    "returned EFI_SUCCESS (0x0)"));
  std::ifstream In(Json);
  const nlohmann::json Boot = nlohmann::json::parse(In).at("boot");
  // One attempt: the path given, loaded from the ESP (disk 1), run 1 (the second run).
  const char *const EXPECTED = R"json([{"option": "--boot-path", "path": "\\APPS\\ECHO.EFI",
      "disk": 1, "run": 1, "outcome": "returned EFI_SUCCESS (0x0)"}])json";
  EXPECT_EQ(nlohmann::json::parse(EXPECTED), Boot);
  const boardtest::Command Bad =
      boardtest::RunBoard({"--disk", Disk, "--boot", "--load-options", "\377", Hello});
  EXPECT_EQ(2, Bad.Exit) << Bad.Output;
  EXPECT_THAT(Bad.Output, HasSubstr("--load-options"));
}

// With no image on the command line the boot manager boots from the disks alone: the
// removable-media file (3.5.1.1) is the boot's first load; a loader there loads the next image
// from its own device by device path (7.4, LoadImage reads it through the firmware's FAT); a
// disk with nothing to boot is bad input (exit 2), named.
TEST(BootManager, FromTheDisksAlone) {
  struct Case {
    const char *Scenario;
    const char *Loader;
    std::string BootPath;
    std::vector<std::string> Tried;
    std::vector<std::string> Echo; // the echo's lines after DeviceHandle and DeviceFileSystem
    int Exit;
  };
  const Case CASES[] = {
      {"the removable-media file",
       "gnuefi-boot-echo",
       "",
       {"removable media | \\EFI\\BOOT\\BOOTAA64.EFI | returned EFI_SUCCESS (0x0)"},
       {"FilePath \\EFI\\BOOT\\BOOTAA64.EFI", "LoadOptionsSize 0x0",
        "BootCurrentStatus 0x800000000000000E"},
       board::EXIT_CLEAN},
      // The chain loader says ChainLoad before the echo runs and ChainStart after it returns.
      {"a loader that loads the next image from its device",
       "gnuefi-boot-chain",
       "",
       {"removable media | \\EFI\\BOOT\\BOOTAA64.EFI | returned EFI_SUCCESS (0x0)"},
       {"FilePath \\APPS\\ECHO.EFI", "LoadOptionsSize 0x0", "BootCurrentStatus 0x800000000000000E",
        "ChainStart 0x0"},
       board::EXIT_CLEAN},
      {"nothing to boot",
       "gnuefi-boot-echo",
       "\\NONE.EFI",
       {"--boot-path | \\NONE.EFI | no volume holds it"},
       {},
       board::EXIT_USAGE},
  };
  for (const Case &C : CASES) {
    mediatest::Scratch Dir;
    board::BoardConfig Config;
    Config.Disks = {{EspDisk(Dir, C.Loader)}};
    Config.Protection = board::ProtectionMode::Off;
    Config.Boot = true;
    Config.BootPath = C.BootPath;
    const board::BootResult R = board::Boot(board::ImageList{}, Config);
    EXPECT_EQ(C.Tried, Tried(R)) << C.Scenario;
    EXPECT_EQ(C.Exit, board::ExitStatusOf(R)) << C.Scenario;
    for (const board::Note &N : R.Notes) {
      EXPECT_NE(board::NoteLevel::Problem, N.Level) << C.Scenario << ": " << N.Text;
    }
    if (C.Exit == board::EXIT_USAGE) {
      EXPECT_TRUE(R.Runs.empty()) << C.Scenario;
      EXPECT_THAT(board::Texts(R, board::NoteLevel::Warning),
                  testing::Contains(StartsWith("boot manager: nothing booted: no image on the "
                                               "command line")))
          << C.Scenario;
      continue;
    }
    // One load, the boot manager's: run 0, from the ESP (disk 1).
    ASSERT_EQ(1u, R.Runs.size()) << C.Scenario;
    EXPECT_EQ("BOOTAA64.EFI", R.Runs[0].FileName) << C.Scenario;
    ASSERT_EQ(1u, R.BootTried.size()) << C.Scenario;
    EXPECT_EQ(std::optional<unsigned>(0), R.BootTried[0].Run) << C.Scenario;
    ASSERT_EQ(2u, R.Disks.size()) << C.Scenario;
    std::ostringstream Handle;
    Handle << "DeviceHandle 0x" << std::hex << std::uppercase << R.Disks[1].Handle;
    std::vector<std::string> Echo = {"LoadedImage 0x0", Handle.str(), "DeviceFileSystem 0x0"};
    Echo.insert(Echo.end(), C.Echo.begin(), C.Echo.end());
    std::vector<std::string> Lines = EchoLines(R);
    if (std::string(C.Loader) == "gnuefi-boot-chain") {
      ASSERT_FALSE(Lines.empty()) << C.Scenario;
      EXPECT_EQ("ChainLoad 0x0", Lines.front()) << C.Scenario;
      Lines.erase(Lines.begin());
    }
    EXPECT_EQ(Echo, Lines) << C.Scenario;
  }
}

// The command line: --boot with no image boots from the disk, the report says so in its first
// line and the JSON has no image and a schema-valid document; what needs an image still needs
// one, and a disk with nothing to boot is exit 2.
TEST(BootManager, FromTheDisksAloneOnTheCommandLine) {
  mediatest::Scratch Dir;
  const std::string Disk = EspDisk(Dir);
  const std::string Json = Dir.File("out.json");
  const boardtest::Command Ran = boardtest::RunBoard({"--disk", Disk, "--boot", "--json", Json});
  EXPECT_EQ(0, Ran.Exit) << Ran.Output;
  EXPECT_THAT(Ran.Output, StartsWith("Boot report for the disks alone (--boot, no image on the "
                                     "command line)\n"));
  EXPECT_THAT(Ran.Output, HasSubstr("\nLoad 1    BOOTAA64.EFI at "));
  EXPECT_THAT(Ran.Output, HasSubstr("Boot      removable media: \\EFI\\BOOT\\BOOTAA64.EFI on "
                                    "disk 1, entry 1: returned EFI_SUCCESS (0x0)"));
  std::ifstream In(Json);
  const nlohmann::json Document = nlohmann::json::parse(In);
  EXPECT_TRUE(Document.at("image").is_null());
  EXPECT_EQ(nlohmann::json::array(), Document.at("images"));
  EXPECT_EQ(0, Document.at("boot").at(0).at("run"));
  std::string Checked;
  EXPECT_EQ(0, mediatest::Run({"python3", "-c",
                               "import json, sys, jsonschema\n"
                               "jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))"
                               ".validate(json.load(open(sys.argv[2])))",
                               REPORT_SCHEMA, Json},
                              Checked))
      << Checked;
  struct Refused {
    std::vector<std::string> Args;
    int Exit;
    const char *Said;
  };
  const Refused REFUSED[] = {
      {{"--disk", Disk}, 2, "no image given"},
      {{"--disk", Disk, "--boot", "--gdb", "0"}, 2, "--gdb needs an image on the command line"},
      {{"--disk", Disk, "--boot", "--load-twice"}, 2, "--load-twice needs an image"},
      {{"--disk", Disk, "--boot-path", "NONE.EFI"}, 2, "nothing booted"},
  };
  for (const Refused &R : REFUSED) {
    const boardtest::Command Bad = boardtest::RunBoard(R.Args);
    EXPECT_EQ(R.Exit, Bad.Exit) << R.Args.back() << ": " << Bad.Output;
    EXPECT_THAT(Bad.Output, HasSubstr(R.Said)) << R.Args.back();
  }
}

} // namespace
