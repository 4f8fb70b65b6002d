/*
 * Lets gdb inspect and drive a DebugTarget over one TCP connection. Listen, Accept and Serve are
 * called in that order; Serve loops in Converse, where Next turns received bytes into packets,
 * Handle computes a Reply and SendPacket delivers it. While the target runs, it can call back into
 * PollInterrupt, which reads from the same buffer and decoder as Next. The latest stop is kept in
 * Last for later queries, and the sets of inserted breakpoints and watchpoints let the server take
 * them out again when the session ends but the run goes on.
 */
#include "board/debug/GdbServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace board {

namespace {

using gdb::FromHex;
using gdb::HexByte;
using gdb::ParseHexNumber;
using gdb::ToHex;

constexpr unsigned MAX_RETRANSMITS = 8; // a client that NAKs every copy is given up on
constexpr size_t READ_CHUNK = 4096;
constexpr const char *THREAD = "thread:1;"; // the one thread; ids are hex

bool StartsWith(std::string_view Text, std::string_view Prefix) {
  return Text.substr(0, Prefix.size()) == Prefix;
}

// "ADDR,LENGTH" followed by Stop (or the end); the rest after Stop goes to Tail.
bool ParseAddressLength(std::string_view Args, uint64_t &Address, uint64_t &Length,
                        std::string_view *Tail = nullptr, char Stop = ':') {
  // Both searches take the first match, the second one starting at the comma, so later commas and
  // colons inside binary data stay in Tail. "4000,2:0aff" gives Address 0x4000, Length 2 and Tail
  // "0aff".
  const size_t Comma = Args.find(',');
  if (Comma == std::string_view::npos)
    return false;
  size_t End = Args.find(Stop, Comma);
  // A caller that asks for Tail needs the Stop character to be there. Without Tail it is optional,
  // so with Stop ';' both "4000,4" and "4000,4;X1" give Length 4.
  if (Tail != nullptr) {
    if (End == std::string_view::npos)
      return false;
    *Tail = Args.substr(End + 1);
  }
  if (End == std::string_view::npos)
    End = Args.size();
  return ParseHexNumber(Args.substr(0, Comma), Address) &&
         ParseHexNumber(Args.substr(Comma + 1, End - Comma - 1), Length);
}

// A negative Regnum leaves the attribute out, and gdb then numbers the register one above its
// predecessor.
std::string RegisterXml(const std::string &Name, unsigned Bits, const char *Type, int Regnum) {
  std::string Line = "<reg name=\"" + Name + "\" bitsize=\"" + std::to_string(Bits) + "\"";
  if (Type != nullptr)
    Line += std::string(" type=\"") + Type + "\"";
  if (Regnum >= 0)
    Line += " regnum=\"" + std::to_string(Regnum) + "\"";
  return Line + "/>";
}

std::string BuildTargetXml() {
  // Register names and numbers as gdb's aarch64 support expects them in the
  // org.gnu.gdb.aarch64.core and org.gnu.gdb.aarch64.fpu features ("Debugging with GDB",
  // "AArch64 Features"); types in the target description format of the same manual.
  std::string Xml = "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
                    "<target version=\"1.0\"><architecture>aarch64</architecture>"
                    "<feature name=\"org.gnu.gdb.aarch64.core\">";
  // x1 to x30 count up from x0, then sp gets 31, pc 32 and cpsr 33. Reordering these lines would
  // shift the numbers that the g, G, p and P packets rely on.
  for (unsigned I = 0; I < 31; ++I)
    Xml += RegisterXml("x" + std::to_string(I), 64, "int", I == 0 ? 0 : -1);
  Xml += RegisterXml("sp", 64, "data_ptr", -1) + RegisterXml("pc", 64, "code_ptr", -1) +
         RegisterXml("cpsr", 32, "int", -1) + "</feature>";
  Xml += "<feature name=\"org.gnu.gdb.aarch64.fpu\">"
         "<vector id=\"v2d\" type=\"uint64\" count=\"2\"/>"
         "<vector id=\"v2f\" type=\"ieee_double\" count=\"2\"/>"
         "<vector id=\"v4s\" type=\"uint32\" count=\"4\"/>"
         "<vector id=\"v8h\" type=\"uint16\" count=\"8\"/>"
         "<vector id=\"v16b\" type=\"uint8\" count=\"16\"/>"
         "<union id=\"vreg\"><field name=\"d\" type=\"v2d\"/><field name=\"f\" type=\"v2f\"/>"
         "<field name=\"s\" type=\"v4s\"/><field name=\"h\" type=\"v8h\"/>"
         "<field name=\"b\" type=\"v16b\"/><field name=\"q\" type=\"uint128\"/></union>";
  // The explicit number makes the vector registers start at GDB_AARCH64_V0 whatever precedes them;
  // fpsr and fpcr follow v31 as the next two.
  for (unsigned I = 0; I < 32; ++I)
    Xml += RegisterXml("v" + std::to_string(I), 128, "vreg",
                       I == 0 ? static_cast<int>(GDB_AARCH64_V0) : -1);
  Xml += RegisterXml("fpsr", 32, "int", -1) + RegisterXml("fpcr", 32, "int", -1);
  return Xml + "</feature></target>";
}

} // namespace

