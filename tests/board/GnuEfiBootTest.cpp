// Drivers built with gnu-efi booted on the board through efi-board: what a user of such a driver
// sees (exit status, console text, the report's facts), and one table of calls per family of
// services with the status or value UEFI 2.10 gives each, written out by hand.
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

using boardtest::Command;
using boardtest::RunBoard;
using boardtest::ScratchDir;

std::string GnuEfiImage(const std::string &Name) {
  return std::string(GNUEFI_DIR) + "/" + Name + ".efi";
}

// One boot of a gnu-efi image: firmware with memory protection would not start it (no
// NX_COMPAT), so the board runs it with --protection off.
struct GnuEfiBoot {
  Command Run;
  nlohmann::json Json;
};

GnuEfiBoot BootGnuEfi(const ScratchDir &Dir, const std::string &Name,
                      const std::vector<std::string> &Args = {}) {
  const std::string JsonFile = Dir.File("run.json");
  std::vector<std::string> Line = {"--protection", "off", "--json", JsonFile};
  Line.insert(Line.end(), Args.begin(), Args.end());
  Line.push_back(GnuEfiImage(Name));
  GnuEfiBoot Boot{RunBoard(Line), {}};
  std::ifstream In(JsonFile);
  const std::string Text{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  Boot.Json = nlohmann::json::parse(Text, nullptr, false);
  return Boot;
}

} // namespace

