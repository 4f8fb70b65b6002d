// GRUB (grub-efi-arm64-bin's monolithic grubaa64.efi, and an image grub-mkimage makes from the
// package's modules), the Linux kernel's EFI stub (linux-image-arm64's vmlinuz) and rEFInd's
// ext2 and ext4 drivers, each booted on the board to its natural end from disks the test makes
// in its own folder (mkfs.fat and mtools, mke2fs -d, sfdisk, dtc), the end read from the
// board's report, its JSON and the console text.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/media/MediaFixture.h"

namespace {

using mediatest::MakeFile;
using mediatest::MustRun;
using mediatest::Scratch;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The budget of each entry: GRUB's menu draws for about 135 million instructions.
const char BUDGET[] = "4000000000";
// UEFI 2.10 section 5.3.3: the EFI system partition's and Linux's partition type GUIDs.
const char ESP_TYPE[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char LINUX_TYPE[] = "0FC63DAF-8483-4772-8E3D-3D69D8477DE4";

std::string Program(const std::string &Relative) {
  return std::string(DEBIAN_PROGRAMS_DIR) + "/" + Relative;
}

std::string GrubModules() { return Program("grub-efi-arm64-bin/usr/lib/grub/arm64-efi"); }

void WriteText(const std::string &Path, const std::string &Text) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
}

// A FAT volume of MiB megabytes (mkfs.fat -F Bits) with Dirs made and Files copied in, each
// {host file, path on the volume}.
std::string FatVolume(const Scratch &Dir, const std::string &Name, uint64_t MiB,
                      const std::string &Bits, const std::vector<std::string> &Dirs,
                      const std::vector<std::pair<std::string, std::string>> &Files) {
  const std::string Image = Dir.File(Name);
  MakeFile(Image, MiB << 20);
  MustRun({"mkfs.fat", "-F", Bits, "-n", "ESP", Image});
  if (!Dirs.empty()) {
    std::vector<std::string> Mmd = {"mmd", "-i", Image};
    Mmd.insert(Mmd.end(), Dirs.begin(), Dirs.end());
    MustRun(Mmd);
  }
  for (const auto &[From, To] : Files) {
    MustRun({"mcopy", "-i", Image, From, To});
  }
  return Image;
}

// An ext2 or ext4 volume of MiB megabytes holding Root's tree (mke2fs -d).
std::string ExtVolume(const Scratch &Dir, const std::string &Name, const std::string &Type,
                      uint64_t MiB, const std::string &Root) {
  const std::string Image = Dir.File(Name);
  MakeFile(Image, MiB << 20);
  MustRun({"mke2fs", "-q", "-t", Type, "-d", Root, Image});
  return Image;
}

// A GPT disk whose partitions, from block 2048 on, hold each volume {type GUID, image} in turn.
std::string GptDisk(const Scratch &Dir,
                    const std::vector<std::pair<std::string, std::string>> &Parts) {
  std::string Script = "label: gpt\n";
  uint64_t Start = 2048;
  std::vector<std::pair<uint64_t, std::string>> Placed;
  for (const auto &[Type, Image] : Parts) {
    const uint64_t Blocks = std::filesystem::file_size(Image) / 512;
    Script += "start=" + std::to_string(Start) + ", size=" + std::to_string(Blocks) +
              ", type=" + Type + "\n";
    Placed.emplace_back(Start, Image);
    Start += Blocks;
  }
  const std::string Disk = Dir.File("disk.img");
  MakeFile(Disk, (Start + 2048) * 512); // room for the backup GPT at the end
  MustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", Disk}, Script);
  for (const auto &[At, Image] : Placed) {
    MustRun({"dd", "if=" + Image, "of=" + Disk, "bs=512", "seek=" + std::to_string(At),
             "conv=notrunc", "status=none"});
  }
  return Disk;
}

struct Ran {
  int Exit = -1;
  std::string Report; // the report and whatever else the board printed
  json Json;
};

// The board on Args and the project's driver image, with --json in Dir; the JSON must pass the
// report's schema.
Ran RunBoard(const Scratch &Dir, std::vector<std::string> Args, const char *Board = EFI_BOARD) {
  const std::string Json = Dir.File("run.json");
  std::vector<std::string> Argv = {Board, "--json", Json};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  Argv.push_back(DRIVER_IMAGE);
  Ran Out;
  Out.Exit = mediatest::Run(Argv, Out.Report);
  std::ifstream In(Json);
  Out.Json = json::parse(In, nullptr, false);
  std::string Checked;
  EXPECT_EQ(0, mediatest::Run({"python3", "-c",
                               "import json, sys, jsonschema\n"
                               "jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))"
                               ".validate(json.load(open(sys.argv[2])))",
                               REPORT_SCHEMA, Json},
                              Checked))
      << Checked;
  return Out;
}

std::string ConOut(const Ran &R) {
  return R.Json.at("console").at("ConOut").at("text").get<std::string>();
}

// How the last run ended by its own choice (ResetSystem, no key left), or its hand-over.
std::string LastReset(const Ran &R) {
  const json &Last = R.Json.at("runs").back();
  return Last.at("reset").is_string() ? Last.at("reset").get<std::string>() : "";
}

void ExpectCleanEnd(const Ran &R) {
  EXPECT_EQ(0, R.Exit) << R.Report;
  EXPECT_THAT(R.Json.at("problems"), IsEmpty()) << R.Report;
  EXPECT_TRUE(R.Json.at("boardFault").is_null() || R.Json.at("boardFault") == "") << R.Report;
}

// The removable-media boot from the ESP (disk 1, partition 1): its one attempt, run 1, which
// ended the boot as Ended begins (UEFI 2.10 section 3.5.1.1).
void ExpectBootedFromTheEsp(const Ran &R, const std::string &Ended) {
  const json &Boot = R.Json.at("boot");
  ASSERT_EQ(1u, Boot.size()) << Boot;
  json Attempt = Boot[0];
  const std::string Outcome = Attempt.at("outcome").get<std::string>();
  EXPECT_THAT(Outcome, StartsWith("ended: " + Ended));
  Attempt.erase("outcome");
  const json Expected = json::parse(R"({"option": "removable media",
      "path": "\\EFI\\BOOT\\BOOTAA64.EFI", "disk": 1, "run": 1})");
  EXPECT_EQ(Expected, Attempt);
}

