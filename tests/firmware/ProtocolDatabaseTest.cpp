// The protocol database's rules on their own (UEFI 2.10 section 7.3), on a machine with one page
// of the driver's data: OpenProtocol's attributes against an interface's open list, its invalid
// parameters, CloseProtocol and OpenProtocolInformation, uninstalls and reinstalls of opened
// interfaces, the searches and the notify registrations, LocateDevicePath's longest prefix.
#include <gmock/gmock.h>

#include "board/base/Guids.h"
#include "board/base/MemoryMap.h"
#include "board/base/Status.h"
#include "board/firmware/handles/Handles.h"

namespace {

using namespace board::open_attribute;
using board::EFI_ACCESS_DENIED;
using board::EFI_ALREADY_STARTED;
using board::EFI_INVALID_PARAMETER;
using board::EFI_NOT_FOUND;
using board::EFI_SUCCESS;
using board::EFI_UNSUPPORTED;
using board::OpenEntry;

// The driver's page: two protocol GUIDs of its own, the device path GUID, the handle variable,
// the interface out-variable, and three device paths (hardware vendor nodes of 20 bytes, UEFI
// 2.10 section 10.3.2.4, then End Entire).
constexpr uint64_t PAGE = 0x200000000;
constexpr uint64_t OWN_GUID = PAGE, OTHER_GUID = PAGE + 0x10, PATH_GUID = PAGE + 0x20,
                   HANDLE = PAGE + 0x40, INTERFACE = PAGE + 0x48, PATH_A = PAGE + 0x100,
                   PATH_AB = PAGE + 0x200, PATH_ABC = PAGE + 0x300, PATH_B = PAGE + 0x400;
constexpr uint64_t NO_HANDLE = 0x400000FF0; // in the handle range, never made in these tests
constexpr uint64_t OWN_INTERFACE = 0x1111, OTHER_INTERFACE = 0x2222;

std::vector<uint8_t> VendorNode(uint8_t Tag) {
  std::vector<uint8_t> Node = {0x01, 0x04, 0x14, 0x00};
  for (uint8_t Byte = 0; Byte < 16; Byte++) {
    Node.push_back(static_cast<uint8_t>(Tag + Byte));
  }
  return Node;
}

std::vector<uint8_t> Path(std::initializer_list<uint8_t> Tags) {
  std::vector<uint8_t> Bytes;
  for (const uint8_t Tag : Tags) {
    const auto Node = VendorNode(Tag);
    Bytes.insert(Bytes.end(), Node.begin(), Node.end());
  }
  Bytes.insert(Bytes.end(), {0x7F, 0xFF, 0x04, 0x00});
  return Bytes;
}

class Protocols : public ::testing::Test {
protected:
  void SetUp() override {
    std::string Error;
    ASSERT_TRUE(Cpu.Open(Error) && Cpu.Map(PAGE, 0x1000, true, true, false, Error)) << Error;
    const uint8_t Own[16] = {0xF8, 0xE2, 0x1E, 0x6A, 0xB0, 0x51, 0x39, 0x4C,
                             0x9E, 0x2D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const uint8_t Other[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                               0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
    Cpu.Write(OWN_GUID, Own, 16);
    Cpu.Write(OTHER_GUID, Other, 16);
    Cpu.Write(PATH_GUID, board::EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES.data(), 16);
    for (const auto &[At, Bytes] : {std::pair{PATH_A, Path({0xA0})},
                                    {PATH_AB, Path({0xA0, 0xB0})},
                                    {PATH_ABC, Path({0xA0, 0xB0, 0xC0})},
                                    {PATH_B, Path({0xB0})}}) {
      Cpu.Write(At, Bytes.data(), Bytes.size());
    }
    // The handle the tests open, and two drivers' handles (agents) of their own.
    Target = Make({OWN_GUID, OWN_INTERFACE});
    DriverA = Make({OTHER_GUID, 0xA});
    DriverB = Make({OTHER_GUID, 0xB});
  }
  uint64_t Make(const std::vector<uint64_t> &Pairs) {
    Cpu.Write64(HANDLE, 0);
    EXPECT_EQ(EFI_SUCCESS, Handles.Install(Guest, HANDLE, Pairs, NoPool).Status);
    uint64_t Value = 0;
    Cpu.Read64(HANDLE, Value);
    return Value;
  }
  board::ServiceAnswer Open(uint64_t Agent, uint64_t Controller, uint32_t Attributes) {
    Cpu.Write64(INTERFACE, 0);
    return Handles.Open(Guest, Target, OWN_GUID, INTERFACE, Agent, Controller, Attributes);
  }
  uint64_t Returned() {
    uint64_t Value = 0;
    Cpu.Read64(INTERFACE, Value);
    return Value;
  }
  std::vector<OpenEntry> Information() {
    std::vector<OpenEntry> Entries;
    EXPECT_EQ(EFI_SUCCESS, Handles.OpenInformation(Cpu, Target, OWN_GUID, Entries).Status);
    return Entries;
  }

  board::Machine Cpu;
  board::Journal Record;
  board::Pool Memory{8, board::GuardPlacement::End, Record};
  board::DriverMemory Guest{Cpu, Memory};
  board::Handles Handles;
  const board::PoolExtentOf NoPool = [](uint64_t) { return board::PoolExtent{}; };
  uint64_t Target = 0, DriverA = 0, DriverB = 0;
};

struct ConflictCase {
  const char *Rule;
  uint32_t First;
  bool FirstByB; // the first open is by driver B, else by A
  uint32_t Second;
  bool SecondByB;
  uint64_t Expected;
  bool Asked; // refused until the first agent, a driver holding it BY_DRIVER, lets go
};

// UEFI 7.3, OpenProtocol: the status of a second open given the first, by the rules of the
// section's status list. The controller of every open is the handle itself. An exclusive open
// of an interface a driver holds BY_DRIVER is refused until that driver, named for the firmware
// to disconnect, lets go.
TEST_F(Protocols, OpenAttributesAgainstTheOpenList) {
  const ConflictCase Cases[] = {
      {"BY_DRIVER again by the same agent", BY_DRIVER, false, BY_DRIVER, false, EFI_ALREADY_STARTED,
       false},
      {"no second driver BY_DRIVER", BY_DRIVER, false, BY_DRIVER, true, EFI_ACCESS_DENIED, false},
      {"BY_DRIVER|EXCLUSIVE again by the same agent", BY_DRIVER_EXCLUSIVE, false,
       BY_DRIVER_EXCLUSIVE, false, EFI_ALREADY_STARTED, false},
      {"BY_DRIVER against BY_DRIVER|EXCLUSIVE", BY_DRIVER_EXCLUSIVE, false, BY_DRIVER, true,
       EFI_ACCESS_DENIED, false},
      {"BY_DRIVER against BY_DRIVER|EXCLUSIVE, same agent", BY_DRIVER_EXCLUSIVE, false, BY_DRIVER,
       false, EFI_ACCESS_DENIED, false},
      {"BY_DRIVER|EXCLUSIVE against BY_DRIVER|EXCLUSIVE", BY_DRIVER_EXCLUSIVE, false,
       BY_DRIVER_EXCLUSIVE, true, EFI_ACCESS_DENIED, false},
      {"EXCLUSIVE against EXCLUSIVE", EXCLUSIVE, false, EXCLUSIVE, true, EFI_ACCESS_DENIED, false},
      {"BY_DRIVER against EXCLUSIVE", EXCLUSIVE, false, BY_DRIVER, true, EFI_ACCESS_DENIED, false},
      {"BY_DRIVER|EXCLUSIVE against EXCLUSIVE", EXCLUSIVE, false, BY_DRIVER_EXCLUSIVE, true,
       EFI_ACCESS_DENIED, false},
      {"EXCLUSIVE would stop a BY_DRIVER driver", BY_DRIVER, false, EXCLUSIVE, true,
       EFI_ACCESS_DENIED, true},
      {"BY_DRIVER|EXCLUSIVE would stop a BY_DRIVER driver", BY_DRIVER, false, BY_DRIVER_EXCLUSIVE,
       true, EFI_ACCESS_DENIED, true},
      {"GET_PROTOCOL beside BY_DRIVER", BY_DRIVER, false, GET_PROTOCOL, true, EFI_SUCCESS, false},
      {"BY_HANDLE_PROTOCOL beside EXCLUSIVE", EXCLUSIVE, false, BY_HANDLE_PROTOCOL, true,
       EFI_SUCCESS, false},
      {"TEST_PROTOCOL beside EXCLUSIVE", EXCLUSIVE, false, TEST_PROTOCOL, true, EFI_SUCCESS, false},
      {"BY_CHILD_CONTROLLER beside BY_DRIVER|EXCLUSIVE", BY_DRIVER_EXCLUSIVE, false,
       BY_CHILD_CONTROLLER, true, EFI_SUCCESS, false},
      {"BY_DRIVER after GET_PROTOCOL", GET_PROTOCOL, false, BY_DRIVER, false, EFI_SUCCESS, false},
  };
  for (const ConflictCase &C : Cases) {
    SCOPED_TRACE(C.Rule);
    Handles.Reset();
    Target = Make({OWN_GUID, OWN_INTERFACE});
    DriverA = Make({OTHER_GUID, 0xA});
    DriverB = Make({OTHER_GUID, 0xB});
    // A child controller is opened for another handle than the one it opens.
    const uint64_t Controller = Make({OWN_GUID, 0x3});
    auto Ctl = [&](uint32_t Attributes) {
      return Attributes == BY_CHILD_CONTROLLER ? Controller : Target;
    };
    ASSERT_EQ(EFI_SUCCESS, Open(C.FirstByB ? DriverB : DriverA, Ctl(C.First), C.First).Status);
    Cpu.Write64(INTERFACE, 0);
    std::vector<uint64_t> Drivers;
    const auto Second =
        Handles.Open(Guest, Target, OWN_GUID, INTERFACE, C.SecondByB ? DriverB : DriverA,
                     Ctl(C.Second), C.Second, &Drivers);
    EXPECT_EQ(C.Expected, Second.Status);
    EXPECT_EQ(C.Asked ? std::vector<uint64_t>{C.FirstByB ? DriverB : DriverA}
                      : std::vector<uint64_t>{},
              Drivers);
    EXPECT_TRUE(Second.Warning.empty()) << Second.Warning;
    // Interface is returned for an open and for one already started; TEST_PROTOCOL needs none.
    const bool Given = (C.Expected == EFI_SUCCESS || C.Expected == EFI_ALREADY_STARTED) &&
                       C.Second != TEST_PROTOCOL;
    EXPECT_EQ(Given ? OWN_INTERFACE : 0u, Returned());
    // Only a new open is recorded; TEST_PROTOCOL leaves no entry.
    const size_t Entries = C.Expected == EFI_SUCCESS && C.Second != TEST_PROTOCOL ? 2 : 1;
    EXPECT_EQ(Entries, Information().size());
  }
}

struct InvalidCase {
  const char *Rule;
  uint64_t Handle, Guid, Interface, Agent, Controller, Attributes;
  uint64_t Expected;
};

// UEFI 7.3, OpenProtocol's EFI_INVALID_PARAMETER list, and the attributes that need no agent.
TEST_F(Protocols, OpenRefusesWhatTheSectionCallsInvalid) {
  const uint64_t T = Target, A = DriverA;
  const InvalidCase Cases[] = {
      {"Attributes 0 is no legal value", T, OWN_GUID, INTERFACE, A, T, 0, EFI_INVALID_PARAMETER},
      {"BY_HANDLE_PROTOCOL|GET_PROTOCOL is no legal value", T, OWN_GUID, INTERFACE, A, T, 0x03,
       EFI_INVALID_PARAMETER},
      {"BY_DRIVER|BY_CHILD_CONTROLLER is no legal value", T, OWN_GUID, INTERFACE, A, T, 0x18,
       EFI_INVALID_PARAMETER},
      {"null Interface", T, OWN_GUID, 0, A, T, GET_PROTOCOL, EFI_INVALID_PARAMETER},
      {"null Interface with TEST_PROTOCOL", T, OWN_GUID, 0, A, T, TEST_PROTOCOL, EFI_SUCCESS},
      {"Handle is no handle", NO_HANDLE, OWN_GUID, INTERFACE, A, T, GET_PROTOCOL,
       EFI_INVALID_PARAMETER},
      {"null Protocol", T, 0, INTERFACE, A, T, GET_PROTOCOL, EFI_INVALID_PARAMETER},
      {"BY_DRIVER without an agent", T, OWN_GUID, INTERFACE, 0, T, BY_DRIVER,
       EFI_INVALID_PARAMETER},
      {"BY_DRIVER for a controller that is none", T, OWN_GUID, INTERFACE, A, NO_HANDLE, BY_DRIVER,
       EFI_INVALID_PARAMETER},
      {"BY_DRIVER|EXCLUSIVE without a controller", T, OWN_GUID, INTERFACE, A, 0,
       BY_DRIVER_EXCLUSIVE, EFI_INVALID_PARAMETER},
      {"BY_CHILD_CONTROLLER of itself", T, OWN_GUID, INTERFACE, A, T, BY_CHILD_CONTROLLER,
       EFI_INVALID_PARAMETER},
      {"BY_CHILD_CONTROLLER without an agent", T, OWN_GUID, INTERFACE, NO_HANDLE, A,
       BY_CHILD_CONTROLLER, EFI_INVALID_PARAMETER},
      {"EXCLUSIVE without an agent", T, OWN_GUID, INTERFACE, 0, 0, EXCLUSIVE,
       EFI_INVALID_PARAMETER},
      {"GET_PROTOCOL needs no agent", T, OWN_GUID, INTERFACE, 0, 0, GET_PROTOCOL, EFI_SUCCESS},
      {"the handle lacks the protocol", A, OWN_GUID, INTERFACE, A, A, GET_PROTOCOL,
       EFI_UNSUPPORTED},
  };
  for (const InvalidCase &C : Cases) {
    SCOPED_TRACE(C.Rule);
    EXPECT_EQ(
        C.Expected,
        Handles.Open(Guest, C.Handle, C.Guid, C.Interface, C.Agent, C.Controller, C.Attributes)
            .Status);
  }
}

// UEFI 7.3: opens by one agent for one controller with one attribute count up in one entry;
// CloseProtocol removes every entry of that agent and controller, and is EFI_NOT_FOUND when
// there is none, EFI_INVALID_PARAMETER for an agent that is no handle or a controller that is
// neither null nor a handle.
TEST_F(Protocols, CloseRemovesTheAgentsOpens) {
  ASSERT_EQ(EFI_SUCCESS, Open(DriverA, 0, GET_PROTOCOL).Status);
  ASSERT_EQ(EFI_SUCCESS, Open(DriverA, 0, GET_PROTOCOL).Status);
  ASSERT_EQ(EFI_SUCCESS, Open(DriverA, 0, BY_HANDLE_PROTOCOL).Status);
  ASSERT_EQ(EFI_SUCCESS, Open(DriverB, Target, BY_DRIVER).Status);
  EXPECT_EQ((std::vector<OpenEntry>{{DriverA, 0, GET_PROTOCOL, 2},
                                    {DriverA, 0, BY_HANDLE_PROTOCOL, 1},
                                    {DriverB, Target, BY_DRIVER, 1}}),
            Information());
  EXPECT_EQ(EFI_INVALID_PARAMETER, Handles.Close(Cpu, Target, OWN_GUID, NO_HANDLE, 0).Status);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Handles.Close(Cpu, Target, OWN_GUID, DriverA, NO_HANDLE).Status);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Handles.Close(Cpu, NO_HANDLE, OWN_GUID, DriverA, 0).Status);
  EXPECT_EQ(EFI_NOT_FOUND, Handles.Close(Cpu, Target, OWN_GUID, DriverA, Target).Status);
  EXPECT_EQ(EFI_NOT_FOUND, Handles.Close(Cpu, DriverA, OWN_GUID, DriverA, 0).Status);
  EXPECT_EQ(EFI_SUCCESS, Handles.Close(Cpu, Target, OWN_GUID, DriverA, 0).Status);
  EXPECT_EQ((std::vector<OpenEntry>{{DriverB, Target, BY_DRIVER, 1}}), Information());
  EXPECT_EQ(EFI_NOT_FOUND, Handles.Close(Cpu, Target, OWN_GUID, DriverA, 0).Status);
  std::vector<OpenEntry> None;
  EXPECT_EQ(EFI_NOT_FOUND, Handles.OpenInformation(Cpu, DriverA, OWN_GUID, None).Status);
}

// UEFI 7.3: an interface a driver opened BY_DRIVER is uninstalled or reinstalled only once the
// driver lets go: EFI_ACCESS_DENIED, with the driver named for the firmware to disconnect.
// GET_PROTOCOL opens hold nothing. The multiple uninstall turns the refusal into its own
// EFI_INVALID_PARAMETER once there is no one left to ask.
TEST_F(Protocols, OpenedInterfacesStayUntilClosed) {
  ASSERT_EQ(EFI_SUCCESS, Open(DriverB, 0, GET_PROTOCOL).Status);
  ASSERT_EQ(EFI_SUCCESS, Open(DriverA, Target, BY_DRIVER).Status);
  std::vector<uint64_t> Drivers;
  const auto Denied = Handles.UninstallOne(Cpu, Target, OWN_GUID, OWN_INTERFACE, &Drivers);
  EXPECT_EQ(EFI_ACCESS_DENIED, Denied.Status);
  EXPECT_EQ(std::vector<uint64_t>{DriverA}, Drivers) << "the one driver to ask to let go";
  EXPECT_TRUE(Denied.Warning.empty()) << Denied.Warning;
  Drivers.clear();
  EXPECT_EQ(EFI_ACCESS_DENIED,
            Handles.Uninstall(Cpu, Target, {OWN_GUID, OWN_INTERFACE}, &Drivers).Status);
  EXPECT_EQ(std::vector<uint64_t>{DriverA}, Drivers);
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Handles.Uninstall(Cpu, Target, {OWN_GUID, OWN_INTERFACE}).Status);
  EXPECT_EQ(EFI_ACCESS_DENIED,
            Handles.Reinstall(Cpu, Target, OWN_GUID, OWN_INTERFACE, 0x5555, NoPool).Status);
  EXPECT_EQ(EFI_NOT_FOUND, Handles.UninstallOne(Cpu, Target, OWN_GUID, 0x9999).Status);
  EXPECT_EQ(EFI_NOT_FOUND, Handles.UninstallOne(Cpu, Target, OTHER_GUID, OWN_INTERFACE).Status);
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Handles.UninstallOne(Cpu, NO_HANDLE, OWN_GUID, OWN_INTERFACE).Status);
  ASSERT_EQ(EFI_SUCCESS, Handles.Close(Cpu, Target, OWN_GUID, DriverA, Target).Status);
  EXPECT_EQ(EFI_NOT_FOUND, Handles.Reinstall(Cpu, Target, OWN_GUID, 0x9999, 0x5555, NoPool).Status);
  ASSERT_EQ(EFI_SUCCESS,
            Handles.Reinstall(Cpu, Target, OWN_GUID, OWN_INTERFACE, 0x5555, NoPool).Status);
  EXPECT_EQ(EFI_SUCCESS, Handles.UninstallOne(Cpu, Target, OWN_GUID, 0x5555).Status);
  // Its last interface gone, the handle is gone.
  EXPECT_FALSE(Handles.Valid(Target));
}

