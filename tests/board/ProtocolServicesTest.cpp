// The protocol handler services on the board (UEFI 2.10 section 7.3), called by an image with
// good and bad arguments (tests/board/images/ProtocolCalls.cpp), and the allow-list that holds
// an image to the services it is designed to call.
#include <gmock/gmock.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t INVALID_PARAMETER = 0x8000000000000002; // appendix D, EFI_INVALID_PARAMETER
constexpr uint64_t UNSUPPORTED = 0x8000000000000003;
constexpr uint64_t BUFFER_TOO_SMALL = 0x8000000000000005;
constexpr uint64_t NOT_FOUND = 0x800000000000000E;
constexpr uint64_t ACCESS_DENIED = 0x800000000000000F;
constexpr uint64_t ALREADY_STARTED = 0x8000000000000014;

std::string CallsImage() { return std::string(MISBEHAVE_DIR) + "/protocol-calls.efi"; }

struct Expected {
  const char *Service;
  uint64_t Status;
  const char *Rule; // why, from section 7.3
};

// Every call of the image in order, with the status section 7.3 gives it. The image returns
// EFI_SUCCESS only when what the services stored through its pointers is right as well.
TEST(ProtocolServices, EachCallGetsTheStatusTheSectionGives) {
  const Expected Calls[] = {
      {"InstallProtocolInterface", SUCCESS, "a null *Handle makes a new handle"},
      {"InstallProtocolInterface", INVALID_PARAMETER, "the protocol is already on the handle"},
      {"InstallProtocolInterface", INVALID_PARAMETER, "InterfaceType not EFI_NATIVE_INTERFACE"},
      {"InstallProtocolInterface", INVALID_PARAMETER, "Handle is NULL"},
      {"InstallProtocolInterface", INVALID_PARAMETER, "Protocol is NULL"},
      {"InstallProtocolInterface", SUCCESS, "the agent's handle"},
      {"HandleProtocol", SUCCESS, "the handle supports the protocol"},
      {"HandleProtocol", UNSUPPORTED, "the device does not support the protocol"},
      {"OpenProtocol", SUCCESS, "BY_DRIVER on an open list without a driver"},
      {"OpenProtocol", ALREADY_STARTED, "BY_DRIVER again by the same agent"},
      {"OpenProtocol", INVALID_PARAMETER, "Attributes is not a legal value"},
      {"OpenProtocol", SUCCESS, "TEST_PROTOCOL needs no Interface"},
      {"OpenProtocolInformation", SUCCESS, "one entry: the driver's"},
      {"FreePool", SUCCESS, "the caller frees the entry buffer"},
      {"UninstallProtocolInterface", ACCESS_DENIED, "a driver holds it BY_DRIVER"},
      {"ReinstallProtocolInterface", ACCESS_DENIED, "a driver holds it BY_DRIVER"},
      {"CloseProtocol", SUCCESS, "the agent's open for that controller"},
      {"CloseProtocol", NOT_FOUND, "not open by the agent any more"},
      {"ReinstallProtocolInterface", SUCCESS, "nothing holds it"},
      {"LocateHandle", BUFFER_TOO_SMALL, "BufferSize 0 for one handle"},
      {"LocateHandle", SUCCESS, "BufferSize 8 for one handle"},
      {"LocateHandle", BUFFER_TOO_SMALL, "BufferSize 8 for every handle"},
      {"LocateHandle", INVALID_PARAMETER, "SearchType is not a member of the enumeration"},
      {"LocateHandle", NOT_FOUND, "no handle has the protocol"},
      {"LocateHandleBuffer", SUCCESS, "every handle"},
      {"FreePool", SUCCESS, "the caller frees the handle buffer"},
      {"LocateProtocol", SUCCESS, "the agent's interface"},
      {"LocateProtocol", NOT_FOUND, "no handle has the protocol"},
      {"ProtocolsPerHandle", SUCCESS, "the one GUID"},
      {"FreePool", SUCCESS, "the caller frees the GUID array"},
      {"ProtocolsPerHandle", INVALID_PARAMETER, "Handle is not a valid handle"},
      {"RegisterProtocolNotify", INVALID_PARAMETER, "Event is no event"},
      {"InstallProtocolInterface", SUCCESS, "a device path on the existing handle"},
      {"LocateDevicePath", SUCCESS, "its path is a prefix of the one given"},
      {"LocateDevicePath", NOT_FOUND, "the handle with the protocol has no path"},
      {"UninstallProtocolInterface", NOT_FOUND, "the interface was reinstalled"},
      {"UninstallProtocolInterface", SUCCESS, "the interface installed now"},
      {"ConnectController", NOT_FOUND, "no driver binding to start on the controller"},
      {"ConnectController", INVALID_PARAMETER, "here: a DriverImageHandle list not readable"},
      {"ConnectController", INVALID_PARAMETER, "here: a RemainingDevicePath not well formed"},
      {"LoadImage", NOT_FOUND, "7.4: SourceBuffer and DevicePath both null"},
  };
  const board::BootResult R = board::Boot(ReadImage(CallsImage()), {});
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(0u, R.Runs[0].Status) << "a value stored through the image's pointers is wrong";
  const auto Made = EachCall(R);
  ASSERT_EQ(std::size(Calls), Made.size());
  for (size_t Index = 0; Index < Made.size(); Index++) {
    EXPECT_EQ(Calls[Index].Service, Made[Index].Name) << "call " << Index + 1;
    EXPECT_EQ(Calls[Index].Status, Made[Index].Status)
        << "call " << Index + 1 << ", " << Calls[Index].Service << ": " << Calls[Index].Rule;
  }
}

