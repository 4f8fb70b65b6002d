// What a firmware loader lays out although the format or the board's old limits did not allow
// it, as images built by other toolchains need: SizeOfImage not rounded to SectionAlignment,
// images of many MiB, ImageBase 0 with no relocation directory, and the EFI subsystems other
// than the boot-service driver's. Each case is a patched copy of the real image (its layout:
// LoaderTest.cpp), in a temporary folder of the test's own when efi-board reads it.
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::HasSubstr;

// Optional-header offsets (PE/COFF 3.4) and the section header's VirtualSize (PE/COFF 4).
constexpr size_t IMAGE_BASE = 24, SIZE_OF_IMAGE = 56, SUBSYSTEM = 68, BASERELOC_SIZE = 112 + 44;
constexpr size_t VIRTUAL_SIZE = 8;

board::PeImage Parsed(const std::vector<uint8_t> &File) {
  std::string Error;
  auto Image = board::ParsePeImage(File, Error);
  EXPECT_TRUE(Image.has_value()) << Error;
  return Image ? *Image : board::PeImage{};
}

// .data (VA 0x3000, VirtualSize 0x78) ends at 0x3078: a SizeOfImage of 0x3078 has every section
// inside it, is not a multiple of SectionAlignment 0x1000 (PE/COFF 3.4.2), and is laid out as
// 0x4000 with a warning of the loader's; the image boots clean.
TEST(LoaderLenience, SizeOfImageIsRoundedUpWithAWarning) {
  std::vector<uint8_t> File = DriverImage().File;
  const Headers H = Locate(File);
  Patch<uint32_t>(File, H.Optional + SIZE_OF_IMAGE, 0x3078);
  const board::PeImage Image = Parsed(File);
  EXPECT_EQ(0x4000u, Image.SizeOfImage);
  EXPECT_EQ(0x3078u, Image.DeclaredSizeOfImage);
  const std::string Warning = "SizeOfImage 0x3078 is not a multiple of SectionAlignment 0x1000: "
                              "laid out as 0x4000, as firmware loaders round it";
  EXPECT_EQ(std::vector<std::string>{Warning}, Image.Warnings);

  const board::BootResult R = board::Boot(Image, {});
  EXPECT_EQ(0, board::ExitStatusOf(R));
  EXPECT_EQ(std::vector<std::string>{"loader: " + Warning},
            board::Texts(R, board::NoteLevel::Warning));
  EXPECT_EQ(4u, R.Devices.size());

  const ScratchDir Scratch;
  const std::string Path = Scratch.File("unrounded.efi");
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(File.data()), static_cast<long>(File.size()));
  const Command Run = RunBoard({Path});
  EXPECT_EQ(0, Run.Exit) << Run.Output;
  EXPECT_THAT(Run.Output, HasSubstr("\nWarnings  loader: " + Warning + "\n"));
}

// .data grown to 0xFFD000 bytes of zero-filled memory ends at 16 MiB: the image loads, and a
// second load gets a room of its own 16 MiB above the first (0x200000000 + 0x1000000).
TEST(LoaderLenience, AnImageOf16MiBLoadsTwice) {
  std::vector<uint8_t> File = DriverImage().File;
  const Headers H = Locate(File);
  Patch<uint32_t>(File, H.Field(2, VIRTUAL_SIZE), 0xFFD000);
  Patch<uint32_t>(File, H.Optional + SIZE_OF_IMAGE, 0x1000000);
  const board::PeImage Image = Parsed(File);
  EXPECT_EQ(0x1000000u, Image.SizeOfImage);
  EXPECT_TRUE(Image.Warnings.empty());
  board::BoardConfig Twice;
  Twice.LoadTwice = true;
  const board::BootResult R = board::Boot(Image, Twice);
  ASSERT_EQ(2u, R.Runs.size()) << ::testing::PrintToString(
      board::Texts(R, board::NoteLevel::Problem));
  EXPECT_EQ(0x200000000u, R.Runs[0].LoadBase);
  EXPECT_EQ(0x201000000u, R.Runs[1].LoadBase);
  EXPECT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(0u, R.Runs[0].Status);
  EXPECT_TRUE(R.Runs[1].Returned);
  EXPECT_TRUE(board::BoardFaultOf(R).empty()) << board::BoardFaultOf(R);
  EXPECT_EQ(0x1000000u, R.LoadedImages.at(0).Fields.ImageSize);
}

