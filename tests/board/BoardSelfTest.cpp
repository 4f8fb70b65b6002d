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
#include "board/report/Report.h"

namespace {

using namespace boardtest;
using ::testing::HasSubstr;
using ::testing::Not;

struct MisbehaveCase {
  const char *Image;
  const char *Problem;  // what the report must say
  bool Warning = false; // a request firmware refuses but a driver may make: a warning only
  board::GuardPlacement Guard = board::GuardPlacement::End;
  unsigned Alignment = 8;
  uint64_t BusyAfterTxfe = 0; // UART status reads with BUSY set after TXFE sets
  const char *Uart = "reset"; // UART preset at power-on
  // Held to the project's driver's services (the board models more than the driver may call).
  bool DriverServices = false;
};

std::string CaseName(const MisbehaveCase &C) {
  std::string Name = C.Image;
  if (C.Guard == board::GuardPlacement::Start)
    Name += "-guard-start";
  if (C.Alignment != 8)
    Name += "-align-" + std::to_string(C.Alignment);
  return Name;
}

void PrintTo(const MisbehaveCase &C, std::ostream *Out) { *Out << CaseName(C); }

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
  const auto Image = ReadImage(std::string(MISBEHAVE_DIR) + "/" + GetParam().Image + ".efi");
  board::BoardConfig Config;
  Config.InstructionBudget = 100000;
  Config.PoolGuard = GetParam().Guard;
  Config.PoolAlignment = GetParam().Alignment;
  Config.BusyAfterTxfe = GetParam().BusyAfterTxfe;
  bool Known = false;
  Config.UartRegisters = board::UartPreset(GetParam().Uart, Config.PllWord, Known);
  ASSERT_TRUE(Known);
  if (GetParam().DriverServices) {
    Config.Services = board::DriverServices();
  }
  const auto R = board::Boot(Image, Config);

  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_LE(R.Runs[0].AllInstructions, Config.InstructionBudget);
  EXPECT_EQ("", board::BoardFaultOf(R));
  if (GetParam().Warning) {
    EXPECT_TRUE(board::BootClean(R)) << Lines(board::Texts(R, board::NoteLevel::Problem));
    EXPECT_THAT(Lines(board::Texts(R, board::NoteLevel::Warning)), HasSubstr(GetParam().Problem));
    return;
  }
  EXPECT_FALSE(board::BootClean(R));
  // What a consumer finds in a published device is a problem note like any other.
  EXPECT_THAT(Lines(board::Texts(R, board::NoteLevel::Problem)), HasSubstr(GetParam().Problem));
}

