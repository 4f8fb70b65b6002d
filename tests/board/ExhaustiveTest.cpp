// The driver's whole input space, booted on the optimised board: every PLL ratio 0-31, every
// UART state, TXFE ready and late with BUSY still set for a few reads after it (stuck once per
// UART state: a million reads), every fault plan
// of the services and every pool alignment. Each boot is checked against the reference model:
// the exact device-access sequence, the exit status and unload, the frees, the type GUID copy,
// the withdrawals, the published records byte for byte, and ownership (every live pool allocation
// is owned by an installed interface and every owned one is live). Two threads, one engine each.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "BoardFixture.h"
#include "FaultPlans.h"
#include "ReferenceModel.h"
#include "board/boot/SettingWords.h"
#include "board/report/Report.h"

namespace {

using namespace boardtest;

// Every UART state the board can start from: the sweep covers each preset it has.
const std::span<const board::UartPresetWord> UART_STATES = board::UartPresets();
constexpr unsigned ALIGNMENTS[] = {1, 2, 4, 8, 16};
constexpr unsigned THREADS = 2;
constexpr uint64_t LATE_READS = 3;
constexpr uint64_t BUSY_READS = 2; // the last character still shifting out once TXFE has set
// Bits of the configuration word outside the PLL ratio field, set so that masking shows.
constexpr uint64_t OTHER_BITS = 0xA5A5A5A5A5A5A583ULL & ~0x7CULL;

struct Point {
  unsigned Ratio, Uart;
  SerialTiming Timing;
  unsigned Plan, Alignment;
};

// Every fault plan: none, then each generated row of the fault tables.
std::vector<FaultCase> Plans() {
  std::vector<FaultCase> Out = {{"NoFault", {}, {}, {}}};
  for (const auto &Family : {AllocationFailures(false), InstallFailures(false),
                             AllocationFailures(true), InstallFailures(true)}) {
    Out.insert(Out.end(), Family.begin(), Family.end());
  }
  return Out;
}

std::vector<Point> Space(size_t PlanCount) {
  std::vector<Point> Out;
  for (unsigned Uart = 0; Uart < std::size(UART_STATES); Uart++) {
    // Stuck once per UART state, at ratio 8, with no fault and the usual alignment.
    Out.push_back({8, Uart, {board::TxfeMode::Stuck, 0}, 0, 8});
    for (unsigned Ratio = 0; Ratio < 32; Ratio++) {
      for (const SerialTiming &Timing :
           {SerialTiming{board::TxfeMode::Ready, 0},
            SerialTiming{board::TxfeMode::AfterReads, LATE_READS, BUSY_READS}}) {
        for (unsigned Plan = 0; Plan < PlanCount; Plan++) {
          for (unsigned Alignment : ALIGNMENTS) {
            Out.push_back({Ratio, Uart, Timing, Plan, Alignment});
          }
        }
      }
    }
  }
  return Out;
}

// PL011 TRM 3.3: UARTCR resets to 0x300 (TXE, RXE), the divisors and UARTLCR_H to 0.
UartState StateOf(const std::map<uint64_t, uint32_t> &Registers) {
  auto Get = [&Registers](uint64_t Offset, uint32_t Reset) {
    const auto It = Registers.find(Offset);
    return It == Registers.end() ? Reset : It->second;
  };
  return {Get(0x30, 0x300), Get(0x2C, 0), Get(0x24, 0), Get(0x28, 0)};
}

// The bytes each published controller must hold, written by hand from the layouts of the MMIO
// device record block (80 bytes) and its device path (33 bytes), in controller order. Record
// bytes 0-7 (DeviceType) and 24-31 (ResourceList) are pointers: DeviceType is checked below by
// where it points, ResourceList must be the block's own address + 32.
struct Golden {
  uint8_t Record[80];
  uint8_t Path[33];
};
constexpr size_t DEVICE_TYPE_FIELD = 0, RESOURCE_LIST_FIELD = 24, POINTER_SIZE = 8;
constexpr Golden GOLDEN[] = {
    // 0x03230000, size 0x10000: granularity 32, range 0x03230000-0x0323FFFF.
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x8A, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79, 0x00},
     {0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A,
      0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A, 0x00, 0x00,
      0x23, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}},
    // 0x03220000: range 0x03220000-0x0322FFFF.
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x8A, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x03, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0x22, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79, 0x00},
     {0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A,
      0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A, 0x00, 0x00,
      0x22, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}},
    // 0x03210000: range 0x03210000-0x0321FFFF.
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x8A, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x03, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0x21, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79, 0x00},
     {0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A,
      0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A, 0x00, 0x00,
      0x21, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}},
    // 0x03200000: range 0x03200000-0x0320FFFF.
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x8A, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x03, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
      0x20, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79, 0x00},
     {0x01, 0x04, 0x1D, 0x00, 0x5B, 0x90, 0x51, 0x0D, 0x7E, 0xB7, 0x2A,
      0x45, 0xA2, 0xC0, 0xEC, 0xA0, 0xCC, 0x8D, 0x51, 0x4A, 0x00, 0x00,
      0x20, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}},
};