namespace {

// Status codes, UEFI 2.10 appendix D: errors have the high bit set.
constexpr uint64_t ERROR_BIT = 0x8000000000000000;
constexpr uint64_t SUCCESS = 0;
constexpr uint64_t INVALID_PARAMETER = ERROR_BIT | 2;
constexpr uint64_t UNSUPPORTED = ERROR_BIT | 3;
constexpr uint64_t BUFFER_TOO_SMALL = ERROR_BIT | 5;
constexpr uint64_t NOT_READY = ERROR_BIT | 6;
constexpr uint64_t OUT_OF_RESOURCES = ERROR_BIT | 9;
constexpr uint64_t NOT_FOUND = ERROR_BIT | 14;
constexpr uint64_t ALREADY_STARTED = ERROR_BIT | 20;
constexpr uint64_t YES = 1; // a condition the driver tested held

using Checks = std::vector<std::pair<std::string, uint64_t>>;

// The "Label 0xVALUE" lines the status-table driver printed, in order; other text is skipped.
Checks ChecksIn(const std::string &Console) {
  static const std::regex Line(R"(^(\S+) 0x([0-9A-F]+)\r?$)");
  Checks Found;
  std::istringstream In(Console);
  std::string Text;
  while (std::getline(In, Text)) {
    std::smatch Match;
    if (std::regex_match(Text, Match, Line))
      Found.emplace_back(Match[1], std::stoull(Match[2], nullptr, 16));
  }
  return Found;
}

// Exit is efi-board's: 1 when the family passes bad arguments that the board names as the
// driver's misuse of the service, 0 when every call is one a driver may make.
struct Family {
  const char *Image;
  int Exit;
  Checks Expected;
};

// UEFI 2.10 section 7.2.
const Family Memory{
    "gnuefi-statuses-memory",
    1,
    {
        {"AllocatePages.AnyPages", SUCCESS},
        {"AllocatePages.PageAligned", YES},
        // "Memory is NULL".
        {"AllocatePages.NullMemory", INVALID_PARAMETER},
        // "Type is not AllocateAnyPages or AllocateMaxAddress or AllocateAddress".
        {"AllocatePages.BadType", INVALID_PARAMETER},
        // "MemoryType is in the range EfiMaxMemoryType..0x6FFFFFFF".
        {"AllocatePages.BadMemoryType", INVALID_PARAMETER},
        // "The pages could not be allocated": 2^36 pages, 256 TiB.
        {"AllocatePages.TooMany", OUT_OF_RESOURCES},
        // "Memory is not a page-aligned address".
        {"FreePages.Unaligned", INVALID_PARAMETER},
        {"FreePages.Allocated", SUCCESS},
        // "MemoryMapSize is NULL".
        {"GetMemoryMap.NullSize", INVALID_PARAMETER},
        // "The MemoryMap buffer was too small"; the size needed is returned.
        {"GetMemoryMap.ZeroSize", BUFFER_TOO_SMALL},
        {"GetMemoryMap.SizeGiven", YES},
        {"AllocatePool.Map", SUCCESS},
        {"GetMemoryMap.Fits", SUCCESS},
        // EFI_MEMORY_DESCRIPTOR_VERSION; the descriptor is at least the 40 bytes of its fields.
        {"GetMemoryMap.DescriptorVersion", 1},
        {"GetMemoryMap.DescriptorSizeAtLeast40", YES},
        {"GetMemoryMap.WholeDescriptors", YES},
        {"FreePool.Map", SUCCESS},
        // "Buffer is NULL"; "PoolType is in the range EfiMaxMemoryType..0x6FFFFFFF".
        {"AllocatePool.NullBuffer", INVALID_PARAMETER},
        {"AllocatePool.BadPoolType", INVALID_PARAMETER},
        {"AllocatePool.Good", SUCCESS},
        // "All allocations are eight-byte aligned".
        {"AllocatePool.Aligned8", YES},
        {"FreePool.Good", SUCCESS},
    }};

// UEFI 2.10 section 7.1; the entry runs at TPL_APPLICATION (4), TPL_CALLBACK is 8.
const Family Events{
    "gnuefi-statuses-events",
    1,
    {
        {"RaiseTPL.FromEntry", 4},
        {"RaiseTPL.Nested", 8},
        // "Event is NULL"; "Type has both EVT_NOTIFY_SIGNAL and EVT_NOTIFY_WAIT set";
        // "Type has either EVT_NOTIFY_SIGNAL or EVT_NOTIFY_WAIT set and NotifyFunction is NULL".
        {"CreateEvent.NullEvent", INVALID_PARAMETER},
        {"CreateEvent.BothNotifyKinds", INVALID_PARAMETER},
        {"CreateEvent.SignalWithoutFunction", INVALID_PARAMETER},
        {"CreateEvent.Plain", SUCCESS},
        {"CreateEvent.Timer", SUCCESS},
        {"CreateEvent.Signal", SUCCESS},
        // CheckEvent: a signaled event is cleared and EFI_SUCCESS returned; one not signaled
        // without a notification function gives EFI_NOT_READY; EVT_NOTIFY_SIGNAL is
        // EFI_INVALID_PARAMETER.
        {"CheckEvent.NotSignaled", NOT_READY},
        {"SignalEvent.Plain", SUCCESS},
        {"CheckEvent.Signaled", SUCCESS},
        {"CheckEvent.Cleared", NOT_READY},
        {"CheckEvent.NotifySignal", INVALID_PARAMETER},
        // Signaled from TPL_APPLICATION, the TPL_CALLBACK notification runs at once, at its TPL.
        {"SignalEvent.Notify", SUCCESS},
        {"Notify.Count", 1},
        {"Notify.Tpl", 8},
        // SetTimer: "Event or Type is not valid".
        {"SetTimer.NotATimer", INVALID_PARAMETER},
        {"SetTimer.BadType", INVALID_PARAMETER},
        {"SetTimer.Relative", SUCCESS},
        {"CheckEvent.TimerPending", NOT_READY},
        {"Stall.PastTimer", SUCCESS},
        {"CheckEvent.TimerFired", SUCCESS},
        {"SetTimer.Again", SUCCESS},
        // WaitForEvent: "NumberOfEvents is 0"; "The event indicated by Index is of type
        // EVT_NOTIFY_SIGNAL"; "The current TPL is not TPL_APPLICATION" is EFI_UNSUPPORTED.
        {"WaitForEvent.NoEvents", INVALID_PARAMETER},
        {"WaitForEvent.NotifySignal", INVALID_PARAMETER},
        {"WaitForEvent.Timer", SUCCESS},
        {"WaitForEvent.Index", 0},
        {"WaitForEvent.AboveApplication", UNSUPPORTED},
        {"SetTimer.Cancel", SUCCESS},
        {"CloseEvent.Plain", SUCCESS},
        {"CloseEvent.Timer", SUCCESS},
        {"CloseEvent.Signal", SUCCESS},
    }};

// UEFI 2.10 section 7.3, on a handle the driver made.
const Family Protocols{
    "gnuefi-statuses-protocols",
    1,
    {
        // InstallProtocolInterface: "Handle is NULL"; "InterfaceType is not
        // EFI_NATIVE_INTERFACE"; "Protocol is already installed on the handle".
        {"InstallProtocolInterface.NullHandle", INVALID_PARAMETER},
        {"InstallProtocolInterface.BadInterfaceType", INVALID_PARAMETER},
        {"InstallProtocolInterface.New", SUCCESS},
        {"InstallProtocolInterface.Again", INVALID_PARAMETER},
        // HandleProtocol: "The device does not support the specified protocol" is
        // EFI_UNSUPPORTED; "Handle is NULL", "Interface is NULL".
        {"HandleProtocol.Installed", SUCCESS},
        {"HandleProtocol.SameInterface", YES},
        {"HandleProtocol.Absent", UNSUPPORTED},
        {"HandleProtocol.NullHandle", INVALID_PARAMETER},
        {"HandleProtocol.NullInterface", INVALID_PARAMETER},
        // LocateProtocol: "No protocol instances were found"; "Interface is NULL".
        {"LocateProtocol.Installed", SUCCESS},
        {"LocateProtocol.Absent", NOT_FOUND},
        {"LocateProtocol.NullInterface", INVALID_PARAMETER},
        // LocateHandle: BufferSize is updated with the size needed, one handle of 8 bytes;
        // "No handles match the search"; "SearchType is ByProtocol and Protocol is NULL";
        // "SearchType is not a member of EFI_LOCATE_SEARCH_TYPE".
        {"LocateHandle.ZeroSize", BUFFER_TOO_SMALL},
        {"LocateHandle.SizeNeeded", 8},
        {"LocateHandle.Fits", SUCCESS},
        {"LocateHandle.FoundHandle", YES},
        {"LocateHandle.Absent", NOT_FOUND},
        {"LocateHandle.NullProtocol", INVALID_PARAMETER},
        {"LocateHandle.BadSearchType", INVALID_PARAMETER},
        // LocateHandleBuffer: "No handles match the search"; "NoHandles is NULL".
        {"LocateHandleBuffer.Installed", SUCCESS},
        {"LocateHandleBuffer.Count", 1},
        {"FreePool.HandleBuffer", SUCCESS},
        {"LocateHandleBuffer.Absent", NOT_FOUND},
        {"LocateHandleBuffer.NullCount", INVALID_PARAMETER},
        // OpenProtocol: "Handle does not support Protocol" is EFI_UNSUPPORTED; BY_DRIVER with
        // ControllerHandle NULL is EFI_INVALID_PARAMETER; BY_DRIVER again by the same agent is
        // EFI_ALREADY_STARTED. Three entries are open: HandleProtocol's (OpenProtocol
        // BY_HANDLE_PROTOCOL by the firmware's image handle, UEFI 7.3 HandleProtocol),
        // GET_PROTOCOL and BY_DRIVER.
        {"OpenProtocol.GetProtocol", SUCCESS},
        {"OpenProtocol.Absent", UNSUPPORTED},
        {"OpenProtocol.ByDriverNoController", INVALID_PARAMETER},
        {"OpenProtocol.ByDriver", SUCCESS},
        {"OpenProtocol.ByDriverAgain", ALREADY_STARTED},
        {"OpenProtocolInformation.Installed", SUCCESS},
        {"OpenProtocolInformation.Count", 3},
        {"FreePool.OpenInformation", SUCCESS},
        // CloseProtocol: "AgentHandle does not have the protocol interface opened on Handle
        // with ControllerHandle" is EFI_NOT_FOUND.
        {"CloseProtocol.ByDriver", SUCCESS},
        {"CloseProtocol.NotOpen", NOT_FOUND},
        {"CloseProtocol.GetProtocol", SUCCESS},
        {"ProtocolsPerHandle.Installed", SUCCESS},
        {"ProtocolsPerHandle.Count", 1},
        {"FreePool.ProtocolBuffer", SUCCESS},
        // ConnectController: "There are no EFI_DRIVER_BINDING_PROTOCOL instances present in
        // the system" is EFI_NOT_FOUND, whatever RemainingDevicePath is. DisconnectController:
        // "On entry, no drivers are managing ControllerHandle" is EFI_SUCCESS;
        // "DriverImageHandle is not NULL, and it is not a valid EFI_HANDLE" and the same of
        // ChildHandle are EFI_INVALID_PARAMETER.
        {"ConnectController.NoBindingEndNode", NOT_FOUND},
        {"DisconnectController.NoDrivers", SUCCESS},
        {"DisconnectController.BadDriverImage", INVALID_PARAMETER},
        {"DisconnectController.BadChild", INVALID_PARAMETER},
        // CloseEvent: "If Event was registered with RegisterProtocolNotify(), then CloseEvent()
        // will remove the corresponding registration": the install after it is found by no
        // search with the key ("No handles match the search").
        {"CreateEvent.ForNotify", SUCCESS},
        {"RegisterProtocolNotify.Good", SUCCESS},
        {"CloseEvent.Registered", SUCCESS},
        {"InstallProtocolInterface.AfterClose", SUCCESS},
        {"LocateHandle.ClosedRegistration", NOT_FOUND},
        {"UninstallProtocolInterface.AfterClose", SUCCESS},
        // Reinstall and Uninstall: "The OldInterface on the handle was not found"; the last
        // protocol's removal frees the handle, which is then no valid handle.
        {"ReinstallProtocolInterface.WrongOld", NOT_FOUND},
        {"ReinstallProtocolInterface.Good", SUCCESS},
        {"UninstallProtocolInterface.WrongInterface", NOT_FOUND},
        {"UninstallProtocolInterface.Good", SUCCESS},
        {"UninstallProtocolInterface.Gone", INVALID_PARAMETER},
    }};

// UEFI 2.10 section 7.5.
const Family Misc{
    "gnuefi-statuses-misc",
    1,
    {
        // GetNextMonotonicCount: the count goes up by one a call; "Count is NULL".
        {"GetNextMonotonicCount.First", SUCCESS},
        {"GetNextMonotonicCount.Second", SUCCESS},
        {"GetNextMonotonicCount.Increment", 1},
        {"GetNextMonotonicCount.Null", INVALID_PARAMETER},
        {"Stall.TenMicroseconds", SUCCESS},
        // SetWatchdogTimer: 0 disables; codes 0x0000-0xFFFF are reserved for firmware, "The
        // supplied WatchdogCode is invalid".
        {"SetWatchdogTimer.Disable", SUCCESS},
        {"SetWatchdogTimer.FirmwareCode", INVALID_PARAMETER},
        // CalculateCrc32: the CRC-32 check value of "123456789"; "Data is NULL",
        // "Crc32 is NULL", "DataSize is 0".
        {"CalculateCrc32.Good", SUCCESS},
        {"CalculateCrc32.Value", 0xCBF43926},
        {"CalculateCrc32.ZeroSize", INVALID_PARAMETER},
        {"CalculateCrc32.NullData", INVALID_PARAMETER},
        {"CalculateCrc32.NullResult", INVALID_PARAMETER},
        // CopyMem of bytes 1-4 over 3-6 of 1..8 copies as through a buffer: 1 2 1 2 3 4 7 8,
        // read little-endian; SetMem of 0xAB over bytes 2-4 then gives 1 AB AB AB 3 4 7 8.
        {"CopyMem.OverlapForward", 0x0807040302010201},
        {"SetMem.ThreeBytes", 0x08070403ABABAB01},
    }};

// UEFI 2.10 section 8.2 (variables; attributes 6 are BOOTSERVICE_ACCESS | RUNTIME_ACCESS) and
// 8.3 (time).
const Family Runtime{
    "gnuefi-statuses-runtime",
    1,
    {
        // GetVariable: "The variable was not found"; DataSize is updated to the size needed;
        // "VariableName is NULL", "VendorGuid is NULL", "DataSize is NULL".
        {"GetVariable.Missing", NOT_FOUND},
        {"SetVariable.Good", SUCCESS},
        {"GetVariable.ZeroSize", BUFFER_TOO_SMALL},
        {"GetVariable.SizeNeeded", 4},
        {"GetVariable.Good", SUCCESS},
        {"GetVariable.Attributes", 6},
        {"GetVariable.Data", 0x12345678},
        {"GetVariable.NullName", INVALID_PARAMETER},
        {"GetVariable.NullVendor", INVALID_PARAMETER},
        {"GetVariable.NullSize", INVALID_PARAMETER},
        // SetVariable: "VariableName is an empty string".
        {"SetVariable.EmptyName", INVALID_PARAMETER},
        // GetNextVariableName: every variable once, then "The next variable was not found";
        // a name buffer of 2 bytes is too small for any name; "VariableNameSize is NULL".
        {"GetNextVariableName.ListsTest", 1},
        {"GetNextVariableName.End", NOT_FOUND},
        {"GetNextVariableName.TooSmall", BUFFER_TOO_SMALL},
        {"GetNextVariableName.NullSize", INVALID_PARAMETER},
        // A DataSize of 0 deletes; "The variable trying to be updated or deleted was not found".
        {"SetVariable.Delete", SUCCESS},
        {"GetVariable.Deleted", NOT_FOUND},
        {"SetVariable.DeleteAgain", NOT_FOUND},
        {"QueryVariableInfo.Good", SUCCESS},
        // GetTime: "Time is NULL"; SetTime: "A time field is out of range".
        {"GetTime.Good", SUCCESS},
        {"GetTime.MonthInRange", YES},
        {"GetTime.NullTime", INVALID_PARAMETER},
        {"SetTime.Month13", INVALID_PARAMETER},
    }};

// UEFI 2.10 section 12.4 (ConOut) and 12.3 (ConIn).
const Family Console{
    "gnuefi-statuses-console",
    0,
    {
        {"OutputString.Good", SUCCESS},
        {"TestString.Good", SUCCESS},
        // Mode 0 is 80 x 25 on every device; a mode past MaxMode is EFI_UNSUPPORTED.
        {"Mode.MaxModeAtLeast1", YES},
        {"QueryMode.Mode0", SUCCESS},
        {"QueryMode.Columns", 80},
        {"QueryMode.Rows", 25},
        {"QueryMode.PastMaxMode", UNSUPPORTED},
        {"SetMode.Mode0", SUCCESS},
        {"SetMode.PastMaxMode", UNSUPPORTED},
        {"SetAttribute.LightGray", SUCCESS},
        // ClearScreen puts the cursor at (0, 0); a column past the mode's is EFI_UNSUPPORTED.
        {"ClearScreen.Good", SUCCESS},
        {"ClearScreen.Column", 0},
        {"ClearScreen.Row", 0},
        {"SetCursorPosition.PastColumns", UNSUPPORTED},
        {"SetCursorPosition.Origin", SUCCESS},
        // "There was no keystroke data available".
        {"ReadKeyStroke.NoKey", NOT_READY},
    }};

} // namespace