INSTANTIATE_TEST_SUITE_P(
    Images, CatchesMisbehaviour,
    ::testing::Values(
        // Pool layout at the default alignment 8 with the guard page at the end: a buffer
        // gets the first page of the pool (0x500000000), its guard page follows at
        // 0x500001000, and the buffer sits at the highest address that is 8 modulo 16 and
        // ends at or before the guard. 16 bytes: 0x500001000 - 16 = 0x500000FF0 is 0 modulo
        // 16, so the buffer is at 0x500000FE8 and its third 8-byte word at 0x500000FF8 lies in
        // the 8-byte gap before the guard, which the pool watch stops.
        MisbehaveCase{"pool-overrun",
                      "write of 8 bytes at 0x500000FF8 outside any pool allocation"},
        // Stall is no service the driver is designed to call.
        MisbehaveCase{"forbidden-service", "driver called boot service Stall", false,
                      board::GuardPlacement::End, 8, 0, "reset", true},
        MisbehaveCase{"unaligned-mmio", "unaligned 32-bit device read at 0x3230002"},
        MisbehaveCase{"runaway", "ran past the instruction budget of 100000"},
        MisbehaveCase{"clobbers-x19", "callee-saved register x19 not preserved"},
        // 8 bytes: 0x500001000 - 8 = 0x500000FF8 is already 8 modulo 16.
        MisbehaveCase{"double-free", "double FreePool of 0x500000FF8"},
        MisbehaveCase{"writes-code", "write to read-only memory at 0x200001"},
        MisbehaveCase{"dangling-type", "DeviceType names DEDEDEDE-DEDE-DEDE-DEDE-DEDEDEDEDEDE"},
        MisbehaveCase{"frees-unknown",
                      "FreePool of 0x200003008, which AllocatePool never returned"},
        // The loop sits in .text; another code section follows it.
        MisbehaveCase{"runaway-early", "ran past the instruction budget of 100000"},
        // Pool memory is data: the 16-byte buffer is at 0x500000FE8, as for pool-overrun.
        MisbehaveCase{"jumps-to-pool",
                      "driver fault: executing at 0x500000FE8 (pool) from pc 0x2000010"},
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
            "stack at 0x700010000: EFI_INVALID_PARAMETER"},
        // UEFI 2.10 section 10.3.1: an end node is exactly 4 bytes; the install service reads
        // the path before it installs anything and refuses it.
        MisbehaveCase{"end-node-length-5", "node at byte 29 is an end node of 5 bytes, not 4: "
                                           "EFI_INVALID_PARAMETER"},
        // Section 10.3.2.4: a hardware vendor node holds at least its header and GUID, 20 bytes.
        MisbehaveCase{"short-vendor-node",
                      "node at byte 0 is a hardware vendor node of 19 bytes, too short for its "
                      "header and GUID (20)"},
        // Section 10.3.1 defines node types 0x01 to 0x05 and 0x7F only.
        MisbehaveCase{"undefined-node-type",
                      "node at byte 29 has type 0x06, which UEFI 2.10 does not define"},
        // 29 + 7 = 36 bytes of nodes in a 33-byte allocation, and no End Entire node.
        MisbehaveCase{"path-overruns", "runs 3 bytes past its 33-byte pool allocation"},
        // UEFI's resource descriptors use the granularity as an address width: 32 or 64.
        MisbehaveCase{"bad-granularity",
                      "QWord descriptor granularity 48 is no address width (32 or 64)"},
        // Well-formed, but a device handle's path locates one device, not two.
        MisbehaveCase{"multi-instance-path",
                      "device path has 2 instances; a device handle's path locates one device"},
        // The first page, [0, 0x1000), is never mapped: field 2 of a null structure pointer
        // is 8 bytes at 0x10, and a call through a null pointer fetches 4 bytes at 0.
        MisbehaveCase{"null-read",
                      "null pointer dereference: read of 8 bytes at 0x10 from pc 0x200001010"},
        MisbehaveCase{"calls-null",
                      "null pointer dereference: fetch of 4 bytes at 0x0 from pc 0x200001014"},
        // The stack is [0x700000000, 0x700010000) and the page below it the unmapped guard.
        // Each frame of the recursion (at pc 0x200001014, "str x30, [sp, #-16]!") is 16 bytes
        // from the entry's SP, 0x70000FF00: the first store below the stack is 0xFF1 frames
        // down, at 0x70000FF00 - 0xFF10 = 0x6FFFFFFF0.
        MisbehaveCase{"stack-overflow", "stack overflow: write at 0x6FFFFFFF0 (guard page below "
                                        "the stack) from pc 0x200001014"},
        // A 24-byte buffer, 8 + 24 being a multiple of 16, ends exactly at the guard page with the
        // guard at the end: 0x500001000 - 24 = 0x500000FE8. The byte past it is the guard page's
        // first; the byte before it lies in its own page, outside the buffer, for the watch.
        MisbehaveCase{"pool-overrun-byte", "pool overrun: write of 1 byte at 0x500001000 (guard "
                                           "page after pool allocation 1) from pc 0x20000102C"},
        // The underrun reads the byte before the 16-byte granule of the buffer's first byte, at
        // 0x500000FE8: 0x500000FDF, for the watch.
        MisbehaveCase{"pool-underrun-byte", "driver read of 1 byte at 0x500000FDF outside any "
                                            "pool allocation from pc 0x200001030"},
        // With the guard at the start the guard page is the pool's first, 0x500000000, and the
        // buffer starts 8 bytes (its alignment) into the next page, at 0x500001008: the byte
        // past it at 0x500001020 is in the rest of the page, for the watch; the byte before its
        // granule is the guard page's last, 0x500000FFF.
        MisbehaveCase{"pool-overrun-byte",
                      "driver write of 1 byte at 0x500001020 outside any pool allocation", false,
                      board::GuardPlacement::Start},
        MisbehaveCase{"pool-underrun-byte",
                      "pool underrun: read of 1 byte at 0x500000FFF (guard page before pool "
                      "allocation 1) from pc 0x200001030",
                      false, board::GuardPlacement::Start},
        // At alignment 16 nothing lies between the guard page and a buffer at 0x500001000: the
        // byte before it is the guard page's last, 0x500000FFF.
        MisbehaveCase{"pool-underrun-byte",
                      "pool underrun: read of 1 byte at 0x500000FFF (guard page before pool "
                      "allocation 1) from pc 0x200001030",
                      false, board::GuardPlacement::Start, 16},
        // With the guard at the end and alignment 16, a 24-byte buffer sits at 0x500000FE0
        // (0x500001000 - 24 = 0x500000FE8, rounded down to 16), 8 bytes before the guard: the
        // byte past it is in the gap, for the watch.
        MisbehaveCase{"pool-overrun-byte",
                      "driver write of 1 byte at 0x500000FF8 outside any pool allocation", false,
                      board::GuardPlacement::End, 16},
        // Each buffer is a mapping of its own and the pool holds 256 of them: the 257th
        // request is refused as firmware refuses one it cannot hold, which a driver must cope
        // with.
        MisbehaveCase{"many-allocs",
                      "AllocatePool call 257: the pool already holds its 256 buffers: "
                      "EFI_OUT_OF_RESOURCES",
                      true},
        // PL011 TRM 3.3.7: UARTIBRD, UARTFBRD and UARTLCR_H must not change while UARTEN is set
        // (it writes UARTCR 0x301 first), nor while a character is being sent: with BUSY set
        // for two reads after TXFE, a wait for TXFE alone ends too early (the divisors in force
        // are valid ones, so the write breaks that rule only).
        MisbehaveCase{"ibrd-while-enabled", "driver write of 0x36 at 0x21C0024 from pc "
                                            "0x200001018: UARTIBRD written while UARTCR.UARTEN "
                                            "is set"},
        MisbehaveCase{"lcrh-while-busy",
                      "driver write of 0x70 at 0x21C002C from pc 0x20000102C: UARTLCR_H written "
                      "while UARTFR.BUSY is set",
                      false, board::GuardPlacement::End, 8, 2, "configured"},
        // PL011 TRM 3.3.6: a divisor of 0 is invalid, and 0xFFFF allows no fraction; the
        // UARTLCR_H write is what latches them.
        MisbehaveCase{"divisor-zero", "driver write of 0x70 at 0x21C002C from pc 0x20000101C: "
                                      "UARTLCR_H write latches UARTIBRD 0, an invalid divisor"},
        MisbehaveCase{"divisor-max-fraction",
                      "driver write of 0x70 at 0x21C002C from pc 0x200001024: UARTLCR_H write "
                      "latches UARTIBRD 0xFFFF with UARTFBRD 1"}),
    [](const auto &Info) {
      std::string Name = CaseName(Info.param);
      std::replace(Name.begin(), Name.end(), '-', '_');
      return Name;
    });