// The files GRUB reads: one on the FAT ESP, one on an ext4 partition.
const char FAT_TEXT[] = "a file on the FAT partition";
const char EXT_TEXT[] = "a file on the ext4 partition";

// GRUB the two ways Debian ships it, booted from \EFI\BOOT\BOOTAA64.EFI on a GPT disk's ESP: the
// grub.cfg the ESP holds runs, reads a file from the ESP and one from the ext4 partition, and
// halts (GRUB's halt is ResetSystem(EfiResetShutdown), UEFI 2.10 section 8.5.1).
TEST(Grub, RunsItsConfigFromTheEspAndReadsFatAndExt) {
  const std::string Config = "insmod part_gpt\ninsmod fat\ninsmod ext2\n"
                             "echo \"grub.cfg ran from the ESP\"\n"
                             "cat (hd0,gpt1)/fat.txt\ncat (hd0,gpt2)/ext.txt\nhalt\n";
  struct Case {
    const char *Scenario;
    bool Monolithic;
  };
  for (const Case &C : {Case{"grubaa64.efi", true}, Case{"grub-mkimage", false}}) {
    SCOPED_TRACE(C.Scenario);
    Scratch Dir;
    WriteText(Dir.File("grub.cfg"), Config);
    WriteText(Dir.File("fat.txt"), std::string(FAT_TEXT) + "\n");
    std::filesystem::create_directory(Dir.File("ext"));
    WriteText(Dir.File("ext/ext.txt"), std::string(EXT_TEXT) + "\n");
    std::vector<std::string> Dirs = {"::/EFI", "::/EFI/BOOT"};
    std::vector<std::pair<std::string, std::string>> Files = {{Dir.File("fat.txt"), "::/fat.txt"}};
    if (C.Monolithic) {
      // Its built-in configuration sources $prefix/grub.cfg, $prefix being /EFI/debian.
      Dirs.push_back("::/EFI/debian");
      Files.push_back({GrubModules() + "/monolithic/grubaa64.efi", "::/EFI/BOOT/BOOTAA64.EFI"});
      Files.push_back({Dir.File("grub.cfg"), "::/EFI/debian/grub.cfg"});
    } else {
      // Only the partition map and FAT in the image: normal.mod, ext2.mod, cat.mod and the rest
      // are loaded from $prefix/arm64-efi on the ESP and run from EfiLoaderCode pages.
      MustRun({"grub-mkimage", "-O", "arm64-efi", "-d", GrubModules(), "-p", "/boot/grub", "-o",
               Dir.File("grub.efi"), "part_gpt", "fat"});
      Dirs.insert(Dirs.end(), {"::/boot", "::/boot/grub", "::/boot/grub/arm64-efi"});
      Files.push_back({Dir.File("grub.efi"), "::/EFI/BOOT/BOOTAA64.EFI"});
      Files.push_back({Dir.File("grub.cfg"), "::/boot/grub/grub.cfg"});
      for (const auto &Entry : std::filesystem::directory_iterator(GrubModules())) {
        const std::string Extension = Entry.path().extension();
        if (Extension == ".mod" || Extension == ".lst") {
          Files.push_back({Entry.path(), "::/boot/grub/arm64-efi/"});
        }
      }
    }
    const std::string Esp = FatVolume(Dir, "esp.img", 32, "16", Dirs, Files);
    const std::string Ext = ExtVolume(Dir, "ext.img", "ext4", 8, Dir.File("ext"));
    const std::string Disk = GptDisk(Dir, {{ESP_TYPE, Esp}, {LINUX_TYPE, Ext}});
    const Ran R = RunBoard(Dir, {"--budget", BUDGET, "--disk", Disk, "--boot"});
    ExpectCleanEnd(R);
    const char *const HALTED = "the driver reset the system with "
                               "ResetSystem(EfiResetShutdown, EFI_SUCCESS)";
    ExpectBootedFromTheEsp(R, HALTED);
    EXPECT_THAT(LastReset(R), StartsWith(HALTED));
    const std::string Text = ConOut(R);
    EXPECT_THAT(Text, HasSubstr("grub.cfg ran from the ESP"));
    EXPECT_THAT(Text, HasSubstr(FAT_TEXT));
    EXPECT_THAT(Text, HasSubstr(EXT_TEXT));
    EXPECT_THAT(Text, Not(HasSubstr("error:"))); // every module and file was found
    EXPECT_THAT(R.Report, HasSubstr("Entry 2   ended: the driver reset the system with "
                                    "ResetSystem(EfiResetShutdown, EFI_SUCCESS)"));
  }
}

