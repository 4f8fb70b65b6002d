// One engine reused for many boots gives what a fresh engine gives, access for access: every
// scenario runs once fresh and twice on one shared session (forwards, then backwards, so each
// reused boot follows a different predecessor), and every recorded fact must agree.
#include <gmock/gmock.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "BoardFixture.h"
#include "board/report/Report.h"

namespace {

using namespace boardtest;
using board::AllocFault;

constexpr uint64_t EFI_SUCCESS = 0;
constexpr uint64_t EFI_ALREADY_STARTED = 0x8000000000000014;
constexpr uint64_t EFI_WARN_STALE_DATA = 5;

std::string Line(const char *Format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char *Format, ...) {
  char Text[512];
  va_list Args;
  va_start(Args, Format);
  std::vsnprintf(Text, sizeof Text, Format, Args);
  va_end(Args);
  return Text;
}

std::string Bytes(const std::vector<uint8_t> &Data) {
  std::string Out;
  for (uint8_t Byte : Data) {
    Out += Line("%02x", Byte);
  }
  return Out;
}

// Every fact a boot recorded, one line each, in order; only the host's own time is left out.
std::vector<std::string> Facts(const board::BootResult &R) {
  std::vector<std::string> Out;
  for (const auto &Run : R.Runs) {
    Out.push_back(Line("run base %" PRIx64 " relocs %u returned %d status %" PRIx64
                       " insns %" PRIu64 "/%" PRIu64 " stack %" PRIu64 " unloaded %d",
                       Run.LoadBase, Run.RelocationsApplied, Run.Returned, Run.Status,
                       Run.Instructions, Run.AllInstructions, Run.StackUsed, Run.Unloaded));
  }
  for (const auto &A : R.Accesses) {
    Out.push_back(Line("access %" PRIu64 " run %u pc %" PRIx64 " %s %" PRIx64 "/%u = %" PRIx64
                       " x%" PRIu64 " last %" PRIx64 " = %" PRIx64,
                       A.Seq, A.Run, A.Pc, A.Write ? "write" : "read", A.Address, A.Width, A.Value,
                       A.Count, A.LastAddress, A.LastValue));
  }
  for (const auto &A : R.Allocations) {
    Out.push_back(Line("alloc call %u run %u type %u size %" PRIu64 " at %" PRIx64 " freed %d",
                       A.Call, A.Run, A.PoolType, A.Size, A.Address, A.Freed));
  }
  for (const auto &S : R.Stores) {
    Out.push_back(Line("store %" PRIu64 " run %u alloc %u +%" PRIu64 "/%u x%" PRIu64
                       " stride %" PRIu64 " last %u +%" PRIu64,
                       S.Seq, S.Run, S.Allocation, S.Offset, S.Width, S.Count, S.Stride,
                       S.LastAllocation, S.LastOffset));
  }
  for (const auto &C : R.Calls) {
    std::string Args;
    for (uint64_t Arg : C.Args) {
      Args += Line(" %" PRIx64, Arg);
    }
    Out.push_back(Line("call %" PRIu64 " run %u %s ->%" PRIx64 " x%" PRIu64 " last ->%" PRIx64
                       " args",
                       C.Seq, C.Run, C.Name.c_str(), C.Status, C.Count, C.LastStatus) +
                  Args);
  }
  for (const auto &H : R.Handles) {
    for (const auto &P : H.Protocols) {
      Out.push_back(Line("handle %" PRIx64 " interface %" PRIx64 " guid ", H.Value, P.Interface) +
                    Bytes({P.Guid.begin(), P.Guid.end()}));
    }
  }
  for (const auto &D : R.Devices) {
    Out.push_back(Line("device %" PRIx64 " record %" PRIx64 " type %" PRIx64 " %s in %s dma %u "
                       "hook %" PRIx64 " path %" PRIx64 " %s",
                       D.Handle, D.Record, D.DeviceTypePointer, D.DeviceType.c_str(),
                       D.DeviceTypeLocation.c_str(), D.DmaMode, D.InitHook, D.Path,
                       D.PathText.c_str()) +
                  " record " + Bytes(D.RecordBytes) + " path " + Bytes(D.PathBytes));
    for (const auto &W : D.Windows) {
      Out.push_back(Line("device window type %u granularity %" PRIu64 " width %u %" PRIx64
                         "-%" PRIx64 " length %" PRIx64,
                         W.ResourceType, W.Granularity, W.AddressWidth, W.Minimum, W.Maximum,
                         W.Length));
    }
    for (const auto &Problem : D.Problems) {
      Out.push_back("device problem " + Problem);
    }
  }
  for (const auto &N : R.Notes) {
    Out.push_back(Line("note %" PRIu64 " run %u level %d kind %d pc %" PRIx64 " count %" PRIu64 " ",
                       N.Seq, N.Run, static_cast<int>(N.Level), static_cast<int>(N.Kind),
                       N.Pc.value_or(~0ULL), N.Count) +
                  N.Text + " | " + N.LastText);
  }
  for (size_t Word = 0; Word < R.Executed.size(); Word++) {
    if (R.Executed[Word] != 0) {
      Out.push_back(Line("executed %zu x%u", Word, R.Executed[Word]));
    }
  }
  for (const auto &[Address, Value] : R.InitialRegisters) {
    Out.push_back(Line("initial %" PRIx64 " = %" PRIx64, Address, Value));
  }
  for (const auto &[Address, Value] : R.FinalRegisters) {
    Out.push_back(Line("final %" PRIx64 " = %" PRIx64, Address, Value));
  }
  Out.push_back(Line("line IBRD %u FBRD %u LCR_H %x CR %x", R.UartLine.Ibrd, R.UartLine.Fbrd,
                     R.UartLine.LcrH, R.UartLine.Cr));
  return Out;
}

struct Scenario {
  std::string Name;
  board::BoardConfig Config;
};

// Every UART state with each TXFE timing (stuck twice: it costs a million reads), BUSY after
// TXFE, PLL ratios at both ends, every pool alignment and both guard placements, every way a
// service call fails, a run past the budget, and the boots that need an engine of their own: a
// second load, another base.
std::vector<Scenario> Scenarios() {
  std::vector<Scenario> Out;
  auto Add = [&Out](std::string Name, auto Change) {
    board::BoardConfig Config;
    // Vendor registers that are not zero, so that a stale value would show.
    Config.SataRegisters = {{0x032300C0, 0x11}, {0x032200C8, 0x22}, {0x032000BC, 0x33}};
    Change(Config);
    Out.push_back({std::move(Name), Config});
  };
  const char *Uarts[] = {"reset",      "configured",    "disabled",
                         "other-line", "other-divisor", "other-fraction"};
  for (const char *Uart : Uarts) {
    for (unsigned Ratio : {0u, 1u, 8u, 31u}) {
      Add(std::string(Uart) + " ratio " + std::to_string(Ratio), [&](auto &C) {
        bool Known = false;
        C.PllWord = 0xFFFFFF80ULL | (Ratio << 2) | 3;
        C.UartRegisters = board::UartPreset(Uart, C.PllWord, Known);
      });
    }
    Add(std::string(Uart) + " late", [&](auto &C) {
      bool Known = false;
      C.UartRegisters = board::UartPreset(Uart, C.PllWord, Known);
      C.Txfe = board::TxfeMode::AfterReads;
      C.TxfeAfterReads = 7;
    });
  }
  Add("stuck", [](auto &C) { C.Txfe = board::TxfeMode::Stuck; });
  Add("busy after txfe", [](auto &C) {
    C.Txfe = board::TxfeMode::AfterReads;
    C.TxfeAfterReads = 3;
    C.BusyAfterTxfe = 5;
  });
  for (unsigned Align : {1u, 2u, 4u, 16u}) {
    Add("alignment " + std::to_string(Align), [&](auto &C) { C.PoolAlignment = Align; });
    Add("guard at start, alignment " + std::to_string(Align), [&](auto &C) {
      C.PoolGuard = board::GuardPlacement::Start;
      C.PoolAlignment = Align;
    });
  }
  Add("guard at start", [](auto &C) { C.PoolGuard = board::GuardPlacement::Start; });
  for (AllocFault Fault :
       {AllocFault::Fail, AllocFault::FailLeavingJunk, AllocFault::SucceedNull}) {
    for (unsigned Call : {1u, 4u, 8u}) {
      Add("alloc " + std::to_string(Call) + " fault " + std::to_string(static_cast<int>(Fault)),
          [&](auto &C) { C.AllocFaults[Call] = Fault; });
    }
  }
  Add("install 2 error", [](auto &C) { C.InstallStatuses[2] = EFI_ALREADY_STARTED; });
  Add("install 3 warning", [](auto &C) { C.InstallStatuses[3] = EFI_WARN_STALE_DATA; });
  Add("install 3 error, copy fails", [](auto &C) {
    C.InstallStatuses[3] = EFI_ALREADY_STARTED;
    C.AllocFaults[7] = AllocFault::Fail;
  });
  Add("budget", [](auto &C) { C.InstructionBudget = 300; });
  Add("loaded twice", [](auto &C) { C.LoadTwice = true; });
  Add("other base", [](auto &C) { C.LoadBase = 0x280000000; });
  Add("default", [](auto &) {});
  return Out;
}

void ExpectSame(const std::vector<std::string> &Want, const board::BootResult &Got) {
  const auto Have = Facts(Got);
  size_t First = 0;
  while (First < Want.size() && First < Have.size() && Want[First] == Have[First]) {
    First++;
  }
  ASSERT_EQ(Want.size(), First) << "first difference at fact " << First << ": fresh '"
                                << (First < Want.size() ? Want[First] : "") << "', reused '"
                                << (First < Have.size() ? Have[First] : "") << "'";
  ASSERT_EQ(Want.size(), Have.size()) << "reused boot has more facts";
}

TEST(BoardSession, ReusedBootsMatchFreshOnesInEveryScenario) {
  const auto All = Scenarios();
  std::vector<std::vector<std::string>> Fresh;
  Fresh.reserve(All.size());
  for (const auto &S : All) {
    Fresh.push_back(Facts(board::Boot(DriverImage(), S.Config)));
  }
  board::BoardSession Session(DriverImage());
  for (int Pass = 0; Pass < 2; Pass++) {
    for (size_t N = 0; N < All.size(); N++) {
      const size_t Index = Pass == 0 ? N : All.size() - 1 - N;
      SCOPED_TRACE("pass " + std::to_string(Pass) + ": " + All[Index].Name);
      ExpectSame(Fresh[Index], Session.Boot(All[Index].Config));
    }
  }
  // The second load and the other base ran on engines of their own; the rest shared one.
  EXPECT_EQ(1u, Session.Engines());
}

// A driver that faults, writes where it must not, runs away or strays past its pool buffers
// leaves the engine as reusable as a clean boot: each misbehaving image booted twice on one
// session with each guard placement, alternating, so every reused boot lays its pool out over
// pages the boot before it mapped and faulted in.
TEST(BoardSession, MisbehavingImagesReuseTheirEngine) {
  for (const char *Name : {"writes-code", "pool-overrun", "unaligned-mmio", "double-free",
                           "clobbers-x19", "jumps-to-pool", "runaway-early", "pool-overrun-byte",
                           "pool-underrun-byte", "many-allocs"}) {
    SCOPED_TRACE(Name);
    const auto Image = ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi");
    std::vector<board::BoardConfig> Configs(2);
    Configs[1].PoolGuard = board::GuardPlacement::Start;
    std::vector<std::vector<std::string>> Want;
    for (auto &Config : Configs) {
      Config.InstructionBudget = 100000;
      Want.push_back(Facts(board::Boot(Image, Config)));
    }
    board::BoardSession Session(Image);
    for (unsigned Boot = 0; Boot < 4; Boot++) {
      SCOPED_TRACE("boot " + std::to_string(Boot));
      ExpectSame(Want[Boot % 2], Session.Boot(Configs[Boot % 2]));
    }
    EXPECT_EQ(1u, Session.Engines());
  }
}

// A reused engine keeps the last boot's pool pages mapped but hidden. An image that reads where
// a buffer of the boot before lay (page 2 of the pool, when its own second allocation fails)
// touches such a page: the boot runs again with nothing kept and faults as on a fresh engine,
// on unmapped pool. One that gets a page taken back finds it refilled (it returns an error if
// the last boot's mark shows). Sequence: default, fail, fail, default, fail; only a failing boot
// right after a default one strays, so two boots run again.
TEST(BoardSession, StraysOntoKeptPagesFaultAsOnAFreshEngine) {
  const auto Image = ReadImage(std::string(MISBEHAVE_DIR) + "/pool-stray.efi");
  board::BoardConfig Whole, Short;
  Short.AllocFaults[2] = AllocFault::Fail;
  const board::BootResult Fresh[] = {board::Boot(Image, Whole), board::Boot(Image, Short)};
  ASSERT_TRUE(board::BootClean(Fresh[0]));
  ASSERT_EQ(EFI_SUCCESS, Fresh[0].Runs.at(0).Status) << "a fresh buffer holds the pool fill";
  // The first buffer sits at 0x500000FE8 (alignment 8, ending 8 bytes before its guard page).
  ASSERT_THAT(board::Texts(Fresh[1], board::NoteLevel::Problem),
              testing::ElementsAre(
                  testing::AllOf(testing::HasSubstr("read of unmapped memory at 0x"),
                                 testing::HasSubstr("500002FE8 (8 bytes, unmapped pool)"))));
  board::BoardSession Session(Image);
  for (bool Fails : {false, true, true, false, true}) {
    ExpectSame(Facts(Fresh[Fails]), Session.Boot(Fails ? Short : Whole));
  }
  EXPECT_EQ(2u, Session.Reruns());
  EXPECT_EQ(1u, Session.Engines());
}

// A caller booting in a loop into one result keeps one access log: the second boot records in
// the memory the one before it grew (TXFE after 1,000 reads), and its facts are those of a fresh
// boot.
TEST(BoardSession, BootsIntoOneResultReuseItsAccessLog) {
  board::BoardConfig Late;
  Late.Txfe = board::TxfeMode::AfterReads;
  Late.TxfeAfterReads = 1000;
  board::BoardSession Session(DriverImage());
  board::BootResult Result;
  Session.Boot(board::BoardConfig{}, Result); // the engine set up
  Session.Boot(Late, Result);
  // The configuration word, 1,008 UART accesses (a default boot's 8, 1,000 polls more), 24 SATA.
  ASSERT_EQ(1033u, AccessesOf(Result).size());
  const board::DeviceAccess *Storage = Result.Accesses.data();
  Session.Boot(board::BoardConfig{}, Result);
  EXPECT_EQ(Storage, Result.Accesses.data());
  ExpectSame(Facts(board::Boot(DriverImage(), board::BoardConfig{})), Result);
}

// The engine's bookkeeping is the same after the fortieth round of boots as after the second:
// the snapshot holds only the pages a boot writes outside the pool (one stack page, the six
// device windows' register pages, and the image's four pages, poisoned when the failed boot
// unloads it: 11), and the mappings do not pile up.
TEST(BoardSession, BookkeepingStaysFlatOverManyBoots) {
  std::vector<board::BoardConfig> Round(4);
  Round[1].AllocFaults[3] = AllocFault::Fail;
  Round[2].PoolGuard = board::GuardPlacement::Start;
  Round[3].PoolAlignment = 1;
  board::BoardSession Session(DriverImage());
  board::SessionFootprint Second;
  for (unsigned Pass = 1; Pass <= 40; Pass++) {
    for (const auto &Config : Round) {
      ASSERT_TRUE(board::BootClean(Session.Boot(Config)));
    }
    if (Pass == 2) {
      Second = Session.Footprint();
    }
  }
  const board::SessionFootprint Last = Session.Footprint();
  EXPECT_EQ(11u, Second.SnapshotPages);
  EXPECT_EQ(Second.SnapshotPages, Last.SnapshotPages);
  EXPECT_EQ(Second.Regions, Last.Regions);
  EXPECT_EQ(Second.Kept, Last.Kept);
}

} // namespace

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t LOW = 0x10000000; // two pages mapped as one region before the snapshot

