// The GDB stub: the packet codec, the protocol against a scripted target over a real loopback
// socket, and gdb-multiarch itself driving the stub.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "BoardFixture.h"
#include "board/debug/GdbPackets.h"
#include "board/debug/GdbServer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace board;

// --- the codec ---

struct FrameCase {
  const char *Payload;
  const char *Framed;
};

// Checksum: the payload bytes summed modulo 256, as two lower-case hex digits; $ # } * escaped
// as } followed by the byte XOR 0x20, and the checksum taken over the escaped text.
TEST(GdbPackets, FramesWithChecksumAndEscapes) {
  const FrameCase Cases[] = {
      {"", "$#00"},         {"OK", "$OK#9a"}, // 0x4F + 0x4B
      {"a}b", "$a}]b#9d"},                    // 0x61 + 0x7D + 0x5D + 0x62 = 0x19D
      {"#", "$}\x03#80"},                     // '#' 0x23 ^ 0x20 = 0x03; 0x7D + 0x03
      {"x*", "$x}\x0a#ff"},                   // '*' 0x2A ^ 0x20 = 0x0A; 0x78 + 0x7D + 0x0A = 0xFF
  };
  for (const auto &Case : Cases)
    EXPECT_EQ(Case.Framed, gdb::Frame(Case.Payload)) << Case.Payload;
}

TEST(GdbPackets, UnescapesBinaryData) {
  std::vector<uint8_t> Bytes;
  ASSERT_TRUE(gdb::Unescape(std::string("a}]}\x03", 5), Bytes));
  EXPECT_EQ((std::vector<uint8_t>{'a', '}', '#'}), Bytes);
  EXPECT_FALSE(gdb::Unescape("ab}", Bytes)); // an escape with nothing after it
}

TEST(GdbPackets, ParsesHex) {
  uint64_t Value = 0;
  EXPECT_TRUE(gdb::ParseHexNumber("ffffffffffffffff", Value));
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFu, Value);
  EXPECT_TRUE(gdb::ParseHexNumber("1A2b", Value));
  EXPECT_EQ(0x1A2Bu, Value);
  EXPECT_FALSE(gdb::ParseHexNumber("10000000000000000", Value)); // 17 digits overflow
  EXPECT_FALSE(gdb::ParseHexNumber("", Value));
  EXPECT_FALSE(gdb::ParseHexNumber("12g", Value));
  std::vector<uint8_t> Bytes;
  EXPECT_TRUE(gdb::FromHex("00ff7f", Bytes));
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0xFF, 0x7F}), Bytes);
  EXPECT_FALSE(gdb::FromHex("abc", Bytes));
}

std::vector<gdb::PacketDecoder::Event> Decode(gdb::PacketDecoder &Decoder,
                                              const std::string &Bytes) {
  std::vector<gdb::PacketDecoder::Event> Events;
  for (const char C : Bytes)
    if (const auto E = Decoder.Feed(C); E != gdb::PacketDecoder::Event::None)
      Events.push_back(E);
  return Events;
}

// Acks, NAKs and the interrupt byte outside packets; a wrong or non-hex checksum; a packet
// longer than the limit is reported, not kept.
TEST(GdbPackets, DecoderEvents) {
  using E = gdb::PacketDecoder::Event;
  gdb::PacketDecoder Decoder(8);
  EXPECT_EQ((std::vector<E>{E::Ack, E::Nak, E::Interrupt, E::Packet}),
            Decode(Decoder, "+-\x03junk$OK#9a"));
  EXPECT_EQ("OK", Decoder.Payload());
  EXPECT_EQ((std::vector<E>{E::BadChecksum, E::BadChecksum}), Decode(Decoder, "$OK#9b$OK#zz"));
  // 9 x 0x30 + (1 + ... + 9) = 0x1DD
  EXPECT_EQ((std::vector<E>{E::Overlong}), Decode(Decoder, "$123456789#dd"));
  EXPECT_LE(Decoder.Payload().size(), 8u);
}

// --- a scripted target ---

