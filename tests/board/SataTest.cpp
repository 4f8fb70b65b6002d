// SATA disks behind the published controllers, driven by AArch64 code: the project's driver
// programs and publishes the four controllers, the AHCI probe (tests/board/drivers) binds each
// published handle, resets the HBA, starts port 0 and issues IDENTIFY DEVICE and READ DMA EXT of
// sector 0 (AHCI 1.3.1, ATA8-ACS); the board reports each port's link, disk and commands.
#include <gmock/gmock.h>

#include <fstream>

#include "BoardFixture.h"
#include "tests/SocFacts.h"

namespace {

using namespace boardtest;
using ::testing::HasSubstr;
using ::testing::Not;

using socfacts::SATA_BASE_TEXTS;

// A disk of 2048 sectors whose sector 0 starts with 0xD0 + Controller, then 1 to 7.
std::string MakeDisk(const ScratchDir &Dir, unsigned Controller) {
  const std::string Path = Dir.File("disk" + std::to_string(Controller) + ".img");
  std::vector<char> Bytes(2048 * 512);
  Bytes[0] = static_cast<char>(0xD0 + Controller);
  for (unsigned Byte = 1; Byte < 8; Byte++) {
    Bytes[Byte] = static_cast<char>(Byte);
  }
  std::ofstream(Path, std::ios::binary)
      .write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  return Path;
}

board::BootResult BootWith(const std::vector<std::string> &Names, const board::BoardConfig &C) {
  std::vector<board::PeImage> Files;
  for (const std::string &Name : Names) {
    Files.push_back(ReadImage(Name));
  }
  board::ImageList Images;
  for (const board::PeImage &File : Files) {
    Images.push_back(&File);
  }
  return board::Boot(Images, C);
}

std::string ConOut(const board::BootResult &R) {
  std::string Text;
  for (char16_t Char : R.Console.at(0).Text) {
    Text += Char == u'\r' ? "" : std::string(1, static_cast<char>(Char));
  }
  return Text;
}

// What the probe says of a controller whose disk answered: the model and 2048 (0x800) sectors
// from IDENTIFY DEVICE words 27-46 and 100-103, then sector 0's first eight bytes.
std::string Answered(unsigned Controller) {
  const char *Digits = "0123456789ABCDEF";
  return std::string("AHCI probe: ") + SATA_BASE_TEXTS[Controller] +
         " model EFI-BOARD SATA DISK, 0x800 sectors, sector 0: 0x" + "D" + Digits[Controller] +
         " 0x01 0x02 0x03 0x04 0x05 0x06 0x07\n";
}

const std::string PROBE = std::string(MISBEHAVE_DIR) + "/ahci-probe.efi";

// A disk on each controller in turn: only that one answers; the others have no device, so the
// probe finds no link there. Each port served exactly the probe's two commands.
TEST(SataOnBoard, ADiskOnEachController) {
  for (unsigned Controller = 0; Controller < 4; Controller++) {
    ScratchDir Dir;
    board::BoardConfig Config;
    Config.Sata = {{Controller, {MakeDisk(Dir, Controller)}}};
    const board::BootResult R = BootWith({DRIVER_IMAGE, PROBE}, Config);
    const std::string Text = ConOut(R);
    EXPECT_THAT(Text, HasSubstr(Answered(Controller))) << Controller;
    for (unsigned Other = 0; Other < 4; Other++) {
      if (Other != Controller) {
        EXPECT_THAT(Text, HasSubstr(std::string("AHCI probe: ") + SATA_BASE_TEXTS[Other] +
                                    " failed: no link: PxSSTS.DET is not 3"))
            << Controller;
      }
    }
    ASSERT_EQ(4u, R.Sata.size());
    const board::SataPortStatus &Port = R.Sata[Controller].Ports.at(0);
    EXPECT_TRUE(Port.HasDisk);
    EXPECT_TRUE(Port.Link);
    EXPECT_EQ(1024u * 1024u, Port.Bytes);
    EXPECT_EQ((std::map<std::string, uint64_t>{{"IDENTIFY DEVICE", 1}, {"READ DMA EXT", 1}}),
              Port.Served);
    EXPECT_TRUE(Port.Rules.empty());
    EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
  }
}

// The second publication fails (UEFI 7.3: an install status the driver returns): the driver
// stops there, so the disk on the second controller is never found while the first one's is.
TEST(SataOnBoard, AFailedPublicationHidesThatControllersDisk) {
  ScratchDir Dir;
  board::BoardConfig Config;
  Config.Sata = {{0, {MakeDisk(Dir, 0)}}, {1, {MakeDisk(Dir, 1)}}};
  Config.InstallStatuses[2] = 0x8000000000000009; // EFI_OUT_OF_RESOURCES
  const board::BootResult R = BootWith({DRIVER_IMAGE, PROBE}, Config);
  const std::string Text = ConOut(R);
  EXPECT_THAT(Text, HasSubstr(Answered(0)));
  EXPECT_THAT(Text, Not(HasSubstr(SATA_BASE_TEXTS[1])));
  EXPECT_TRUE(R.Sata[1].Ports[0].Served.empty());
  EXPECT_FALSE(R.Sata[1].Touched);
}

// An image that leaves the third controller without its vendor program: a disk there never gets
// a link, and the board names the register that was not programmed; the other disks answer.
TEST(SataOnBoard, ASkippedVendorProgramKeepsTheLinkDown) {
  ScratchDir Dir;
  board::BoardConfig Config;
  for (unsigned Controller = 0; Controller < 4; Controller++) {
    Config.Sata.push_back({Controller, {MakeDisk(Dir, Controller)}});
  }
  const board::BootResult R =
      board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/skips-vendor-program.efi"), Config);
  const std::string Text = ConOut(R);
  for (unsigned Controller : {0U, 1U, 3U}) {
    EXPECT_THAT(Text, HasSubstr(Answered(Controller)));
  }
  EXPECT_THAT(Text, HasSubstr("AHCI probe: 0x3210000 failed: no link: PxSSTS.DET is not 3"));
  const board::SataPortStatus &Port = R.Sata[2].Ports.at(0);
  EXPECT_FALSE(Port.Link);
  EXPECT_THAT(Port.Down, HasSubstr("vendor register 0xA8 holds 0x00000000, not 0xA003FFFE"));
  const auto Warnings = board::Texts(R, board::NoteLevel::Warning);
  EXPECT_THAT(Warnings, ::testing::Contains(HasSubstr(
                            "SATA 0x03210000 port 0: HBA reset found no link: vendor register "
                            "0xA8 holds 0x00000000")));
}

// A disk file the board cannot use is bad input: exit 2 before anything boots, the file named.
TEST(SataOnBoard, BadDiskFilesAreRefused) {
  ScratchDir Dir;
  std::ofstream(Dir.File("empty.img"));
  std::ofstream(Dir.File("odd.img")) << std::string(1000, 'x');
  const std::pair<std::string, std::string> Cases[] = {
      {"0=" + Dir.File("missing.img"), "cannot open disk"},
      {"0=" + Dir.File("empty.img"), "is empty"},
      {"1=" + Dir.File("odd.img"), "does not divide its size 1000"},
      {"4=" + Dir.File("odd.img"), "bad value for --sata"},
      {"0x3000000=" + Dir.File("odd.img"), "bad value for --sata"},
  };
  for (const auto &[Value, Message] : Cases) {
    const Command Result = RunBoard({DRIVER_IMAGE, "--sata", Value});
    EXPECT_EQ(2, Result.Exit) << Value << ": " << Result.Output;
    EXPECT_THAT(Result.Output, HasSubstr(Message)) << Value;
    EXPECT_THAT(Result.Output, Not(HasSubstr("Load 1"))) << Value << ": nothing booted";
  }
}

// The report and the JSON: the disk's port with its link, file, model and the commands served.
TEST(SataOnBoard, ReportedPerPort) {
  ScratchDir Dir;
  const std::string Disk = MakeDisk(Dir, 2);
  const std::string Json = Dir.File("boot.json");
  const Command Result =
      RunBoard({DRIVER_IMAGE, PROBE, "--sata", "0x03210000=" + Disk, "--json", Json});
  EXPECT_EQ(0, Result.Exit) << Result.Output;
  EXPECT_THAT(Result.Output, HasSubstr("          2 0x3210000     0     up\n"));
  EXPECT_THAT(Result.Output,
              HasSubstr("disk " + Disk + ", 2048 sectors, EFI-BOARD SATA DISK, read-only"));
  EXPECT_THAT(Result.Output, HasSubstr("commands: IDENTIFY DEVICE 1, READ DMA EXT 1\n"));
  std::ifstream In(Json);
  const std::string Text((std::istreambuf_iterator<char>(In)), {});
  EXPECT_THAT(Text, HasSubstr("\"READ DMA EXT\": 1"));
  EXPECT_THAT(Text, HasSubstr("\"model\": \"EFI-BOARD SATA DISK\""));
}

} // namespace
