// What any driver did, in the report: the Calls section (every call decoded from its service's
// descriptor), the Pages and Events sections, the trace decoded the same way, and the JSON; on
// the faults driver (tests/board/gnuefi/Faults.c, FAULT=1) with its ELF beside it.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

const std::string LEFT = std::string(GNUEFI_DIR) + "/gnuefi-faults-left.efi";
const std::string GUID = "3D2F9B61-7A0E-4C55-9E21-6B0C4483D15A";

// The report's section that starts with Heading, up to the next heading.
std::string Section(const std::string &Report, const std::string &Heading) {
  const size_t Begin = Report.find("\n" + Heading);
  if (Begin == std::string::npos)
    return {};
  size_t End = Begin + 1;
  while ((End = Report.find('\n', End)) != std::string::npos && End + 1 < Report.size() &&
         Report.compare(End + 1, 10, "          ") == 0)
    End++;
  return Report.substr(Begin + 1, End == std::string::npos ? std::string::npos : End - Begin);
}

// Each row: a line the Calls section must hold, and the rule of UEFI 2.10 behind it.
TEST(GnuEfiCalls, TheCallsSectionDecodesEveryCall) {
  const Command Run = RunBoard({"--protection", "off", LEFT});
  const std::string Calls = Section(Run.Output, "Calls     ");
  ASSERT_FALSE(Calls.empty()) << Run.Output;
  EXPECT_THAT(Calls, HasSubstr("Calls     9 calls of the firmware's services")) << Calls;
  const struct {
    std::string Pattern;
    const char *Rule;
  } ROWS[] = {
      {"ConOut\\.OutputString\\(This 0x600000330, String \"faults driver\\\\r\\\\n\"\\) = "
       "EFI_SUCCESS",
       "12.4.3: the string as text, ConOut at the system table's pointer"},
      {"AllocatePages\\(Type AllocateAnyPages, MemoryType EfiBootServicesData, Pages 2, Memory "
       "0x[0-9A-F]+ -> 0x[0-9A-F]*000\\) = EFI_SUCCESS",
       "7.2: types by name, the page-aligned address AllocatePages gave"},
      {"SetVariable\\(VariableName \"FaultsRan\", VendorGuid "
       "8D4B4B5A-0C35-4D3E-9A3E-551F7D206B11, Attributes BS, DataSize 4, Data 0x[0-9A-F]+\\) = "
       "EFI_SUCCESS",
       "8.2: the name as text, EFI_VARIABLE_BOOTSERVICE_ACCESS as BS"},
      {"CreateEvent\\(Type EVT_NOTIFY_SIGNAL, NotifyTpl TPL_CALLBACK, NotifyFunction "
       "0x[0-9A-F]+, NotifyContext 0x[0-9A-F]+, Event 0x[0-9A-F]+ -> 0x401000010\\)",
       "7.1: the type and TPL by name, the event made"},
      {"InstallProtocolInterface\\(Handle 0x[0-9A-F]+ -> 0x400000010, Protocol " + GUID +
           ", InterfaceType EFI_NATIVE_INTERFACE, Interface 0x[0-9A-F]+\\) = EFI_SUCCESS",
       "7.3: a new handle made for a null *Handle"},
      {"RegisterProtocolNotify\\(Protocol " + GUID +
           ", Event 0x401000020, Registration 0x[0-9A-F]+ -> 0x[0-9A-F]+\\)",
       "7.3: the registration key returned"},
      {"InstallConfigurationTable\\(Guid " + GUID + ", Table 0x[0-9A-F]+\\) = EFI_SUCCESS",
       "7.5: the vendor GUID"},
  };
  for (const auto &Row : ROWS) {
    EXPECT_THAT(Calls, ContainsRegex(Row.Pattern)) << Row.Rule;
  }
  // The trace names each call the same way.
  const Command Traced = RunBoard({"--protection", "off", "--trace", LEFT});
  EXPECT_THAT(Traced.Output, HasSubstr("call SetVariable(VariableName \"FaultsRan\", VendorGuid"));
  EXPECT_THAT(Traced.Output, HasSubstr("call SignalEvent(Event 0x401000010) = EFI_SUCCESS"));
}

