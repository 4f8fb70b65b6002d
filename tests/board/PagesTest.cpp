// The page services, the memory map and ExitBootServices (UEFI 2.10 sections 7.2 and 7.4)
// against images that call them (tests/board/images/Pages.cpp), and the map as the board
// builds it.
#include <gmock/gmock.h>

#include "BoardFixture.h"
#include "board/firmware/memory/Pages.h"

namespace {

using namespace boardtest;
using ::testing::ElementsAre;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t INVALID_PARAMETER = 0x8000000000000002;
constexpr uint64_t BUFFER_TOO_SMALL = 0x8000000000000005;
constexpr uint64_t OUT_OF_RESOURCES = 0x8000000000000009;
constexpr uint64_t NOT_FOUND = 0x800000000000000E;

board::BootResult BootPages(const std::string &Name) {
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off; // test images are not NX-compatible
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi"), Config);
}

struct Expected {
  const char *Name;
  uint64_t Status;
  const char *Rule;
};

// Every call the statuses image makes, in order, with what the UEFI rules give it. Page memory
// starts at 0x80000000 and holds 1 GiB; each allocation is followed by a guard page.
const Expected STATUSES[] = {
    {"AllocatePages", SUCCESS, "AllocateAnyPages, 2 pages: at 0x80000000"},
    {"AllocatePages", INVALID_PARAMETER, "7.2: Type 3 is no EFI_ALLOCATE_TYPE"},
    {"AllocatePages", INVALID_PARAMETER, "7.2: MemoryType EfiMaxMemoryType"},
    {"AllocatePages", INVALID_PARAMETER, "7.2: MemoryType EfiPersistentMemory"},
    {"AllocatePages", INVALID_PARAMETER, "7.2: Memory is null"},
    {"AllocatePages", NOT_FOUND, "7.2: nothing at or below 0x7FFFFFFF"},
    {"AllocatePages", SUCCESS, "AllocateMaxAddress 0xFFFFFFFF: after the first's guard page"},
    {"AllocatePages", NOT_FOUND, "7.2: AllocateAddress inside the first allocation"},
    {"AllocatePages", SUCCESS, "AllocateAddress 0x80010000"},
    {"AllocatePages", OUT_OF_RESOURCES, "7.2: 4 GiB, more pages than page memory holds"},
    {"GetMemoryMap", BUFFER_TOO_SMALL, "7.2: MemoryMapSize 0; the size needed written back"},
    {"GetMemoryMap", INVALID_PARAMETER, "7.2: MemoryMapSize is null"},
    {"GetMemoryMap", INVALID_PARAMETER, "7.2: the buffer is big enough and MemoryMap is null"},
    {"GetMemoryMap", SUCCESS, ""},
    {"FreePages", INVALID_PARAMETER, "7.2: Memory is not page-aligned"},
    {"FreePages", INVALID_PARAMETER, "7.2: Pages is 0"},
    {"FreePages", NOT_FOUND, "7.2: pages AllocatePages did not hand out"},
    {"FreePages", SUCCESS, "7.2: the last page of an allocation: any allocated pages go"},
    {"FreePages", SUCCESS, ""},
    {"FreePages", NOT_FOUND, "7.2: freed already"},
    {"GetMemoryMap", SUCCESS, "a new key: the map changed"},
    {"ExitBootServices", INVALID_PARAMETER, "7.4: MapKey is not the current map's"},
    {"GetMemoryMap", SUCCESS, ""},
    {"ExitBootServices", SUCCESS, "7.4: the current key"},
};

// Each service answers what its section gives; the image checks the addresses handed out, the
// map's DescriptorSize (48) and version (1), the descriptors of its allocations, of its image
// and of the free memory, and that the key changes with the map (else it returns the number of
// the failed check).
TEST(Pages, EachServiceAnswersAsItsSectionSays) {
  const board::BootResult R = BootPages("page-statuses");
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "check " << R.Runs[0].Status << " failed";
  const auto Calls = EachCall(R);
  ASSERT_EQ(std::size(STATUSES), Calls.size());
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    EXPECT_EQ(STATUSES[Index].Name, Calls[Index].Name) << "call " << Index + 1;
    EXPECT_EQ(STATUSES[Index].Status, Calls[Index].Status)
        << "call " << Index + 1 << " " << STATUSES[Index].Name << ": " << STATUSES[Index].Rule;
  }
  // The bad calls are problems; a request that cannot be met is a warning.
  EXPECT_EQ(10u, RunProblems(R).size()) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(3u, board::Texts(R, board::NoteLevel::Warning).size());
}

