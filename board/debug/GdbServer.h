// A GDB Remote Serial Protocol server ("Debugging with GDB", appendix E) for one AArch64 CPU
// behind a DebugTarget: one client on a loopback TCP port, all-stop, one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "board/debug/DebugTarget.h"
#include "board/debug/GdbPackets.h"

namespace board {

struct GdbServerOptions {
  uint16_t Port = 0;        // 0: a free port the kernel picks; Port() tells which
  int AcceptTimeoutMs = -1; // how long Accept waits for gdb; -1 waits for the user
  int IdleTimeoutMs = -1;   // how long a silent client is waited for; -1 waits for the user
  size_t PacketSize = 4096; // largest payload either side sends; a g reply needs 1576
  std::FILE *Log = stderr;  // where the "waiting for gdb" line goes
};

// How a session ended. After Detached and Disconnected the run goes on without the debugger:
// the caller resumes the target (no breakpoints or watchpoints are left) until it ends.
enum class DebugEnd { Killed, Detached, Disconnected, Exited };

class GdbServer {
public:
  explicit GdbServer(DebugTarget &Target, GdbServerOptions Options = {});
  ~GdbServer();
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  // Binds 127.0.0.1:Port and prints "efi-board: waiting for gdb on 127.0.0.1:PORT". Call it
  // before the first instruction runs, so gdb sees the CPU at the entry point.
  bool Listen(std::string &Error);
  uint16_t Port() const { return BoundPort; }
  // Takes one client; the listening socket is closed, so a second gdb is refused.
  bool Accept(std::string &Error);
  // Answers packets until gdb kills, detaches, disconnects or the run ends. Never throws: a
  // failure of the connection or of memory counts as a disconnect.
  DebugEnd Serve() noexcept;

private:
  enum class Input { Packet, BadChecksum, Overlong, Ack, Nak, Interrupt, Closed };
  struct Reply {
    std::optional<std::string> Text; // nothing: send no reply
    std::optional<DebugEnd> End;
  };

  DebugTarget &Target;
  GdbServerOptions Options;
  int ListenFd = -1, ClientFd = -1;
  uint16_t BoundPort = 0;
  gdb::PacketDecoder Decoder;
  std::string Received; // bytes read but not fed to the decoder yet
  size_t ReceivedPos = 0;
  std::optional<std::string> Deferred; // a packet that arrived while an ack was awaited
  std::string Packet;                  // the payload of the last Input::Packet
  bool NoAck = false, ClientSwbreak = false, ClientGone = false;
  StopEvent Last;
  std::set<uint64_t> SoftwareBreaks, HardwareBreaks;
  std::set<std::tuple<WatchKind, uint64_t, uint64_t>> Watches;

  // One client, from its first packet until it kills, detaches or goes away.
  DebugEnd Converse();
  // --- the connection ---
  Input Next(int TimeoutMs);
  bool Fill(int TimeoutMs);
  bool WriteAll(const std::string &Bytes);
  bool SendPacket(const std::string &Payload);
  bool PollInterrupt();
  void CloseClient();
  void RemoveAll();
  // --- packets ---
  Reply Handle(const std::string &Payload);
  Reply Query(const std::string &Payload);
  Reply Run(bool Step, std::string_view Address);
  Reply VCont(const std::string &Payload);
  std::string ReadAllRegisters();
  std::string WriteAllRegisters(std::string_view Hex);
  std::string ReadOneRegister(std::string_view Args);
  std::string WriteOneRegister(std::string_view Args);
  std::string ReadMemory(std::string_view Args);
  std::string WriteMemory(std::string_view Args, bool Binary);
  std::string BreakOrWatch(const std::string &Payload);
  std::string Features(std::string_view Args);
  std::string StopReply(const StopEvent &Event) const;
};

// The target description gdb reads with qXfer:features:read:target.xml.
const std::string &AArch64TargetXml();

} // namespace board