// The budget counts every instruction wherever it runs: a code section whose VirtualSize says
// 0 (its raw bytes still load) cannot hide a loop from it.
TEST(RunControl, BudgetHoldsWhenTheCodeSectionClaimsNoSize) {
  auto Image = ReadImage(std::string(MISBEHAVE_DIR) + "/runaway.efi");
  ASSERT_TRUE(Image.Sections[0].Executable());
  Image.Sections[0].VirtualSize = 0;
  board::BoardConfig Config;
  Config.InstructionBudget = 5000;
  const auto R = board::Boot(Image, Config);

  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_FALSE(R.Runs[0].Returned);
  EXPECT_EQ(5000u, R.Runs[0].AllInstructions) << "a one-instruction loop fills the budget exactly";
  EXPECT_THAT(Lines(board::Texts(R, board::NoteLevel::Problem)),
              HasSubstr("ran past the instruction budget of 5000"));
}

// The huge request is answered as firmware answers it: the driver returns the status it got.
TEST(RunControl, AbsurdAllocationIsRefusedNotFatal) {
  const auto R = board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/huge-alloc.efi"), {});
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned);
  EXPECT_EQ(0x8000000000000009u, R.Runs[0].Status); // EFI_OUT_OF_RESOURCES
  EXPECT_TRUE(R.Allocations.empty());
}

// A copy of the driver image in Path with Bytes written at Offset.
std::string WritePatched(const std::string &Path, size_t Offset, std::vector<uint8_t> Bytes) {
  std::vector<uint8_t> File = DriverImage().File;
  std::copy(Bytes.begin(), Bytes.end(), File.begin() + static_cast<long>(Offset));
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(File.data()), static_cast<long>(File.size()));
  return Path;
}