// GRUB's menu (timeout=-1: it waits for a key) on keys from --keys: Enter starts the first
// entry, Down then Enter the second, which reads the ext4 file and reboots (EfiResetCold); with
// no key left the run ends cleanly, the wait named.
TEST(Grub, TheMenuTakesKeysOrEndsTheRunWhenNoneIsLeft) {
  Scratch Dir;
  WriteText(Dir.File("grub.cfg"),
            "set timeout=-1\n"
            "menuentry \"first\" {\n  echo \"the first entry ran\"\n  halt\n}\n"
            "menuentry \"second\" {\n  cat (hd0,gpt2)/ext.txt\n  reboot\n}\n");
  std::filesystem::create_directory(Dir.File("ext"));
  WriteText(Dir.File("ext/ext.txt"), std::string(EXT_TEXT) + "\n");
  MustRun({"grub-mkimage", "-O", "arm64-efi", "-d", GrubModules(), "-p", "/boot/grub", "-o",
           Dir.File("grub.efi"), "part_gpt", "fat", "normal", "ext2", "cat", "echo", "halt",
           "reboot"});
  const std::string Esp =
      FatVolume(Dir, "esp.img", 16, "16", {"::/EFI", "::/EFI/BOOT", "::/boot", "::/boot/grub"},
                {{Dir.File("grub.efi"), "::/EFI/BOOT/BOOTAA64.EFI"},
                 {Dir.File("grub.cfg"), "::/boot/grub/grub.cfg"}});
  const std::string Ext = ExtVolume(Dir, "ext.img", "ext4", 8, Dir.File("ext"));
  const std::string Disk = GptDisk(Dir, {{ESP_TYPE, Esp}, {LINUX_TYPE, Ext}});
  struct Case {
    const char *Keys;
    const char *Reset; // how the run ended
    const char *Shown; // what the entry printed
  };
  const Case CASES[] = {
      {"\\n", "the driver reset the system with ResetSystem(EfiResetShutdown, EFI_SUCCESS)",
       "the first entry ran"},
      {"{down}\\n", "the driver reset the system with ResetSystem(EfiResetCold, EFI_SUCCESS)",
       EXT_TEXT},
      {nullptr, "ConInEx.ReadKeyStrokeEx: waited for a key; none left", "second"},
  };
  for (const Case &C : CASES) {
    SCOPED_TRACE(C.Keys ? C.Keys : "no keys");
    std::vector<std::string> Args = {"--budget", BUDGET, "--disk", Disk, "--boot"};
    if (C.Keys != nullptr) {
      Args.insert(Args.end(), {"--keys", C.Keys});
    }
    const Ran R = RunBoard(Dir, Args);
    ExpectCleanEnd(R);
    ExpectBootedFromTheEsp(R, C.Reset);
    EXPECT_THAT(LastReset(R), StartsWith(C.Reset));
    EXPECT_THAT(ConOut(R), HasSubstr("Use the \u25B2 and \u25BC keys to select"));
    EXPECT_THAT(ConOut(R), HasSubstr(C.Shown));
  }
}