bool Readable(const board::Machine &Cpu, uint64_t Address) {
  uint8_t Byte = 0;
  return Cpu.Read(Address, &Byte, 1);
}

// Memory taken back after a snapshot is gone from it too: the restore puts back only pages
// that are still mapped, and a page mapped again later starts from what its new mapping holds.
TEST(BoardSession, UnmapForgetsPagesSavedSinceTheSnapshot) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  ASSERT_TRUE(Cpu.Map(LOW, 2 * PAGE, true, true, false, Error)) << Error;
  ASSERT_TRUE(Cpu.Map(LOW + 4 * PAGE, PAGE, true, true, false, Error)) << Error;
  ASSERT_TRUE(Cpu.TakeSnapshot(Error)) << Error;

  // Both pages of the low region and the single page dirtied; the single page is taken back.
  ASSERT_TRUE(Cpu.Write64(LOW, 0x1111));
  ASSERT_TRUE(Cpu.Write64(LOW + PAGE, 0x2222));
  ASSERT_TRUE(Cpu.Write64(LOW + 4 * PAGE, 0x3333));
  ASSERT_TRUE(Cpu.Unmap(LOW + 4 * PAGE, PAGE));
  EXPECT_FALSE(Readable(Cpu, LOW + 4 * PAGE));
  // Two pages put back: the low region's; none into memory that is no longer there.
  EXPECT_EQ(2u, Cpu.RestoreSnapshot());
  uint64_t Value = 1;
  ASSERT_TRUE(Cpu.Read64(LOW + PAGE, Value));
  EXPECT_EQ(0u, Value);

  // Mapped again after the snapshot: fresh pages read zero and a restore puts zero back.
  ASSERT_TRUE(Cpu.Map(LOW + 4 * PAGE, PAGE, true, true, false, Error)) << Error;
  ASSERT_TRUE(Cpu.Read64(LOW + 4 * PAGE, Value));
  EXPECT_EQ(0u, Value);
  ASSERT_TRUE(Cpu.Write64(LOW + 4 * PAGE, 0x4444));
  EXPECT_EQ(1u, Cpu.RestoreSnapshot());
  ASSERT_TRUE(Cpu.Read64(LOW + 4 * PAGE, Value));
  EXPECT_EQ(0u, Value);
}

