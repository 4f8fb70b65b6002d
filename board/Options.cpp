/*
 * Turns the command line into an Options value in two stages. ParseOptions first walks the
 * arguments from left to right, checks numbers and NAME=VALUE forms with two small helpers, and
 * stores the results in Out and its BoardConfig. What depends on more than one option is settled
 * after the loop, so --uart may come before --pll-word and --busy-after-txfe before --txfe. The
 * first problem ends the parse with false and one line in Error, and Out then keeps whatever was
 * stored up to that point.
 */
#include "board/Options.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace board {

// This text is written by hand and nothing ties it to the branches of ParseOptions, so a new
// option, default or limit has to be changed in both places.
const char *const USAGE =
    "usage: efi-board [options] IMAGE.efi\n"
    "Boots a UEFI boot-service driver image on the emulated SoC and prints a boot report.\n"
    "\n"
    "  --trace                  list every device access, service call and pool store\n"
    "  --json FILE              write the whole run as JSON to FILE\n"
    "  --base ADDR              load address (default 0x200000000)\n"
    "  --load-twice             load and start the image a second time on the same board\n"
    "  --pll-word VALUE         SoC configuration word at 0x01E00100 (default 0x20: ratio 8)\n"
    "  --uart PRESET            UART at power-on: reset (default), configured, disabled,\n"
    "                           other-line, other-divisor, other-fraction\n"
    "  --txfe MODE              UARTFR.TXFE: ready (default), after=N reads, stuck;\n"
    "                           presets with BUSY timing: shifting (TXFE at once, BUSY\n"
    "                           for 2 more reads), draining (TXFE after 4 reads, BUSY for\n"
    "                           2 more)\n"
    "  --busy-after-txfe N      UARTFR.BUSY stays set for N status reads after TXFE sets,\n"
    "                           while the last character shifts out (default 0)\n"
    "  --reg OFFSET=VALUE       power-on value of a register in every SATA block\n"
    "  --fail-alloc N           the N-th AllocatePool fails with EFI_OUT_OF_RESOURCES\n"
    "  --alloc-null N           the N-th AllocatePool succeeds with a null buffer\n"
    "  --alloc-error-garbage N  the N-th AllocatePool fails and leaves a junk pointer\n"
    "  --install-status N=STATUS\n"
    "                           the N-th InstallMultipleProtocolInterfaces returns STATUS\n"
    "                           (a name such as EFI_ALREADY_STARTED, or a number)\n"
    "  --pool-align N           alignment of every pool buffer: 1, 2, 4, 8 (default) or 16\n"
    "  --pool-guard end|start   side of every pool buffer its unmapped guard page is on:\n"
    "                           end (default) or start\n"
    "  --budget N               instruction budget per entry (default 20000000)\n"
    "  --protection on|off      on (default): an image that breaks the memory-protection\n"
    "                           profile is not started; off: it boots, with warnings\n"
    "  --gdb PORT               wait on 127.0.0.1:PORT (0: a free one) for gdb before the\n"
    "                           entry's first instruction; problems stop in the debugger\n"
    "  --symbols FILE           the image's debug copy (default: IMAGE.debug.efi beside it),\n"
    "                           for source lines in the trace, the report and the JSON\n"
    "\n"
    "Exit status: 0 clean, 1 misbehaved, 2 bad usage or file, 3 board fault.\n";

namespace {

// Accepts what strtoull reads in base 0: "32", "0x20" and "040" all give 32, the last because a
// leading 0 means octal. Empty text is refused first, as strtoull would report it as 0 with
// nothing left over. A leading '-' is refused because strtoull would turn "-1" into 2^64-1. Value
// may be overwritten even when the result is false.
bool Number(const std::string &Text, uint64_t &Value) {
  if (Text.empty() || Text[0] == '-') {
    return false;
  }
  char *End = nullptr;
  // strtoull sets errno to ERANGE on overflow but does not clear it on success, so an old error
  // would make a good number look bad.
  errno = 0;
  Value = std::strtoull(Text.c_str(), &End, 0);
  // End must have reached the terminator, so trailing text as in "12k" fails, and so does "abc",
  // where End never moves.
  return errno == 0 && *End == '\0';
}

// Splits at the first '=', so "after=4" gives "after" and "4", and any later '=' stays in Right.
// Either half may come out empty; a half that should be a number is then refused by Number.
bool Pair(const std::string &Text, std::string &Left, std::string &Right) {
  const auto Eq = Text.find('=');
  if (Eq == std::string::npos) {
    return false;
  }
  Left = Text.substr(0, Eq);
  Right = Text.substr(Eq + 1);
  return true;
}

} // namespace

