// The board itself: it must catch a misbehaving driver and reject what is not a driver image.
#include <gmock/gmock.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "BoardFixture.h"
#include "board/Report.h"

namespace {

using namespace boardtest;
using ::testing::HasSubstr;
using ::testing::Not;

struct MisbehaveCase {
  const char *Image;
  const char *Problem;  // what the report must say
  bool Warning = false; // a request firmware refuses but a driver may make: a warning only
};

void PrintTo(const MisbehaveCase &C, std::ostream *Out) { *Out << C.Image; }

class CatchesMisbehaviour : public ::testing::TestWithParam<MisbehaveCase> {};

std::string Lines(const std::vector<std::string> &Texts) {
  std::string All;
  for (const auto &Text : Texts)
    All += Text + "\n";
  return All;
}

// Each faulty image breaks one rule; the board names the fault and fails the boot, within the
// instruction budget, whatever the image does.
TEST_P(CatchesMisbehaviour, NamesTheFault) {
  const auto Image = LoadImage(std::string(MISBEHAVE_DIR) + "/" + GetParam().Image + ".efi");
  board::BoardConfig Config;
  Config.InstructionBudget = 100000;
  const auto R = board::Boot(Image, Config);

  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_LE(R.Runs[0].AllInstructions, Config.InstructionBudget);
  EXPECT_EQ("", R.BoardFault);
  if (GetParam().Warning) {
    EXPECT_TRUE(board::BootClean(R)) << Lines(R.Problems);
    EXPECT_THAT(Lines(R.Warnings), HasSubstr(GetParam().Problem));
    return;
  }
  EXPECT_FALSE(board::BootClean(R));
  std::string All = Lines(R.Problems);
  for (const auto &Device : R.Devices)
    All += Lines(Device.Problems);
  EXPECT_THAT(All, HasSubstr(GetParam().Problem));
}

INSTANTIATE_TEST_SUITE_P(
    Images, CatchesMisbehaviour,
    ::testing::Values(
        MisbehaveCase{"pool-overrun",
                      "write of 8 bytes at 0x500000058 outside any pool allocation"},
        MisbehaveCase{"forbidden-service", "driver called boot service Stall"},
        MisbehaveCase{"unaligned-mmio", "unaligned 32-bit device read at 0x3230002"},
        MisbehaveCase{"runaway", "ran past the instruction budget of 100000"},
        MisbehaveCase{"clobbers-x19", "callee-saved register x19 not preserved"},
        MisbehaveCase{"double-free", "double FreePool of 0x500000048"},
        MisbehaveCase{"writes-code", "write to read-only memory at 0x200001"},
        MisbehaveCase{"dangling-type", "DeviceType names DEDEDEDE-DEDE-DEDE-DEDE-DEDEDEDEDEDE"},
        MisbehaveCase{"frees-unknown",
                      "FreePool of 0x200003008, which AllocatePool never returned"},
        // The loop sits in .text; another code section follows it.
        MisbehaveCase{"runaway-early", "ran past the instruction budget of 100000"},
        // Pool memory is data: the first buffer is at 0x500000048 (64 guard
        // bytes, then 8 past a 16-byte boundary).
        MisbehaveCase{"jumps-to-pool",
                      "driver fault: executing at 0x500000048 (pool) from pc 0x2000010"},
        MisbehaveCase{"null-buffer",
                      "AllocatePool call 1: Buffer 0x0 is not writable: EFI_INVALID_PARAMETER"},
        // No firmware holds 2^64 - 1 bytes: EFI_OUT_OF_RESOURCES, which a
        // driver must be ready for.
        MisbehaveCase{"huge-alloc",
                      "AllocatePool call 1: size 0xFFFFFFFFFFFFFFFF is more than the pool holds: "
                      "EFI_OUT_OF_RESOURCES",
                      true},
        // The stack above the entry's SP ends at 0x700010000.
        MisbehaveCase{
            "unterminated-install",
            "InstallMultipleProtocolInterfaces call 1: variadic protocol list runs off the "
            "stack at 0x700010000: EFI_INVALID_PARAMETER"}),
    [](const auto &Info) {
      std::string Name = Info.param.Image;
      std::replace(Name.begin(), Name.end(), '-', '_');
      return Name;
    });

// The budget counts every instruction wherever it runs: a code section whose VirtualSize says
// 0 (its raw bytes still load) cannot hide a loop from it.
TEST(RunControl, BudgetHoldsWhenTheCodeSectionClaimsNoSize) {
  auto Image = LoadImage(std::string(MISBEHAVE_DIR) + "/runaway.efi");
  ASSERT_TRUE(Image.Sections[0].Executable());
  Image.Sections[0].VirtualSize = 0;
  board::BoardConfig Config;
  Config.InstructionBudget = 5000;
  const auto R = board::Boot(Image, Config);

  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_FALSE(R.Runs[0].Returned);
  EXPECT_EQ(5000u, R.Runs[0].AllInstructions) << "a one-instruction loop fills the budget exactly";
  EXPECT_THAT(Lines(R.Problems), HasSubstr("ran past the instruction budget of 5000"));
}

// The huge request is answered as firmware answers it: the driver returns the status it got.
TEST(RunControl, AbsurdAllocationIsRefusedNotFatal) {
  const auto R = board::Boot(LoadImage(std::string(MISBEHAVE_DIR) + "/huge-alloc.efi"), {});
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(0x8000000000000009u, R.Runs[0].Status); // EFI_OUT_OF_RESOURCES
  EXPECT_TRUE(R.Allocations.empty());
}

struct Command {
  int Exit;
  std::string Output;
};

Command RunBoard(const std::string &Args) {
  const std::string Line = std::string(EFI_BOARD) + " " + Args + " 2>&1";
  Command Result{-1, {}};
  FILE *Pipe = popen(Line.c_str(), "r");
  if (Pipe == nullptr) {
    return Result;
  }
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) {
    Result.Output.append(Buffer, Got);
  }
  const int Status = pclose(Pipe);
  Result.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Result;
}