// UEFI 7.3, HandleProtocol is OpenProtocol with the firmware's image handle as AgentHandle, no
// ControllerHandle and BY_HANDLE_PROTOCOL: OpenProtocolInformation shows one entry counting
// every call, beside the other opens, and a lookup that fails opens nothing.
TEST_F(Protocols, HandleProtocolIsAnOpenByTheFirmware) {
  ASSERT_EQ(EFI_SUCCESS, Open(DriverA, Target, BY_DRIVER).Status);
  for (unsigned Call = 0; Call < 3; Call++) {
    Cpu.Write64(INTERFACE, 0);
    ASSERT_EQ(EFI_SUCCESS, Handles.HandleProtocol(Guest, Target, OWN_GUID, INTERFACE).Status);
    EXPECT_EQ(OWN_INTERFACE, Returned());
  }
  EXPECT_EQ(EFI_UNSUPPORTED, Handles.HandleProtocol(Guest, Target, OTHER_GUID, INTERFACE).Status);
  EXPECT_EQ((std::vector<OpenEntry>{{DriverA, Target, BY_DRIVER, 1},
                                    {board::FIRMWARE_IMAGE_HANDLE, 0, BY_HANDLE_PROTOCOL, 3}}),
            Information());
  std::vector<OpenEntry> None;
  EXPECT_EQ(EFI_NOT_FOUND, Handles.OpenInformation(Cpu, Target, OTHER_GUID, None).Status);
  // The firmware's open holds nothing: the interface goes once the driver let go.
  ASSERT_EQ(EFI_SUCCESS, Handles.Close(Cpu, Target, OWN_GUID, DriverA, Target).Status);
  EXPECT_EQ(EFI_SUCCESS, Handles.UninstallOne(Cpu, Target, OWN_GUID, OWN_INTERFACE).Status);
}