struct FaultCase {
  const char *Image;
  const char *Problem;
};
class PageFaults : public ::testing::TestWithParam<FaultCase> {};

// After ExitBootServices no boot service is left; a store past a page allocation lands in its
// guard page and a read of freed pages faults, each named by the allocation.
TEST_P(PageFaults, AreNamed) {
  const board::BootResult R = BootPages(GetParam().Image);
  ASSERT_FALSE(R.Runs.at(0).Returned);
  EXPECT_THAT(RunProblems(R), ElementsAre(::testing::MatchesRegex(GetParam().Problem)));
}
INSTANTIATE_TEST_SUITE_P(
    Images, PageFaults,
    ::testing::Values(
        FaultCase{"after-exit-boot-services",
                  "driver called boot service AllocatePool after ExitBootServices, when no boot "
                  "service is left \\(from pc 0x2000010[0-9A-F]{2}\\)"},
        FaultCase{"page-overrun", "driver fault: write to unmapped memory at 0x80001000 \\(1 "
                                  "bytes, the guard page of page allocation 1\\) from pc .*"},
        FaultCase{"page-use-after-free",
                  "driver fault: read of unmapped memory at 0x80000008 \\(1 bytes, freed page "
                  "allocation 1\\) from pc .*"}));

struct Descriptor {
  uint32_t Type;
  uint64_t Start, Pages, Attribute;
  bool operator==(const Descriptor &) const = default;
};
void PrintTo(const Descriptor &D, std::ostream *Out) {
  *Out << "{" << D.Type << ", 0x" << std::hex << D.Start << ", " << std::dec << D.Pages << ", 0x"
       << std::hex << D.Attribute << "}";
}

// The map of a board with a 3-page image at 0x200000000 and one 2-page allocation of
// boot-services data, written from the board's regions: the device windows as
// EfiMemoryMappedIO (11) uncached (0x1); the allocation (4) and its guard page as boot-services
// data, the rest of the 1 GiB of page memory conventional (7); the image as EfiBootServicesCode
// (3), its ImageCodeType; the pool, the loaded image records (16 pages: a 2 KiB slot for each of 32
// images), the disk protocols (a page for each of 64 disks and partitions), the file system
// protocols (16 pages at 0x620000000), the child handle buffers of Stop (32 pages at 0x620100000:
// 8 KiB for each of 16 depths of calls), LoadImage's buffers (144 pages at 0x620200000: 36 KiB
// for each of 16 depths) and the firmware's file buffers (32 pages at 0x630000000) as
// boot-services data; the firmware tables as
// EfiRuntimeServicesData (6) and the traps as EfiRuntimeServicesCode (5), both with
// EFI_MEMORY_RUNTIME and 64 KiB (16 pages) as AArch64 wants (2.3.6); the stack as boot-services
// data. RAM is write-back (0x8). The null page, the stack's guard page and the handle and event
// ranges are holes.
TEST(Pages, MapDescribesTheBoard) {
  board::Machine Cpu;
  std::string Error;
  ASSERT_TRUE(Cpu.Open(Error)) << Error;
  board::PageMemory Pages;
  Pages.ImageLoaded(0x200000000, 0x2A00, 3);
  std::string Why;
  ASSERT_EQ(0x80000000u, Pages.Allocate(Cpu, 0, 4, 2, 0, 1, 0, Why).value_or(0)) << Why;
  std::vector<Descriptor> Map;
  for (const auto &D : Pages.Map()) {
    Map.push_back({D.Type, D.PhysicalStart, D.NumberOfPages, D.Attribute});
  }
  constexpr uint64_t RT = 0x8000000000000008;
  EXPECT_THAT(Map,
              ElementsAre(Descriptor{11, 0x1E00000, 1, 1}, Descriptor{11, 0x21C0000, 1, 1},
                          Descriptor{11, 0x3200000, 16, 1}, Descriptor{11, 0x3210000, 16, 1},
                          Descriptor{11, 0x3220000, 16, 1}, Descriptor{11, 0x3230000, 16, 1},
                          Descriptor{4, 0x80000000, 2, 8}, Descriptor{4, 0x80002000, 1, 8},
                          Descriptor{7, 0x80003000, 262141, 8}, Descriptor{3, 0x200000000, 3, 8},
                          Descriptor{4, 0x500000000, 4096, 8}, Descriptor{6, 0x600000000, 16, RT},
                          Descriptor{5, 0x600010000, 16, RT}, Descriptor{4, 0x600040000, 16, 8},
                          Descriptor{4, 0x610000000, 64, 8}, Descriptor{4, 0x620000000, 16, 8},
                          Descriptor{4, 0x620100000, 32, 8}, Descriptor{4, 0x620200000, 144, 8},
                          Descriptor{4, 0x630000000, 32, 8}, Descriptor{4, 0x700000000, 16, 8}));
  // Each change of the map gives it a new key.
  const uint64_t Before = Pages.MapKey();
  EXPECT_EQ(board::PageMemory::FreeOutcome::Freed, Pages.Free(Cpu, 0x80000000, 2));
  EXPECT_NE(Before, Pages.MapKey());
}

} // namespace