// Out has to come in with an empty ImagePath, since that is how the loop tells the first image
// from a second one. For options that store a single value, the last occurrence wins.
bool ParseOptions(const std::vector<std::string> &Args, Options &Out, std::string &Error) {
  // Only the preset's name is kept during the loop, because its registers are worked out from the
  // final PllWord.
  std::string Uart = "reset";
  std::optional<uint64_t> Busy; // --busy-after-txfe wins over a preset's timing
  for (size_t Index = 0; Index < Args.size(); Index++) {
    const std::string &Arg = Args[Index];
    // Takes the next argument whatever it looks like, and moves Index on so that the loop does not
    // read it again as an option. Arg still refers to the option itself, which lets both lambdas
    // name it in their messages.
    auto Value = [&](std::string &Into) {
      if (Index + 1 >= Args.size()) {
        Error = Arg + " needs a value";
        return false;
      }
      Into = Args[++Index];
      return true;
    };
    // The result is false in all cases, so a branch can report and leave with a single return.
    auto Bad = [&](const std::string &Got, const char *Wanted) {
      Error = "bad value for " + Arg + ": '" + Got + "' (" + Wanted + ")";
      return false;
    };
    std::string V, L, R;
    uint64_t N = 0, M = 0;
    // Help does not end the loop, so a bad option elsewhere on the line still fails the parse.
    if (Arg == "--help" || Arg == "-h") {
      Out.Help = true;
    } else if (Arg == "--trace") {
      Out.Trace = true;
    } else if (Arg == "--load-twice") {
      Out.Config.LoadTwice = true;
    } else if (Arg == "--protection") {
      if (!Value(V))
        return false;
      if (V != "on" && V != "off")
        return Bad(V, "on or off");
      Out.Protection = V == "on";
    } else if (Arg == "--json") {
      if (!Value(Out.JsonPath))
        return false;
    } else if (Arg == "--base") {
      if (!Value(V))
        return false;
      // Number has to come first, since it fills the N that the other tests look at. The upper
      // bound is exclusive: with 4 KiB steps the highest address accepted is 0x3FFFFF000.
      if (!Number(V, N) || N % 0x1000 != 0 || N < 0x100000000 || N >= 0x400000000)
        return Bad(V, "a 4 KiB aligned address from 0x100000000 below 0x400000000");
      Out.Config.LoadBase = N;
    } else if (Arg == "--pll-word") {
      if (!Value(V))
        return false;
      if (!Number(V, N))
        return Bad(V, "a 64-bit number");
      Out.Config.PllWord = N;
    } else if (Arg == "--uart") {
      if (!Value(Uart))
        return false;
    } else if (Arg == "--txfe") {
      if (!Value(V))
        return false;
      if (V == "ready") {
        Out.Config.Txfe = TxfeMode::Ready;
      } else if (V == "stuck") {
        // The name must be exactly "after" and the count must parse, so "after=" ends up at the
        // error below. A word without '=' makes Pair fail and goes on to the two presets.
        Out.Config.Txfe = TxfeMode::Stuck;
      } else if (Pair(V, L, R) && L == "after" && Number(R, N)) {
        Out.Config.Txfe = TxfeMode::AfterReads;
        Out.Config.TxfeAfterReads = N;
      } else if (V == "shifting") { // the FIFO is empty, its last character still on the line
        Out.Config.Txfe = TxfeMode::Ready;
        Out.Config.BusyAfterTxfe = 2;
      } else if (V == "draining") { // characters queued, then the last one shifting out
        Out.Config.Txfe = TxfeMode::AfterReads;
        Out.Config.TxfeAfterReads = 4;
        Out.Config.BusyAfterTxfe = 2;
      } else {
        return Bad(V, "ready, after=N, stuck, shifting or draining");
      }
    } else if (Arg == "--busy-after-txfe") {
      if (!Value(V))
        return false;
      if (!Number(V, N) || N > 1000000000)
        return Bad(V, "a number of status reads up to 1000000000");
      // Held back until after the loop, so that a later --txfe shifting or draining cannot replace
      // it with its own count of 2.
      Busy = N;
    } else if (Arg == "--reg") {
      if (!Value(V))
        return false;
      // The limit on M is what lets the cast to 32 bits below keep the whole value.
      if (!Pair(V, L, R) || !Number(L, N) || !Number(R, M) || N >= SATA_WINDOW || N % 4 != 0 ||
          M > 0xFFFFFFFF)
        return Bad(V, "OFFSET=VALUE, a 4-byte aligned offset below 0x10000 and a 32-bit value");
      // One option sets the same offset in every block: "--reg 0x10=1" stores 1 at Base + 0x10 for
      // each Base. Giving the offset again replaces the value.
      for (uint64_t Base : SATA_BASES) {
        Out.Config.SataRegisters[Base + N] = static_cast<uint32_t>(M);
      }
    } else if (Arg == "--fail-alloc" || Arg == "--alloc-null" || Arg == "--alloc-error-garbage") {
      if (!Value(V))
        return false;
      // Calls are counted from 1, so 0 could never match one.
      if (!Number(V, N) || N == 0 || N > 1000)
        return Bad(V, "a call number from 1");
      // The three options share one table keyed by call number, so a call has one fault at most:
      // "--fail-alloc 3 --alloc-null 3" leaves SucceedNull for call 3.
      Out.Config.AllocFaults[static_cast<unsigned>(N)] = Arg == "--fail-alloc" ? AllocFault::Fail
                                                         : Arg == "--alloc-null"
                                                             ? AllocFault::SucceedNull
                                                             : AllocFault::FailLeavingJunk;
    } else if (Arg == "--install-status") {
      if (!Value(V))
        return false;
      if (!Pair(V, L, R) || !Number(L, N) || N == 0 || N > 1000 || !ParseStatus(R, M))
        return Bad(V, "N=STATUS, a call number from 1 and a status name or number");
      Out.Config.InstallStatuses[static_cast<unsigned>(N)] = M;
    } else if (Arg == "--pool-align") {
      if (!Value(V))
        return false;
      if (!Number(V, N) || (N != 1 && N != 2 && N != 4 && N != 8 && N != 16))
        return Bad(V, "1, 2, 4, 8 or 16");
      Out.Config.PoolAlignment = static_cast<unsigned>(N);
    } else if (Arg == "--pool-guard") {
      if (!Value(V))
        return false;
      if (V != "end" && V != "start")
        return Bad(V, "end or start");
      Out.Config.PoolGuard = V == "end" ? GuardPlacement::End : GuardPlacement::Start;
    } else if (Arg == "--budget") {
      if (!Value(V))
        return false;
      // A value of 0 is refused here, so a budget given by option is at least one instruction.
      if (!Number(V, N) || N == 0)
        return Bad(V, "a positive instruction count");
      Out.Config.InstructionBudget = N;
    } else if (Arg == "--gdb") {
      if (!Value(V))
        return false;
      // Port 0 is a real choice, any free port, which is why GdbPort uses -1 for "no debugger".
      if (!Number(V, N) || N > 65535)
        return Bad(V, "a TCP port from 0 to 65535");
      Out.GdbPort = static_cast<int>(N);
    } else if (Arg == "--symbols") {
      if (!Value(Out.SymbolFile))
        return false;
    } else if (!Arg.empty() && Arg[0] == '-') {
      Error = "unknown option " + Arg;
      return false;
    } else if (Out.ImagePath.empty()) {
      Out.ImagePath = Arg;
    } else {
      Error = "more than one image given: " + Out.ImagePath + " and " + Arg;
      return false;
    }
  }
  // Help succeeds without an image and without resolving the UART preset, so the caller has to
  // look at Help before it uses the other fields.
  if (Out.Help) {
    return true;
  }
  if (Busy) {
    Out.Config.BusyAfterTxfe = *Busy;
  }
  bool Known = false;
  // The preset name is checked only here, so a bad --uart is reported after any error found in the
  // loop.
  Out.Config.UartRegisters = UartPreset(Uart, Out.Config.PllWord, Known);
  if (!Known) {
    Error = "bad value for --uart: '" + Uart +
            "' (reset, configured, disabled, other-line, other-divisor or other-fraction)";
    return false;
  }
  if (Out.ImagePath.empty()) {
    Error = "no image given";
    return false;
  }
  return true;
}

} // namespace board