// What is not a PE32+ AArch64 EFI image gets one line naming the fault and exit 2.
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
        // header: 3, a Windows console program, which is no EFI image (UEFI 2.10 section
        // 2.1.1 gives 10, 11 and 12).
        Case{WritePatched(Scratch.File("console.efi"), PeOffset + 24 + 68, {3, 0}),
             "subsystem is 3, not an EFI image's (10 application, 11 boot-service driver, 12 "
             "runtime driver)"},
        Case{Missing, "cannot open " + Missing}}) {
    const auto Result = RunBoard({C.Path});
    EXPECT_EQ(2, Result.Exit) << C.Path;
    EXPECT_THAT(Result.Output, HasSubstr(C.Message));
    EXPECT_EQ(1, std::count(Result.Output.begin(), Result.Output.end(), '\n')) << Result.Output;
  }
}

// A bad option or value: one line naming it, exit 2.
TEST(BoardCommandLine, RejectsBadOptions) {
  for (const auto &[Args, Message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--txfe", "sometimes"}, "bad value for --txfe: 'sometimes'"},
           {{"--busy-after-txfe", "soon"}, "bad value for --busy-after-txfe: 'soon'"},
           {{"--fail-alloc", "0"}, "bad value for --fail-alloc: '0'"},
           {{"--install-status", "2=EFI_MAYBE"}, "bad value for --install-status: '2=EFI_MAYBE'"},
           {{"--pool-align", "3"}, "bad value for --pool-align: '3'"},
           {{"--pool-guard", "middle"}, "bad value for --pool-guard: 'middle'"},
           {{"--uart", "sideways"}, "bad value for --uart: 'sideways'"},
           {{"--reg", "0xA9=1"}, "bad value for --reg: '0xA9=1'"},
           {{"--frobnicate"}, "unknown option --frobnicate"},
           {{"--json"}, "--json needs a value"}}) {
    std::vector<std::string> Line = {DRIVER_IMAGE};
    Line.insert(Line.end(), Args.begin(), Args.end());
    const auto Result = RunBoard(Line);
    EXPECT_EQ(2, Result.Exit) << Message;
    EXPECT_THAT(Result.Output, HasSubstr("efi-board: " + Message));
  }
}

// The report a person reads, end to end through the command: status by name, the serial
// outcome, a published device path, and a zero exit for a clean boot; a driver fault exits 1.
TEST(BoardCommandLine, ReportAndExitCodes) {
  const auto Clean = RunBoard({DRIVER_IMAGE});
  EXPECT_EQ(0, Clean.Exit) << Clean.Output;
  // Per-load lines are numbered by load, worded so the number cannot pass for an exit code.
  // Addresses have one form in the report and the JSON: 0x and upper-case digits, unpadded.
  EXPECT_THAT(Clean.Output, HasSubstr("\nLoad 1    at 0x200000000 (preferred 0x140000000)"));
  EXPECT_THAT(Clean.Output, HasSubstr("\nEntry 1   returned EFI_SUCCESS (0x0000000000000000)\n"));
  EXPECT_THAT(Clean.Output, Not(HasSubstr("Exit 1")));
  EXPECT_THAT(Clean.Output,
              HasSubstr("programmed to 115200 8N1 with FIFOs: UARTIBRD 54, UARTFBRD 16"));
  EXPECT_THAT(Clean.Output,
              HasSubstr("VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000020030000000000)"));
  EXPECT_THAT(Clean.Output, HasSubstr("Problems  none"));
  // Each window ends below 4 GiB, so its descriptor's granularity says 32 address bits.
  EXPECT_THAT(Clean.Output, HasSubstr("length 0x10000, 32-bit window, memory"));
  // PL011 TRM 3.3.6: baud = clock / (16 x (IBRD + FBRD / 64)); 100 MHz / (16 x (54 + 16/64))
  // = 100000000 / 868 = 115207.37, 7.37 above 115200, which is +0.0064 %, +0.01 % rounded.
  EXPECT_THAT(Clean.Output,
              HasSubstr("line in force: 115207 baud (+0.01 % against 115200) from 100000000 Hz, "
                        "UARTIBRD 54, UARTFBRD 16; 8N1, FIFOs on; UARTEN on, TXE on, RXE on\n"));

  const auto Failing = RunBoard({"--fail-alloc", "1", DRIVER_IMAGE});
  EXPECT_EQ(0, Failing.Exit) << "a failing status is the driver's answer, not a fault";
  EXPECT_THAT(Failing.Output,
              HasSubstr("Entry 1   returned EFI_OUT_OF_RESOURCES (0x8000000000000009); image "
                        "unloaded"));

  // --trace lists every access, call and pool store in the order they happened, each access
  // worded as its direction and width in one word (read32, write32, store64).
  const auto Traced = RunBoard({"--trace", DRIVER_IMAGE});
  EXPECT_EQ(0, Traced.Exit);
  const size_t Poll = Traced.Output.find("read32 0x21C0018 0x00000090  UARTFR");
  const size_t Sata = Traced.Output.find("write32 0x32300A8 0xA003FFFE  SATA 0x3230000 +0xA8");
  // UEFI 7.2: pool type 4 is EfiBootServicesData; 0x50 bytes.
  const size_t Alloc =
      Traced.Output.find("call AllocatePool(PoolType EfiBootServicesData, Size 80,");
  const size_t Store = Traced.Output.find("store64 pool allocation 1 +0");
  ASSERT_NE(std::string::npos, Poll) << Traced.Output;
  ASSERT_NE(std::string::npos, Sata);
  ASSERT_NE(std::string::npos, Alloc);
  ASSERT_NE(std::string::npos, Store);
  EXPECT_LT(Poll, Sata);
  EXPECT_LT(Sata, Alloc);
  EXPECT_LT(Alloc, Store);

  const auto Faulty = RunBoard({std::string(MISBEHAVE_DIR) + "/pool-overrun.efi"});
  EXPECT_EQ(1, Faulty.Exit);

  const ScratchDir Scratch;
  const std::string Json = Scratch.File("run.json");
  const auto WithJson = RunBoard({"--json", Json, DRIVER_IMAGE});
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
  // The line in force: baud = 100 MHz / (16 x (54 + 16/64)) = 115207, +0.01 % against 115200.
  EXPECT_EQ(nlohmann::json::parse(R"({"clockHz": 100000000, "uartibrd": 54, "uartfbrd": 16,
              "baud": 115207, "errorPercent": 0.01, "frame": "8N1", "fifos": true,
              "uarten": true, "txe": true, "rxe": true})"),
            Run["uart"]["lineInForce"]);
  // Each window ends below 4 GiB, so its descriptor's granularity says 32 address bits.
  EXPECT_EQ(32, Run["handles"][0]["windows"][0]["addressWidth"]);
  EXPECT_EQ(32, Run["handles"][0]["windows"][0]["granularity"]);
}