namespace {
// A reused engine gives each boot the page memory a fresh engine has: the pages the last boot
// handed out are gone, so the next boot's allocations land at the same addresses (the image
// checks them) and the two boots make the same calls.
TEST(Pages, ReusedEngineStartsWithEmptyPageMemory) {
  const board::PeImage Image = ReadImage(std::string(MISBEHAVE_DIR) + "/page-statuses.efi");
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off;
  board::BoardSession Session(Image);
  const board::BootResult First = Session.Boot(Config);
  const board::BootResult Second = Session.Boot(Config);
  ASSERT_TRUE(Second.Runs.at(0).Returned);
  EXPECT_EQ(0u, First.Runs.at(0).Status);
  EXPECT_EQ(0u, Second.Runs[0].Status);
  EXPECT_EQ(EachCall(First).size(), EachCall(Second).size());
  EXPECT_EQ(1u, Session.Engines());
}
} // namespace

namespace {
// UEFI 7.1: an EVT_SIGNAL_EXIT_BOOT_SERVICES event's notify function runs once, when
// ExitBootServices succeeds; the image returns how often it ran.
TEST(Pages, ExitBootServicesSignalsItsGroup) {
  const board::BootResult R = BootPages("exit-notify");
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(1u, R.Runs[0].Status);
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}
} // namespace

namespace {
constexpr uint64_t PAGE_FAILED = 0x8000000000000100; // selfchecks::Outcome of check N adds N

board::BootResult BootMemory(const std::string &Name,
                             uint64_t Memory = board::DEFAULT_MEMORY_SIZE) {
  board::BoardConfig Config;
  Config.Protection = board::ProtectionMode::Off; // test images are not NX-compatible
  Config.Memory = Memory;
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Name + ".efi"), Config);
}

// The memory-rules image's calls in order, with the status UEFI 2.10 gives each. Page memory is
// 1 GiB from 0x80000000, each allocation with a guard page after it where that page is free.
const Expected MEMORY_RULES[] = {
    {"AllocatePages", SUCCESS, "1 page at 0x80000000, its guard page after it"},
    {"AllocatePages", SUCCESS, "31 pages at 0x80002000, for 16 aligned to 64 KiB"},
    {"FreePages", SUCCESS, "7.2: the 14 pages before the aligned block: part of an allocation"},
    {"FreePages", SUCCESS, "7.2: the page after it"},
    {"FreePages", NOT_FOUND, "7.2: a range running into the freed tail was not all allocated"},
    {"AllocatePages", SUCCESS, "7.2: the last page of memory is conventional: no guard fits after"},
    {"AllocatePages", SUCCESS, "7.2: the page right below the aligned block is conventional"},
    {"AllocatePages", SUCCESS, "2.3.6: runtime data in a whole 64 KiB granule, the first free"},
    {"AllocatePages", NOT_FOUND, "2.3.6: runtime data at an address no granule starts at"},
    {"AllocatePool", SUCCESS, "7.2: 0x70000000, the first OEM type"},
    {"AllocatePool", SUCCESS, "7.2: 0x7FFFFFFF, the last OEM type"},
    {"AllocatePool", SUCCESS, "7.2: 0x80000000, the first OS-vendor type"},
    {"AllocatePool", SUCCESS, "7.2: 0xFFFFFFFF, the last OS-vendor type"},
    {"AllocatePool", SUCCESS, "7.2: EfiUnacceptedMemoryType is no type AllocatePool refuses"},
    {"AllocatePool", INVALID_PARAMETER, "7.2: EfiPersistentMemory"},
    {"AllocatePool", INVALID_PARAMETER, "7.2: EfiMaxMemoryType"},
    {"AllocatePool", INVALID_PARAMETER, "7.2: 0x6FFFFFFF, the top of EfiMaxMemoryType..0x6FFFFFFF"},
    {"GetMemoryMap", BUFFER_TOO_SMALL, "7.2: the size asked for"},
    {"AllocatePool", SUCCESS, "the map's buffer"},
    {"GetMemoryMap", SUCCESS, ""},
};

