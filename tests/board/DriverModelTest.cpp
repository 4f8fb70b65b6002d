// The driver model after dispatch, as a boot manager runs it (UEFI 2.10 section 7.3,
// ConnectController, and chapter 11): every driver binding is asked Supported on every handle,
// highest Version first and equal versions in handle order, Start follows each yes and the
// search begins again; before the boot ends every started driver is stopped. The drivers are
// tests/board/images/Bindings.cpp; the controller is one board disk.
#include <gmock/gmock.h>

#include <fstream>
#include <set>

#include "BoardFixture.h"

namespace {

using namespace boardtest;
using board::BindingMember;

constexpr uint64_t SUCCESS = 0;
constexpr uint64_t ERROR_BIT = 1ULL << 63;
constexpr uint64_t DEVICE_ERROR = ERROR_BIT | 7;
constexpr uint64_t ACCESS_DENIED = ERROR_BIT | 15;

// The board makes the disk's handle first; the image's install calls make A's, B's and C's
// handles after it, in that order.
constexpr uint64_t DISK = 0x400000010;
constexpr uint64_t A = 0x400000020, B = 0x400000030, C = 0x400000040;

struct Call {
  BindingMember Member;
  uint64_t Binding;
  uint64_t Status;
  bool Returned = true;
  bool operator==(const Call &) const = default;
};

void PrintTo(const Call &Made, std::ostream *Out) {
  *Out << board::BindingMemberName(Made.Member) << " of " << std::hex << Made.Binding << " = "
       << Made.Status << (Made.Returned ? "" : " (never returned)");
}

board::BootResult BootWithDisk(const std::string &Image, const ScratchDir &Dir) {
  std::ofstream(Dir.File("disk.img"), std::ios::binary) << std::string(4096, '\0');
  board::BoardConfig Config;
  Config.Disks = {{Dir.File("disk.img")}};
  return board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/" + Image + ".efi"), Config);
}

// The calls made on Controller, in order.
std::vector<Call> CallsOn(const board::BootResult &R, uint64_t Controller) {
  std::vector<Call> Out;
  for (const auto &Made : R.Bindings) {
    if (Made.Controller == Controller) {
      Out.push_back({Made.Member, Made.Binding, Made.Status, Made.Returned});
    }
  }
  return Out;
}

const BindingMember SUPPORTED = BindingMember::Supported, START = BindingMember::Start;

struct ConnectCase {
  const char *Image;
  std::vector<Call> Expected; // on the disk
  bool Clean;
};

// B (version 0x20) before A and C (0x10, in handle order); after each Start the search begins
// again with the bindings not yet tried. A Start that fails is an answer, not misbehaviour:
// that binding is not tried again, the search goes on. A Start that faults ends the boot, the
// problem naming the call it was in.
TEST(DriverModel, ConnectTriesBindingsByVersionThenHandleOrder) {
  const ConnectCase Cases[] = {
      {"bindings-order",
       {{SUPPORTED, B, SUCCESS},
        {START, B, SUCCESS},
        {SUPPORTED, A, SUCCESS},
        {START, A, SUCCESS},
        {SUPPORTED, C, SUCCESS},
        {START, C, SUCCESS}},
       true},
      {"bindings-start-fails",
       {{SUPPORTED, B, SUCCESS},
        {START, B, SUCCESS},
        {SUPPORTED, A, SUCCESS},
        {START, A, DEVICE_ERROR},
        {SUPPORTED, C, SUCCESS},
        {START, C, SUCCESS}},
       true},
      {"bindings-start-faults",
       {{SUPPORTED, B, SUCCESS},
        {START, B, SUCCESS},
        {SUPPORTED, A, SUCCESS},
        {START, A, 0, false}},
       false},
  };
  for (const ConnectCase &Case : Cases) {
    SCOPED_TRACE(Case.Image);
    ScratchDir Dir;
    const board::BootResult R = BootWithDisk(Case.Image, Dir);
    EXPECT_EQ(Case.Expected, CallsOn(R, DISK));
    EXPECT_EQ(Case.Clean, RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
  }
}

// Every other handle gets every binding's Supported, each answering EFI_UNSUPPORTED; none is
// started.
TEST(DriverModel, EveryHandleIsOfferedToEveryBinding) {
  ScratchDir Dir;
  const board::BootResult R = BootWithDisk("bindings-order", Dir);
  for (const uint64_t Handle : {A, B, C}) {
    const uint64_t UNSUPPORTED = ERROR_BIT | 3;
    EXPECT_EQ((std::vector<Call>{{SUPPORTED, B, UNSUPPORTED},
                                 {SUPPORTED, A, UNSUPPORTED},
                                 {SUPPORTED, C, UNSUPPORTED}}),
              CallsOn(R, Handle))
        << std::hex << Handle;
  }
}

// The fault is the driver's, named with the member, the binding and the controller.
TEST(DriverModel, AFaultInStartNamesTheCall) {
  ScratchDir Dir;
  const board::BootResult R = BootWithDisk("bindings-start-faults", Dir);
  EXPECT_THAT(RunProblems(R),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  ".*write of 8 bytes at 0x0 from pc 0x2000[0-9A-F]{5} \\(in Start of driver "
                  "binding 0x2000[0-9A-F]{5} \\(handle 0x400000020\\) on controller "
                  "0x400000010\\)")));
  EXPECT_EQ(board::EXIT_MISBEHAVED, board::ExitStatusOf(R));
}