struct HoldCase {
  const char *Rule;
  uint32_t Attributes;
  bool Held;
  bool Asked; // the agent is a driver the firmware asks to let go
};

// UEFI 7.3, UninstallProtocolInterface: the BY_HANDLE_PROTOCOL, GET_PROTOCOL and TEST_PROTOCOL
// opens are closed with the interface; any other open left keeps it (EFI_ACCESS_DENIED), and
// the agents that hold it BY_DRIVER are the ones DisconnectController is called for.
TEST_F(Protocols, WhichOpensKeepAnInterface) {
  const HoldCase Cases[] = {
      {"BY_HANDLE_PROTOCOL is closed with it", BY_HANDLE_PROTOCOL, false, false},
      {"GET_PROTOCOL is closed with it", GET_PROTOCOL, false, false},
      {"TEST_PROTOCOL leaves nothing to close", TEST_PROTOCOL, false, false},
      {"BY_DRIVER: the driver is asked", BY_DRIVER, true, true},
      {"BY_DRIVER|EXCLUSIVE: the driver is asked", BY_DRIVER_EXCLUSIVE, true, true},
      {"EXCLUSIVE by an application is no driver's", EXCLUSIVE, true, false},
      {"BY_CHILD_CONTROLLER stays until its bus driver closes it", BY_CHILD_CONTROLLER, true,
       false},
  };
  for (const HoldCase &C : Cases) {
    SCOPED_TRACE(C.Rule);
    Handles.Reset();
    Target = Make({OWN_GUID, OWN_INTERFACE});
    DriverA = Make({OTHER_GUID, 0xA});
    const uint64_t Child = Make({OTHER_GUID, 0xC});
    ASSERT_EQ(
        EFI_SUCCESS,
        Open(DriverA, C.Attributes == BY_CHILD_CONTROLLER ? Child : Target, C.Attributes).Status);
    std::vector<uint64_t> Drivers;
    EXPECT_EQ(
        C.Held ? EFI_ACCESS_DENIED : EFI_SUCCESS,
        Handles.Reinstall(Cpu, Target, OWN_GUID, OWN_INTERFACE, 0x5555, NoPool, &Drivers).Status);
    EXPECT_EQ(C.Asked ? std::vector<uint64_t>{DriverA} : std::vector<uint64_t>{}, Drivers);
    // A reinstall closes what held nothing: the new interface starts with no opens.
    EXPECT_EQ(C.Held ? 1u : 0u, Information().size());
    EXPECT_EQ(C.Held ? EFI_ACCESS_DENIED : EFI_SUCCESS,
              Handles.UninstallOne(Cpu, Target, OWN_GUID, C.Held ? OWN_INTERFACE : 0x5555).Status);
  }
}

