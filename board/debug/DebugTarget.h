// What the GDB stub needs from the machine it debugs: one AArch64 CPU, its memory, and a run
// control that can stop at breakpoints, watchpoints and on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace board {

// Register numbers as gdb's org.gnu.gdb.aarch64.core and .fpu features number them.
constexpr unsigned GDB_AARCH64_X0 = 0;
constexpr unsigned GDB_AARCH64_SP = 31;
constexpr unsigned GDB_AARCH64_PC = 32;
constexpr unsigned GDB_AARCH64_CPSR = 33;
constexpr unsigned GDB_AARCH64_V0 = 34;
constexpr unsigned GDB_AARCH64_FPSR = 66;
constexpr unsigned GDB_AARCH64_FPCR = 67;
constexpr unsigned GDB_AARCH64_REGISTERS = 68;

// Bytes of a register in the order above: x0-x30, sp and pc are 64-bit, cpsr 32-bit, v0-v31
// 128-bit, fpsr and fpcr 32-bit. 0 for a number past the end.
constexpr unsigned GdbRegisterSize(unsigned Gdb) {
  if (Gdb <= GDB_AARCH64_PC)
    return 8;
  if (Gdb == GDB_AARCH64_CPSR)
    return 4;
  if (Gdb < GDB_AARCH64_FPSR)
    return 16;
  return Gdb < GDB_AARCH64_REGISTERS ? 4 : 0;
}

enum class BreakKind { Software, Hardware };  // Z0, Z1
enum class WatchKind { Write, Read, Access }; // Z2, Z3, Z4

// gdb's signal numbers, its own numbering in stop replies, whatever the host's ("Debugging with
// GDB", E.3 Stop Reply Packets).
constexpr int GDB_SIGNAL_INT = 2, GDB_SIGNAL_ILL = 4, GDB_SIGNAL_TRAP = 5, GDB_SIGNAL_ABRT = 6,
              GDB_SIGNAL_SEGV = 11, GDB_SIGNAL_SYS = 12, GDB_SIGNAL_XCPU = 24;

// Why a Resume came back.
struct StopEvent {
  enum Kind { Breakpoint, Step, Watchpoint, Interrupted, Signal, Exited };
  Kind Reason = Step;
  int SignalNumber = GDB_SIGNAL_TRAP; // Signal: GDB_SIGNAL_SEGV for a fault, ..._XCPU, ...
  WatchKind Watch = WatchKind::Write;
  uint64_t Address = 0;    // Watchpoint: the watched address that was accessed
  uint64_t ExitStatus = 0; // Exited: the board's exit code
};

// The machine side of a debugging session. Register values are in target byte order (little
// endian), GdbRegisterSize bytes each. Nothing here may throw.
class DebugTarget {
public:
  virtual ~DebugTarget() = default;
  virtual bool ReadRegister(unsigned Gdb, std::vector<uint8_t> &Bytes) = 0;
  virtual bool WriteRegister(unsigned Gdb, const std::vector<uint8_t> &Bytes) = 0;
  virtual bool ReadMemory(uint64_t Address, void *Bytes, size_t Size) = 0;
  virtual bool WriteMemory(uint64_t Address, const void *Bytes, size_t Size) = 0;

  // Runs from the current pc: one instruction when Step, otherwise until a breakpoint, a
  // watchpoint, the end of the run, a problem, or Interrupted() returning true. Interrupted
  // never blocks; the machine calls it every few thousand instructions. A breakpoint at the pc
  // the run starts from does not stop it again.
  virtual StopEvent Resume(bool Step, const std::function<bool()> &Interrupted) = 0;

  // False when the kind is not supported. Breakpoints are address checks before an
  // instruction runs; watchpoints stop before the accessing instruction completes.
  virtual bool InsertBreakpoint(BreakKind Kind, uint64_t Address) = 0;
  virtual bool RemoveBreakpoint(BreakKind Kind, uint64_t Address) = 0;
  virtual bool InsertWatchpoint(WatchKind Kind, uint64_t Address, uint64_t Length) = 0;
  virtual bool RemoveWatchpoint(WatchKind Kind, uint64_t Address, uint64_t Length) = 0;
};

} // namespace board