// Host bytes belong to a whole region: a range that cuts one is refused and changes nothing.
TEST(BoardSession, UnmapRefusesPartOfARegion) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  ASSERT_TRUE(Cpu.Map(LOW, 2 * PAGE, true, true, false, Error)) << Error;
  EXPECT_FALSE(Cpu.Unmap(LOW + PAGE, PAGE));
  EXPECT_FALSE(Cpu.Unmap(LOW - PAGE, 2 * PAGE));
  EXPECT_TRUE(Readable(Cpu, LOW));
  EXPECT_TRUE(Readable(Cpu, LOW + PAGE));
  EXPECT_TRUE(Cpu.Unmap(LOW, 2 * PAGE));
  EXPECT_FALSE(Readable(Cpu, LOW));
  EXPECT_FALSE(Readable(Cpu, LOW + PAGE));
}

// A kept region is mapped in the engine but not there for the board or the CPU: reading or
// writing it fails and marks the machine as strayed; taken back it is there again with its bytes;
// dropped it is unmapped. Only a whole region can be kept.
TEST(BoardSession, KeptRegionsAreHiddenUntilTakenBack) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  ASSERT_TRUE(Cpu.Map(LOW, 2 * PAGE, true, true, false, Error)) << Error;
  ASSERT_TRUE(Cpu.Write64(LOW + PAGE, 0x5555));
  EXPECT_FALSE(Cpu.Keep(LOW, PAGE));
  ASSERT_TRUE(Cpu.Keep(LOW, 2 * PAGE));
  EXPECT_FALSE(Cpu.Strayed());
  EXPECT_FALSE(Readable(Cpu, LOW + PAGE));
  EXPECT_TRUE(Cpu.Strayed());
  Cpu.ClearStray();
  EXPECT_FALSE(Cpu.Write64(LOW, 1));
  EXPECT_TRUE(Cpu.Strayed());
  Cpu.ClearStray();
  EXPECT_FALSE(Cpu.TakeBack(LOW, PAGE));
  ASSERT_TRUE(Cpu.TakeBack(LOW, 2 * PAGE));
  uint64_t Value = 0;
  ASSERT_TRUE(Cpu.Read64(LOW + PAGE, Value));
  EXPECT_EQ(0x5555u, Value);
  EXPECT_FALSE(Cpu.Strayed());
  ASSERT_TRUE(Cpu.Keep(LOW, 2 * PAGE));
  Cpu.DropKept(LOW + PAGE, 1);
  EXPECT_EQ(0u, Cpu.KeptRegions());
  EXPECT_FALSE(Readable(Cpu, LOW));
  EXPECT_FALSE(Cpu.Strayed()) << "unmapped, no longer kept";
  EXPECT_FALSE(Cpu.TakeBack(LOW, 2 * PAGE));
}