constexpr uint64_t MEMORY_BASE = 0x40000000;
constexpr size_t MEMORY_SIZE = 0x10000;
constexpr uint64_t STACK_POINTER = MEMORY_BASE + 0x8000;
constexpr uint32_t NOP = 0xD503201F; // AArch64 HINT #0

// A CPU whose every instruction is 4 bytes and runs in order from MEMORY_BASE; the instruction
// at an address in Accesses stores a value (or loads, for Value < 0); reaching ExitAt ends the
// run with ExitStatus; from SpinAt it loops on one instruction until interrupted.
class FakeTarget : public DebugTarget {
public:
  struct Access {
    uint64_t Address;
    bool Write;
    uint8_t Value;
  };
  std::array<std::vector<uint8_t>, GDB_AARCH64_REGISTERS> Registers;
  std::vector<uint8_t> Memory = std::vector<uint8_t>(MEMORY_SIZE);
  std::set<uint64_t> Breaks;
  std::set<std::tuple<WatchKind, uint64_t, uint64_t>> Watches;
  std::map<uint64_t, Access> Accesses;
  uint64_t ExitAt = MEMORY_BASE + 0x100, ExitStatus = 3;
  uint64_t SpinAt = 0;
  unsigned Polls = 0;

  FakeTarget() {
    for (unsigned Gdb = 0; Gdb < GDB_AARCH64_REGISTERS; ++Gdb) {
      Registers[Gdb].resize(GdbRegisterSize(Gdb));
      for (size_t I = 0; I < Registers[Gdb].size(); ++I)
        Registers[Gdb][I] = static_cast<uint8_t>(Gdb + I); // byte I of register n: n + I
    }
    SetRegister(29, 0); // no frame chain for gdb to walk
    SetRegister(30, 0);
    SetRegister(GDB_AARCH64_SP, STACK_POINTER);
    SetRegister(GDB_AARCH64_PC, MEMORY_BASE);
    for (size_t I = 0; I < 0x1000; I += 4)
      std::memcpy(&Memory[I], &NOP, 4);
  }
  void SetRegister(unsigned Gdb, uint64_t Value) { std::memcpy(Registers[Gdb].data(), &Value, 8); }
  uint64_t Pc() const {
    uint64_t Value = 0;
    std::memcpy(&Value, Registers[GDB_AARCH64_PC].data(), 8);
    return Value;
  }

  bool ReadRegister(unsigned Gdb, std::vector<uint8_t> &Bytes) override {
    if (Gdb >= GDB_AARCH64_REGISTERS)
      return false;
    Bytes = Registers[Gdb];
    return true;
  }
  bool WriteRegister(unsigned Gdb, const std::vector<uint8_t> &Bytes) override {
    if (Gdb >= GDB_AARCH64_REGISTERS || Bytes.size() != Registers[Gdb].size())
      return false;
    Registers[Gdb] = Bytes;
    return true;
  }
  bool InMemory(uint64_t Address, size_t Size) const {
    return Address >= MEMORY_BASE && Size <= MEMORY_SIZE &&
           Address - MEMORY_BASE <= MEMORY_SIZE - Size;
  }
  bool ReadMemory(uint64_t Address, void *Bytes, size_t Size) override {
    if (!InMemory(Address, Size))
      return false;
    std::memcpy(Bytes, &Memory[Address - MEMORY_BASE], Size);
    return true;
  }
  bool WriteMemory(uint64_t Address, const void *Bytes, size_t Size) override {
    if (!InMemory(Address, Size))
      return false;
    std::memcpy(&Memory[Address - MEMORY_BASE], Bytes, Size);
    return true;
  }
  bool InsertBreakpoint(BreakKind Kind, uint64_t Address) override {
    if (Kind != BreakKind::Software)
      return false;
    Breaks.insert(Address);
    return true;
  }
  bool RemoveBreakpoint(BreakKind, uint64_t Address) override { return Breaks.erase(Address) != 0; }
  bool InsertWatchpoint(WatchKind Kind, uint64_t Address, uint64_t Length) override {
    Watches.insert({Kind, Address, Length});
    return true;
  }
  bool RemoveWatchpoint(WatchKind Kind, uint64_t Address, uint64_t Length) override {
    return Watches.erase({Kind, Address, Length}) != 0;
  }