const BindingMember STOP = BindingMember::Stop;

// UEFI 11.1.3: Stop releases what Start took. This one returns EFI_SUCCESS holding Disk I/O
// BY_DRIVER and the 64 bytes its Start allocated (its AllocatePool call 1): both are listed
// for the Stop, and the boot is misbehaviour.
TEST(DriverModel, AStopThatLeaksIsReportedWithWhatItLeft) {
  ScratchDir Dir;
  const board::BootResult R = BootWithDisk("bindings-stop-leaks", Dir);
  EXPECT_EQ((std::vector<Call>{{SUPPORTED, A, SUCCESS}, {START, A, SUCCESS}, {STOP, A, SUCCESS}}),
            CallsOn(R, DISK));
  ASSERT_EQ(1u, R.Stops.size());
  EXPECT_EQ(A, R.Stops[0].Binding);
  EXPECT_EQ(DISK, R.Stops[0].Controller);
  EXPECT_EQ(1u, R.Stops[0].Opened.size()) << "Disk I/O, still open BY_DRIVER";
  EXPECT_EQ(std::vector<unsigned>{1}, R.Stops[0].LivePool);
  EXPECT_TRUE(R.Stops[0].Children.empty());
  EXPECT_THAT(RunProblems(R),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  "Stop of driver binding 0x2000[0-9A-F]{5} \\(handle 0x400000020\\) on controller "
                  "0x400000010 returned EFI_SUCCESS but left .* open, pool allocation 1 from its "
                  "Start \\(UEFI 2.10 section 11.1.3: Stop releases what Start took\\)")));
}