// RegisterProtocolNotify with an event of the image's own: each install or reinstall of the
// protocol signals it (the image counts its notify function's calls and checks the count after
// each), the registration's searches return the handles installed since one at a time, and a
// closed event is signalled no more and its registration finds nothing (UEFI 7.1, CloseEvent).
TEST(ProtocolServices, NotifyRegistrationsFollowTheInstalls) {
  const Expected Calls[] = {
      {"CreateEvent", SUCCESS, "an EVT_NOTIFY_SIGNAL event at TPL_CALLBACK"},
      {"RegisterProtocolNotify", SUCCESS, "a registration for the image's protocol"},
      {"RegisterProtocolNotify", INVALID_PARAMETER, "Protocol is NULL"},
      {"RegisterProtocolNotify", INVALID_PARAMETER, "Registration is NULL"},
      {"LocateHandle", NOT_FOUND, "nothing installed since the registration"},
      {"InstallProtocolInterface", SUCCESS, "the protocol: signalled"},
      {"InstallProtocolInterface", SUCCESS, "another protocol: not signalled"},
      {"InstallMultipleProtocolInterfaces", SUCCESS, "the protocol on the second handle"},
      {"LocateHandle", SUCCESS, "ByRegisterNotify: the first handle"},
      {"LocateProtocol", SUCCESS, "with the registration: the second handle's interface"},
      {"LocateProtocol", NOT_FOUND, "both handles located"},
      {"LocateHandle", INVALID_PARAMETER, "ByRegisterNotify with a null SearchKey"},
      {"ReinstallProtocolInterface", SUCCESS, "signalled as an install"},
      {"LocateHandleBuffer", SUCCESS, "ByRegisterNotify: the reinstalled handle"},
      {"FreePool", SUCCESS, "the caller frees the handle buffer"},
      {"CloseEvent", SUCCESS, "the registration's event"},
      {"InstallProtocolInterface", SUCCESS, "the protocol, its event closed"},
      {"LocateHandle", NOT_FOUND, "ByRegisterNotify: the registration went with its event"},
  };
  const board::BootResult R =
      board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/protocol-notify.efi"), {});
  ASSERT_EQ(1u, R.Runs.size());
  ASSERT_TRUE(R.Runs[0].Returned) << ::testing::PrintToString(RunProblems(R));
  EXPECT_EQ(0u, R.Runs[0].Status) << "a notify count or a value the services stored is wrong";
  const auto Made = EachCall(R);
  ASSERT_EQ(std::size(Calls), Made.size());
  for (size_t Index = 0; Index < Made.size(); Index++) {
    EXPECT_EQ(Calls[Index].Service, Made[Index].Name) << "call " << Index + 1;
    EXPECT_EQ(Calls[Index].Status, Made[Index].Status)
        << "call " << Index + 1 << ", " << Calls[Index].Service << ": " << Calls[Index].Rule;
  }
}

// A call against the section is a problem naming the call; the board's own limits are warnings
// of their own kind, and this image meets none. An interface held BY_DRIVER by an agent that is
// no driver binding's is refused without one: DisconnectController has no Stop to call for it.
TEST(ProtocolServices, MisuseIsAProblemAndTheBoardsLimitsAreWarnings) {
  const board::BootResult R = board::Boot(ReadImage(CallsImage()), {});
  EXPECT_EQ((std::vector<std::string>{
                "InstallProtocolInterface call 3: InterfaceType 1 is not EFI_NATIVE_INTERFACE: "
                "EFI_INVALID_PARAMETER",
                "InstallProtocolInterface call 4: Handle pointer 0x0 is not readable (in the "
                "null page): EFI_INVALID_PARAMETER",
                "InstallProtocolInterface call 5: unreadable protocol GUID at 0x0: "
                "EFI_INVALID_PARAMETER",
                "OpenProtocol call 3: Attributes 0x3 is no legal value: EFI_INVALID_PARAMETER",
                "LocateHandle call 4: SearchType 7 is none of UEFI's: EFI_INVALID_PARAMETER",
                "ProtocolsPerHandle call 2: Handle 0x400000FF0 is no handle: "
                "EFI_INVALID_PARAMETER",
                "RegisterProtocolNotify call 1: Event 0x1234 is no event: EFI_INVALID_PARAMETER",
                "ConnectController call 2: DriverImageHandle entry 0 at 0x10 is not readable (in "
                "the null page): EFI_INVALID_PARAMETER",
                // The short node lies at the start of the image's .rdata.
                "ConnectController call 3: RemainingDevicePath: device path at 0x200002000: node "
                "at byte 0 has length 2, less than its 4-byte header: EFI_INVALID_PARAMETER",
            }),
            RunProblems(R));
  std::vector<std::string> Limits;
  for (const board::Note &Entry : R.Notes) {
    if (Entry.Kind == board::NoteKind::BoardLimit) {
      Limits.push_back(Entry.Text);
    }
  }
  EXPECT_EQ((std::vector<std::string>{}), Limits);
}