  // The watchpoint the instruction at the pc would trigger, checked before it runs.
  std::optional<StopEvent> WatchAt(uint64_t Pc) const {
    const auto Found = Accesses.find(Pc);
    if (Found == Accesses.end())
      return std::nullopt;
    for (const auto &[Kind, Start, Length] : Watches) {
      const bool Fires =
          Kind == WatchKind::Access || (Kind == WatchKind::Write) == Found->second.Write;
      if (Fires && Found->second.Address >= Start && Found->second.Address < Start + Length) {
        StopEvent Event;
        Event.Reason = StopEvent::Watchpoint;
        Event.Watch = Kind;
        Event.Address = Found->second.Address;
        return Event;
      }
    }
    return std::nullopt;
  }
  void Execute() {
    const uint64_t Pc = this->Pc();
    if (const auto Found = Accesses.find(Pc); Found != Accesses.end() && Found->second.Write)
      WriteMemory(Found->second.Address, &Found->second.Value, 1);
    SetRegister(GDB_AARCH64_PC, Pc == SpinAt ? Pc : Pc + 4);
  }

  StopEvent Resume(bool Step, const std::function<bool()> &Interrupted) override {
    StopEvent Event;
    for (unsigned Count = 0; Count < 100000; ++Count) {
      const uint64_t Pc = this->Pc();
      if (Pc == ExitAt) {
        Event.Reason = StopEvent::Exited;
        Event.ExitStatus = ExitStatus;
        return Event;
      }
      if (Count > 0 && Breaks.count(Pc) != 0) {
        Event.Reason = StopEvent::Breakpoint;
        Event.Address = Pc;
        return Event;
      }
      if (const auto Watch = WatchAt(Pc); Watch && Count > 0)
        return *Watch;
      if (Step && Count == 1) {
        Event.Reason = StopEvent::Step;
        return Event;
      }
      if (Pc == SpinAt) {
        ++Polls;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (Interrupted()) {
          Event.Reason = StopEvent::Interrupted;
          return Event;
        }
      }
      Execute();
    }
    Event.Reason = StopEvent::Signal;
    Event.SignalNumber = 24; // SIGXCPU: the scripted run never ended
    return Event;
  }
};

// --- an RSP client over a real socket ---

class RspClient {
public:
  explicit RspClient(uint16_t Port) {
    Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = connect(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof Address) == 0;
    const int One = 1; // one small write per ack or packet, as gdb does
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  }
  ~RspClient() { Close(); }
  void Close() {
    if (Fd >= 0)
      close(Fd);
    Fd = -1;
  }
  bool Connected = false;

  void SendRaw(const std::string &Bytes) {
    ASSERT_EQ(static_cast<ssize_t>(Bytes.size()), send(Fd, Bytes.data(), Bytes.size(), 0));
  }
  // One byte, or 0 when nothing comes within two seconds.
  char ReadByte() {
    pollfd Waiting{Fd, POLLIN, 0};
    char C = 0;
    if (poll(&Waiting, 1, 2000) != 1 || recv(Fd, &C, 1, 0) != 1)
      return 0;
    return C;
  }
  // The next packet's payload (escapes left in), acked unless in no-ack mode.
  std::string ReadPacket() {
    char C = 0;
    for (unsigned Skipped = 0; Skipped < 64 && (C = ReadByte()) != '$'; ++Skipped)
      if (C == 0)
        return "<timeout>";
    std::string Body;
    while ((C = ReadByte()) != '#' && C != 0 && Body.size() < 100000)
      Body += C;
    const std::string Sum = {ReadByte(), ReadByte()};
    if (Sum != gdb::HexByte(gdb::Checksum(Body)))
      return "<bad checksum>";
    if (!NoAck)
      SendRaw("+");
    return Body;
  }
  // Sends a packet, expects its ack, and returns the reply.
  std::string Ask(const std::string &Payload) {
    SendRaw(gdb::Frame(Payload));
    if (!NoAck) {
      const char Ack = ReadByte();
      if (Ack != '+')
        return std::string("<no ack: ") + Ack + ">";
    }
    return ReadPacket();
  }
  bool NoAck = false;

private:
  int Fd = -1;
};