namespace {

std::string ConOutText(const GnuEfiBoot &Boot) {
  if (!Boot.Json.is_object() || !Boot.Json.contains("console"))
    return {};
  return Boot.Json["console"]["ConOut"].value("text", "");
}

class GnuEfiStatuses : public ::testing::TestWithParam<const Family *> {};

// Each family's driver makes its calls in a fixed order and prints one line per status or
// value; the board must give each the status its UEFI section names, and the driver must get to
// its end.
TEST_P(GnuEfiStatuses, AsTheSpecificationGivesThem) {
  ScratchDir Dir;
  const GnuEfiBoot Boot = BootGnuEfi(Dir, GetParam()->Image);
  const std::string Console = ConOutText(Boot);
  EXPECT_EQ(GetParam()->Expected, ChecksIn(Console)) << Boot.Run.Output;
  EXPECT_NE(std::string::npos, Console.find("done\r\n")) << Boot.Run.Output;
  EXPECT_EQ(GetParam()->Exit, Boot.Run.Exit) << Boot.Run.Output;
}

INSTANTIATE_TEST_SUITE_P(Families, GnuEfiStatuses,
                         ::testing::Values(&Memory, &Events, &Protocols, &Misc, &Runtime, &Console),
                         [](const auto &Info) {
                           const std::string Image = Info.param->Image;
                           return Image.substr(Image.rfind('-') + 1);
                         });

// The README's example: it prints with ConOut->OutputString, finds its load address through
// its own Loaded Image protocol (ImageBase is where the board loaded it, here --base), reads
// the variable Greeting and returns EFI_SUCCESS; without the variable it says so.
TEST(GnuEfiBoot, HelloDriverGreetsFromWhereItWasLoaded) {
  ScratchDir Dir;
  const GnuEfiBoot Boot = BootGnuEfi(Dir, "HelloDriver", {"--base", "0x300000000"});
  EXPECT_EQ(0, Boot.Run.Exit) << Boot.Run.Output;
  EXPECT_TRUE(
      std::regex_match(ConOutText(Boot), std::regex("Hello from a gnu-efi driver\r\n"
                                                    "Loaded at 0x300000000, 0x[0-9A-F]+ bytes\r\n"
                                                    "No greeting set\r\n")))
      << ConOutText(Boot);
}

// With the variable in the store at power-on (--variables), the example prints its text: "Hi"
// in UCS-2 under the example's vendor GUID, boot-service and runtime access.
TEST(GnuEfiBoot, HelloDriverReadsItsGreeting) {
  ScratchDir Dir;
  const std::string Variables = Dir.File("variables.json");
  std::ofstream(Variables) << R"({"variables": [{"name": "Greeting",
      "guid": "8D4B4B5A-0C35-4D3E-9A3E-551F7D206B11", "attributes": ["BS", "RT"],
      "data": "48006900"}]})";
  const GnuEfiBoot Boot = BootGnuEfi(Dir, "HelloDriver", {"--variables", Variables});
  EXPECT_EQ(0, Boot.Run.Exit) << Boot.Run.Output;
  const std::string Console = ConOutText(Boot);
  EXPECT_NE(std::string::npos, Console.find("\r\nGreeting: Hi\r\n")) << Console;
}