// linux-image-arm64's vmlinuz: an arm64 Image whose PE32+ header carries the EFI stub, or a
// gzip of it (then unpacked into Dir).
std::string KernelImage(const Scratch &Dir) {
  std::string Found;
  for (const auto &Entry : std::filesystem::directory_iterator(Program("linux-image-arm64/boot"))) {
    if (Entry.path().filename().string().rfind("vmlinuz-", 0) == 0) {
      Found = Entry.path();
    }
  }
  EXPECT_FALSE(Found.empty()) << "no boot/vmlinuz-* in the kernel package";
  std::ifstream In(Found, std::ios::binary);
  char Magic[2] = {};
  In.read(Magic, 2);
  if (Magic[0] != '\x1F' || Magic[1] != '\x8B') {
    return Found;
  }
  std::filesystem::copy_file(Found, Dir.File("vmlinuz.gz"));
  MustRun({"gzip", "-d", Dir.File("vmlinuz.gz")});
  return Dir.File("vmlinuz");
}

// The source of a small device tree for the stub: the board's 1 GiB of memory at 0x80000000.
std::string BoardTree(const Scratch &Dir) {
  WriteText(Dir.File("board.dts"), "/dts-v1/;\n/ {\n  #address-cells = <2>;\n"
                                   "  #size-cells = <2>;\n  compatible = \"linux,dummy-virt\";\n"
                                   "  chosen { };\n  memory@80000000 {\n"
                                   "    device_type = \"memory\";\n"
                                   "    reg = <0x0 0x80000000 0x0 0x40000000>;\n  };\n};\n");
  return Dir.File("board.dts");
}

// The stub on the ESP with a device tree (--dtb) and a command line (--load-options): it reads
// both, exits boot services and hands the machine over to the kernel proper, whose first
// MSR to the translation regime ends the run (UEFI 2.10 section 7.4.6).
TEST(KernelStub, ExitsBootServicesWithADeviceTreeAndHandsOver) {
  Scratch Dir;
  MustRun({"dtc", "-I", "dts", "-O", "dtb", "-o", Dir.File("board.dtb"), BoardTree(Dir)});
  const std::string Esp = FatVolume(Dir, "esp.img", 64, "32", {"::/EFI", "::/EFI/BOOT"},
                                    {{KernelImage(Dir), "::/EFI/BOOT/BOOTAA64.EFI"}});
  const std::string Disk = GptDisk(Dir, {{ESP_TYPE, Esp}});
  struct Case {
    const char *Scenario;
    const char *Options; // null: no --load-options
    const char *Kaslr;   // what the stub says of KASLR
  };
  const Case CASES[] = {
      // nokaslr on the command line: the stub skips its search for EFI_RNG_PROTOCOL.
      {"nokaslr", "console=ttyAMA0 nokaslr", "EFI stub: KASLR disabled on kernel command line"},
      // Without it the stub asks for EFI_RNG_PROTOCOL, which the board has not.
      {"no command line", nullptr, "EFI stub: EFI_RNG_PROTOCOL unavailable"},
  };
  for (const Case &C : CASES) {
    SCOPED_TRACE(C.Scenario);
    std::vector<std::string> Args = {"--budget", BUDGET, "--dtb", Dir.File("board.dtb"),
                                     "--disk",   Disk,   "--boot"};
    if (C.Options != nullptr) {
      Args.insert(Args.end(), {"--load-options", C.Options});
    }
    const Ran R = RunBoard(Dir, Args);
    ExpectCleanEnd(R);
    ExpectBootedFromTheEsp(R, "handed over to the OS at pc 0x");
    const std::string Text = ConOut(R);
    EXPECT_THAT(Text, HasSubstr("EFI stub: Booting Linux Kernel..."));
    EXPECT_THAT(Text, HasSubstr(C.Kaslr));
    EXPECT_THAT(Text, HasSubstr("EFI stub: Using DTB from configuration table"));
    EXPECT_THAT(Text, HasSubstr("EFI stub: Exiting boot services..."));
    const json &Last = R.Json.at("runs").back();
    ASSERT_TRUE(Last.at("handOver").is_string()) << R.Report;
    EXPECT_THAT(Last.at("handOver").get<std::string>(),
                testing::MatchesRegex("handed over to the OS at pc 0x[0-9A-F]+, [0-9]+ "
                                      "instructions after ExitBootServices: MSR .*"));
    EXPECT_THAT(R.Report, HasSubstr("Entry 2   ended: handed over to the OS at pc 0x"));
  }
}