// A server on a free port in a thread of its own, serving the fake target.
struct ServedTarget {
  FakeTarget Target;
  GdbServerOptions Options;
  std::unique_ptr<GdbServer> Server;
  std::thread Thread;
  DebugEnd End = DebugEnd::Disconnected;

  void Start() {
    Options.AcceptTimeoutMs = 10000; // a broken test fails instead of hanging
    Options.IdleTimeoutMs = 10000;
    Options.Log = nullptr;
    Server = std::make_unique<GdbServer>(Target, Options);
    std::string Error;
    ASSERT_TRUE(Server->Listen(Error)) << Error;
    ASSERT_NE(0, Server->Port());
    Thread = std::thread([this] {
      std::string AcceptError;
      if (Server->Accept(AcceptError))
        End = Server->Serve();
    });
  }
  DebugEnd Finish() {
    if (Thread.joinable())
      Thread.join();
    return End;
  }
  ~ServedTarget() { Finish(); }
};

class GdbProtocol : public ::testing::Test {
protected:
  void SetUp() override {
    S.Start();
    Client = std::make_unique<RspClient>(S.Server->Port());
    ASSERT_TRUE(Client->Connected);
  }
  ServedTarget S;
  std::unique_ptr<RspClient> Client;
};

TEST_F(GdbProtocol, AnnouncesFeaturesAndServesTheTargetDescription) {
  const std::string Features = Client->Ask("qSupported:multiprocess+;swbreak+;hwbreak+");
  EXPECT_THAT(Features, HasSubstr("PacketSize=1000")); // 4096 bytes, in hex
  EXPECT_THAT(Features, HasSubstr("qXfer:features:read+"));
  EXPECT_THAT(Features, HasSubstr("swbreak+"));

  // Read in parts of 0x100: each but the last starts with 'm', the last with 'l'.
  std::string Xml;
  for (unsigned Part = 0; Part < 100; ++Part) {
    char Request[64];
    std::snprintf(Request, sizeof Request, "qXfer:features:read:target.xml:%zx,100", Xml.size());
    const std::string Reply = Client->Ask(Request);
    ASSERT_FALSE(Reply.empty());
    Xml += Reply.substr(1);
    if (Reply[0] == 'l')
      break;
    ASSERT_EQ('m', Reply[0]);
    ASSERT_EQ(0x100u + 1, Reply.size());
  }
  EXPECT_THAT(Xml, HasSubstr("<architecture>aarch64</architecture>"));
  EXPECT_THAT(Xml, HasSubstr("<feature name=\"org.gnu.gdb.aarch64.core\">"));
  EXPECT_THAT(Xml, HasSubstr("<reg name=\"x0\" bitsize=\"64\" type=\"int\" regnum=\"0\"/>"));
  EXPECT_THAT(Xml, HasSubstr("<reg name=\"x30\" bitsize=\"64\""));
  EXPECT_THAT(Xml, HasSubstr("<reg name=\"sp\" bitsize=\"64\" type=\"data_ptr\"/>"));
  EXPECT_THAT(Xml, HasSubstr("<reg name=\"pc\" bitsize=\"64\" type=\"code_ptr\"/>"));
  EXPECT_THAT(Xml, HasSubstr("<reg name=\"cpsr\" bitsize=\"32\""));
  EXPECT_THAT(Xml, HasSubstr("<feature name=\"org.gnu.gdb.aarch64.fpu\">"));
  EXPECT_THAT(Xml, HasSubstr("<reg name=\"v0\" bitsize=\"128\" type=\"vreg\" regnum=\"34\"/>"));
  EXPECT_THAT(Xml, HasSubstr("<reg name=\"v31\" bitsize=\"128\""));
  EXPECT_THAT(Xml, HasSubstr("<reg name=\"fpsr\" bitsize=\"32\""));
  EXPECT_THAT(Xml, HasSubstr("<reg name=\"fpcr\" bitsize=\"32\""));
  EXPECT_EQ("E00", Client->Ask("qXfer:features:read:other.xml:0,100"));
  EXPECT_EQ("", Client->Ask("qNoSuchThing"));
  Client->SendRaw(gdb::Frame("k"));
  EXPECT_EQ(DebugEnd::Killed, S.Finish());
}

