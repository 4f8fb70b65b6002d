// Other projects' boot loaders and tools from Debian's arm64 packages, booted on the board from
// disks each test makes in its own folder (mkfs.fat, mtools, sfdisk) to their natural end:
// systemd-boot starts its default loader entry, shim starts GRUB from its own folder, MokManager
// takes a menu choice from --keys, fallback writes a boot option from BOOTAA64.CSV and boots it,
// fwupd applies a pending update as a capsule and resets. Each asserts that end from the
// report, the JSON (checked against the report's schema) and the console text.
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/media/MediaFixture.h"

namespace {

using mediatest::MakeFile;
using mediatest::MustRun;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Bytes = std::vector<uint8_t>;

std::string Program(const std::string &Package, const std::string &Path) {
  return std::string(DEBIAN_PROGRAMS_DIR) + "/" + Package + "/" + Path;
}

std::string TestImage(const std::string &Name) {
  return std::string(GNUEFI_DIR) + "/" + Name + ".efi";
}

// UEFI 2.10 section 5.3.3: the EFI system partition's type GUID.
constexpr char ESP_TYPE[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr char ESP_GUID[] = "0F0E0D0C-0B0A-0908-0706-050403020100";

// A file for the ESP: what to copy (a path, or the text itself when Text is set) and where.
struct EspFile {
  std::string Source;
  std::string Target; // "::/EFI/BOOT/BOOTAA64.EFI"
  bool Text = false;
};

// A 40 MiB GPT disk with one EFI system partition at block 2048 (0x10000 blocks: 32 MiB),
// FAT16, holding Folders (made in order) and Files.
std::string EspDisk(const mediatest::Scratch &Dir, const std::vector<std::string> &Folders,
                    const std::vector<EspFile> &Files) {
  const std::string Esp = Dir.File("esp.img");
  MakeFile(Esp, 32 << 20);
  MustRun({"mkfs.fat", "-F", "16", "-n", "ESP", Esp});
  std::vector<std::string> Mmd = {"mmd", "-i", Esp};
  Mmd.insert(Mmd.end(), Folders.begin(), Folders.end());
  MustRun(Mmd);
  for (size_t Index = 0; Index < Files.size(); Index++) {
    std::string Source = Files[Index].Source;
    if (Files[Index].Text) {
      Source = Dir.File("text" + std::to_string(Index));
      std::ofstream(Source, std::ios::binary) << Files[Index].Source;
    }
    MustRun({"mcopy", "-i", Esp, Source, Files[Index].Target});
  }
  const std::string Disk = Dir.File("disk.img");
  MakeFile(Disk, 40 << 20);
  MustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", Disk},
          std::string("label: gpt\nstart=2048, size=65536, type=") + ESP_TYPE +
              ", uuid=" + ESP_GUID + "\n");
  mediatest::CopyInto(Disk, 2048 * 512, Esp);
  return Disk;
}

// Section 10.3.5.1: the ESP's HD() node (partition 1, start 0x800, size 0x10000, the GUID in
// its mixed-endian byte order, MBRType 2 GPT, SignatureType 2 GUID), the short form of 3.1.2.
const Bytes ESP_HD = {0x04, 0x01, 42,   0,    1,    0,    0,    0,    0x00, 0x08, 0,
                      0,    0,    0,    0,    0,    0x00, 0x00, 1,    0,    0,    0,
                      0,    0,    0x0C, 0x0D, 0x0E, 0x0F, 0x0A, 0x0B, 0x08, 0x09, 0x07,
                      0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x02, 0x02};

// Section 10.3.5.4: a media file path node for Path (UCS-2 with its null), then End Entire.
Bytes FilePathNode(const std::string &Path) {
  const size_t Length = 4 + 2 * (Path.size() + 1);
  Bytes Node = {0x04, 0x04, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
  for (char C : Path) {
    Node.insert(Node.end(), {static_cast<uint8_t>(C), 0});
  }
  Node.insert(Node.end(), {0, 0, 0x7F, 0xFF, 0x04, 0x00});
  return Node;
}

Bytes Guid(std::initializer_list<uint8_t> Mixed) { return Bytes(Mixed); }

Bytes Le32(uint32_t Value) {
  return {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8),
          static_cast<uint8_t>(Value >> 16), static_cast<uint8_t>(Value >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}

std::string Hex(const Bytes &Data) {
  std::string Out;
  for (uint8_t Byte : Data) {
    static const char DIGITS[] = "0123456789ABCDEF";
    Out += DIGITS[Byte >> 4];
    Out += DIGITS[Byte & 15];
  }
  return Out;
}

// A --variables file of one variable.
std::string VariablesFile(const mediatest::Scratch &Dir, const std::string &Name,
                          const std::string &Guid, const Bytes &Data) {
  const std::string Path = Dir.File("variables.json");
  std::ofstream(Path) << nlohmann::json{{"variables",
                                         {{{"name", Name},
                                           {"guid", Guid},
                                           {"attributes", {"NV", "BS", "RT"}},
                                           {"data", Hex(Data)}}}}};
  return Path;
}

struct Ran {
  int Exit = -1;
  std::string Output;    // the report and what efi-board said on standard error
  nlohmann::json Json;   // the --json document
  std::string ConOut;    // what the programs wrote to ConOut
  std::string Validated; // the schema check's complaint; empty when the document is valid
};

// efi-board (Program: the sanitizer build, or the release build for long runs) with Args and
// --json in the test's folder; the document is checked against the report's schema with
// Debian's python3-jsonschema.
Ran Board(const mediatest::Scratch &Dir, std::vector<std::string> Args,
          const char *Program = EFI_BOARD) {
  const std::string Json = Dir.File("run.json");
  Args.insert(Args.begin(), {Program, "--json", Json});
  Ran Out;
  Out.Exit = mediatest::Run(Args, Out.Output);
  std::ifstream In(Json);
  Out.Json = nlohmann::json::parse(In, nullptr, false);
  if (Out.Json.is_object()) {
    Out.ConOut = Out.Json["console"]["ConOut"].value("text", "");
  }
  if (mediatest::Run({"python3", "-c",
                      "import json, sys, jsonschema\n"
                      "jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))"
                      ".validate(json.load(open(sys.argv[2])))",
                      REPORT_SCHEMA, Json},
                     Out.Validated) == 0) {
    Out.Validated.clear();
  } else if (Out.Validated.empty()) {
    Out.Validated = "the schema check failed";
  }
  return Out;
}

// The one option the boot manager tried: its path and outcome.
std::string TriedOnce(const Ran &R) {
  const nlohmann::json &Boot = R.Json["boot"];
  if (Boot.size() != 1) {
    return "tried " + Boot.dump();
  }
  return Boot[0].value("path", "") + ": " + Boot[0].value("outcome", "");
}

// The variable Name the store held when the boot ended, as hex; empty when it held none.
std::string VariableAtEnd(const Ran &R, const std::string &Name) {
  for (const auto &V : R.Json["variables"]["atEnd"]) {
    if (V.value("name", "") == Name) {
      return V.value("data", "");
    }
  }
  return {};
}

// UCS-2 text and its null, as hex (the data of a CHAR16 string variable).
std::string Char16Hex(const std::string &Text) {
  Bytes Data;
  for (char C : Text) {
    Data.insert(Data.end(), {static_cast<uint8_t>(C), 0});
  }
  Data.insert(Data.end(), {0, 0});
  return Hex(Data);
}

// systemd-boot, booted as the removable-media default from the disk alone, reads
// loader/loader.conf and its entries and starts the default entry (the echo image, which
// prints its loaded image protocol and returns) with the entry's options as LoadOptions; back
// in its menu with no timeout, it waits for a key no one types, and the run ends there cleanly.
TEST(SystemdBoot, StartsItsDefaultEntryFromTheDiskAlone) {
  mediatest::Scratch Dir;
  const std::string Disk =
      EspDisk(Dir, {"::/EFI", "::/EFI/BOOT", "::/loader", "::/loader/entries", "::/apps"},
              {{Program("systemd-boot-efi", "usr/lib/systemd/boot/efi/systemd-bootaa64.efi"),
                "::/EFI/BOOT/BOOTAA64.EFI"},
               {TestImage("gnuefi-boot-echo"), "::/apps/echo.efi"},
               {"default echo.conf\ntimeout 0\n", "::/loader/loader.conf", true},
               {"title Echo\nefi /apps/echo.efi\noptions from-entry\n",
                "::/loader/entries/echo.conf", true},
               {"title Other\nefi /apps/echo.efi\noptions other-entry\n",
                "::/loader/entries/other.conf", true}});
  const Ran R = Board(Dir, {"--disk", Disk, "--boot"});
  EXPECT_EQ(0, R.Exit) << R.Output;
  EXPECT_EQ("", R.Validated);
  ASSERT_TRUE(R.Json.is_object()) << R.Output;
  EXPECT_THAT(R.Output, StartsWith("Boot report for the disks alone"));
  // The default entry's program, loaded from the ESP by device path (UEFI 2.10 section 7.4),
  // with "from-entry" as LoadOptions: 10 characters and the null, 22 bytes.
  EXPECT_THAT(R.ConOut, HasSubstr("FilePath \\apps\\echo.efi\r\n"));
  EXPECT_THAT(R.ConOut, HasSubstr("LoadOptionsSize 0x16\r\nLoadOptions from-entry\r\n"));
  EXPECT_THAT(R.ConOut, Not(HasSubstr("other-entry")));
  // systemd-boot's Boot Loader Interface: the entry it selected, as CHAR16 text.
  EXPECT_EQ(Char16Hex("echo.conf"), VariableAtEnd(R, "LoaderEntrySelected"));
  EXPECT_THAT(TriedOnce(R), StartsWith("\\EFI\\BOOT\\BOOTAA64.EFI: ended: "));
  EXPECT_THAT(TriedOnce(R), HasSubstr("waited for a key; none left"));
  EXPECT_EQ(nlohmann::json::array(), R.Json["problems"]) << R.Output;
}

// shim, started from its own folder (\EFI\debian\shimaa64.efi, as Debian installs it), finds
// its second stage beside it and starts GRUB (the monolithic grubaa64.efi); GRUB, with no
// configuration to read, greets and waits at its prompt for a key no one types. Shim hashes
// GRUB's 4 MB before it starts it, hundreds of millions of instructions: the release board.
TEST(Shim, StartsGrubFromItsOwnFolder) {
  mediatest::Scratch Dir;
  const std::string Disk = EspDisk(
      Dir, {"::/EFI", "::/EFI/BOOT", "::/EFI/debian"},
      {{Program("shim-unsigned", "usr/lib/shim/shimaa64.efi"), "::/EFI/debian/shimaa64.efi"},
       {Program("grub-efi-arm64-bin", "usr/lib/grub/arm64-efi/monolithic/grubaa64.efi"),
        "::/EFI/debian/grubaa64.efi"}});
  const Ran R = Board(
      Dir, {"--disk", Disk, "--boot-path", "\\EFI\\debian\\shimaa64.efi", "--budget", "2000000000"},
      RELEASE_BOARD);
  EXPECT_EQ(0, R.Exit) << R.Output;
  EXPECT_EQ("", R.Validated);
  ASSERT_TRUE(R.Json.is_object()) << R.Output;
  // GRUB's start: its greeting, its version line and its prompt.
  EXPECT_THAT(R.ConOut, StartsWith("Welcome to GRUB!"));
  EXPECT_THAT(R.ConOut, HasSubstr("GNU GRUB  version 2."));
  EXPECT_THAT(R.ConOut, HasSubstr("grub> "));
  // Shim hands GRUB its own loaded image protocol, pointed at the file it loaded.
  EXPECT_THAT(R.Output, HasSubstr("FilePath \\EFI\\debian\\grubaa64.efi"));
  EXPECT_THAT(TriedOnce(R), StartsWith("\\EFI\\debian\\shimaa64.efi: ended: "));
  EXPECT_THAT(TriedOnce(R), HasSubstr("waited for a key; none left"));
  EXPECT_EQ(nlohmann::json::array(), R.Json["problems"]) << R.Output;
}

// MokManager (mmaa64.efi) takes its menu choices from --keys: a key stops its countdown,
// "Enroll key from disk" browses the ESP to a DER certificate the test made with openssl,
// "Continue" and "Yes" enroll it into MokList, and "Reboot" resets the machine.
TEST(MokManager, EnrollsAKeyChosenFromTheMenu) {
  mediatest::Scratch Dir;
  const std::string Der = Dir.File("mok.der");
  MustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
           Dir.File("mok.key"), "-outform", "DER", "-out", Der, "-days", "30", "-subj",
           "/CN=board test key"});
  const std::string Disk =
      EspDisk(Dir, {"::/EFI", "::/EFI/BOOT", "::/EFI/debian"},
              {{Program("shim-unsigned", "usr/lib/shim/mmaa64.efi"), "::/EFI/debian/mmaa64.efi"},
               {Der, "::/EFI/debian/mok.der"}});
  // A key for the countdown; the second item; the one volume; \EFI; its third entry, debian/;
  // its third, mok.der; Continue; Yes; Reboot.
  const std::string KEYS = " {down}\n\n\n{down}{down}\n{down}{down}\n{down}\n{down}\n\n";
  const Ran R =
      Board(Dir, {"--disk", Disk, "--boot-path", "\\EFI\\debian\\mmaa64.efi", "--keys", KEYS});
  EXPECT_EQ(0, R.Exit) << R.Output;
  EXPECT_EQ("", R.Validated);
  ASSERT_TRUE(R.Json.is_object()) << R.Output;
  EXPECT_THAT(R.ConOut, HasSubstr("Enroll the key(s)?"));
  // UEFI 2.10 section 32.4.1: one EFI_SIGNATURE_LIST of type EFI_CERT_X509_GUID, its size (28
  // bytes of header, the 16-byte owner and the certificate), no signature header, one
  // signature of owner and certificate, the owner shim's GUID 605DAB50-E046-4300-ABB6-...
  const Bytes Cert = mediatest::ReadFile(Der);
  const auto Size = static_cast<uint32_t>(Cert.size());
  const Bytes List = Concat({Guid({0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A, 0x87, 0xB5, 0xAB,
                                   0x15, 0x5C, 0x2B, 0xF0, 0x72}),
                             Le32(28 + 16 + Size), Le32(0), Le32(16 + Size),
                             Guid({0x50, 0xAB, 0x5D, 0x60, 0x46, 0xE0, 0x00, 0x43, 0xAB, 0xB6, 0x3D,
                                   0xD8, 0x10, 0xDD, 0x8B, 0x23}),
                             Cert});
  EXPECT_EQ(Hex(List), VariableAtEnd(R, "MokList"));
  EXPECT_THAT(TriedOnce(R), HasSubstr("ended: the driver reset the system with ResetSystem("
                                      "EfiResetWarm"));
  EXPECT_EQ(nlohmann::json::array(), R.Json["problems"]) << R.Output;
}

// fallback (fbaa64.efi, beside the removable-media file) reads each \EFI\*\BOOTAA64.CSV (UCS-2:
// file, description, options, comment), writes Boot0000 and BootOrder for the line it finds,
// boots that option (the echo image, with the options as LoadOptions) and resets.
TEST(Fallback, WritesABootOptionFromTheCsvAndBootsIt) {
  mediatest::Scratch Dir;
  std::string Csv = "\xFF\xFE"; // the byte order mark, then UCS-2 little-endian
  for (char C : std::string("echo.efi,Echo,from-csv,Echo started by fallback\n")) {
    Csv += C;
    Csv += '\0';
  }
  const std::string Disk =
      EspDisk(Dir, {"::/EFI", "::/EFI/BOOT", "::/EFI/debian"},
              {{Program("shim-unsigned", "usr/lib/shim/fbaa64.efi"), "::/EFI/BOOT/fbaa64.efi"},
               {TestImage("gnuefi-boot-echo"), "::/EFI/debian/echo.efi"},
               {Csv, "::/EFI/debian/BOOTAA64.CSV", true}});
  const Ran R = Board(Dir, {"--disk", Disk, "--boot-path", "\\EFI\\BOOT\\fbaa64.efi"});
  EXPECT_EQ(0, R.Exit) << R.Output;
  EXPECT_EQ("", R.Validated);
  ASSERT_TRUE(R.Json.is_object()) << R.Output;
  EXPECT_THAT(R.ConOut, HasSubstr("FilePath \\EFI\\debian\\echo.efi\r\n"));
  EXPECT_THAT(R.ConOut, HasSubstr("LoadOptions from-csv\r\n"));
  // UEFI 2.10 section 3.1.3: LOAD_OPTION_ACTIVE, FilePathListLength 92 (the short form of
  // section 3.1.2 that begins with the partition's HD() node of 42 bytes, the file node of 46,
  // End of 4), "Echo", the path, and the options with their null as OptionalData.
  const Bytes Option =
      Concat({{0x01, 0x00, 0x00, 0x00, 92, 0x00},
              {'E', 0, 'c', 0, 'h', 0, 'o', 0, 0, 0},
              ESP_HD,
              FilePathNode("\\EFI\\debian\\echo.efi"),
              {'f', 0, 'r', 0, 'o', 0, 'm', 0, '-', 0, 'c', 0, 's', 0, 'v', 0, 0, 0}});
  EXPECT_EQ(Hex(Option), VariableAtEnd(R, "Boot0000"));
  EXPECT_EQ("0000", VariableAtEnd(R, "BootOrder"));
  EXPECT_THAT(TriedOnce(R), HasSubstr("ended: the driver reset the system with ResetSystem("));
  EXPECT_EQ(nlohmann::json::array(), R.Json["problems"]) << R.Output;
}

// fwupd's capsule loader with an update pending, as fwupd leaves it: a fwupd-GUID-0 variable
// (vendor 0ABBA7DC-E516-4167-BBF5-4D9D1C739416) holding FWUP_UPDATE_INFO version 7 with
// FWUPDATE_ATTEMPT_UPDATE, the capsule's GUID and flags and the short-form path of the capsule
// file on the ESP. It reads the file, asks QueryCapsuleCapabilities, hands the capsule to
// UpdateCapsule (the report records it), marks the update attempted and resets.
TEST(Fwupd, AppliesAPendingUpdateAsACapsuleAndResets) {
  mediatest::Scratch Dir;
  // The capsule's GUID DDC0EE61-E7F0-4E7D-ACC5-C070A398838E in its mixed-endian byte order.
  const Bytes CapsuleGuid = {0x61, 0xEE, 0xC0, 0xDD, 0xF0, 0xE7, 0x7D, 0x4E,
                             0xAC, 0xC5, 0xC0, 0x70, 0xA3, 0x98, 0x83, 0x8E};
  // UEFI 2.10 section 8.5.3.1: EFI_CAPSULE_HEADER (GUID, HeaderSize 28, Flags 0,
  // CapsuleImageSize 64), then 36 bytes of payload.
  Bytes Capsule = Concat({CapsuleGuid, Le32(28), Le32(0), Le32(64)});
  for (uint8_t Byte = 0; Byte < 36; Byte++) {
    Capsule.push_back(Byte);
  }
  const std::string CapsuleFile = Dir.File("fw.cap");
  mediatest::WriteFile(CapsuleFile, Capsule);
  const std::string Path = "\\EFI\\debian\\fw\\fwupd.cap";
  // FWUP_UPDATE_INFO, packed: version 7, the GUID, capsule_flags PERSIST_ACROSS_RESET
  // (0x10000), hw_inst 0, time_attempted zero, status FWUPDATE_ATTEMPT_UPDATE, the path.
  const Bytes Info = Concat({Le32(7), CapsuleGuid, Le32(0x10000), Bytes(8, 0), Bytes(16, 0),
                             Le32(1), ESP_HD, FilePathNode(Path)});
  const std::string Variables = VariablesFile(Dir, "fwupd-ddc0ee61-e7f0-4e7d-acc5-c070a398838e-0",
                                              "0ABBA7DC-E516-4167-BBF5-4D9D1C739416", Info);
  const std::string Disk =
      EspDisk(Dir, {"::/EFI", "::/EFI/debian", "::/EFI/debian/fw"},
              {{Program("fwupd-unsigned", "usr/libexec/fwupd/efi/fwupdaa64.efi"),
                "::/EFI/debian/fwupdaa64.efi"},
               {CapsuleFile, "::/EFI/debian/fw/fwupd.cap"}});
  const Ran R = Board(Dir, {"--disk", Disk, "--variables", Variables, "--boot-path",
                            "\\EFI\\debian\\fwupdaa64.efi"});
  EXPECT_EQ(0, R.Exit) << R.Output;
  EXPECT_EQ("", R.Validated);
  ASSERT_TRUE(R.Json.is_object()) << R.Output;
  EXPECT_THAT(R.ConOut, StartsWith("fwupd-efi version "));
  // The capsule as UpdateCapsule took it: the file's header with the update's flags.
  ASSERT_EQ(1u, R.Json["capsules"].size()) << R.Output;
  const nlohmann::json &Taken = R.Json["capsules"][0];
  EXPECT_EQ("DDC0EE61-E7F0-4E7D-ACC5-C070A398838E", Taken.value("guid", ""));
  EXPECT_EQ("0x10000", Taken.value("flags", ""));
  EXPECT_EQ(28, Taken.value("headerSize", 0));
  EXPECT_EQ(64, Taken.value("imageSize", 0));
  EXPECT_EQ("EFI_SUCCESS", Taken.value("statusName", ""));
  // The update marked FWUPDATE_ATTEMPTED (status at offset 48 of the record) before the reset.
  const std::string After = VariableAtEnd(R, "fwupd-ddc0ee61-e7f0-4e7d-acc5-c070a398838e-0");
  ASSERT_GE(After.size(), 2 * 52u) << After;
  EXPECT_EQ("02000000", After.substr(2 * 48, 8));
  EXPECT_THAT(TriedOnce(R), HasSubstr("ended: the driver reset the system with ResetSystem("));
  EXPECT_EQ(nlohmann::json::array(), R.Json["problems"]) << R.Output;
}

} // namespace