// A copy of the driver image in Path with Bytes written at Offset.
std::string WritePatched(const std::string &Path, size_t Offset, std::vector<uint8_t> Bytes) {
  std::vector<uint8_t> File = DriverImage().File;
  std::copy(Bytes.begin(), Bytes.end(), File.begin() + static_cast<long>(Offset));
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(File.data()), static_cast<long>(File.size()));
  return Path;
}

// What is not a PE32+ AArch64 boot-service driver gets one line naming the fault and exit 2.
TEST(BoardCommandLine, RejectsWhatIsNotADriverImage) {
  uint32_t PeOffset;
  std::memcpy(&PeOffset, DriverImage().File.data() + 0x3C, 4);
  struct Case {
    std::string Path;
    std::string Message;
  };
  const ScratchDir Scratch;
  const std::string Text = Scratch.File("not-an-image.efi");
  std::ofstream(Text) << "hello\n";
  const std::string Missing = Scratch.File("missing.efi");
  for (const Case &C :
       {Case{Text, "not a PE image"},
        // COFF file header Machine, 4 bytes after the PE signature: x64 instead of AArch64.
        Case{WritePatched(Scratch.File("x64.efi"), PeOffset + 4, {0x64, 0x86}),
             "machine is 0x8664, not AArch64 (0xAA64)"},
        // Optional header Subsystem at offset 68 past the 24 bytes of signature and file
        // header: 10, an EFI application, instead of 11.
        Case{WritePatched(Scratch.File("app.efi"), PeOffset + 24 + 68, {10, 0}),
             "subsystem is 10, not 11 (EFI boot-service driver)"},
        Case{Missing, "cannot open " + Missing}}) {
    const auto Result = RunBoard(C.Path);
    EXPECT_EQ(2, Result.Exit) << C.Path;
    EXPECT_THAT(Result.Output, HasSubstr(C.Message));
    EXPECT_EQ(1, std::count(Result.Output.begin(), Result.Output.end(), '\n')) << Result.Output;
  }
}