// UEFI 7.3, LocateHandle: AllHandles and ByProtocol in the order the handles were made,
// EFI_NOT_FOUND for none, EFI_INVALID_PARAMETER for a search type that is none.
TEST_F(Protocols, SearchesFindHandlesInTheOrderMade) {
  const uint64_t Fourth = Make({OWN_GUID, 0x4});
  std::vector<uint64_t> Found;
  ASSERT_EQ(EFI_SUCCESS, Handles.Locate(Cpu, 0, 0, 0, Found, false).Status);
  EXPECT_EQ((std::vector<uint64_t>{Target, DriverA, DriverB, Fourth}), Found);
  Found.clear();
  ASSERT_EQ(EFI_SUCCESS, Handles.Locate(Cpu, 2, OWN_GUID, 0, Found, false).Status);
  EXPECT_EQ((std::vector<uint64_t>{Target, Fourth}), Found);
  Found.clear();
  EXPECT_EQ(EFI_NOT_FOUND, Handles.Locate(Cpu, 2, PATH_GUID, 0, Found, false).Status);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Handles.Locate(Cpu, 2, 0, 0, Found, false).Status);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Handles.Locate(Cpu, 3, OWN_GUID, 0, Found, false).Status);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Handles.Locate(Cpu, 1, OWN_GUID, 0, Found, false).Status);
  uint64_t Interface = 0;
  ASSERT_EQ(EFI_SUCCESS, Handles.LocateProtocol(Cpu, OTHER_GUID, 0, Interface).Status);
  EXPECT_EQ(0xAu, Interface) << "the first handle with the protocol";
  EXPECT_EQ(EFI_NOT_FOUND, Handles.LocateProtocol(Cpu, PATH_GUID, 0, Interface).Status);
}

