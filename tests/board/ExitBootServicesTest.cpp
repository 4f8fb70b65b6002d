// An OS loader's last steps on the board, through efi-board as a user runs it: ExitBootServices
// and its event groups (UEFI 2.10 sections 7.4.6 and 7.1), the system table afterwards (4.3.1),
// and the hand-over: once boot services are gone, the first instruction only an OS executes ends
// the boot cleanly. The gnu-efi images (tests/board/gnuefi/ExitBootServices.c) print the checks
// made before ExitBootServices on the console and save those made after it in the variable
// Checks; each table below lists them with the value UEFI 2.10 gives, written by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BoardFixture.h"

namespace {

using boardtest::RunBoard;
using boardtest::ScratchDir;

constexpr uint64_t ERROR_BIT = 0x8000000000000000;
constexpr uint64_t SUCCESS = 0;
constexpr uint64_t INVALID_PARAMETER = ERROR_BIT | 2;
constexpr uint64_t WRITE_PROTECTED = ERROR_BIT | 8;
constexpr uint64_t NOT_FOUND = ERROR_BIT | 14;
constexpr uint64_t UNSUPPORTED = ERROR_BIT | 3;
constexpr uint64_t NO_MAPPING = ERROR_BIT | 17;
constexpr uint64_t YES = 1;
constexpr uint64_t NO = 0;

using Checks = std::vector<std::pair<std::string, uint64_t>>;

struct Boot {
  boardtest::Command Run;
  nlohmann::json Json;
};

Boot BootImage(const ScratchDir &Dir, const std::string &Image,
               const std::vector<std::string> &Args = {}) {
  const std::string JsonFile = Dir.File("run.json");
  std::vector<std::string> Line = {"--protection", "off", "--json", JsonFile};
  Line.insert(Line.end(), Args.begin(), Args.end());
  Line.push_back(Image);
  Boot B{RunBoard(Line), {}};
  std::ifstream In(JsonFile);
  const std::string Text{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  B.Json = nlohmann::json::parse(Text, nullptr, false);
  return B;
}

std::string GnuEfiImage(const std::string &Name) {
  return std::string(GNUEFI_DIR) + "/" + Name + ".efi";
}

// The "Label 0xVALUE" lines of Text, in order; other lines are skipped.
Checks ChecksIn(const std::string &Text) {
  static const std::regex Line(R"(^(\S+) 0x([0-9A-F]+)\r?$)");
  Checks Found;
  std::istringstream In(Text);
  std::string Row;
  while (std::getline(In, Row)) {
    std::smatch Match;
    if (std::regex_match(Row, Match, Line))
      Found.emplace_back(Match[1], std::stoull(Match[2], nullptr, 16));
  }
  return Found;
}

std::string ConOut(const Boot &B) {
  return B.Json.is_object() ? B.Json["console"]["ConOut"].value("text", "") : "";
}

// The data of the variable Name in the store at the end, as text (the report gives it in hex).
std::string SavedText(const Boot &B, const std::string &Name) {
  if (!B.Json.is_object())
    return {};
  for (const auto &V : B.Json["variables"]["atEnd"]) {
    if (V.value("name", "") != Name)
      continue;
    const std::string Hex = V.value("data", "");
    std::string Text;
    for (size_t At = 0; At + 1 < Hex.size(); At += 2)
      Text += static_cast<char>(std::stoi(Hex.substr(At, 2), nullptr, 16));
    return Text;
  }
  return {};
}

// Before ExitBootServices, on the console.
const Checks BEFORE_EXIT = {
    {"CreateEventEx.BeforeExitGroup", SUCCESS},
    {"CreateEvent.SignalExitBootServices", SUCCESS},
    {"CreateEventEx.ExitGroup", SUCCESS},
    {"AllocatePages.Map", SUCCESS},
    {"GetMemoryMap.First", SUCCESS},
    // 7.4.6: ImageHandle identifies the exiting image; 0x12345 is none.
    {"ExitBootServices.NotAnImage", INVALID_PARAMETER},
    // 7.4.6: "MapKey is incorrect"; the before-exit group was signalled first, once (digit 1).
    {"ExitBootServices.StaleKey", INVALID_PARAMETER},
    {"Order.AfterStaleKey", 0x1},
    // 7.1: the before-exit group's notify functions may still allocate.
    {"BeforeExit.AllocatePool", SUCCESS},
    {"BeforeExit.FreePool", SUCCESS},
    {"SystemTable.ConOutBefore", YES},
    {"GetMemoryMap.Again", SUCCESS},
};

// After ExitBootServices, from the variable Checks.
const Checks AFTER_EXIT = {
    {"ExitBootServices.Good", SUCCESS},
    // 7.1: the before-exit group is not signalled again; the exit group's notify functions run
    // highest TPL first: the TPL_NOTIFY event (2), then the TPL_CALLBACK member (3).
    {"Order.AfterExit", 0x123},
    // 7.4.6: only the memory allocation services are forbidden in those notify functions.
    {"SignalExit.Stall", SUCCESS},
    // SetMem of 0x5A over bytes 0-3 of 1..8, then CopyMem of bytes 0-1 to 4-5, read
    // little-endian: 5A 5A 5A 5A 5A 5A 07 08.
    {"SignalExit.SetMemCopyMem", 0x08075A5A5A5A5A5A},
    {"SignalExit.CalculateCrc32", SUCCESS},
    {"SignalExit.Crc32Value", 0xCBF43926}, // the CRC-32 check value of "123456789"
    // 7.4.6 and 4.3.1: the boot-time fields are null, the CRC recomputed, RuntimeServices kept.
    {"SystemTable.ConsoleInHandle", NO},
    {"SystemTable.ConIn", NO},
    {"SystemTable.ConsoleOutHandle", NO},
    {"SystemTable.ConOut", NO},
    {"SystemTable.StandardErrorHandle", NO},
    {"SystemTable.StdErr", NO},
    {"SystemTable.BootServices", NO},
    {"SystemTable.RuntimeServicesKept", YES},
    {"SystemTable.Crc32Holds", YES},
};

// The whole exit, then the image writes VBAR_EL1: the boot ends there, with the report of what
// ran before. The handle that is no image's is the one problem (exit 1); a stale key is no
// misuse, a loader retries with the map taken again.
TEST(ExitBootServices, SignalsBothGroupsAndLeavesRuntimeOnly) {
  ScratchDir Dir;
  const Boot B = BootImage(Dir, GnuEfiImage("gnuefi-exit-boot-services"));
  EXPECT_EQ(BEFORE_EXIT, ChecksIn(ConOut(B))) << B.Run.Output;
  EXPECT_EQ(AFTER_EXIT, ChecksIn(SavedText(B, "Checks"))) << B.Run.Output;
  EXPECT_EQ(1, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  ASSERT_EQ(1u, B.Json["problems"].size()) << B.Run.Output;
  EXPECT_EQ(0u, B.Json["problems"][0].get<std::string>().rfind(
                    "ExitBootServices call 1: ImageHandle 0x12345 is the handle of no image "
                    "started: EFI_INVALID_PARAMETER",
                    0))
      << B.Run.Output;
  const auto &Run = B.Json["runs"].at(0);
  EXPECT_FALSE(Run.value("returned", true));
  EXPECT_TRUE(std::regex_match(
      Run.value("handOver", ""),
      std::regex("handed over to the OS at pc 0x[0-9A-F]+, [0-9]+ instructions after "
                 "ExitBootServices: MSR VBAR_EL1, x[0-9]+ \\(0x[0-9A-F]+\\)")))
      << Run.dump();
  EXPECT_NE(std::string::npos, B.Run.Output.find("ended: handed over to the OS at pc "))
      << B.Run.Output;
}

// 7.4.6: an exit-boot-services notify function may not use the memory allocation services.
TEST(ExitBootServices, AllocationInAnExitNotifyIsStopped) {
  ScratchDir Dir;
  const Boot B = BootImage(Dir, GnuEfiImage("gnuefi-exit-allocates"));
  EXPECT_EQ(1, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  ASSERT_EQ(2u, B.Json["problems"].size()) << B.Run.Output; // the handle of no image first
  EXPECT_TRUE(std::regex_search(
      B.Json["problems"][1].get<std::string>(),
      std::regex("^driver called boot service AllocatePool from a notify function of the "
                 "exit-boot-services group, which may not use the memory allocation services")))
      << B.Json["problems"].dump();
  // Stall, SetMem, CopyMem and CalculateCrc32 before it ran.
  EXPECT_EQ(std::string::npos, B.Json["problems"].dump().find("Stall")) << B.Run.Output;
}

// 7.4.6: a chain-loaded OS loader exits boot services with its own handle; its VBAR_EL1 write
// hands the machine over: a clean end, exit 0, StartImage never returns to the parent.
TEST(ExitBootServices, AChainLoadedLoaderExitsWithItsOwnHandle) {
  ScratchDir Dir;
  const Boot B = BootImage(Dir, std::string(MISBEHAVE_DIR) + "/exit-chain.efi");
  EXPECT_EQ(0, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  EXPECT_EQ(nlohmann::json::array(), B.Json["problems"]) << B.Run.Output;
  const auto &Run = B.Json["runs"].at(0);
  EXPECT_FALSE(Run.value("returned", true));
  EXPECT_TRUE(std::regex_match(Run.value("handOver", ""),
                               std::regex("handed over to the OS at pc 0x[0-9A-F]+, [0-9]+ "
                                          "instructions after ExitBootServices: MSR VBAR_EL1.*")))
      << Run.dump();
}

// UEFI 2.10 sections 8.2 and 3.3, before ExitBootServices, on the console.
const Checks VARIABLES_BEFORE_EXIT = {
    {"QueryVariableInfo.NvBsRt", SUCCESS},
    {"AllocatePool.PastMaximum", SUCCESS},
    // 8.2.3: "the DataSize exceeds the maximum allowed" (QueryVariableInfo's MaximumVariableSize).
    {"SetVariable.PastMaximumVariableSize", INVALID_PARAMETER},
    {"FreePool.PastMaximum", SUCCESS},
    // 3.3: the variables the firmware maintains are read-only: "The variable in question is
    // read-only".
    {"SetVariable.PlatformLangCodes", WRITE_PROTECTED},
    {"SetVariable.LangCodes", WRITE_PROTECTED},
    {"SetVariable.BootCurrent", WRITE_PROTECTED},
    // 3.3: under EFI_GLOBAL_VARIABLE only the variables UEFI 2.10 defines, with the
    // attributes its table gives: "An invalid combination of attribute bits, name, and GUID".
    {"SetVariable.UndefinedGlobal", INVALID_PARAMETER},
    {"SetVariable.TimeoutVolatile", INVALID_PARAMETER},
    {"SetVariable.Timeout", SUCCESS},
    {"SetVariable.Boot000A", SUCCESS},
    {"SetVariable.Boot000aLowerCase", INVALID_PARAMETER}, // #### is upper-case hexadecimal
    {"SetVariable.BsOnly", SUCCESS},
    {"SetVariable.RtVolatile", SUCCESS},
    {"SetVariable.RtNonVolatile", SUCCESS},
    {"AllocatePages.Map", SUCCESS},
    {"GetMemoryMap", SUCCESS},
};

// UEFI 2.10 section 8.2, after ExitBootServices, from the variable Checks.
const Checks VARIABLES_AFTER_EXIT = {
    {"ExitBootServices.Good", SUCCESS},
    // 8.2.1: a variable without EFI_VARIABLE_RUNTIME_ACCESS is neither read nor listed.
    {"GetVariable.BsOnly", NOT_FOUND},
    {"GetVariable.RtVolatile", SUCCESS},
    {"GetNextVariableName.ListsBsOnly", 0},
    {"GetNextVariableName.ListsRtVolatile", 1},
    {"GetNextVariableName.End", NOT_FOUND},
    // 8.2.3: "not a name and GUID of an existing variable" to the caller.
    {"GetNextVariableName.FromBsOnly", INVALID_PARAMETER},
    // 8.2.3: runtime variables that are not non-volatile are read-only data once
    // ExitBootServices() is performed; only NV|BS|RT variables can be set.
    {"SetVariable.RtVolatileWrite", WRITE_PROTECTED},
    {"SetVariable.RtVolatileDelete", WRITE_PROTECTED},
    {"SetVariable.NewBsOnly", INVALID_PARAMETER},
    {"SetVariable.NewVolatile", INVALID_PARAMETER},
    {"SetVariable.BsOnlyDelete", NOT_FOUND}, // gone for the caller: nothing to delete
    {"SetVariable.RtNonVolatileWrite", SUCCESS},
    // 8.2.5: after ExitBootServices only runtime-accessible variables are asked about.
    {"QueryVariableInfo.BsOnly", INVALID_PARAMETER},
    {"QueryVariableInfo.NvBsRtAfterExit", SUCCESS},
};

// The variable services before and after ExitBootServices; each refusal is the image's misuse.
TEST(ExitBootServices, VariablesFollowTheRulesOfEachPhase) {
  ScratchDir Dir;
  const Boot B = BootImage(Dir, GnuEfiImage("gnuefi-variables-after-exit"));
  EXPECT_EQ(VARIABLES_BEFORE_EXIT, ChecksIn(ConOut(B))) << B.Run.Output;
  EXPECT_EQ(VARIABLES_AFTER_EXIT, ChecksIn(SavedText(B, "Checks"))) << B.Run.Output;
  EXPECT_EQ(1, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  EXPECT_EQ(13u, B.Json["problems"].size()) << B.Json["problems"].dump(1);
  // The store at the end: the two global variables and the image's own three made before
  // ExitBootServices, none made after it but Checks.
  std::vector<std::string> Names;
  for (const auto &V : B.Json["variables"]["atEnd"])
    Names.push_back(V.value("name", ""));
  EXPECT_EQ((std::vector<std::string>{"Timeout", "Boot000A", "BsOnly", "RtVolatile",
                                      "RtNonVolatile", "Checks"}),
            Names);
}

// UEFI 2.10 sections 7.5, 8.5.2, 4.6.2 and 8.4, before ExitBootServices, on the console.
const Checks VIRTUAL_BEFORE_EXIT = {
    // 8.5.2: the high 32 bits go up by one; GetNextMonotonicCount then counts on from them, its
    // low 32 bits one more than before (7.5); "HighCount is NULL".
    {"GetNextMonotonicCount.First", SUCCESS},
    {"GetNextHighMonotonicCount.Good", SUCCESS},
    {"GetNextHighMonotonicCount.OneMore", 1},
    {"GetNextMonotonicCount.AfterHigh", SUCCESS},
    {"GetNextMonotonicCount.HighPart", YES},
    {"GetNextMonotonicCount.LowPart", 1},
    {"GetNextHighMonotonicCount.Null", INVALID_PARAMETER},
    // 4.6.2: GetTime 0x1, SetTime 0x2, GetVariable 0x10, GetNextVariableName 0x20, SetVariable
    // 0x40, SetVirtualAddressMap 0x80, ConvertPointer 0x100, GetNextHighMonotonicCount 0x200,
    // ResetSystem 0x400, UpdateCapsule 0x800, QueryCapsuleCapabilities 0x1000,
    // QueryVariableInfo 0x2000.
    {"RtProperties.RuntimeServicesSupported", 0x3FF3},
    // 8.4: "EFI firmware is not at runtime"; ConvertPointer works only inside
    // SetVirtualAddressMap.
    {"SetVirtualAddressMap.BeforeExit", UNSUPPORTED},
    {"ConvertPointer.BeforeExit", UNSUPPORTED},
    {"CreateEvent.VirtualAddressChange", SUCCESS},
    {"AllocatePages.Map", SUCCESS},
    {"GetMemoryMap", SUCCESS},
    {"MemoryMap.RuntimeRegionsAtLeast2", YES},
};

// UEFI 2.10 section 8.4, after ExitBootServices, from the variable Checks; the loader maps each
// runtime region 0xFFFF800000000000 above its physical address.
const Checks VIRTUAL_AFTER_EXIT = {
    {"ExitBootServices.Good", SUCCESS},
    // 8.4.1: "DescriptorSize or DescriptorVersion is invalid"; "A virtual address was not
    // supplied for a range in the memory map that requires a mapping"; "A virtual address was
    // supplied for an address that is not found in the memory map".
    {"SetVirtualAddressMap.Version2", INVALID_PARAMETER},
    {"SetVirtualAddressMap.DescriptorSize8", INVALID_PARAMETER},
    {"SetVirtualAddressMap.MissingRegion", NO_MAPPING},
    {"SetVirtualAddressMap.UnknownRegion", NOT_FOUND},
    {"SetVirtualAddressMap.Good", SUCCESS},
    // The EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE event's notify function ran once, inside it; 8.4.2:
    // a runtime pointer moves by the offset; "*Address is NULL and DebugDisposition does not
    // have the EFI_OPTIONAL_PTR bit set"; an optional null stays null; "Address is NULL"; a
    // pointer "not found to be part of the current memory map".
    {"AddressChange.Notified", 1},
    {"ConvertPointer.Good", SUCCESS},
    {"ConvertPointer.Moved", 0xFFFF800000000000},
    {"ConvertPointer.Null", INVALID_PARAMETER},
    {"ConvertPointer.OptionalNull", SUCCESS},
    {"ConvertPointer.OptionalStaysNull", 0},
    {"ConvertPointer.NullAddress", INVALID_PARAMETER},
    {"ConvertPointer.NotRuntimeMemory", NOT_FOUND},
    // The firmware's own runtime pointers converted, the tables' CRCs recomputed.
    {"SystemTable.RuntimeServicesMoved", 0xFFFF800000000000},
    {"SystemTable.ConfigurationTableMoved", 0xFFFF800000000000},
    {"SystemTable.Crc32Holds", YES},
    {"RuntimeServices.GetVariableMoved", 0xFFFF800000000000},
    {"RuntimeServices.Crc32Holds", YES},
    // "the EFI firmware is already in virtual address mapped mode"; ConvertPointer outside it.
    {"SetVirtualAddressMap.Again", UNSUPPORTED},
    {"ConvertPointer.AfterMap", UNSUPPORTED},
    {"GetNextHighMonotonicCount.AfterExit", SUCCESS},
};

// The switch to virtual mode as an OS loader makes it; each bad call is the image's misuse but
// ConvertPointer outside SetVirtualAddressMap, which is only "not supported at the time".
TEST(ExitBootServices, SetVirtualAddressMapConvertsOnceWithTheLoadersMap) {
  ScratchDir Dir;
  const Boot B = BootImage(Dir, GnuEfiImage("gnuefi-virtual-address-map"));
  EXPECT_EQ(VIRTUAL_BEFORE_EXIT, ChecksIn(ConOut(B))) << B.Run.Output;
  EXPECT_EQ(VIRTUAL_AFTER_EXIT, ChecksIn(SavedText(B, "Checks"))) << B.Run.Output;
  EXPECT_EQ(1, B.Run.Exit) << B.Run.Output;
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  EXPECT_EQ(10u, B.Json["problems"].size()) << B.Json["problems"].dump(1);
  EXPECT_FALSE(B.Json["runs"].at(0)["handOver"].is_null());
}

// UEFI 2.10 section 7.3, LocateHandle: "One or more matches are found and BufferSize is NULL"
// is EFI_INVALID_PARAMETER, so with no match "No handles match the search" (EFI_NOT_FOUND)
// wins; HandleProtocol is an open by the firmware's image handle, which OpenProtocolInformation
// lists and ProtocolsPerHandle takes as a handle with protocols on it.
const Checks LOCATE = {
    {"LocateHandle.NullSizeNoMatch", NOT_FOUND},
    {"LocateHandle.NullSizeMatches", INVALID_PARAMETER},
    {"HandleProtocol.LoadedImage", SUCCESS},
    {"OpenProtocolInformation.LoadedImage", SUCCESS},
    {"OpenProtocolInformation.ByHandleProtocolAgent", YES},
    {"ProtocolsPerHandle.Agent", SUCCESS},
    {"ProtocolsPerHandle.AgentCarriesSome", YES},
};

TEST(ProtocolHandlerCorners, LocateHandleAndTheFirmwaresAgent) {
  ScratchDir Dir;
  const Boot B = BootImage(Dir, GnuEfiImage("gnuefi-locate"));
  EXPECT_EQ(LOCATE, ChecksIn(ConOut(B))) << B.Run.Output;
  EXPECT_EQ(1, B.Run.Exit) << B.Run.Output; // the null BufferSize with matches is misuse
  ASSERT_TRUE(B.Json.is_object()) << B.Run.Output;
  EXPECT_EQ(1u, B.Json["problems"].size()) << B.Json["problems"].dump(1);
}

} // namespace