TEST_F(GdbProtocol, RegistersAndMemory) {
  EXPECT_EQ("S05", Client->Ask("?")); // stopped at the entry, before the first instruction
  // g: x0..x30, sp, pc (8 bytes), cpsr (4), v0..v31 (16), fpsr, fpcr (4): 788 bytes. Byte I
  // of register n is n + I, except x29 = x30 = 0, sp = 0x40008000 and pc = 0x40000000.
  constexpr size_t X = 16; // hex digits of a 64-bit register
  const std::string All = Client->Ask("g");
  ASSERT_EQ(2u * 788, All.size());
  EXPECT_EQ("0001020304050607", All.substr(0, 16));                          // x0
  EXPECT_EQ("0102030405060708", All.substr(16, 16));                         // x1
  EXPECT_EQ("0000000000000000", All.substr(29 * X, 16));                     // x29
  EXPECT_EQ("0080004000000000", All.substr(31 * X, 16));                     // sp
  EXPECT_EQ("0000004000000000", All.substr(32 * X, 16));                     // pc
  EXPECT_EQ("21222324", All.substr(33 * X, 8));                              // cpsr, register 0x21
  EXPECT_EQ("22232425262728292a2b2c2d2e2f3031", All.substr(33 * X + 8, 32)); // v0
  EXPECT_EQ("43444546", All.substr(All.size() - 8));                         // fpcr, register 0x43

  EXPECT_EQ("0000004000000000", Client->Ask("p20")); // pc is register 0x20
  EXPECT_EQ("E01", Client->Ask("p44"));              // 68 registers: 0x44 is past the end
  EXPECT_EQ("OK", Client->Ask("P1=efbeadde00000000"));
  EXPECT_EQ("efbeadde00000000", Client->Ask("p1"));
  EXPECT_EQ("E01", Client->Ask("P1=efbe")); // too short for a 64-bit register

  // Memory: the first two instructions are NOPs, 0xD503201F little-endian.
  EXPECT_EQ("1f2003d51f2003d5", Client->Ask("m40000000,8"));
  EXPECT_EQ("OK", Client->Ask("M40000010,4:deadbeef"));
  EXPECT_EQ("deadbeef", Client->Ask("m40000010,4"));
  // X with bytes that travel escaped (} # $ *, which Frame sends as } and the byte ^ 0x20)
  // and a raw 0x03, which inside a packet is data, not an interrupt.
  EXPECT_EQ("OK", Client->Ask("X40000020,5:}#$*\x03"));
  EXPECT_EQ("7d23242a03", Client->Ask("m40000020,5"));
  EXPECT_EQ("OK", Client->Ask("X40000020,0:")); // gdb's probe for X
  // A read that runs off the end of memory returns the readable part; none at all is E14.
  EXPECT_EQ("0000", Client->Ask("m4000fffe,4"));
  EXPECT_EQ("E14", Client->Ask("m10,4"));
  EXPECT_EQ("E01", Client->Ask("mzz,4"));
  Client->SendRaw(gdb::Frame("k"));
  EXPECT_EQ(DebugEnd::Killed, S.Finish());
}