// The stub read through a driver's file system: rEFInd's ext2 driver binds the ext2 partition of
// a GPT disk and the boot manager loads the 33 MB image through it (--boot-path), some 700
// million instructions of the driver's, before the stub exits boot services and hands over. The
// board without sanitizers runs it, as ./efi-board does.
TEST(KernelStub, ReadThroughRefindsExt2DriverItHandsOver) {
  Scratch Dir;
  MustRun({"dtc", "-I", "dts", "-O", "dtb", "-o", Dir.File("board.dtb"), BoardTree(Dir)});
  std::filesystem::create_directory(Dir.File("root"));
  std::filesystem::copy_file(KernelImage(Dir), Dir.File("root/vmlinuz"));
  const std::string Root = ExtVolume(Dir, "root.img", "ext2", 48, Dir.File("root"));
  const std::string Disk = GptDisk(Dir, {{LINUX_TYPE, Root}});
  const std::string Driver = Program("refind/usr/share/refind/refind/drivers_aa64/ext2_aa64.efi");
  const Ran R = RunBoard(Dir,
                         {"--budget", BUDGET, "--dtb", Dir.File("board.dtb"), "--disk", Disk,
                          "--boot-path", "\\vmlinuz", "--load-options", "nokaslr", Driver},
                         RELEASE_BOARD);
  ExpectCleanEnd(R);
  const json &Boot = R.Json.at("boot");
  ASSERT_EQ(1u, Boot.size()) << R.Report;
  // Disk 1, the partition the driver bound; run 2, after the driver's and the project's.
  EXPECT_EQ(1, Boot[0].at("disk"));
  EXPECT_EQ(2, Boot[0].at("run"));
  EXPECT_THAT(Boot[0].at("outcome").get<std::string>(),
              StartsWith("ended: handed over to the OS at pc 0x"));
  EXPECT_THAT(ConOut(R), HasSubstr("EFI stub: KASLR disabled on kernel command line"));
  EXPECT_THAT(ConOut(R), HasSubstr("EFI stub: Exiting boot services..."));
}