// Built on the first call and then shared. Features cuts its parts from this one string, so the
// offsets of successive requests refer to the same text.
const std::string &AArch64TargetXml() {
  static const std::string Xml = BuildTargetXml();
  return Xml;
}

// Target is held by reference and has to outlive the server. The decoder gets the same payload
// limit that Query announces to the client.
GdbServer::GdbServer(DebugTarget &Target, GdbServerOptions Options)
    : Target(Target), Options(Options), Decoder(Options.PacketSize) {
  Last.Reason = StopEvent::Signal; // stopped at the entry point, before the first instruction
  Last.SignalNumber = GDB_SIGNAL_TRAP;
}

GdbServer::~GdbServer() {
  CloseClient();
  if (ListenFd >= 0)
    close(ListenFd);
}

bool GdbServer::Listen(std::string &Error) {
  ListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ListenFd < 0) {
    Error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int One = 1;
  // Lets a restart bind the same port while connections of an earlier run are still in TIME_WAIT.
  setsockopt(ListenFd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Options.Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  // getsockname writes the bound address back into Address, which is how a requested port of 0
  // becomes the real number in BoundPort. The chain stops at the first failure, so errno belongs
  // to that call.
  if (bind(ListenFd, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0 ||
      listen(ListenFd, 1) != 0 ||
      getsockname(ListenFd, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
    Error =
        "cannot listen on 127.0.0.1:" + std::to_string(Options.Port) + ": " + std::strerror(errno);
    return false;
  }
  BoundPort = ntohs(Address.sin_port);
  if (Options.Log != nullptr) {
    std::fprintf(Options.Log, "efi-board: waiting for gdb on 127.0.0.1:%u\n", BoundPort);
    // A log that goes to a pipe or a file is buffered; without the flush the line could stay
    // unseen while Accept blocks.
    std::fflush(Options.Log);
  }
  return true;
}

bool GdbServer::Accept(std::string &Error) {
  pollfd Waiting{ListenFd, POLLIN, 0};
  const int Ready = poll(&Waiting, 1, Options.AcceptTimeoutMs);
  if (Ready <= 0) {
    Error = Ready == 0 ? "no debugger connected" : std::string("poll: ") + std::strerror(errno);
    return false;
  }
  ClientFd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (ClientFd < 0) {
    Error = std::string("accept: ") + std::strerror(errno);
    return false;
  }
  // Packets are small and each waits for its answer; Nagle would only add latency.
  const int One = 1;
  setsockopt(ClientFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  close(ListenFd);
  // Keeps the destructor from closing the same number again, when it may belong to another
  // descriptor.
  ListenFd = -1;
  return true;
}

DebugEnd GdbServer::Serve() noexcept {
  DebugEnd End = DebugEnd::Disconnected;
  try {
    End = Converse();
  } catch (...) {
    // Out of memory or a target that threw: the run goes on as after a disconnect.
    End = DebugEnd::Disconnected;
  }
  // After Killed and Exited the target is not resumed, so its breakpoints can stay. The cleanup
  // needs its own try block: this function is noexcept, and an exception escaping from here would
  // end the process.
  if (End == DebugEnd::Detached || End == DebugEnd::Disconnected) {
    try {
      RemoveAll();
    } catch (...) {
    }
  }
  CloseClient();
  return End;
}

// The order within a pass matters: acknowledge, handle, reply, then end. A detach thus gets its OK
// and an exit its W packet before the session closes, while a continue is acknowledged at once and
// answered when the target stops.
DebugEnd GdbServer::Converse() {
  if (ClientFd < 0)
    return DebugEnd::Disconnected;
  // Each pass consumes input or ends the session; a silent client ends it after IdleTimeoutMs.
  for (;;) {
    const Input In = Next(Options.IdleTimeoutMs);
    if (In == Input::Closed)
      return DebugEnd::Disconnected;
    if (In == Input::BadChecksum) {
      // A "-" asks for the packet again; in no-ack mode a damaged packet is dropped without an
      // answer.
      if (!NoAck && !WriteAll("-"))
        return DebugEnd::Disconnected;
      continue;
    }
    if (In != Input::Packet && In != Input::Overlong)
      continue; // stray acks, and an interrupt while already stopped
    if (!NoAck && !WriteAll("+"))
      return DebugEnd::Disconnected;
    // An overlong packet is acknowledged like a good one and refused with E01, since a "-" would
    // only bring the same packet again.
    const Reply Answer = In == Input::Overlong ? Reply{"E01", {}} : Handle(Packet);
    if (Answer.Text && !SendPacket(*Answer.Text))
      return DebugEnd::Disconnected;
    if (Answer.End)
      return *Answer.End;
    // Catches a connection that broke inside Handle when there was no reply left to send.
    if (ClientGone)
      return DebugEnd::Disconnected;
  }
}

// --- the connection ---

bool GdbServer::Fill(int TimeoutMs) {
  if (ClientFd < 0)
    return false;
  pollfd Waiting{ClientFd, POLLIN, 0};
  const int Ready = poll(&Waiting, 1, TimeoutMs);
  // A timeout leaves ClientGone false, while end of stream or a recv error sets it below.
  // PollInterrupt depends on the difference: with a timeout of 0, having no data is the normal
  // case and must not stop the run.
  if (Ready <= 0)
    return false;
  char Chunk[READ_CHUNK];
  const ssize_t Got = recv(ClientFd, Chunk, sizeof Chunk, 0);
  if (Got <= 0) {
    ClientGone = true;
    return false;
  }
  // Both callers refill after the last byte has been consumed, so this empties the buffer and
  // keeps it from growing over the session.
  Received.erase(0, ReceivedPos);
  ReceivedPos = 0;
  Received.append(Chunk, static_cast<size_t>(Got));
  return true;
}

GdbServer::Input GdbServer::Next(int TimeoutMs) {
  // A packet that SendPacket read while it waited for an ack goes first, because it arrived before
  // whatever is still in Received.
  if (Deferred) {
    Packet = std::move(*Deferred);
    Deferred.reset();
    return Input::Packet;
  }
  // Each pass feeds one byte or reads more; a read that times out or fails ends the wait.
  for (;;) {
    // Bytes already buffered are still decoded after ClientGone is set; the input counts as closed
    // once they run out.
    if (ReceivedPos == Received.size() && (ClientGone || !Fill(TimeoutMs)))
      return Input::Closed;
    using Event = gdb::PacketDecoder::Event;
    switch (Decoder.Feed(Received[ReceivedPos++])) {
    case Event::None:
      continue;
    case Event::Packet:
      Packet = Decoder.Payload();
      return Input::Packet;
    case Event::BadChecksum:
      return Input::BadChecksum;
    case Event::Overlong:
      return Input::Overlong;
    case Event::Ack:
      return Input::Ack;
    case Event::Nak:
      return Input::Nak;
    case Event::Interrupt:
      return Input::Interrupt;
    }
  }
}

bool GdbServer::WriteAll(const std::string &Bytes) {
  size_t Done = 0;
  // Each pass sends at least one byte or gives up.
  while (Done < Bytes.size() && ClientFd >= 0) {
    // send may take only part of the data, hence Done. MSG_NOSIGNAL turns a closed peer into an
    // error result instead of a SIGPIPE, which by default ends the process.
    const ssize_t Sent = send(ClientFd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (Sent <= 0) {
      if (Sent < 0 && errno == EINTR)
        continue;
      ClientGone = true;
      return false;
    }
    Done += static_cast<size_t>(Sent);
  }
  return Done == Bytes.size();
}

// Sends the frame and, unless NoAck is set, waits for the answer: an Ack ends the wait, a Nak
// sends the same frame again, up to 8 copies in all. On false Converse ends the session as a
// disconnect.
bool GdbServer::SendPacket(const std::string &Payload) {
  const std::string Framed = gdb::Frame(Payload);
  for (unsigned Attempt = 0; Attempt < MAX_RETRANSMITS; ++Attempt) {
    if (!WriteAll(Framed))
      return false;
    if (NoAck)
      return true;
    Input In = Input::Interrupt;
    // Skips interrupt bytes and stray input, bounded by what the client sends before its ack.
    for (unsigned Skipped = 0; Skipped < Options.PacketSize; ++Skipped) {
      In = Next(Options.IdleTimeoutMs);
      if (In != Input::Interrupt && In != Input::BadChecksum && In != Input::Overlong)
        break;
    }
    if (In == Input::Ack)
      return true;
    if (In == Input::Packet) {
      Deferred = Packet; // the client went on without acking; take that as an ack
      return true;
    }
    if (In == Input::Closed)
      return false;
  }
  return false;
}

bool GdbServer::PollInterrupt() {
  // Called from inside the target's run: only what has already arrived is looked at.
  for (unsigned Reads = 0; Reads < 4 && !ClientGone; ++Reads) {
    // With a timeout of 0 Fill returns at once when nothing has arrived. Four reads of READ_CHUNK,
    // 16384 bytes, are the limit before the target goes on.
    if (ReceivedPos == Received.size() && !Fill(0))
      break;
    while (ReceivedPos < Received.size()) {
      const auto Event = Decoder.Feed(Received[ReceivedPos++]);
      // Returning here leaves the bytes after the interrupt in Received, where Next finds them
      // once the target has stopped.
      if (Event == gdb::PacketDecoder::Event::Interrupt)
        return true;
    }
  }
  return ClientGone; // a client that went away stops the run too, so the session can end
}

void GdbServer::CloseClient() {
  if (ClientFd >= 0)
    close(ClientFd);
  // Marks the connection as closed, so the destructor's call after Serve does nothing and Fill and
  // WriteAll fail at once.
  ClientFd = -1;
}

// Works from the server's own sets, which BreakOrWatch extends after the target has accepted an
// insert.
void GdbServer::RemoveAll() {
  for (const uint64_t Address : SoftwareBreaks)
    Target.RemoveBreakpoint(BreakKind::Software, Address);
  for (const uint64_t Address : HardwareBreaks)
    Target.RemoveBreakpoint(BreakKind::Hardware, Address);
  for (const auto &[Kind, Address, Length] : Watches)
    Target.RemoveWatchpoint(Kind, Address, Length);
  SoftwareBreaks.clear();
  HardwareBreaks.clear();
  Watches.clear();
}

// --- packets ---

GdbServer::Reply GdbServer::Handle(const std::string &Payload) {
  // An empty Text is still sent, as the empty packet that tells gdb a request is unsupported;
  // nullopt sends nothing. Without this test substr(1) would throw on an empty Payload.
  if (Payload.empty())
    return {"", {}};
  const std::string_view Args = std::string_view(Payload).substr(1);
  switch (Payload[0]) {
  case '?':
    return {StopReply(Last), {}};
  case 'g':
    return {ReadAllRegisters(), {}};
  case 'G':
    return {WriteAllRegisters(Args), {}};
  case 'p':
    return {ReadOneRegister(Args), {}};
  case 'P':
    return {WriteOneRegister(Args), {}};
  case 'm':
    return {ReadMemory(Args), {}};
  case 'M':
    return {WriteMemory(Args, false), {}};
  case 'X':
    return {WriteMemory(Args, true), {}};
  case 'Z':
  case 'z':
    return {BreakOrWatch(Payload), {}};
  case 'c':
  case 's':
    return Run(Payload[0] == 's', Args);
  case 'C':
  case 'S': { // the signal is not delivered: the board has no signals, only stops
    // For "C05;4000" Args is "05;4000" and the resume address "4000"; without a semicolon
    // execution goes on from the current pc.
    const size_t Semicolon = Args.find(';');
    return Run(Payload[0] == 'S',
               Semicolon == std::string_view::npos ? "" : Args.substr(Semicolon + 1));
  }
  case 'H':
  case 'T':
    return {"OK", {}};
  case 'k':
    // The protocol has no answer to k, so only End is set.
    return {std::nullopt, DebugEnd::Killed};
  case 'D':
    return {"OK", DebugEnd::Detached};
  case 'v':
    return VCont(Payload);
  case 'q':
  case 'Q':
    return Query(Payload);
  default:
    return {"", {}};
  }
}

GdbServer::Reply GdbServer::Query(const std::string &Payload) {
  if (StartsWith(Payload, "qSupported")) {
    ClientSwbreak = Payload.find("swbreak+") != std::string::npos;
    char Size[32];
    // Sizes travel in hex: 4096 is announced as PacketSize=1000.
    std::snprintf(Size, sizeof Size, "%zx", Options.PacketSize);
    return {std::string("PacketSize=") + Size +
                ";qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+",
            {}};
  }
  if (Payload == "QStartNoAckMode") {
    // The OK itself is still acknowledged; only what follows it goes without.
    if (!SendPacket("OK"))
      ClientGone = true;
    // Set after SendPacket, which would otherwise return without waiting for the client's "+".
    // SendPacket can also overwrite Packet, which Payload refers to when Converse calls, so
    // nothing reads Payload after it.
    NoAck = true;
    return {std::nullopt, {}};
  }
  if (StartsWith(Payload, "qXfer:features:read:"))
    return {Features(std::string_view(Payload).substr(20)), {}};
  if (Payload == "qAttached" || StartsWith(Payload, "qAttached:"))
    return {"1", {}}; // gdb's quit then detaches: the run finishes and the board reports
  if (Payload == "qC")
    return {"QC1", {}};
  if (Payload == "qfThreadInfo")
    return {"m1", {}};
  if (Payload == "qsThreadInfo")
    return {"l", {}};
  return {"", {}};
}

GdbServer::Reply GdbServer::VCont(const std::string &Payload) {
  if (Payload == "vCont?")
    return {"vCont;c;C;s;S", {}};
  if (StartsWith(Payload, "vKill"))
    return {"OK", DebugEnd::Killed};
  if (!StartsWith(Payload, "vCont;"))
    return {"", {}};
  // All-stop with one thread: the first action that names it (or every thread) is the one.
  std::string_view Actions = std::string_view(Payload).substr(6);
  // For "vCont;s:1;c" the first action is "s:1", which names thread 1, so the CPU steps and the
  // trailing c is never reached.
  for (unsigned Count = 0; !Actions.empty() && Count < 64; ++Count) {
    const size_t Semicolon = Actions.find(';');
    const std::string_view Action = Actions.substr(0, Semicolon);
    const size_t Colon = Action.find(':');
    const std::string_view Thread = Colon == std::string_view::npos ? "" : Action.substr(Colon + 1);
    // No suffix and -1 both mean every thread; 1 and p1.1 name the one thread, without and with a
    // process id.
    if (Thread.empty() || Thread == "1" || Thread == "-1" || Thread == "p1.1") {
      if (Action[0] == 'c' || Action[0] == 'C')
        return Run(false, "");
      if (Action[0] == 's' || Action[0] == 'S')
        return Run(true, "");
      return {"E01", {}};
    }
    Actions = Semicolon == std::string_view::npos ? "" : Actions.substr(Semicolon + 1);
  }
  return {"E01", {}};
}

// Every form of continue and step ends up here. A given address is written to pc first, and one
// that cannot be parsed or written is refused with E01 before the target moves.
GdbServer::Reply GdbServer::Run(bool Step, std::string_view Address) {
  if (!Address.empty()) {
    uint64_t Pc = 0;
    if (!ParseHexNumber(Address, Pc))
      return {"E01", {}};
    std::vector<uint8_t> Bytes(8);
    std::memcpy(Bytes.data(), &Pc, 8);
    if (!Target.WriteRegister(GDB_AARCH64_PC, Bytes))
      return {"E01", {}};
  }
  // Blocks until the target stops; the callback is how an interrupt from gdb or a lost connection
  // gets through in the meantime. Last keeps the result for a later "?" packet.
  Last = Target.Resume(Step, [this] { return PollInterrupt(); });
  if (ClientGone)
    return {std::nullopt, DebugEnd::Disconnected};
  if (Last.Reason == StopEvent::Exited)
    return {StopReply(Last), DebugEnd::Exited};
  return {StopReply(Last), {}};
}

std::string GdbServer::StopReply(const StopEvent &Event) const {
  switch (Event.Reason) {
  case StopEvent::Breakpoint: {
    // An address present in both sets is reported as a software breakpoint.
    const bool Hardware =
        HardwareBreaks.count(Event.Address) != 0 && SoftwareBreaks.count(Event.Address) == 0;
    // swbreak:/hwbreak: only to a client that said it understands them (qSupported).
    if (!ClientSwbreak)
      return "T05" + std::string(THREAD);
    return std::string("T05") + (Hardware ? "hwbreak:;" : "swbreak:;") + THREAD;
  }
  case StopEvent::Step:
    return "T05" + std::string(THREAD);
  case StopEvent::Watchpoint: {
    const char *Name = Event.Watch == WatchKind::Write  ? "watch"
                       : Event.Watch == WatchKind::Read ? "rwatch"
                                                        : "awatch";
    char Address[32];
    // A write that hits a watch at 0x4010 becomes "T05watch:4010;thread:1;", the address in hex
    // without a prefix.
    std::snprintf(Address, sizeof Address, "%llx", static_cast<unsigned long long>(Event.Address));
    return "T05" + std::string(Name) + ":" + Address + ";" + THREAD;
  }
  case StopEvent::Interrupted:
    return "T" + HexByte(GDB_SIGNAL_INT) + THREAD;
  case StopEvent::Signal:
    return "S" + HexByte(static_cast<unsigned>(Event.SignalNumber));
  case StopEvent::Exited:
    // Only the low byte of the status is reported, so 256 reads as 0.
    return "W" + HexByte(static_cast<unsigned>(Event.ExitStatus & 0xFF));
  }
  return "S" + HexByte(GDB_SIGNAL_TRAP);
}

// Registers follow one another in number order without separators, so an unreadable one still has
// to fill its place. 33 registers of 8 bytes, cpsr with 4, 32 vectors of 16 and two status
// registers of 4 make 788 bytes, or 1576 digits.
std::string GdbServer::ReadAllRegisters() {
  std::string Hex;
  std::vector<uint8_t> Bytes;
  for (unsigned Gdb = 0; Gdb < GDB_AARCH64_REGISTERS; ++Gdb) {
    const size_t Size = GdbRegisterSize(Gdb);
    if (Target.ReadRegister(Gdb, Bytes) && Bytes.size() == Size)
      Hex += ToHex(Bytes);
    else
      Hex += std::string(2 * Size, 'x'); // "unavailable" in the g reply
  }
  return Hex;
}

std::string GdbServer::WriteAllRegisters(std::string_view Hex) {
  std::vector<uint8_t> All;
  // The whole text is decoded first, so a bad digit, including an x copied from a g reply, is
  // refused before any register changes.
  if (!FromHex(Hex, All))
    return "E01";
  size_t Offset = 0;
  for (unsigned Gdb = 0; Gdb < GDB_AARCH64_REGISTERS; ++Gdb) {
    const size_t Size = GdbRegisterSize(Gdb);
    if (Offset + Size > All.size())
      break; // a shorter G leaves the registers it does not cover alone
    const std::vector<uint8_t> Bytes(All.data() + Offset, All.data() + Offset + Size);
    if (!Target.WriteRegister(Gdb, Bytes))
      return "E01";
    Offset += Size;
  }
  return "OK";
}

std::string GdbServer::ReadOneRegister(std::string_view Args) {
  uint64_t Gdb = 0;
  std::vector<uint8_t> Bytes;
  // The range is checked on the 64-bit value before the cast; otherwise 0x100000000 would narrow
  // to register 0.
  if (!ParseHexNumber(Args, Gdb) || Gdb >= GDB_AARCH64_REGISTERS)
    return "E01";
  const size_t Size = GdbRegisterSize(static_cast<unsigned>(Gdb));
  if (!Target.ReadRegister(static_cast<unsigned>(Gdb), Bytes) || Bytes.size() != Size)
    return std::string(2 * Size, 'x');
  return ToHex(Bytes);
}

std::string GdbServer::WriteOneRegister(std::string_view Args) {
  const size_t Equals = Args.find('=');
  uint64_t Gdb = 0;
  std::vector<uint8_t> Bytes;
  // In "1f=" followed by 16 digits the register is 31, sp, and the value 8 bytes. The size has to
  // match exactly; a shorter value is not padded.
  if (Equals == std::string_view::npos || !ParseHexNumber(Args.substr(0, Equals), Gdb) ||
      Gdb >= GDB_AARCH64_REGISTERS || !FromHex(Args.substr(Equals + 1), Bytes) ||
      Bytes.size() != GdbRegisterSize(static_cast<unsigned>(Gdb)))
    return "E01";
  return Target.WriteRegister(static_cast<unsigned>(Gdb), Bytes) ? "OK" : "E01";
}

std::string GdbServer::ReadMemory(std::string_view Args) {
  uint64_t Address = 0, Length = 0;
  if (!ParseAddressLength(Args, Address, Length))
    return "E01";
  // A byte takes two digits, so with a PacketSize of 4096 a request is cut to 2048 bytes.
  Length = std::min<uint64_t>(Length, Options.PacketSize / 2); // the reply must fit a packet
  std::vector<uint8_t> Bytes(Length);
  if (Length == 0 || Target.ReadMemory(Address, Bytes.data(), Length))
    return ToHex(Bytes);
  // Up to the first unreadable byte, which gdb takes as a short read.
  size_t Good = 0;
  // If the first 10 of 16 requested bytes are readable, this stops at Good = 10 and the reply has
  // 20 digits.
  while (Good < Length && Target.ReadMemory(Address + Good, &Bytes[Good], 1))
    ++Good;
  return Good == 0 ? "E14" : ToHex(Bytes.data(), Good);
}

std::string GdbServer::WriteMemory(std::string_view Args, bool Binary) {
  uint64_t Address = 0, Length = 0;
  std::string_view Data;
  std::vector<uint8_t> Bytes;
  // Length counts decoded bytes. In an X packet the two characters }] are one byte, 0x7D, because
  // ] is 0x5D and 0x5D ^ 0x20 is 0x7D.
  if (!ParseAddressLength(Args, Address, Length, &Data) ||
      !(Binary ? gdb::Unescape(Data, Bytes) : FromHex(Data, Bytes)) || Bytes.size() != Length)
    return "E01";
  if (Length == 0)
    return "OK"; // gdb's probe of whether X is supported
  return Target.WriteMemory(Address, Bytes.data(), Bytes.size()) ? "OK" : "E14";
}

std::string GdbServer::BreakOrWatch(const std::string &Payload) {
  // Z<type>,<addr>,<kind>[;cond...]; a kind is a breakpoint's instruction size or a watched
  // range's length.
  const bool Insert = Payload[0] == 'Z';
  uint64_t Address = 0, Length = 0;
  // In "Z0,4000,4" the type is at index 1, a comma at index 2, and the address starts at index 3.
  // Conditions after a ';' are cut off and not evaluated.
  if (Payload.size() < 3 || Payload[2] != ',' ||
      !ParseAddressLength(std::string_view(Payload).substr(3), Address, Length, nullptr, ';'))
    return "E01";
  const char Type = Payload[1];
  if (Type == '0' || Type == '1') {
    const BreakKind Kind = Type == '0' ? BreakKind::Software : BreakKind::Hardware;
    auto &Set = Type == '0' ? SoftwareBreaks : HardwareBreaks;
    if (!Insert) {
      Set.erase(Address);
      return Target.RemoveBreakpoint(Kind, Address) ? "OK" : "E01";
    }
    // The empty reply tells gdb that this kind is unsupported. The set is updated only after the
    // target agrees, so RemoveAll does not ask for something that was never inserted.
    if (!Target.InsertBreakpoint(Kind, Address))
      return "";
    Set.insert(Address);
    return "OK";
  }
  // A type outside 0 to 4 is unsupported, while a known watch type with length 0 is an error.
  if (Type < '2' || Type > '4' || Length == 0)
    return Type < '2' || Type > '4' ? "" : "E01";
  const WatchKind Kind = Type == '2'   ? WatchKind::Write
                         : Type == '3' ? WatchKind::Read
                                       : WatchKind::Access;
  if (!Insert) {
    // Kind, address and length together form the key: the same range watched for reads and for
    // writes is two entries.
    Watches.erase({Kind, Address, Length});
    return Target.RemoveWatchpoint(Kind, Address, Length) ? "OK" : "E01";
  }
  if (!Target.InsertWatchpoint(Kind, Address, Length))
    return "";
  Watches.insert({Kind, Address, Length});
  return "OK";
}

std::string GdbServer::Features(std::string_view Args) {
  // target.xml:OFFSET,LENGTH -> m<part> while more follows, l<part> for the last part.
  constexpr std::string_view ANNEX = "target.xml:";
  uint64_t Offset = 0, Length = 0;
  if (!StartsWith(Args, ANNEX))
    return "E00";
  if (!ParseAddressLength(Args.substr(ANNEX.size()), Offset, Length))
    return "E01";
  const std::string &Xml = AArch64TargetXml();
  // A read at the end yields an empty last part, and substr would throw for an Offset beyond the
  // size.
  if (Offset >= Xml.size())
    return "l";
  // One character goes to the m or l prefix. With a PacketSize of 4096, a text of 5000 characters
  // could go out as 4095 after m and then 905 after l.
  Length = std::min<uint64_t>(Length, Options.PacketSize - 1);
  const std::string Part = Xml.substr(Offset, Length);
  return (Offset + Part.size() < Xml.size() ? "m" : "l") + Part;
}

} // namespace board