// Two drivers for one controller (UEFI 7.3, OpenProtocol BY_DRIVER): A (version 0x20) is asked
// first and starts, holding Disk I/O; B's Supported then gets EFI_ACCESS_DENIED for it and B is
// never started. A's own second open in Start is EFI_ALREADY_STARTED (its Start checks). At
// the end A is stopped and lets go: nothing is left.
TEST(DriverModel, TwoDriversCompetingForOneController) {
  ScratchDir Dir;
  const board::BootResult R = BootWithDisk("bindings-compete", Dir);
  EXPECT_EQ((std::vector<Call>{{SUPPORTED, A, SUCCESS},
                               {START, A, SUCCESS},
                               {SUPPORTED, B, ACCESS_DENIED},
                               {STOP, A, SUCCESS}}),
            CallsOn(R, DISK));
  ASSERT_EQ(1u, R.Stops.size());
  EXPECT_TRUE(R.Stops[0].Empty());
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

// A driver may connect and disconnect a controller itself (UEFI 7.3): the entry's own
// ConnectController starts the binding on the disk and answers EFI_SUCCESS, its
// DisconnectController stops it, and a handle that is none is EFI_INVALID_PARAMETER (the entry
// returns EFI_SUCCESS only when all three answered so). The boot manager's connect after
// dispatch then starts it again, and the end of the boot stops it again.
TEST(DriverModel, ADriverConnectsAndDisconnectsItself) {
  ScratchDir Dir;
  const board::BootResult R = BootWithDisk("bindings-connect-itself", Dir);
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_EQ(SUCCESS, R.Runs[0].Status);
  EXPECT_EQ((std::vector<Call>{{SUPPORTED, A, SUCCESS},
                               {START, A, SUCCESS},
                               {STOP, A, SUCCESS},
                               {SUPPORTED, A, SUCCESS},
                               {START, A, SUCCESS},
                               {STOP, A, SUCCESS}}),
            CallsOn(R, DISK));
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

// A driver that asks to connect a controller no driver supports, 20,000 times (UEFI 7.3:
// EFI_NOT_FOUND each time; the entry returns EFI_SUCCESS only when every one answered so): each
// connect asks the one binding's Supported once, and the boot manager's connect after dispatch
// asks it once more, every answer EFI_UNSUPPORTED and nothing started or stopped.
TEST(DriverModel, ADriverThatConnectsInALoopIsAnsweredEveryTime) {
  ScratchDir Dir;
  const board::BootResult R = BootWithDisk("bindings-connect-loop", Dir);
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_EQ(SUCCESS, R.Runs[0].Status);
  const std::vector<Call> Calls = CallsOn(R, DISK);
  EXPECT_EQ(20001u, Calls.size());
  const Call Declined{SUPPORTED, A, ERROR_BIT | 3}; // EFI_UNSUPPORTED
  EXPECT_EQ(Calls.size(), static_cast<size_t>(std::count(Calls.begin(), Calls.end(), Declined)));
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

} // namespace

namespace {

const uint64_t INVALID_PARAMETER = ERROR_BIT | 2, UNSUPPORTED = ERROR_BIT | 3,
               NOT_FOUND = ERROR_BIT | 14, ALREADY_STARTED = ERROR_BIT | 20;

// One binding call with Stop's NumberOfChildren.
struct Made {
  BindingMember Member;
  uint64_t Binding;
  uint64_t Status;
  uint64_t Children = 0;
  bool operator==(const Made &) const = default;
};

void PrintTo(const Made &Call, std::ostream *Out) {
  *Out << board::BindingMemberName(Call.Member) << " of " << std::hex << Call.Binding << " = "
       << Call.Status << " (" << std::dec << Call.Children << " children)";
}

std::vector<Made> MadeOn(const board::BootResult &R, uint64_t Controller) {
  std::vector<Made> Out;
  for (const auto &Call : R.Bindings) {
    if (Call.Controller == Controller) {
      Out.push_back({Call.Member, Call.Binding, Call.Status, Call.Children});
    }
  }
  return Out;
}

// The statuses of the image's calls of the services named, in order.
std::vector<std::pair<std::string, uint64_t>> StatusesOf(const board::BootResult &R,
                                                         const std::set<std::string> &Names) {
  std::vector<std::pair<std::string, uint64_t>> Out;
  for (const board::ServiceCall &Call : EachCall(R)) {
    if (Names.count(Call.Name) != 0) {
      Out.emplace_back(Call.Name, Call.Status);
    }
  }
  return Out;
}

// UEFI 7.3, UninstallProtocolInterface, ReinstallProtocolInterface and
// UninstallMultipleProtocolInterfaces: the driver holding the interface BY_DRIVER is
// disconnected first. A Stop that lets go lets the interface go (or be replaced, the driver
// then connected again to the new one); a Stop that refuses leaves it installed, and the call
// is EFI_ACCESS_DENIED. The multiple uninstall, failing for an agent that is no driver (an
// EXCLUSIVE open), connects again the driver that let go, and is EFI_INVALID_PARAMETER. The
// image checks the interfaces on the handles after each call. OpenProtocol EXCLUSIVE on a third
// controller asks the driver the same way: refused while its Stop refuses (the image checks
// EFI_ACCESS_DENIED), granted once it lets go; closed again, the boot manager connects the
// driver to it after dispatch. Its binding's handle is made first, then the three controllers.
TEST(DriverModel, UninstallsAndReinstallsAskTheDriverToLetGo) {
  constexpr uint64_t BINDING = 0x400000010, FIRST = 0x400000020, SECOND = 0x400000030,
                     THIRD = 0x400000040;
  const board::BootResult R =
      board::Boot(ReadImage(std::string(MISBEHAVE_DIR) + "/bindings-let-go.efi"), {});
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "an interface on a handle is not as the section says";
  const std::vector<std::pair<std::string, uint64_t>> Expected = {
      {"ConnectController", SUCCESS},
      {"UninstallProtocolInterface", SUCCESS}, // Stop let go
      {"ConnectController", SUCCESS},
      {"UninstallProtocolInterface", ACCESS_DENIED}, // Stop refused
      {"ReinstallProtocolInterface", ACCESS_DENIED}, // Stop refused
      {"ReinstallProtocolInterface", SUCCESS},       // Stop let go; Start on the new one
      {"UninstallMultipleProtocolInterfaces", INVALID_PARAMETER}, // the EXCLUSIVE open stays
      {"UninstallMultipleProtocolInterfaces", SUCCESS},
      {"ConnectController", SUCCESS}, // the third controller
  };
  EXPECT_EQ(Expected,
            StatusesOf(R, {"ConnectController", "UninstallProtocolInterface",
                           "ReinstallProtocolInterface", "UninstallMultipleProtocolInterfaces"}));
  EXPECT_EQ((std::vector<Made>{{SUPPORTED, BINDING, SUCCESS},
                               {START, BINDING, SUCCESS},
                               {STOP, BINDING, SUCCESS}}),
            MadeOn(R, FIRST));
  EXPECT_EQ((std::vector<Made>{{SUPPORTED, BINDING, SUCCESS},
                               {START, BINDING, SUCCESS},
                               {STOP, BINDING, ACCESS_DENIED},
                               {STOP, BINDING, ACCESS_DENIED},
                               {STOP, BINDING, SUCCESS},
                               {SUPPORTED, BINDING, SUCCESS},
                               {START, BINDING, SUCCESS},
                               {STOP, BINDING, SUCCESS},
                               {SUPPORTED, BINDING, SUCCESS},
                               {START, BINDING, SUCCESS},
                               {STOP, BINDING, SUCCESS}}),
            MadeOn(R, SECOND));
  EXPECT_EQ((std::vector<Made>{{SUPPORTED, BINDING, SUCCESS},
                               {START, BINDING, SUCCESS},
                               {STOP, BINDING, ACCESS_DENIED},
                               {STOP, BINDING, SUCCESS},
                               {SUPPORTED, BINDING, SUCCESS},
                               {START, BINDING, SUCCESS},
                               {STOP, BINDING, SUCCESS}}),
            MadeOn(R, THIRD));
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

// UEFI 7.3, ConnectController: the bindings the DriverImageHandle list names first, in its
// order (C, then A), then the rest by the driver binding search (B); a RemainingDevicePath
// goes unchanged to each Supported and Start (the image checks), and Recursive is then
// ignored. No driver started is EFI_NOT_FOUND, but EFI_SUCCESS with an End node as the path.
// DisconnectController: a DriverImageHandle stops that driver alone (EFI_SUCCESS again once it
// manages the controller no more); a ChildHandle has the bus driver B stop that child alone,
// and B itself only when it was B's only child. A handle given that is none is
// EFI_INVALID_PARAMETER. After dispatch each binding, already holding the disk, answers
// EFI_ALREADY_STARTED; at the end of the boot B stops its two children, then itself, then A
// and C are stopped.
TEST(DriverModel, ConnectAndDisconnectTakeTheirOptionalArguments) {
  ScratchDir Dir;
  const board::BootResult R = BootWithDisk("bindings-connect-args", Dir);
  ASSERT_EQ(1u, R.Runs.size());
  EXPECT_EQ(SUCCESS, R.Runs[0].Status) << "a driver did not get what the section says";
  const std::vector<std::pair<std::string, uint64_t>> Expected = {
      {"ConnectController", SUCCESS},              // the list first
      {"DisconnectController", SUCCESS},           // one child of B's
      {"DisconnectController", SUCCESS},           // A
      {"DisconnectController", SUCCESS},           // A manages it no more
      {"DisconnectController", SUCCESS},           // B's only child, then B
      {"DisconnectController", SUCCESS},           // every driver left: C
      {"DisconnectController", INVALID_PARAMETER}, // DriverImageHandle is no handle
      {"DisconnectController", INVALID_PARAMETER}, // ChildHandle is no handle
      {"ConnectController", SUCCESS},              // none started, an End node
      {"ConnectController", NOT_FOUND},            // none started
      {"ConnectController", SUCCESS},              // with a RemainingDevicePath
  };
  EXPECT_EQ(Expected, StatusesOf(R, {"ConnectController", "DisconnectController"}));
  EXPECT_EQ((std::vector<Made>{// ConnectController with the list C, A
                               {SUPPORTED, C, SUCCESS},
                               {START, C, SUCCESS},
                               {SUPPORTED, A, SUCCESS},
                               {START, A, SUCCESS},
                               {SUPPORTED, B, SUCCESS},
                               {START, B, SUCCESS},
                               // the disconnects
                               {STOP, B, SUCCESS, 1},
                               {STOP, A, SUCCESS},
                               {STOP, B, SUCCESS, 1},
                               {STOP, B, SUCCESS},
                               {STOP, C, SUCCESS},
                               // ConnectController with a RemainingDevicePath
                               {SUPPORTED, B, SUCCESS},
                               {START, B, SUCCESS},
                               {SUPPORTED, A, SUCCESS},
                               {START, A, SUCCESS},
                               {SUPPORTED, C, SUCCESS},
                               {START, C, SUCCESS},
                               // after dispatch, and at the end of the boot
                               {SUPPORTED, B, ALREADY_STARTED},
                               {SUPPORTED, A, ALREADY_STARTED},
                               {SUPPORTED, C, ALREADY_STARTED},
                               {STOP, B, SUCCESS, 2},
                               {STOP, B, SUCCESS},
                               {STOP, A, SUCCESS},
                               {STOP, C, SUCCESS}}),
            MadeOn(R, DISK));
  // A's own handle, twice from the image and once after dispatch: no binding takes it.
  const Made Declines[] = {
      {SUPPORTED, B, UNSUPPORTED}, {SUPPORTED, A, UNSUPPORTED}, {SUPPORTED, C, UNSUPPORTED}};
  std::vector<Made> OnA;
  for (unsigned Round = 0; Round < 3; Round++) {
    OnA.insert(OnA.end(), std::begin(Declines), std::end(Declines));
  }
  EXPECT_EQ(OnA, MadeOn(R, A));
  EXPECT_TRUE(RunProblems(R).empty()) << ::testing::PrintToString(RunProblems(R));
}

} // namespace