// Empty when the device holds its controller's golden bytes, else what differs.
std::string GoldenMismatch(const board::PublishedDevice &Device, const Golden &Want) {
  std::vector<uint8_t> Record(std::begin(Want.Record), std::end(Want.Record));
  if (Device.RecordBytes.size() != Record.size()) {
    return "record block of " + std::to_string(Device.RecordBytes.size()) + " bytes";
  }
  std::copy_n(Device.RecordBytes.begin() + DEVICE_TYPE_FIELD, POINTER_SIZE,
              Record.begin() + DEVICE_TYPE_FIELD);
  const uint64_t ResourceList = Device.Record + 32;
  for (size_t Byte = 0; Byte < POINTER_SIZE; Byte++) {
    Record[RESOURCE_LIST_FIELD + Byte] = static_cast<uint8_t>(ResourceList >> (8 * Byte));
  }
  if (Device.RecordBytes != Record) {
    return "record block bytes";
  }
  if (Device.PathBytes != std::vector<uint8_t>(std::begin(Want.Path), std::end(Want.Path))) {
    return "device path bytes";
  }
  return {};
}

std::string Describe(const Point &P, const FaultCase &Plan) {
  return std::string("ratio ") + std::to_string(P.Ratio) + ", UART " + UART_STATES[P.Uart].Word +
         ", txfe " + std::to_string(static_cast<int>(P.Timing.Txfe)) + ", plan " + Plan.Name +
         ", alignment " + std::to_string(P.Alignment);
}

std::set<uint64_t> Owned(const board::BootResult &R) {
  std::set<uint64_t> Out;
  for (const auto &Device : R.Devices) {
    Out.insert({Device.Record, Device.Path});
    if (Device.DeviceTypeLocation == "pool") {
      Out.insert(Device.DeviceTypePointer);
    }
  }
  return Out;
}