// Without NX_COMPAT, firmware with memory protection would not start the image: with
// --protection on the board says which rule it breaks and how to boot it anyway, and stops
// (exit 1); by default it boots it as most firmware does, with one warning naming the rule.
TEST(GnuEfiBoot, MemoryProtectionRefusalSaysHowToBootAnyway) {
  const Command Run = RunBoard({"--protection", "on", GnuEfiImage("HelloDriver")});
  EXPECT_EQ(1, Run.Exit) << Run.Output;
  EXPECT_NE(std::string::npos, Run.Output.find("NX_COMPAT is not set")) << Run.Output;
  EXPECT_NE(std::string::npos, Run.Output.find("--protection off boots it anyway")) << Run.Output;
  const Command ByDefault = RunBoard({GnuEfiImage("HelloDriver")});
  EXPECT_EQ(0, ByDefault.Exit) << ByDefault.Output;
  EXPECT_NE(std::string::npos,
            ByDefault.Output.find("(--protection on refuses it): NX_COMPAT is not set"))
      << ByDefault.Output;
}

// A driver written as most gnu-efi programs are, InitializeLib then Print: libefi's %d, %x
// (its hexadecimal digits are upper-case) and %s, and "\n" written to the console as "\r\n".
TEST(GnuEfiBoot, LibEfiInitializesAndPrints) {
  ScratchDir Dir;
  const GnuEfiBoot Boot = BootGnuEfi(Dir, "gnuefi-libefi");
  EXPECT_EQ(0, Boot.Run.Exit) << Boot.Run.Output;
  EXPECT_EQ("libefi Print: 42 BEEF text\r\n", ConOutText(Boot)) << Boot.Run.Output;
}

} // namespace