// rEFInd's ext2 and ext4 drivers on a GPT disk with an ext2 and an ext4 partition: the whole
// disk is no file system for either (Start EFI_UNSUPPORTED), each binds the partition of its
// kind, and a file is read through the ext4 driver (--read).
TEST(RefindDrivers, BindGptPartitionsAndReadAFile) {
  Scratch Dir;
  std::filesystem::create_directories(Dir.File("two/notes"));
  std::filesystem::create_directories(Dir.File("four/notes"));
  WriteText(Dir.File("two/notes/ext2.txt"), "read through rEFInd's ext2 driver\n");
  WriteText(Dir.File("four/notes/ext4.txt"), "read through rEFInd's ext4 driver\n");
  const std::string Two = ExtVolume(Dir, "two.img", "ext2", 8, Dir.File("two"));
  const std::string Four = ExtVolume(Dir, "four.img", "ext4", 8, Dir.File("four"));
  const std::string Disk = GptDisk(Dir, {{LINUX_TYPE, Two}, {LINUX_TYPE, Four}});
  const std::string Drivers = Program("refind/usr/share/refind/refind/drivers_aa64/");
  Scratch Run;
  std::vector<std::string> Args = {"--disk",
                                   Disk,
                                   "--read",
                                   "\\notes\\ext4.txt",
                                   Drivers + "ext2_aa64.efi",
                                   Drivers + "ext4_aa64.efi"};
  const Ran R = RunBoard(Run, Args);
  ExpectCleanEnd(R);
  // Disks 1 and 2 are the partition driver's children (UEFI 2.10 section 5.3).
  const json &Disks = R.Json.at("disks");
  ASSERT_EQ(3u, Disks.size());
  std::map<std::string, unsigned> DiskOf;
  for (const json &D : Disks) {
    DiskOf[D.at("handle").get<std::string>()] = D.at("number").get<unsigned>();
  }
  EXPECT_EQ(0, Disks[1].at("partitionOf"));
  EXPECT_EQ(0, Disks[2].at("partitionOf"));
  // The file of each image handle: that of the load its loaded image protocol names.
  std::map<unsigned, std::string> FileOfLoad;
  for (const json &Run : R.Json.at("runs")) {
    FileOfLoad[Run.at("load").get<unsigned>()] = Run.at("file").get<std::string>();
  }
  std::map<std::string, std::string> FileOf;
  for (const json &Image : R.Json.at("loadedImages")) {
    FileOf[Image.at("handle").get<std::string>()] = FileOfLoad[Image.at("run").get<unsigned>()];
  }
  // Each Start: the driver, the disk, the status.
  std::vector<std::string> Starts;
  for (const json &Call : R.Json.at("driverModel").at("calls")) {
    if (Call.at("member") == "Start") {
      Starts.push_back(FileOf[Call.at("bindingHandle").get<std::string>()] + " disk " +
                       std::to_string(DiskOf.at(Call.at("controller").get<std::string>())) + " " +
                       Call.at("statusName").get<std::string>());
    }
  }
  // The ext4 driver's Supported on disk 1 is EFI_ACCESS_DENIED (the ext2 driver holds its disk
  // I/O BY_DRIVER, UEFI 2.10 section 7.3.9), so it has no Start there.
  EXPECT_THAT(Starts, testing::UnorderedElementsAre("ext2_aa64.efi disk 0 EFI_UNSUPPORTED",
                                                    "ext4_aa64.efi disk 0 EFI_UNSUPPORTED",
                                                    "ext2_aa64.efi disk 1 EFI_SUCCESS",
                                                    "ext2_aa64.efi disk 2 EFI_UNSUPPORTED",
                                                    "ext4_aa64.efi disk 2 EFI_SUCCESS"));
  std::map<unsigned, std::vector<std::string>> Listed;
  for (const json &Volume : R.Json.at("files").at("volumes")) {
    for (const json &File : Volume.at("files")) {
      Listed[Volume.at("disk").get<unsigned>()].push_back(File.at("path").get<std::string>());
    }
  }
  EXPECT_THAT(Listed[1], testing::Contains("\\notes\\ext2.txt"));
  EXPECT_THAT(Listed[2], testing::Contains("\\notes\\ext4.txt"));
  // The drivers' Supported, Start and Stop calls and the reads through their file systems ran
  // in the guest too: the boot's guest instructions are more than the entries'.
  uint64_t Entries = 0;
  for (const json &Run : R.Json.at("runs")) {
    Entries += Run.at("allInstructions").get<uint64_t>();
  }
  EXPECT_GT(R.Json.at("guestInstructions").get<uint64_t>(), Entries);
  const json &Read = R.Json.at("files").at("read");
  EXPECT_EQ(2, Read.at("disk"));
  EXPECT_EQ(true, Read.at("found"));
  EXPECT_EQ(34, Read.at("size"));
  // sha256sum of "read through rEFInd's ext4 driver\n".
  EXPECT_EQ("f0638b96194811e73ecba908ec696c5ce695f0954d5db5f0752fe751f662dfa4", Read.at("sha256"));
}

} // namespace