// A bad option or value: one line naming it, exit 2.
TEST(BoardCommandLine, RejectsBadOptions) {
  for (const auto &[Args, Message] : std::vector<std::pair<std::string, std::string>>{
           {"--txfe sometimes", "bad value for --txfe: 'sometimes'"},
           {"--fail-alloc 0", "bad value for --fail-alloc: '0'"},
           {"--install-status 2=EFI_MAYBE", "bad value for --install-status: '2=EFI_MAYBE'"},
           {"--pool-align 3", "bad value for --pool-align: '3'"},
           {"--uart sideways", "bad value for --uart: 'sideways'"},
           {"--reg 0xA9=1", "bad value for --reg: '0xA9=1'"},
           {"--frobnicate", "unknown option --frobnicate"},
           {"--json", "--json needs a value"}}) {
    const auto Result = RunBoard(std::string(DRIVER_IMAGE) + " " + Args);
    EXPECT_EQ(2, Result.Exit) << Args;
    EXPECT_THAT(Result.Output, HasSubstr("efi-board: " + Message));
  }
}

// The report a person reads, end to end through the command: status by name, the serial
// outcome, a published device path, and a zero exit for a clean boot; a driver fault exits 1.
TEST(BoardCommandLine, ReportAndExitCodes) {
  const auto Clean = RunBoard(DRIVER_IMAGE);
  EXPECT_EQ(0, Clean.Exit) << Clean.Output;
  // Per-load lines are numbered by load, worded so the number cannot pass for an exit code.
  EXPECT_THAT(Clean.Output, HasSubstr("\nLoad 1    at 0x0000000200000000 (preferred "));
  EXPECT_THAT(Clean.Output, HasSubstr("\nEntry 1   returned EFI_SUCCESS (0x0000000000000000)\n"));
  EXPECT_THAT(Clean.Output, Not(HasSubstr("Exit 1")));
  EXPECT_THAT(Clean.Output,
              HasSubstr("programmed to 115200 8N1 with FIFOs: UARTIBRD 54, UARTFBRD 16"));
  EXPECT_THAT(Clean.Output,
              HasSubstr("VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000020030000000000)"));
  EXPECT_THAT(Clean.Output, HasSubstr("Problems  none"));

  const auto Failing = RunBoard("--fail-alloc 1 " + std::string(DRIVER_IMAGE));
  EXPECT_EQ(0, Failing.Exit) << "a failing status is the driver's answer, not a fault";
  EXPECT_THAT(Failing.Output,
              HasSubstr("Entry 1   returned EFI_OUT_OF_RESOURCES (0x8000000000000009); image "
                        "unloaded"));

  // --trace lists every access, call and pool store in the order they happened.
  const auto Traced = RunBoard("--trace " + std::string(DRIVER_IMAGE));
  EXPECT_EQ(0, Traced.Exit);
  const size_t Poll = Traced.Output.find("read 32 0x021C0018 0x00000090  UARTFR");
  const size_t Sata = Traced.Output.find("write32 0x032300A8 0xA003FFFE  SATA 0x03230000 +0xA8");
  const size_t Alloc = Traced.Output.find("call  AllocatePool(0x4, 0x50,");
  const size_t Store = Traced.Output.find("store64 pool allocation 1 +0");
  ASSERT_NE(std::string::npos, Poll) << Traced.Output;
  ASSERT_NE(std::string::npos, Sata);
  ASSERT_NE(std::string::npos, Alloc);
  ASSERT_NE(std::string::npos, Store);
  EXPECT_LT(Poll, Sata);
  EXPECT_LT(Sata, Alloc);
  EXPECT_LT(Alloc, Store);

  const auto Faulty = RunBoard(std::string(MISBEHAVE_DIR) + "/pool-overrun.efi");
  EXPECT_EQ(1, Faulty.Exit);

  const ScratchDir Scratch;
  const std::string Json = Scratch.File("run.json");
  const auto WithJson = RunBoard("--json " + Json + " " + DRIVER_IMAGE);
  EXPECT_EQ(0, WithJson.Exit);
  std::ifstream In(Json);
  const std::string Text((std::istreambuf_iterator<char>(In)), {});
  EXPECT_THAT(Text, HasSubstr("\"statusName\": \"EFI_SUCCESS\""));
  EXPECT_THAT(
      Text,
      HasSubstr(
          "\"pathText\": \"VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000023030000000000)\""));

  const auto Run = nlohmann::json::parse(Text);
  // The linker's default base for a PE32+ image is 0x140000000; the board loads elsewhere.
  EXPECT_EQ("0x140000000", Run["image"]["preferredBase"]);
  EXPECT_EQ(".text", Run["image"]["sections"][0]["name"]);
  EXPECT_EQ("r-x", Run["image"]["sections"][0]["protection"]);
  // Word 0x20: the PLL ratio in bits 6:2 is 8, at 12.5 MHz a step a 100 MHz UART clock.
  EXPECT_EQ(8, Run["configurationWord"]["pllRatio"]);
  EXPECT_EQ(100000000, Run["configurationWord"]["uartClockHz"]);
  // 115200 baud from 100 MHz: divisor 100e6 / (16 * 115200) = 54.25, UARTIBRD 54 (0x36) and
  // UARTFBRD 0.25 * 64 = 16 (0x10); 8N1 with FIFOs is UARTLCR_H 0x70.
  EXPECT_EQ("0x36", Run["uart"]["registers"]["UARTIBRD"]);
  EXPECT_EQ("0x10", Run["uart"]["registers"]["UARTFBRD"]);
  EXPECT_EQ("0x70", Run["uart"]["registers"]["UARTLCR_H"]);
  // One list of every event in the order it happened: the first is the 64-bit read of the
  // configuration word, and every access, call and store is in it.
  const auto &Events = Run["events"];
  ASSERT_FALSE(Events.empty());
  EXPECT_EQ("access", Events[0]["kind"]);
  EXPECT_EQ("0x1E00100", Events[0]["address"]);
  EXPECT_EQ(64, Events[0]["width"]);
  std::map<std::string, unsigned> Kinds;
  for (size_t Index = 0; Index < Events.size(); Index++) {
    Kinds[Events[Index]["kind"].get<std::string>()]++;
    if (Index > 0) {
      EXPECT_LT(Events[Index - 1]["seq"].get<uint64_t>(), Events[Index]["seq"].get<uint64_t>());
    }
  }
  // The configuration word, 8 UART accesses and 6 per SATA controller; two AllocatePool calls
  // and one install per controller; no problem, no warning.
  EXPECT_EQ(1u + 8 + 4 * 6, Kinds["access"]);
  EXPECT_EQ(4u * 3, Kinds["call"]);
  EXPECT_GT(Kinds["store"], 0u);
  EXPECT_EQ(3u, Kinds.size());
}

// Each test's scratch folder is a fresh one of its own, and it is gone, files and all, when the
// test is done with it.
TEST(BoardTestScratch, FoldersAreSeparateAndRemoved) {
  std::string Kept;
  {
    const ScratchDir First;
    const ScratchDir Second;
    ASSERT_FALSE(First.Path().empty());
    EXPECT_NE(First.Path(), Second.Path());
    EXPECT_TRUE(std::filesystem::is_directory(First.Path()));
    std::ofstream(First.File("left-behind")) << "x";
    Kept = First.Path();
  }
  EXPECT_FALSE(std::filesystem::exists(Kept));
}

} // namespace