// A run of identical calls is one line with its count: FreePool of an address AllocatePool
// never returned is EFI_INVALID_PARAMETER (UEFI 7.2), again and again from one pc.
TEST(GnuEfiCalls, IdenticalCallsAreCounted) {
  const Command Run = RunBoard({std::string(MISBEHAVE_DIR) + "/free-loop.efi"});
  EXPECT_THAT(Section(Run.Output, "Calls     "),
              ContainsRegex("FreePool\\(Buffer 0x1234\\) = EFI_INVALID_PARAMETER  \\(pc "
                            "0x[0-9A-F]+, [0-9]+ times\\)"));
}

// UEFI 7.1: SignalEvent at TPL_APPLICATION runs a TPL_CALLBACK notify function at once, at
// TPL_CALLBACK; the second event is never signalled.
TEST(GnuEfiCalls, PagesAndEventsSections) {
  const Command Run = RunBoard({"--protection", "off", LEFT});
  const std::string Pages = Section(Run.Output, "Pages     ");
  EXPECT_THAT(Pages, HasSubstr("Pages     1 allocation, 2 pages; 0 freed, 1 live")) << Run.Output;
  EXPECT_THAT(Pages, ContainsRegex("AllocatePages call 1: 2 pages of EfiBootServicesData at "
                                   "0x[0-9A-F]*000\n"));
  const std::string Events = Section(Run.Output, "Events    ");
  EXPECT_THAT(Events, HasSubstr("Events    2 created, 1 signal, 1 notify function run"))
      << Run.Output;
  EXPECT_THAT(Events, ContainsRegex("0x401000010 EVT_NOTIFY_SIGNAL, notify 0x[0-9A-F]+ OnSignal "
                                    "[^ ]*Faults\\.c:[0-9]+ at TPL_CALLBACK: signalled 1 time, "
                                    "notify function ran 1 time"));
  EXPECT_THAT(Events, HasSubstr(": signalled 0 times, notify function ran 0 times"));
  EXPECT_THAT(Events, ContainsRegex("notify 0x[0-9A-F]+ OnSignal [^ ]*Faults\\.c:[0-9]+ of event "
                                    "0x401000010 ran at TPL_CALLBACK \\(interrupting "
                                    "TPL_APPLICATION\\)\n"));
}

// The JSON holds the same: each call's arguments by name, the pages, the events and the notify
// functions' runs.
TEST(GnuEfiCalls, TheJsonHoldsTheSame) {
  ScratchDir Scratch;
  const std::string Path = Scratch.File("boot.json");
  const Command Run = RunBoard({"--protection", "off", "--json", Path, LEFT});
  std::ifstream In(Path);
  const nlohmann::json Boot = nlohmann::json::parse(In);
  const nlohmann::json *Pages = nullptr;
  for (const auto &Event : Boot["events"]) {
    if (Event["kind"] == "call" && Event["service"] == "AllocatePages")
      Pages = &Event;
  }
  ASSERT_NE(nullptr, Pages) << Run.Output;
  const auto &Args = (*Pages)["arguments"];
  ASSERT_EQ(4u, Args.size());
  EXPECT_EQ("Type", Args[0]["name"]);
  EXPECT_EQ("AllocateAnyPages", Args[0]["value"]);
  EXPECT_EQ("EfiBootServicesData", Args[1]["value"]);
  EXPECT_EQ("2", Args[2]["value"]);
  EXPECT_TRUE(std::regex_search(Args[3]["value"].get<std::string>(),
                                std::regex("^0x[0-9A-F]+ -> 0x[0-9A-F]*000$")));
  ASSERT_EQ(1u, Boot["pages"].size());
  EXPECT_EQ(2, Boot["pages"][0]["pages"]);
  EXPECT_EQ("EfiBootServicesData", Boot["pages"][0]["memoryType"]);
  ASSERT_EQ(2u, Boot["uefiEvents"].size());
  EXPECT_EQ("0x401000010", Boot["uefiEvents"][0]["handle"]);
  EXPECT_EQ("TPL_CALLBACK", Boot["uefiEvents"][0]["notifyTpl"]);
  EXPECT_EQ(1, Boot["uefiEvents"][0]["signals"]);
  ASSERT_EQ(1u, Boot["notifyRuns"].size());
  EXPECT_EQ("TPL_CALLBACK", Boot["notifyRuns"][0]["tpl"]);
  EXPECT_EQ("TPL_APPLICATION", Boot["notifyRuns"][0]["interrupted"]);
  EXPECT_EQ(true, Boot["notifyRuns"][0]["returned"]);
}

} // namespace