namespace {

uint64_t Number(const nlohmann::json &Hex) {
  return std::stoull(Hex.get<std::string>(), nullptr, 16);
}

// A driver of the UEFI driver model installs its driver binding and component name 2 protocols
// on its own image handle and returns EFI_SUCCESS: a clean run. The image handle carries, in the
// order they were installed, what the firmware put there when it loaded the image (Loaded Image
// and its device path, section 9.1 and 9.2) and the driver's two; the interfaces are the
// driver's own structures, inside the image.
TEST(GnuEfiBoot, DriverBindingOnTheImageHandle) {
  ScratchDir Dir;
  const GnuEfiBoot Boot = BootGnuEfi(Dir, "gnuefi-driver-binding");
  EXPECT_EQ(0, Boot.Run.Exit) << Boot.Run.Output;
  ASSERT_TRUE(Boot.Json.is_object()) << Boot.Run.Output;
  EXPECT_EQ(nlohmann::json::array(), Boot.Json["problems"]);
  ASSERT_EQ(1u, Boot.Json["loadedImages"].size());
  const nlohmann::json &Loaded = Boot.Json["loadedImages"][0];
  nlohmann::json Handle;
  for (const nlohmann::json &Entry : Boot.Json["handleDatabase"])
    if (Entry["handle"] == Loaded["handle"])
      Handle = Entry;
  ASSERT_TRUE(Handle.is_object()) << Boot.Json["handleDatabase"];

  const std::vector<std::pair<std::string, std::string>> Expected = {
      {"5B1B31A1-9562-11D2-8E3F-00A0C969723B", "loaded image"},
      {"BC62157E-3E33-4FEC-9920-2D3B36D750DF", "loaded image device path"},
      {"18A031AB-B443-4D1A-A5C0-0C09261E9F71", "driver binding"},
      {"6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14", "component name 2"},
  };
  std::vector<std::pair<std::string, std::string>> Found;
  for (const nlohmann::json &Protocol : Handle["protocols"])
    Found.emplace_back(Protocol["guid"], Protocol["name"]);
  EXPECT_EQ(Expected, Found);
  const uint64_t Base = Number(Loaded["imageBase"]), Size = Number(Loaded["imageSize"]);
  for (const nlohmann::json &Protocol : Handle["protocols"]) {
    if (Protocol["name"] == "driver binding" || Protocol["name"] == "component name 2") {
      const uint64_t Interface = Number(Protocol["interface"]);
      EXPECT_TRUE(Interface >= Base && Interface < Base + Size) << Protocol;
    }
  }
  EXPECT_NE(std::string::npos, Boot.Run.Output.find("driver binding")) << Boot.Run.Output;
  EXPECT_NE(std::string::npos, Boot.Run.Output.find("component name 2")) << Boot.Run.Output;
}

} // namespace