// Around a kept region between two ordinary ones: a range that touches any byte of it is refused
// and strays, one that ends just below it or starts just above it is served as usual.
TEST(BoardSession, KeptRegionEdgesAreExact) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  for (unsigned Page = 0; Page < 3; Page++) {
    ASSERT_TRUE(Cpu.Map(LOW + Page * PAGE, PAGE, true, true, false, Error)) << Error;
  }
  ASSERT_TRUE(Cpu.Keep(LOW + PAGE, PAGE));
  struct Case {
    const char *Scenario;
    uint64_t Address, Size;
    bool Hidden;
  };
  const Case Cases[] = {
      {"the last byte below", LOW + PAGE - 1, 1, false},
      {"eight bytes ending just below", LOW + PAGE - 8, 8, false},
      {"eight bytes reaching its first byte", LOW + PAGE - 7, 8, true},
      {"its first byte", LOW + PAGE, 1, true},
      {"its last byte", LOW + 2 * PAGE - 1, 1, true},
      {"eight bytes from its last byte on", LOW + 2 * PAGE - 1, 8, true},
      {"the first byte above", LOW + 2 * PAGE, 1, false},
      {"all three regions", LOW, 3 * PAGE, true},
  };
  for (const Case &C : Cases) {
    Cpu.ClearStray();
    std::vector<uint8_t> Bytes(C.Size);
    EXPECT_EQ(!C.Hidden, Cpu.Read(C.Address, Bytes.data(), C.Size)) << C.Scenario;
    EXPECT_EQ(C.Hidden, Cpu.Strayed()) << C.Scenario;
  }
}

} // namespace