// UEFI 7.3, RegisterProtocolNotify: each install (or reinstall) of the protocol signals the
// event, and a ByRegisterNotify search, like LocateProtocol with the registration, returns the
// handles installed since, one at a time, then EFI_NOT_FOUND. A handle that lost the protocol
// before it was located is skipped.
TEST_F(Protocols, RegistrationsSeeEachInstallOnce) {
  constexpr uint64_t EVENT = 0x7777;
  uint64_t Key = 0;
  ASSERT_EQ(EFI_SUCCESS, Handles.RegisterNotify(Cpu, OWN_GUID, EVENT, Key).Status);
  EXPECT_EQ(0x480000010u, Key) << "the first key of the registration range";
  std::vector<uint64_t> Found;
  EXPECT_EQ(EFI_NOT_FOUND, Handles.Locate(Cpu, 1, 0, Key, Found, true).Status)
      << "installs before the registration do not count";
  const uint64_t First = Make({OWN_GUID, 0x10});
  const uint64_t Gone = Make({OWN_GUID, 0x20});
  const uint64_t Third = Make({OTHER_GUID, 0x30, OWN_GUID, 0x30});
  Make({OTHER_GUID, 0x40});
  EXPECT_EQ((std::vector<uint64_t>{EVENT, EVENT, EVENT}), Handles.TakeSignals());
  ASSERT_EQ(EFI_SUCCESS, Handles.UninstallOne(Cpu, Gone, OWN_GUID, 0x20).Status);
  ASSERT_EQ(EFI_SUCCESS, Handles.Locate(Cpu, 1, 0, Key, Found, false).Status);
  ASSERT_EQ(EFI_SUCCESS, Handles.Locate(Cpu, 1, 0, Key, Found, true).Status);
  EXPECT_EQ((std::vector<uint64_t>{First, First}), Found) << "a look without taking stays";
  uint64_t Interface = 0;
  ASSERT_EQ(EFI_SUCCESS, Handles.LocateProtocol(Cpu, OWN_GUID, Key, Interface).Status);
  EXPECT_EQ(0x30u, Interface);
  EXPECT_EQ(EFI_NOT_FOUND, Handles.LocateProtocol(Cpu, OWN_GUID, Key, Interface).Status);
  ASSERT_EQ(EFI_SUCCESS, Handles.Reinstall(Cpu, Third, OWN_GUID, 0x30, 0x31, NoPool).Status);
  EXPECT_EQ((std::vector<uint64_t>{EVENT}), Handles.TakeSignals());
  Found.clear();
  ASSERT_EQ(EFI_SUCCESS, Handles.Locate(Cpu, 1, 0, Key, Found, true).Status);
  EXPECT_EQ((std::vector<uint64_t>{Third}), Found);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Handles.LocateProtocol(Cpu, OTHER_GUID, Key, Interface).Status)
      << "a registration for another protocol";
}