struct RulesCase {
  const char *Image;
};
void PrintTo(const RulesCase &Case, std::ostream *Out) { *Out << Case.Image; }
class MemoryRules : public ::testing::TestWithParam<RulesCase> {};

// The calls answer as their sections say; the image then checks the map itself: the aligned
// block as 16 pages of EfiLoaderData with conventional memory around it, the runtime pages as one
// granule with EFI_MEMORY_RUNTIME, every runtime region 64 KiB aligned and sized (2.3.6), and its
// own pages as its loaded image protocol's ImageCodeType (UEFI 9.1: an application
// EfiLoaderCode, a boot-service driver EfiBootServicesCode, a runtime driver
// EfiRuntimeServicesCode).
TEST_P(MemoryRules, HoldAsTheirSectionsSay) {
  const board::BootResult R = BootMemory(GetParam().Image);
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "check " << R.Runs[0].Status - PAGE_FAILED << " failed";
  const auto Calls = EachCall(R);
  ASSERT_EQ(std::size(MEMORY_RULES), Calls.size());
  for (size_t Index = 0; Index < Calls.size(); Index++) {
    EXPECT_EQ(MEMORY_RULES[Index].Name, Calls[Index].Name) << "call " << Index + 1;
    EXPECT_EQ(MEMORY_RULES[Index].Status, Calls[Index].Status)
        << "call " << Index + 1 << " " << MEMORY_RULES[Index].Name << ": "
        << MEMORY_RULES[Index].Rule;
  }
  // The free of pages not all allocated and the three invalid pool types are misuse.
  EXPECT_EQ(4u, RunProblems(R).size()) << ::testing::PrintToString(RunProblems(R));
}
INSTANTIATE_TEST_SUITE_P(Subsystems, MemoryRules,
                         ::testing::Values(RulesCase{"memory-rules"},
                                           RulesCase{"memory-rules-application"},
                                           RulesCase{"memory-rules-runtime"}));

struct SizeCase {
  uint64_t Memory;
  uint64_t Conventional; // what the image allocates: every byte the map lists as free
};
void PrintTo(const SizeCase &Case, std::ostream *Out) { *Out << std::hex << Case.Memory; }
class AllMemory : public ::testing::TestWithParam<SizeCase> {};

// Every page the map lists as EfiConventionalMemory can be had at its address (7.2), and the map
// lists exactly the memory the board is given: 1 GiB by default.
TEST_P(AllMemory, IsAllocatable) {
  const board::BootResult R = BootMemory("memory-all", GetParam().Memory);
  ASSERT_TRUE(R.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(GetParam().Conventional, R.Runs[0].Status);
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}
INSTANTIATE_TEST_SUITE_P(Sizes, AllMemory,
                         ::testing::Values(SizeCase{board::DEFAULT_MEMORY_SIZE, 0x40000000},
                                           SizeCase{0x100000, 0x100000},
                                           SizeCase{0x4010000, 0x4010000}));

// Pages of the code types run what a loader copies into them (7.2: a PE loader of the image's
// own puts images there): EfiLoaderCode returns 1, EfiBootServicesCode 2, EfiRuntimeServicesCode
// 4. Data pages stay unexecutable.
TEST(Pages, CodeTypesAreExecutableDataTypesAreNot) {
  const board::BootResult Code = BootMemory("memory-code-pages");
  ASSERT_TRUE(Code.Runs.at(0).Returned) << ::testing::PrintToString(RunProblems(Code));
  EXPECT_EQ(7u, Code.Runs[0].Status);
  EXPECT_TRUE(RunProblems(Code).empty()) << ::testing::PrintToString(RunProblems(Code));
  const board::BootResult Data = BootMemory("memory-data-pages");
  ASSERT_FALSE(Data.Runs.at(0).Returned);
  EXPECT_THAT(RunProblems(Data),
              ElementsAre(::testing::HasSubstr("executing at 0x80000000 (page allocation 1)")));
}
} // namespace