// The buffers OpenProtocolInformation, LocateHandleBuffer and ProtocolsPerHandle return come
// from the pool and are the caller's to free (UEFI 7.3): the JSON names the service and its call
// for each, and the image freed all three.
TEST(ProtocolServices, ReturnedBuffersAreNamedByTheirService) {
  const ScratchDir Scratch;
  const Command Run = RunBoard({"--json", Scratch.File("run.json"), CallsImage()});
  ASSERT_EQ(1, Run.Exit) << Run.Output; // the image's bad arguments are problems
  std::ifstream In(Scratch.File("run.json"));
  const auto Json = nlohmann::json::parse(In);
  std::vector<std::tuple<std::string, unsigned, bool>> Made;
  for (const auto &Allocation : Json.at("allocations")) {
    Made.emplace_back(Allocation.at("service"), Allocation.at("call"), Allocation.at("freed"));
  }
  EXPECT_EQ(
      (std::vector<std::tuple<std::string, unsigned, bool>>{{"OpenProtocolInformation", 1, true},
                                                            {"LocateHandleBuffer", 1, true},
                                                            {"ProtocolsPerHandle", 1, true}}),
      Made);
}

// An allow-list holds the image to the services it names: the first call of any other ends the
// boot with a problem naming it.
TEST(ServiceAllowList, ACallOutsideTheListIsAProblemNamingIt) {
  board::BoardConfig Config;
  Config.Services = std::set<std::string>{"InstallProtocolInterface", "HandleProtocol"};
  const board::BootResult R = board::Boot(ReadImage(CallsImage()), Config);
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_FALSE(R.Runs[0].Returned);
  EXPECT_EQ(8u, EachCall(R).size()) << "six installs and two HandleProtocol calls, then none";
  const auto Problems = RunProblems(R);
  ASSERT_FALSE(Problems.empty());
  EXPECT_THAT(Problems.back(),
              HasSubstr("driver called boot service OpenProtocol, which it has no business using"));
}

// Runtime services are held to the list as boot services are (UEFI 2.10 section 4.5 names):
// the image's two GetTime calls are served, its first SetTime ends the boot.
TEST(ServiceAllowList, RuntimeServicesAreHeldToTheListToo) {
  board::BoardConfig Config;
  Config.Services = std::set<std::string>{"GetTime"};
  const board::BootResult R =
      board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/runtime-calls.efi"), Config);
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_FALSE(R.Runs[0].Returned);
  std::vector<std::string> Names;
  for (const auto &Call : EachCall(R)) {
    Names.push_back(Call.Name);
  }
  EXPECT_EQ((std::vector<std::string>{"GetTime", "GetTime"}), Names);
  const auto Problems = RunProblems(R);
  ASSERT_FALSE(Problems.empty());
  EXPECT_THAT(Problems.back(),
              HasSubstr("driver called runtime service SetTime, which it has no business using"));
}

// On the command line: --services with the names of the boot-services table; a call outside
// it is exit 1 naming the call (a name that is no service is exit 2: BoardOptions). The
// driver's own list holds also when the third and fourth allocations fail and the driver
// withdraws its first publication with UninstallMultipleProtocolInterfaces.
TEST(ServiceAllowList, TheCommandLineTakesTheList) {
  const Command Held = RunBoard({"--services", "AllocatePool,FreePool", CallsImage()});
  EXPECT_EQ(1, Held.Exit);
  EXPECT_THAT(Held.Output, HasSubstr("driver called boot service InstallProtocolInterface, which "
                                     "it has no business using"));
  const Command Every = RunBoard({CallsImage()});
  EXPECT_THAT(Every.Output, Not(HasSubstr("no business using")));
  const Command Driver =
      RunBoard({"--services",
                "AllocatePool,FreePool,InstallMultipleProtocolInterfaces,"
                "UninstallMultipleProtocolInterfaces",
                "--trace", "--fail-alloc", "3", "--fail-alloc", "4", DRIVER_IMAGE});
  EXPECT_EQ(0, Driver.Exit) << Driver.Output;
  EXPECT_THAT(Driver.Output, HasSubstr("call UninstallMultipleProtocolInterfaces("));
}

} // namespace