TEST_F(GdbProtocol, BreakpointStepWatchpointAndExit) {
  Client->Ask("qSupported:swbreak+");
  S.Target.Accesses[MEMORY_BASE + 0x40] = {MEMORY_BASE + 0x9000, true, 0x5A};
  EXPECT_EQ("OK", Client->Ask("Z0,40000010,4"));
  EXPECT_EQ("T05swbreak:;thread:1;", Client->Ask("c"));
  EXPECT_EQ("1000004000000000", Client->Ask("p20"));
  EXPECT_EQ("T05thread:1;", Client->Ask("s")); // the breakpoint at the pc does not stop it
  EXPECT_EQ("1400004000000000", Client->Ask("p20"));
  EXPECT_EQ("T05thread:1;", Client->Ask("vCont;s:1"));
  EXPECT_EQ("1800004000000000", Client->Ask("p20"));
  EXPECT_EQ("OK", Client->Ask("z0,40000010,4"));
  EXPECT_EQ("", Client->Ask("Z1,40000010,4")); // the fake has no hardware breakpoints

  // The store at 0x40000040 to 0x40009000 hits a 4-byte write watchpoint on 0x40009000; the
  // reply names the accessed address, and the pc is that of the storing instruction.
  EXPECT_EQ("OK", Client->Ask("Z2,40009000,4"));
  EXPECT_EQ("T05watch:40009000;thread:1;", Client->Ask("vCont;c"));
  EXPECT_EQ("4000004000000000", Client->Ask("p20"));
  EXPECT_EQ("OK", Client->Ask("z2,40009000,4"));
  EXPECT_EQ("OK", Client->Ask("Z4,40009000,1"));
  EXPECT_TRUE(S.Target.Watches.count({WatchKind::Access, MEMORY_BASE + 0x9000, 1}));
  EXPECT_EQ("OK", Client->Ask("z4,40009000,1"));

  // The run ends at 0x40000100 with exit status 3.
  EXPECT_EQ("W03", Client->Ask("c"));
  EXPECT_EQ(DebugEnd::Exited, S.Finish());
  EXPECT_EQ(0x5A, S.Target.Memory[0x9000]);
}

TEST_F(GdbProtocol, ReadWatchpointNamesRwatch) {
  S.Target.Accesses[MEMORY_BASE + 0x8] = {MEMORY_BASE + 0x9004, false, 0};
  EXPECT_EQ("OK", Client->Ask("Z3,40009000,8"));
  EXPECT_EQ("T05rwatch:40009004;thread:1;", Client->Ask("c"));
  EXPECT_EQ("OK", Client->Ask("D"));
  // Detaching takes the debugger's watchpoints out of the target, so the run goes on alone.
  EXPECT_EQ(DebugEnd::Detached, S.Finish());
  EXPECT_TRUE(S.Target.Watches.empty());
}

// Ctrl-C is a bare 0x03 byte while the target runs; the stub sees it from the target's polls.
TEST_F(GdbProtocol, InterruptDuringALongRun) {
  S.Target.SpinAt = MEMORY_BASE + 0x20;
  Client->SendRaw(gdb::Frame("c"));
  ASSERT_EQ('+', Client->ReadByte());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Client->SendRaw("\x03");
  EXPECT_EQ("T02thread:1;", Client->ReadPacket()); // SIGINT
  EXPECT_GT(S.Target.Polls, 0u);
  EXPECT_EQ("2000004000000000", Client->Ask("p20"));
  Client->SendRaw(gdb::Frame("k"));
  EXPECT_EQ(DebugEnd::Killed, S.Finish());
}

// A corrupted packet is NAKed and not acted on; the resent one is answered.
TEST_F(GdbProtocol, BadChecksumIsNakedThenRetried) {
  Client->SendRaw("$P1=0100000000000000#00");
  EXPECT_EQ('-', Client->ReadByte());
  EXPECT_EQ("0102030405060708", Client->Ask("p1"));
  // A reply the client NAKs is sent again.
  Client->SendRaw(gdb::Frame("p0"));
  EXPECT_EQ('+', Client->ReadByte());
  Client->NoAck = true; // read without acking, then NAK by hand
  EXPECT_EQ("0001020304050607", Client->ReadPacket());
  Client->SendRaw("-");
  Client->NoAck = false;
  EXPECT_EQ("0001020304050607", Client->ReadPacket());
  // A packet longer than PacketSize is answered with an error, not kept whole.
  EXPECT_EQ("E01", Client->Ask("M40000000,1:" + std::string(5000, '0')));
  Client->SendRaw(gdb::Frame("k"));
  EXPECT_EQ(DebugEnd::Killed, S.Finish());
}