// ImageBase 0 and no base relocation directory: the code relocates itself (the real image's
// code is position-independent: it needs no relocation), so it loads at any base the board
// allows and boots clean at each, with 0 relocations applied.
TEST(LoaderLenience, ImageBaseZeroWithoutRelocationsLoadsAtAnyBase) {
  std::vector<uint8_t> File = DriverImage().File;
  const Headers H = Locate(File);
  Patch<uint64_t>(File, H.Optional + IMAGE_BASE, 0);
  Patch<uint32_t>(File, H.Optional + BASERELOC_SIZE - 4, 0);
  Patch<uint32_t>(File, H.Optional + BASERELOC_SIZE, 0);
  const board::PeImage Image = Parsed(File);
  EXPECT_EQ(0u, Image.ImageBase);
  EXPECT_TRUE(Image.Relocations.empty());
  for (const uint64_t Base : {0x200000000ULL, 0x340000000ULL}) {
    board::BoardConfig Config;
    Config.LoadBase = Base;
    const board::BootResult R = board::Boot(Image, Config);
    EXPECT_EQ(0, board::ExitStatusOf(R))
        << Base << ": " << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
    ASSERT_EQ(1u, R.Runs.size());
    EXPECT_EQ(Base, R.Runs[0].LoadBase);
    EXPECT_EQ(0u, R.Runs[0].RelocationsApplied);
    EXPECT_EQ(4u, R.Devices.size());
    EXPECT_EQ(Base, R.LoadedImages.at(0).Fields.ImageBase);
  }
}

// UEFI 2.10 section 2.1.1: subsystems 10 (application) and 12 (runtime driver) are EFI images
// too; the Image line names the file's own, and the loaded image protocol's memory types follow
// it (section 7.4: EfiLoaderCode 1 / EfiLoaderData 2, EfiRuntimeServicesCode 5 /
// EfiRuntimeServicesData 6).
TEST(LoaderLenience, TheImageLineShowsTheFilesSubsystem) {
  struct Case {
    uint16_t Subsystem;
    const char *Line;
    uint32_t Code, Data;
  };
  const ScratchDir Scratch;
  for (const Case &C : {Case{10, "subsystem 10 (EFI application)", 1, 2},
                        Case{11, "subsystem 11 (EFI boot-service driver)", 3, 4},
                        Case{12, "subsystem 12 (EFI runtime driver)", 5, 6}}) {
    std::vector<uint8_t> File = DriverImage().File;
    Patch<uint16_t>(File, Locate(File).Optional + SUBSYSTEM, C.Subsystem);
    const board::BootResult R = board::Boot(Parsed(File), {});
    ASSERT_EQ(1u, R.LoadedImages.size()) << C.Subsystem;
    EXPECT_EQ(C.Code, R.LoadedImages[0].Fields.ImageCodeType) << C.Subsystem;
    EXPECT_EQ(C.Data, R.LoadedImages[0].Fields.ImageDataType) << C.Subsystem;
    const std::string Path = Scratch.File("subsystem-" + std::to_string(C.Subsystem) + ".efi");
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char *>(File.data()), static_cast<long>(File.size()));
    const Command Run = RunBoard({Path});
    EXPECT_THAT(Run.Output, HasSubstr(std::string("; PE32+ AArch64, ") + C.Line + ", entry RVA"));
  }
}

// The memory-protection refusal names the rule it breaks and the option that boots the image
// anyway, in the report and in the JSON; with NX_COMPAT (0x0100) cleared from DllCharacteristics
// 0x8160 the image is not started under --protection on.
TEST(LoaderLenience, TheRefusalSaysHowToBootAnyway) {
  std::vector<uint8_t> File = DriverImage().File;
  Patch<uint16_t>(File, Locate(File).Optional + 70, 0x8060);
  const ScratchDir Scratch;
  const std::string Path = Scratch.File("no-nx.efi"), Json = Scratch.File("run.json");
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(File.data()), static_cast<long>(File.size()));
  const Command Run = RunBoard({"--protection", "on", "--json", Json, Path});
  EXPECT_EQ(1, Run.Exit);
  EXPECT_THAT(Run.Output, HasSubstr("(--protection off boots it anyway)"));
  EXPECT_THAT(Run.Output, HasSubstr("NX_COMPAT is not set in DllCharacteristics 0x8060"));
  std::ifstream In(Json);
  const auto Report = nlohmann::json::parse(In);
  EXPECT_EQ(false, Report["started"]);
  EXPECT_EQ("--protection off", Report["notStarted"]["override"]);
  EXPECT_EQ(nlohmann::json::array(
                {"memory protection: NX_COMPAT is not set in DllCharacteristics 0x8060"}),
            Report["notStarted"]["rules"]);
  // A started image has none.
  const Command Started = RunBoard({"--json", Json, DRIVER_IMAGE});
  EXPECT_EQ(0, Started.Exit);
  std::ifstream Again(Json);
  EXPECT_TRUE(nlohmann::json::parse(Again)["notStarted"].is_null());
}

} // namespace