// UEFI 7.1, CloseEvent: a registration ends with its event. Installs after the close signal
// nothing, the handles installed before it and not yet located are not found by the key any
// more, and a registration of another event for the same protocol goes on.
TEST_F(Protocols, ARegistrationEndsWithItsEvent) {
  constexpr uint64_t CLOSED = 0x7777, OPEN = 0x8888;
  uint64_t Closing = 0, Staying = 0;
  ASSERT_EQ(EFI_SUCCESS, Handles.RegisterNotify(Cpu, OWN_GUID, CLOSED, Closing).Status);
  ASSERT_EQ(EFI_SUCCESS, Handles.RegisterNotify(Cpu, OWN_GUID, OPEN, Staying).Status);
  const uint64_t Before = Make({OWN_GUID, 0x10});
  EXPECT_EQ((std::vector<uint64_t>{CLOSED, OPEN}), Handles.TakeSignals());
  Handles.EndRegistrations(CLOSED);
  const uint64_t After = Make({OWN_GUID, 0x20});
  EXPECT_EQ((std::vector<uint64_t>{OPEN}), Handles.TakeSignals());
  std::vector<uint64_t> Found;
  EXPECT_EQ(EFI_NOT_FOUND, Handles.Locate(Cpu, 1, 0, Closing, Found, true).Status);
  uint64_t Interface = 0;
  EXPECT_EQ(EFI_NOT_FOUND, Handles.LocateProtocol(Cpu, OWN_GUID, Closing, Interface).Status);
  ASSERT_EQ(EFI_SUCCESS, Handles.Locate(Cpu, 1, 0, Staying, Found, true).Status);
  ASSERT_EQ(EFI_SUCCESS, Handles.Locate(Cpu, 1, 0, Staying, Found, true).Status);
  EXPECT_EQ((std::vector<uint64_t>{Before, After}), Found);
}