TEST_F(GdbProtocol, NoAckModeThreadsAndDisconnect) {
  EXPECT_EQ("OK", Client->Ask("QStartNoAckMode"));
  Client->NoAck = true;
  EXPECT_EQ("1", Client->Ask("qAttached"));
  EXPECT_EQ("QC1", Client->Ask("qC"));
  EXPECT_EQ("m1", Client->Ask("qfThreadInfo"));
  EXPECT_EQ("l", Client->Ask("qsThreadInfo"));
  EXPECT_EQ("OK", Client->Ask("Hg0"));
  EXPECT_EQ("OK", Client->Ask("Hc-1"));
  EXPECT_EQ("vCont;c;C;s;S", Client->Ask("vCont?"));
  EXPECT_EQ("OK", Client->Ask("Z0,40000010,4"));
  // A client that goes away detaches: its breakpoints are taken out.
  Client->Close();
  EXPECT_EQ(DebugEnd::Disconnected, S.Finish());
  EXPECT_TRUE(S.Target.Breaks.empty());
}

// --- gdb itself ---

bool HaveGdb() { return std::system("command -v gdb-multiarch >/dev/null 2>&1") == 0; }

// gdb-multiarch in batch mode against the fake target: connect, read pc and memory, step,
// break, continue to the exit. The run starts at 0x40000000 and ends at 0x40000100 with
// status 3; v1 holds bytes 0x23..0x32 (register 35, byte I = 35 + I).
TEST(GdbMultiarch, DrivesTheStub) {
  if (!HaveGdb())
    GTEST_SKIP() << "gdb-multiarch is not installed";
  ServedTarget S;
  S.Target.Accesses[MEMORY_BASE + 0x60] = {MEMORY_BASE + 0x9000, true, 0x77};
  S.Start();
  const std::string Port = std::to_string(S.Server->Port());
  // gdb by argv, no shell between: each -ex command one argument as it stands.
  const boardtest::Ran Gdb = boardtest::Run({"gdb-multiarch",
                                             "-nx",
                                             "-batch",
                                             "-ex",
                                             "set architecture aarch64",
                                             "-ex",
                                             "target remote 127.0.0.1:" + Port,
                                             "-ex",
                                             "info registers pc",
                                             "-ex",
                                             "x/4xb 0x40000000",
                                             "-ex",
                                             "stepi",
                                             "-ex",
                                             "info registers pc",
                                             "-ex",
                                             "p/x $v1.d",
                                             "-ex",
                                             "break *0x40000040",
                                             "-ex",
                                             "continue",
                                             "-ex",
                                             "info registers pc",
                                             "-ex",
                                             "watch *(char *)0x40009000",
                                             "-ex",
                                             "continue",
                                             "-ex",
                                             "delete",
                                             "-ex",
                                             "continue"},
                                            {nullptr, true});
  const int Status = Gdb.Exit;
  EXPECT_EQ(DebugEnd::Exited, S.Finish());
  const std::string Text = Gdb.Out;
  EXPECT_EQ(0, Status) << Text;
  EXPECT_THAT(Text, HasSubstr("pc             0x40000000"));
  EXPECT_THAT(Text, HasSubstr("0x40000000:\t0x1f\t0x20\t0x03\t0xd5"));
  EXPECT_THAT(Text, HasSubstr("pc             0x40000004"));
  EXPECT_THAT(Text, HasSubstr("{0x2a29282726252423, 0x3231302f2e2d2c2b}"));
  EXPECT_THAT(Text, HasSubstr("Breakpoint 1, 0x0000000040000040 in ?? ()"));
  EXPECT_THAT(Text, HasSubstr("pc             0x40000040"));
  // The fake stops before the store at 0x40000060; gdb steps over it and shows the new value
  // with the pc after the storing instruction, as on hardware watchpoints.
  EXPECT_THAT(Text, HasSubstr("Old value = 0 '\\000'\nNew value = 119 'w'\n0x0000000040000064"));
  EXPECT_THAT(Text, HasSubstr("exited with code 03"));
}

} // namespace