// The first way the boot differs from the model, or empty.
std::string Mismatch(const Point &P, const FaultCase &Plan, const board::BoardConfig &Config,
                     const board::BootResult &R) {
  const Expected &E = Plan.Outcome;
  if (!board::BootClean(R)) {
    const auto Problems = board::Texts(R, board::NoteLevel::Problem);
    return "board saw a problem: " + (Problems.empty() ? "" : Problems.front());
  }
  if (R.Runs.size() != 1 || R.Runs[0].Status != E.Status) {
    return "exit status";
  }
  if (R.Runs[0].Unloaded != (E.Status != EFI_SUCCESS)) {
    return "unload";
  }
  static constexpr VendorRegisters ZERO = {};
  if (AccessesOf(R) != ExpectedAccesses(Config.PllWord, StateOf(Config.UartRegisters), P.Timing,
                                        ZERO, E.Programmed)) {
    return "device-access sequence";
  }
  if (FreedCalls(R) != E.Freed || WithdrawnControllers(R) != E.Withdrawn) {
    return "frees or withdrawals";
  }
  if (CopyRequestCall(R) != E.CopyCall) {
    return "type GUID copy";
  }
  if (PublishedControllers(R) != std::vector<uint64_t>(SATA_BASES, SATA_BASES + E.Published)) {
    return "published controllers";
  }
  std::set<uint64_t> Live;
  for (const auto &Allocation : R.Allocations) {
    // Every pool buffer is aligned to exactly the alignment asked for, and no more.
    if (Allocation.Address % 16 != P.Alignment % 16) {
      return "pool alignment";
    }
    if (!Allocation.Freed) {
      Live.insert(Allocation.Address);
    }
  }
  if (Live != Owned(R)) {
    return "live pool memory that no installed interface owns";
  }
  for (size_t Index = 0; Index < R.Devices.size(); Index++) {
    const std::string Bytes = GoldenMismatch(R.Devices[Index], GOLDEN[Index]);
    if (!Bytes.empty()) {
      return Bytes + " of controller " + std::to_string(Index + 1);
    }
  }
  for (const auto &Device : R.Devices) {
    // Only a boot that keeps the image may point its records at the GUID in the image.
    if (Device.DeviceType != "AHCI" ||
        Device.DeviceTypeLocation != (E.Status == EFI_SUCCESS ? "image" : "pool")) {
      return "record type GUID";
    }
  }
  return {};
}

TEST(Exhaustive, EveryInputBootsAsTheModelSays) {
  const auto AllPlans = Plans();
  const auto All = Space(AllPlans.size());
  std::atomic<uint64_t> Boots{0};
  std::mutex Lock;
  std::vector<std::string> Failures;
  const auto Start = std::chrono::steady_clock::now();
  auto Worker = [&](unsigned Shard) {
    board::BoardSession Session(DriverImage());
    board::BootResult Result;
    for (size_t Index = Shard; Index < All.size(); Index += THREADS) {
      const Point &P = All[Index];
      const FaultCase &Plan = AllPlans[P.Plan];
      board::BoardConfig Config;
      Config.PllWord = OTHER_BITS | (uint64_t{P.Ratio} << 2);
      bool Known = false;
      Config.UartRegisters = board::UartPreset(UART_STATES[P.Uart].Word, Config.PllWord, Known);
      Config.Txfe = P.Timing.Txfe;
      Config.TxfeAfterReads = P.Timing.TxfeAfter;
      Config.BusyAfterTxfe = P.Timing.BusyAfter;
      Config.PoolAlignment = P.Alignment;
      Config.AllocFaults = Plan.Allocs;
      Config.InstallStatuses = Plan.Installs;
      Session.Boot(Config, Result); // one access log for the worker's every boot
      const std::string Why = Mismatch(P, Plan, Config, Result);
      Boots++;
      if (!Why.empty()) {
        std::lock_guard<std::mutex> Guard(Lock);
        if (Failures.size() < 10) {
          Failures.push_back(Describe(P, Plan) + ": " + Why);
        }
      }
    }
  };
  std::vector<std::thread> Threads;
  for (unsigned Shard = 0; Shard < THREADS; Shard++) {
    Threads.emplace_back(Worker, Shard);
  }
  for (auto &Thread : Threads) {
    Thread.join();
  }
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("%llu boots in %.1f s on %u threads\n", static_cast<unsigned long long>(Boots.load()),
              Seconds, THREADS);
  for (const auto &Failure : Failures) {
    ADD_FAILURE() << Failure;
  }
  // 6 UART states x (1 stuck + 32 ratios x 2 timings x plans x 5 alignments).
  const uint64_t PerState = uint64_t{32} * 2 * 5;
  EXPECT_EQ(6 * (1 + PerState * AllPlans.size()), Boots.load());
  EXPECT_GE(Boots.load(), 50000u);
}

} // namespace