// UEFI 7.3, LocateDevicePath: the handle whose path is the longest whole-node prefix of the
// path given, and how many bytes of it matched (each vendor node is 20 bytes).
TEST_F(Protocols, DevicePathFindsTheLongestPrefix) {
  const uint64_t A = Make({PATH_GUID, PATH_A, OWN_GUID, 0x1});
  const uint64_t AB = Make({PATH_GUID, PATH_AB, OWN_GUID, 0x2});
  Make({PATH_GUID, PATH_B, OTHER_GUID, 0x3});
  uint64_t Handle = 0, Matched = 0;
  ASSERT_EQ(EFI_SUCCESS,
            Handles.LocateDevicePath(Cpu, OWN_GUID, PATH_ABC, NoPool, Handle, Matched).Status);
  EXPECT_EQ(AB, Handle);
  EXPECT_EQ(40u, Matched);
  ASSERT_EQ(EFI_SUCCESS,
            Handles.LocateDevicePath(Cpu, OWN_GUID, PATH_A, NoPool, Handle, Matched).Status);
  EXPECT_EQ(A, Handle);
  EXPECT_EQ(20u, Matched);
  EXPECT_EQ(EFI_NOT_FOUND,
            Handles.LocateDevicePath(Cpu, OWN_GUID, PATH_B, NoPool, Handle, Matched).Status)
      << "the handle with that path lacks the protocol";
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Handles.LocateDevicePath(Cpu, 0, PATH_A, NoPool, Handle, Matched).Status);
}

} // namespace