// A two-instance path is well formed and renders with ',' between the instances (UEFI 2.10
// section 10.6.1.2); the binding driver still refuses it, since a device handle's path locates
// one device and the record describes one window.
TEST(Consumer, MultiInstancePathRendersWithComma) {
  const auto R =
      board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/multi-instance-path.efi"), {});
  ASSERT_EQ(1u, R.Devices.size());
  EXPECT_EQ("VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000023030000000000),"
            "VenHw(0D51905B-B77E-452A-A2C0-ECA0CC8D514A,000022030000000000)",
            R.Devices[0].PathText);
  // Two 29-byte vendor nodes, End Instance and End Entire: 66 bytes.
  EXPECT_EQ(66u, R.Devices[0].PathBytes.size());
  EXPECT_THAT(R.Devices[0].Problems,
              ::testing::ElementsAre(
                  "device path has 2 instances; a device handle's path locates one device"));
}

// The UART timing presets and --busy-after-txfe, counted in the report's status polls: the
// driver reads UARTFR until TXFE is set and BUSY clear, so it polls once per queued character
// read, once per read with the last character shifting out, and once more.
TEST(BoardCommandLine, UartTimingPresets) {
  for (const auto &[Args, Polls] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--txfe", "shifting"}, "after 3 status polls"},                            // 0 + 2 + 1
           {{"--txfe", "draining"}, "after 7 status polls"},                            // 4 + 2 + 1
           {{"--txfe", "draining", "--busy-after-txfe", "0"}, "after 5 status polls"},  // 4 + 0 + 1
           {{"--busy-after-txfe", "5", "--txfe", "draining"}, "after 10 status polls"}, // 4 + 5 + 1
           {{"--txfe", "after=1", "--busy-after-txfe", "1"},
            "after 3 status polls"}}) { // 1 + 1 + 1
    std::vector<std::string> Line = Args;
    Line.push_back(DRIVER_IMAGE);
    const auto Result = RunBoard(Line);
    EXPECT_EQ(0, Result.Exit) << Polls << "\n" << Result.Output;
    EXPECT_THAT(Result.Output, HasSubstr(Polls)) << Polls;
  }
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
