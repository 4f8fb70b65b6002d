#include "board/programs/Options.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "board/base/Hex.h"
#include "board/firmware/console/Keyboard.h"
#include "board/firmware/dispatch/ServiceNames.h"
#include "board/firmware/tables/DeviceTree.h"
#include "board/loader/PeImage.h"
#include "board/programs/VariablesFile.h"

namespace board {

const char *const USAGE =
    "Usage: efi-board [options] IMAGE.efi [IMAGE.efi...]\n"
    "Boots UEFI boot-service driver images on the emulated SoC and prints a boot report: each\n"
    "image loaded and started in the order given, then every driver connected.\n"
    "\n"
    "Options:\n"
    "  --trace                  list every device access, service call and pool store\n"
    "  --json FILE              write the whole run as JSON to FILE; - writes it alone to\n"
    "                           standard output, the report then to standard error (a file\n"
    "                           named - is ./-)\n"
    "  --quiet                  leave the report out (problems still set the exit status)\n"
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
    "  --reg OFFSET=VALUE       power-on value of a register in every SATA block (repeatable)\n"
    "  --fail-alloc N           the N-th AllocatePool fails with EFI_OUT_OF_RESOURCES\n"
    "  --alloc-null N           the N-th AllocatePool succeeds with a null buffer\n"
    "  --alloc-error-garbage N  the N-th AllocatePool fails and leaves a junk pointer\n"
    "                           (the three allocation faults are repeatable)\n"
    "  --install-status N=STATUS\n"
    "                           the N-th InstallMultipleProtocolInterfaces returns STATUS\n"
    "                           (a name such as EFI_ALREADY_STARTED, or a number; repeatable)\n"
    "  --fail SERVICE:N=STATUS  the N-th call (* for every call) of SERVICE returns STATUS\n"
    "                           without doing its work or writing its out-values: a boot or\n"
    "                           runtime service by its table name (AllocatePages, SetVariable)\n"
    "                           or a protocol member the board serves, named as the calls list\n"
    "                           names it (ConOut.OutputString, BlockIo.ReadBlocks); STATUS a\n"
    "                           name such as EFI_OUT_OF_RESOURCES, or a number (repeatable; a\n"
    "                           fault whose call never comes is a warning). --fail-alloc N is\n"
    "                           --fail AllocatePool:N=EFI_OUT_OF_RESOURCES\n"
    "  --pool-align N           alignment of every pool buffer: 1, 2, 4, 8 (default) or 16\n"
    "  --pool-guard end|start   side of every pool buffer its unmapped guard page is on:\n"
    "                           end (default) or start\n"
    "  --budget N               instruction budget per entry (default 20000000)\n"
    "  --services NAME,...      the only services the image may call, named as in the\n"
    "                           boot-services and runtime-services tables (AllocatePool,\n"
    "                           GetVariable,...); a call of any other is a problem naming\n"
    "                           it (default: every service)\n"
    "  --protection on|off      on: an image that breaks the memory-protection profile is\n"
    "                           not started; off: it boots, each broken rule a warning;\n"
    "                           by default it boots with one warning naming the rules\n"
    "  --memory SIZE            conventional memory for AllocatePages (default 1G): bytes, or\n"
    "                           K, M or G after the number; 1M to 2G in whole 64K\n"
    "  --strict                 a harmless misuse (FreePool(NULL), UnloadImage of an image\n"
    "                           unloaded already) is a problem, not a warning\n"
    "  --gdb PORT               wait on 127.0.0.1:PORT (0: a free one) for gdb before the\n"
    "                           entry's first instruction; problems stop in the debugger\n"
    "  --symbols FILE           the image's debug copy: a PE copy with DWARF or a gnu-efi\n"
    "                           ELF (default: IMAGE.debug.efi, else IMAGE.so, beside each\n"
    "                           image), for source lines in the trace, the report and the\n"
    "                           JSON; refused unless its sections are the image's\n"
    "  --coverage DIR           write how often each instruction word of each image ran\n"
    "                           into DIR/FILE/ (FILE: the image's file name), for\n"
    "                           board-coverage; DIR must be a folder\n"
    "  --disk FILE[,block=N][,align=N][,rw]\n"
    "                           a disk with block I/O and disk I/O over FILE (repeatable, up\n"
    "                           to 8): block size N (a power of two from 512 to 65536,\n"
    "                           default 512) that divides the file, buffers aligned to N\n"
    "                           (default 1: anywhere); read-only unless rw, and then the\n"
    "                           file is opened read-only; with rw writes go to the file\n"
    "  --sata N=FILE[,rw]       a SATA disk over FILE (512-byte sectors) on port 0 of\n"
    "                           controller N: 0 to 3 in the driver's table order, or the\n"
    "                           controller's base address (repeatable, one per controller);\n"
    "                           read-only unless rw, and then writes go to the file\n"
    "  --read PATH              read PATH (\\DIR\\FILE; / also separates) whole through the\n"
    "                           file system a driver puts on a disk; its size and SHA-256\n"
    "                           are reported\n"
    "  --boot                   after the images and the driver model, boot as a machine\n"
    "                           does (UEFI chapter 3): BootOrder's Boot#### options from the\n"
    "                           variable store, else \\EFI\\BOOT\\BOOTAA64.EFI on each volume\n"
    "  --boot-path PATH         boot PATH from the first volume that holds it (implies --boot)\n"
    "  --load-options TEXT      the booted image's LoadOptions, as CHAR16 text\n"
    "  --variables FILE         the variable store at power-on, from a JSON file:\n"
    "                           {\"variables\": [{\"name\": \"Lang\", \"guid\": \"8BE4DF61-...\",\n"
    "                           \"attributes\": [\"NV\", \"BS\", \"RT\"], \"data\": "
    "\"656E6700\"}]}\n"
    "  --keys TEXT              keystrokes for ConIn, read in order: printable ASCII as\n"
    "                           typed; \\n or \\r Enter, \\t Tab, \\b Backspace, \\e Escape,\n"
    "                           \\\\ and \\{ themselves; {up} {down} {left} {right} {home}\n"
    "                           {end} {insert} {delete} {pgup} {pgdn} {F1}..{F12} {esc}\n"
    "                           {enter} {tab} {backspace} {space}; a wait for a key when\n"
    "                           none is left ends the run cleanly\n"
    "  --dtb FILE               a flattened device tree, checked with libfdt (header, size,\n"
    "                           structure) and installed as the EFI_DTB_TABLE_GUID\n"
    "                           configuration table, in EfiACPIReclaimMemory\n"
    "\n"
    "  --version                the board's version and the emulator library's\n"
    "  -h, --help               this text\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal. Every other option may be given once.\n"
    "Ctrl-C (SIGINT) ends the boot where it is and prints the report so far (exit 130).\n"
    "Exit status: 0 clean, 1 misbehaved, 2 bad usage or file, 3 board fault, 5 killed from\n"
    "the debugger, 6 the boot was reported but the --json file could not be written,\n"
    "130 interrupted (SIGINT).\n";

namespace {

bool HexDigit(char C, uint64_t &Digit) {
  if (C >= '0' && C <= '9') {
    Digit = static_cast<uint64_t>(C - '0');
  } else if (C >= 'a' && C <= 'f') {
    Digit = static_cast<uint64_t>(C - 'a') + 10;
  } else if (C >= 'A' && C <= 'F') {
    Digit = static_cast<uint64_t>(C - 'A') + 10;
  } else {
    return false;
  }
  return true;
}

// Takes the text of one occurrence of an option into Out.
using Setter = const char *(*)(const std::string &Value, Options &Out);

struct Registration {
  const char *Name;
  const char *ValueName; // null for a flag
  bool Repeatable;       // adds up by nature: every occurrence counts
  Setter Set;            // null on success, else what the option wants
};

bool Pair(const std::string &Text, std::string &Left, std::string &Right) {
  const auto Eq = Text.find('=');
  if (Eq == std::string::npos) {
    return false;
  }
  Left = Text.substr(0, Eq);
  Right = Text.substr(Eq + 1);
  return true;
}

bool CallNumber(const std::string &Text, unsigned &Call) {
  uint64_t N = 0;
  if (!Number(Text, N) || N == 0 || N > 1000) {
    return false;
  }
  Call = static_cast<unsigned>(N);
  return true;
}

const char *SetAllocFault(const std::string &V, Options &Out, AllocFault Fault) {
  unsigned Call = 0;
  if (!CallNumber(V, Call)) {
    return "a call number from 1";
  }
  Out.Config.AllocFaults[Call] = Fault;
  return nullptr;
}

// A status by name; anything that is not a name must be a number.
bool StatusValue(const std::string &Text, uint64_t &Status) {
  return Text.rfind("EFI_", 0) == 0 ? ParseStatus(Text, Status) : Number(Text, Status);
}

// One setter per option: each takes the text of one occurrence into Out and returns null, or
// what the option wants.
const char *SetTrace(const std::string &, Options &Out) {
  Out.Trace = true;
  return nullptr;
}

const char *SetQuiet(const std::string &, Options &Out) {
  Out.Quiet = true;
  return nullptr;
}

const char *SetJson(const std::string &V, Options &Out) {
  Out.JsonPath = V;
  return nullptr;
}

const char *SetBase(const std::string &V, Options &Out) {
  uint64_t N = 0;
  static_assert(PAGE_SIZE == 0x1000 && LOAD_BASE_LOWEST == 0x100000000 &&
                    LOAD_BASE_LIMIT == 0x400000000,
                "the text below names the range");
  if (!Number(V, N) || N % PAGE_SIZE != 0 || N < LOAD_BASE_LOWEST || N >= LOAD_BASE_LIMIT) {
    return "a 4 KiB aligned address from 0x100000000 below 0x400000000";
  }
  Out.Config.LoadBase = N;
  return nullptr;
}

const char *SetLoadTwice(const std::string &, Options &Out) {
  Out.Config.LoadTwice = true;
  return nullptr;
}

const char *SetStrict(const std::string &, Options &Out) {
  Out.Config.Strict = true;
  return nullptr;
}

const char *SetPllWord(const std::string &V, Options &Out) {
  return Number(V, Out.Config.PllWord) ? nullptr : "a 64-bit number";
}

// The preset depends on the configuration word: it is resolved once all are read.
const char *SetUart(const std::string &V, Options &Out) {
  Out.UartPresetName = V;
  return nullptr;
}

const char *SetTxfe(const std::string &V, Options &Out) {
  std::string L, R;
  uint64_t N = 0;
  if (V == "ready") {
    Out.Config.Txfe = TxfeMode::Ready;
  } else if (V == "stuck") {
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
    return "ready, after=N, stuck, shifting or draining";
  }
  return nullptr;
}

const char *SetBusyAfterTxfe(const std::string &V, Options &Out) {
  uint64_t N = 0;
  if (!Number(V, N) || N > 1000000000) {
    return "a number of status reads up to 1000000000";
  }
  Out.Config.BusyAfterTxfe = N;
  return nullptr;
}

const char *SetReg(const std::string &V, Options &Out) {
  std::string L, R;
  uint64_t N = 0, M = 0;
  if (!Pair(V, L, R) || !Number(L, N) || !Number(R, M) || N >= SATA_WINDOW || N % 4 != 0 ||
      M > 0xFFFFFFFF) {
    return "OFFSET=VALUE, a 4-byte aligned offset below 0x10000 and a 32-bit value";
  }
  if (Ahci::HbaRegister(N)) {
    return "the offset is an AHCI 1.3.1 register, whose power-on value AHCI 1.3.1 gives";
  }
  for (uint64_t Base : SATA_BASES) {
    Out.Config.SataRegisters[Base + N] = static_cast<uint32_t>(M);
  }
  return nullptr;
}

const char *SetFailAlloc(const std::string &V, Options &Out) {
  return SetAllocFault(V, Out, AllocFault::Fail);
}

const char *SetAllocNull(const std::string &V, Options &Out) {
  return SetAllocFault(V, Out, AllocFault::SucceedNull);
}

const char *SetAllocErrorGarbage(const std::string &V, Options &Out) {
  return SetAllocFault(V, Out, AllocFault::FailLeavingJunk);
}

const char *SetInstallStatus(const std::string &V, Options &Out) {
  std::string L, R;
  unsigned Call = 0;
  uint64_t Status = 0;
  if (!Pair(V, L, R) || !CallNumber(L, Call) || !StatusValue(R, Status)) {
    return "N=STATUS, a call number from 1 and a status name or number";
  }
  Out.Config.InstallStatuses[Call] = Status;
  return nullptr;
}

// The name closest to Name by edit distance, for a hint; empty when none is close.
std::string Closest(const std::string &Name, const std::vector<std::string> &Names) {
  std::string Best;
  size_t BestDistance = std::max<size_t>(3, Name.size() / 3) + 1;
  for (const std::string &Candidate : Names) {
    std::vector<size_t> Row(Candidate.size() + 1);
    for (size_t J = 0; J <= Candidate.size(); J++) {
      Row[J] = J;
    }
    for (size_t I = 1; I <= Name.size(); I++) {
      size_t Diagonal = Row[0];
      Row[0] = I;
      for (size_t J = 1; J <= Candidate.size(); J++) {
        const size_t Above = Row[J];
        const bool Same = std::tolower(static_cast<unsigned char>(Name[I - 1])) ==
                          std::tolower(static_cast<unsigned char>(Candidate[J - 1]));
        Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (Same ? 0 : 1)});
        Diagonal = Above;
      }
    }
    if (Row.back() < BestDistance) {
      BestDistance = Row.back();
      Best = Candidate;
    }
  }
  return Best;
}

// --fail SERVICE:N=STATUS or SERVICE:*=STATUS. The service is checked here, so that the
// refusal can name the nearest one.
const char *SetFail(const std::string &V, Options &Out) {
  static std::string Wanted;
  const size_t Eq = V.rfind('=');
  const size_t Colon = Eq == std::string::npos ? std::string::npos : V.rfind(':', Eq);
  if (Colon == std::string::npos || Colon == 0) {
    return "SERVICE:N=STATUS or SERVICE:*=STATUS, such as AllocatePages:2=EFI_OUT_OF_RESOURCES";
  }
  ServiceFault Fault;
  Fault.Service = V.substr(0, Colon);
  const std::string Call = V.substr(Colon + 1, Eq - Colon - 1), Status = V.substr(Eq + 1);
  const std::vector<std::string> Names = FaultableNames();
  if (std::find(Names.begin(), Names.end(), Fault.Service) == Names.end()) {
    // A member named without its protocol ("OutputString") is meant on one of them.
    std::string Near;
    for (const std::string &Name : Names) {
      if (Name.size() > Fault.Service.size() &&
          Name.compare(Name.size() - Fault.Service.size(), std::string::npos, Fault.Service) == 0 &&
          Name[Name.size() - Fault.Service.size() - 1] == '.') {
        Near += (Near.empty() ? "" : " or ") + Name;
      }
    }
    Near = Near.empty() ? Closest(Fault.Service, Names) : Near;
    Wanted = "'" + Fault.Service + "' is no service or protocol member the board serves" +
             (Near.empty() ? std::string() : "; did you mean " + Near + "?") +
             " (boot and runtime services by their table names, protocol members as "
             "ConOut.OutputString or BlockIo.ReadBlocks; --help lists the form)";
    return Wanted.c_str();
  }
  uint64_t N = 0;
  if (Call != "*" && (!Number(Call, N) || N == 0 || N > UINT32_MAX)) {
    return "a call number from 1, or * for every call, after the service";
  }
  Fault.Call = static_cast<unsigned>(N);
  if (!StatusValue(Status, Fault.Status)) {
    Wanted = "'" + Status + "' is no status: a name such as EFI_OUT_OF_RESOURCES or " +
             "EFI_DEVICE_ERROR, or a number";
    return Wanted.c_str();
  }
  Out.Config.Failures.push_back(std::move(Fault));
  return nullptr;
}

const char *SetPoolAlign(const std::string &V, Options &Out) {
  uint64_t N = 0;
  if (!Number(V, N) || (N != 1 && N != 2 && N != 4 && N != 8 && N != 16)) {
    return "1, 2, 4, 8 or 16";
  }
  Out.Config.PoolAlignment = static_cast<unsigned>(N);
  return nullptr;
}

const char *SetPoolGuard(const std::string &V, Options &Out) {
  if (V != "end" && V != "start") {
    return "end or start";
  }
  Out.Config.PoolGuard = V == "end" ? GuardPlacement::End : GuardPlacement::Start;
  return nullptr;
}

const char *SetBudget(const std::string &V, Options &Out) {
  uint64_t N = 0;
  if (!Number(V, N) || N == 0) {
    return "a positive instruction count";
  }
  Out.Config.InstructionBudget = N;
  return nullptr;
}

// The names are checked once all options are read (ServiceList), so the message can name the one
// that is no service.
const char *SetServices(const std::string &V, Options &Out) {
  Out.ServicesText = V;
  return nullptr;
}

// The file is read once every option is: a bad one is refused naming its fault.
const char *SetVariables(const std::string &V, Options &Out) {
  Out.VariablesPath = V;
  return V.empty() ? "a file" : nullptr;
}

const char *SetProtection(const std::string &V, Options &Out) {
  if (V != "on" && V != "off") {
    return "on or off";
  }
  Out.Config.Protection = V == "on" ? ProtectionMode::On : ProtectionMode::Off;
  return nullptr;
}

// A size in bytes, or with K, M or G (KiB, MiB, GiB) after the number: whole 64 KiB granules
// (UEFI 2.10 section 2.3.6), from 1 MiB to the 2 GiB page memory spans below 4 GiB.
const char *SetMemory(const std::string &V, Options &Out) {
  static const char *const WANTED = "a size from 1M to 2G in whole 64K (K, M or G after it)";
  std::string Digits = V;
  uint64_t Scale = 1;
  if (!Digits.empty()) {
    switch (Digits.back()) {
    case 'K':
    case 'k':
      Scale = 1ULL << 10;
      break;
    case 'M':
    case 'm':
      Scale = 1ULL << 20;
      break;
    case 'G':
    case 'g':
      Scale = 1ULL << 30;
      break;
    default:
      break;
    }
  }
  if (Scale != 1) {
    Digits.pop_back();
  }
  uint64_t N = 0;
  if (!Number(Digits, N) || N > PAGE_MEMORY_SIZE / Scale) {
    return WANTED;
  }
  const uint64_t Bytes = N * Scale;
  if (Bytes < MIN_MEMORY_SIZE || Bytes > PAGE_MEMORY_SIZE || Bytes % RUNTIME_GRANULE != 0) {
    return WANTED;
  }
  Out.Config.Memory = Bytes;
  return nullptr;
}

const char *SetGdb(const std::string &V, Options &Out) {
  uint64_t N = 0;
  if (!Number(V, N) || N > 65535) {
    return "a TCP port from 0 to 65535";
  }
  Out.GdbPort = static_cast<int>(N);
  return nullptr;
}

const char *SetSymbols(const std::string &V, Options &Out) {
  Out.SymbolFile = V;
  return nullptr;
}

const char *SetCoverage(const std::string &V, Options &Out) {
  Out.CoverageDir = V;
  return nullptr;
}

// UEFI 13.5 separates names with '\\'; '/' is taken too, and the leading separator added.
const char *SetKeys(const std::string &V, Options &Out) {
  Out.KeysText = V;
  return nullptr;
}

const char *SetDtb(const std::string &V, Options &Out) {
  Out.DeviceTreePath = V;
  return nullptr;
}

const char *VolumePath(const std::string &V, std::string &Path) {
  for (char C : V) {
    Path += C == '/' ? '\\' : C;
  }
  if (Path.front() != '\\') {
    Path.insert(Path.begin(), '\\');
  }
  for (char C : Path) {
    if (C < 0x20 || C > 0x7E) {
      return "a path of printable ASCII";
    }
  }
  return nullptr;
}

const char *SetRead(const std::string &V, Options &Out) {
  return VolumePath(V, Out.Config.ReadPath);
}

const char *SetBoot(const std::string &, Options &Out) {
  Out.Config.Boot = true;
  return nullptr;
}

// --boot-path boots the file it names: --boot is implied.
const char *SetBootPath(const std::string &V, Options &Out) {
  Out.Config.Boot = true;
  return VolumePath(V, Out.Config.BootPath);
}

// UEFI 9.1: LoadOptions as CHAR16 text; characters of the Basic Multilingual Plane only.
const char *SetLoadOptions(const std::string &V, Options &Out) {
  std::u16string Text;
  for (size_t At = 0; At < V.size();) {
    const auto Lead = static_cast<unsigned char>(V[At]);
    const size_t Length = Lead < 0x80 ? 1 : (Lead >> 5) == 0x6 ? 2 : (Lead >> 4) == 0xE ? 3 : 0;
    if (Length == 0 || At + Length > V.size()) {
      return "UTF-8 text of the Basic Multilingual Plane";
    }
    char32_t C = Length == 1 ? Lead : Length == 2 ? (Lead & 0x1F) : (Lead & 0x0F);
    for (size_t K = 1; K < Length; K++) {
      const auto Next = static_cast<unsigned char>(V[At + K]);
      if ((Next >> 6) != 0x2) {
        return "UTF-8 text of the Basic Multilingual Plane";
      }
      C = (C << 6) | (Next & 0x3F);
    }
    if (C == 0 || (C >= 0xD800 && C <= 0xDFFF)) {
      return "UTF-8 text of the Basic Multilingual Plane";
    }
    Text.push_back(static_cast<char16_t>(C));
    At += Length;
  }
  Out.Config.LoadOptions = Text;
  return nullptr;
}

// One disk property after the file name: rw, block=N or align=N. Text that names none of them
// belongs to the file name (Named false); a property with a bad value is refused.
bool DiskProperty(const std::string &Text, DiskConfig &Disk, bool &Named) {
  std::string L, R;
  uint64_t N = 0;
  Named = Text == "rw" || (Pair(Text, L, R) && (L == "block" || L == "align"));
  if (Text == "rw") {
    Disk.Writable = true;
    return true;
  }
  if (!Named || !Number(R, N) || N > 0xFFFFFFFF) {
    return false;
  }
  if (L == "align" && N != 0 && (N & (N - 1)) != 0) {
    return false; // UEFI 13.9: IoAlign is 0, 1 or a power of two
  }
  (L == "block" ? Disk.BlockSize : Disk.IoAlign) = static_cast<uint32_t>(N);
  return true;
}

bool Exists(const std::string &Path) {
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0;
}

// Whether Text, or Text up to one of its commas, names a file that exists.
bool NamesFile(const std::string &Text) {
  for (size_t Comma = Text.find(','); Comma != std::string::npos;
       Comma = Text.find(',', Comma + 1)) {
    if (Exists(Text.substr(0, Comma))) {
      return true;
    }
  }
  return Exists(Text);
}

// Text after a comma that is meant as a property: a word, with a value or not ("ro", "blocks=8"),
// unless the whole value names a file; or anything at all after the name of a file that exists.
bool MeantAsProperty(const std::string &V, const std::string &Before, const std::string &Text) {
  const size_t Eq = Text.find('=');
  const std::string Word = Text.substr(0, Eq);
  const bool Wordlike = !Word.empty() && std::all_of(Word.begin(), Word.end(), [](char C) {
    return std::isalpha(static_cast<unsigned char>(C)) != 0;
  });
  return (NamesFile(Before) && !Exists(V)) || (Wordlike && !Exists(V));
}

const char *SetDisk(const std::string &V, Options &Out) {
  static std::string Wanted;
  DiskConfig Disk;
  std::string Path = V;
  bool Bad = false;
  for (size_t Comma = Path.rfind(','); Comma != std::string::npos; Comma = Path.rfind(',')) {
    bool Named = false;
    const std::string Text = Path.substr(Comma + 1);
    if (!DiskProperty(Text, Disk, Named)) {
      if (!Named && MeantAsProperty(V, Path.substr(0, Comma), Text)) {
        Wanted = "'" + Text + "' is no disk property: block=N, align=N or rw, as in " +
                 "FILE[,block=N][,align=N][,rw]";
        return Wanted.c_str();
      }
      Bad = Named;
      break;
    }
    Path.resize(Comma);
  }
  if (Path.empty() || Bad) {
    return "FILE[,block=N][,align=N][,rw]";
  }
  static_assert(MAX_DISKS == 8, "the text names it");
  if (Out.Config.Disks.size() >= MAX_DISKS) {
    return "at most 8 disks";
  }
  Disk.Path = Path;
  Out.Config.Disks.push_back(Disk);
  return nullptr;
}

// N=FILE[,rw]: N a controller's place in the driver's table (0 to 3) or its base address.
const char *SetSata(const std::string &V, Options &Out) {
  const char *Wanted = "N=FILE[,rw], N a controller 0 to 3 or its base address";
  std::string L, Path;
  uint64_t N = 0;
  if (!Pair(V, L, Path) || !Number(L, N) || Path.empty()) {
    return Wanted;
  }
  SataConfig Sata;
  bool Found = N < std::size(SATA_BASES);
  Sata.Controller = static_cast<unsigned>(N);
  for (unsigned Index = 0; Index < std::size(SATA_BASES) && !Found; Index++) {
    if (SATA_BASES[Index] == N) {
      Sata.Controller = Index;
      Found = true;
    }
  }
  if (!Found) {
    return Wanted;
  }
  const size_t Comma = Path.rfind(',');
  if (Comma != std::string::npos && Path.substr(Comma + 1) == "rw") {
    Sata.Disk.Writable = true;
    Path.resize(Comma);
  }
  if (Path.empty()) {
    return Wanted;
  }
  for (const SataConfig &Other : Out.Config.Sata) {
    if (Other.Controller == Sata.Controller) {
      return "one disk per controller";
    }
  }
  Sata.Disk.Path = Path;
  Out.Config.Sata.push_back(Sata);
  return nullptr;
}

// One row per option, in the order of USAGE. --busy-after-txfe comes after --txfe, so that it
// wins over a preset's timing.
constexpr Registration REGISTRATIONS[] = {
    {"--trace", nullptr, false, SetTrace},
    {"--json", "FILE", false, SetJson},
    {"--quiet", nullptr, false, SetQuiet},
    {"--base", "ADDR", false, SetBase},
    {"--load-twice", nullptr, false, SetLoadTwice},
    {"--pll-word", "VALUE", false, SetPllWord},
    {"--uart", "PRESET", false, SetUart},
    {"--txfe", "MODE", false, SetTxfe},
    {"--busy-after-txfe", "N", false, SetBusyAfterTxfe},
    {"--reg", "OFFSET=VALUE", true, SetReg},
    {"--fail-alloc", "N", true, SetFailAlloc},
    {"--alloc-null", "N", true, SetAllocNull},
    {"--alloc-error-garbage", "N", true, SetAllocErrorGarbage},
    {"--install-status", "N=STATUS", true, SetInstallStatus},
    {"--fail", "SERVICE:N=STATUS", true, SetFail},
    {"--pool-align", "N", false, SetPoolAlign},
    {"--pool-guard", "end|start", false, SetPoolGuard},
    {"--budget", "N", false, SetBudget},
    {"--services", "NAME,...", false, SetServices},
    {"--protection", "on|off", false, SetProtection},
    {"--memory", "SIZE", false, SetMemory},
    {"--strict", nullptr, false, SetStrict},
    {"--gdb", "PORT", false, SetGdb},
    {"--symbols", "FILE", false, SetSymbols},
    {"--coverage", "DIR", false, SetCoverage},
    {"--disk", "FILE[,block=N][,align=N][,rw]", true, SetDisk},
    {"--sata", "N=FILE[,rw]", true, SetSata},
    {"--read", "PATH", false, SetRead},
    {"--boot", nullptr, false, SetBoot},
    {"--boot-path", "PATH", false, SetBootPath},
    {"--load-options", "TEXT", false, SetLoadOptions},
    {"--variables", "FILE", false, SetVariables},
    {"--keys", "TEXT", false, SetKeys},
    {"--dtb", "FILE", false, SetDtb},
};

// `--name=` with nothing after the sign: CLI11 would take the next argument as the value.
bool EmptyInline(const std::vector<std::string> &Args, std::string &Error) {
  for (const auto &Arg : Args) {
    if (Arg.rfind("--", 0) == 0 && Arg.size() > 2 && Arg.back() == '=') {
      Error = "empty value for " + Arg.substr(0, Arg.size() - 1);
      return true;
    }
  }
  return false;
}

// The text of CLI11's own refusals, reworded as the board's other messages are.
std::string Reword(const CLI::ParseError &Failure) {
  std::string What = Failure.what();
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&Failure) != nullptr) {
    return What.substr(0, What.find(':')) + " needs a value";
  }
  return What;
}

bool CheckValue(const Registration &Row, const std::string &V, Options &Out, std::string &Error) {
  const std::string Name = Row.Name;
  if (Row.ValueName == nullptr) {
    // CLI11 records "true" for a bare flag; anything else came as --flag=VALUE.
    if (V != "true") {
      Error = Name + " takes no value";
      return false;
    }
  } else if (V.empty()) {
    Error = "empty value for " + Name;
    return false;
  } else if (V.rfind("--", 0) == 0) {
    Error = Name + " needs a value, not the option " + V;
    return false;
  }
  if (const char *Wanted = Row.Set(V, Out)) {
    Error = "bad value for " + Name + ": '" + V + "' (" + Wanted + ")";
    return false;
  }
  return true;
}

bool ApplyAll(const CLI::App &App, Options &Out, std::string &Error) {
  for (const auto &Row : REGISTRATIONS) {
    const std::vector<std::string> Values = App.get_option(Row.Name)->results();
    if (Values.size() > 1 && !Row.Repeatable) {
      Error = std::string(Row.Name) + " given more than once";
      return false;
    }
    for (const auto &V : Values) {
      if (!CheckValue(Row, V, Out, Error)) {
        return false;
      }
    }
  }
  return true;
}

// --services: a comma-separated list of service names, each one the firmware has.
bool ServiceList(Options &Out, std::string &Error) {
  if (!Out.ServicesText) {
    return true;
  }
  std::set<std::string> Names;
  size_t Begin = 0;
  for (;;) {
    const size_t Comma = Out.ServicesText->find(',', Begin);
    const std::string Name = Out.ServicesText->substr(Begin, Comma - Begin);
    if (!IsServiceName(Name)) {
      Error = "bad value for --services: '" + Name +
              "' is no service (names as in the boot-services and runtime-services tables, such as "
              "AllocatePool or GetVariable)";
      return false;
    }
    Names.insert(Name);
    if (Comma == std::string::npos) {
      break;
    }
    Begin = Comma + 1;
  }
  Out.Config.Services = std::move(Names);
  return true;
}

// --keys: the text's keystrokes, or the escape that is malformed.
bool KeyList(Options &Out, std::string &Error) {
  if (Out.KeysText && !ParseKeys(*Out.KeysText, Out.Config.Keys, Error)) {
    Error = "bad value for --keys: '" + Printable(*Out.KeysText) + "' (" + Error + ")";
    return false;
  }
  return true;
}

bool Extras(const std::vector<std::string> &Remaining, Options &Out, std::string &Error) {
  for (const auto &Arg : Remaining) {
    if (Arg.size() > 1 && Arg[0] == '-') {
      std::vector<std::string> Known = {"--help", "--version"};
      for (const auto &Row : REGISTRATIONS) {
        Known.emplace_back(Row.Name);
      }
      const std::string Near = Closest(Arg.substr(0, Arg.find('=')), Known);
      Error = "unknown option " + Arg + (Near.empty() ? "" : " (did you mean " + Near + "?)") +
              "; efi-board --help lists every option";
      return false;
    }
  }
  Out.ImagePaths = Remaining;
  if (!Out.ImagePaths.empty()) {
    Out.ImagePath = Out.ImagePaths.front();
  }
  // Each image takes one of the board's image handles and records slots, before any boots.
  if (Out.ImagePaths.size() > MAX_IMAGES) {
    Error = std::to_string(Out.ImagePaths.size()) + " images given: the board holds " +
            std::to_string(MAX_IMAGES) + " at most";
    return false;
  }
  // Each of these is about the one image.
  const std::pair<bool, const char *> OneImage[] = {{Out.Config.LoadTwice, "--load-twice"},
                                                    {!Out.SymbolFile.empty(), "--symbols"}};
  for (const auto &[Given, Name] : OneImage) {
    if (Given && Out.ImagePaths.size() > 1) {
      Error = std::string(Name) + " takes one image, not " + std::to_string(Out.ImagePaths.size());
      return false;
    }
  }
  return true;
}

} // namespace

bool Number(const std::string &Text, uint64_t &Value) {
  const bool IsHex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const uint64_t Radix = IsHex ? 16 : 10;
  const size_t First = IsHex ? 2 : 0;
  // A leading zero would read as octal elsewhere: only 0 itself may start with one.
  if (Text.empty() || (!IsHex && Text.size() > 1 && Text[0] == '0')) {
    return false;
  }
  uint64_t Result = 0;
  for (size_t Index = First; Index < Text.size(); Index++) {
    uint64_t Digit = 0;
    if (!HexDigit(Text[Index], Digit) || Digit >= Radix || Result > (UINT64_MAX - Digit) / Radix) {
      return false;
    }
    Result = Result * Radix + Digit;
  }
  Value = Result;
  return true;
}

namespace {

bool Parse(const std::vector<std::string> &Args, Options &Out, std::string &Error) {
  if (EmptyInline(Args, Error)) {
    return false;
  }
  CLI::App App{"efi-board"};
  // The help is the hand-written USAGE: it lists the presets and modes CLI11's would not.
  App.set_help_flag();
  App.add_flag("-h,--help", Out.Help);
  App.add_flag("--version", Out.Version);
  App.allow_extras();
  for (const auto &Row : REGISTRATIONS) {
    CLI::Option *Opt = Row.ValueName ? App.add_option(Row.Name) : App.add_flag(Row.Name);
    Opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (Row.ValueName) {
      Opt->type_name(Row.ValueName)->expected(1);
    }
  }
  try {
    App.parse(std::vector<std::string>(Args.rbegin(), Args.rend()));
  } catch (const CLI::ParseError &Failure) {
    Error = Reword(Failure);
    return false;
  }
  if (!ApplyAll(App, Out, Error) || !Extras(App.remaining(), Out, Error) ||
      !ServiceList(Out, Error) ||
      (!Out.VariablesPath.empty() &&
       !ReadVariablesFile(Out.VariablesPath, Out.Config.Variables, Error)) ||
      !KeyList(Out, Error) ||
      (!Out.DeviceTreePath.empty() &&
       !ReadDeviceTree(Out.DeviceTreePath, Out.Config.DeviceTree, Error))) {
    return false;
  }
  if (Out.Help || Out.Version) {
    return true;
  }
  bool Known = false;
  Out.Config.UartRegisters = UartPreset(Out.UartPresetName, Out.Config.PllWord, Known);
  if (!Known) {
    Error = "bad value for --uart: '" + Out.UartPresetName +
            "' (reset, configured, disabled, other-line, other-divisor or other-fraction)";
    return false;
  }
  if (Out.ImagePath.empty()) {
    Error = "no image given";
    return false;
  }
  return true;
}

} // namespace

bool ParseOptions(const std::vector<std::string> &Args, Options &Out, std::string &Error) {
  if (Parse(Args, Out, Error)) {
    return true;
  }
  // The message quotes what was given: every byte of it reaches the terminal escaped, so a
  // newline cannot split the line and an escape sequence cannot reach the terminal.
  Error = Printable(Error);
  return false;
}

bool CheckLoadBase(const BoardConfig &Config, uint64_t SizeOfImage, std::string &Error) {
  return CheckLoadBase(Config, std::vector<uint64_t>{SizeOfImage}, Error);
}

bool CheckLoadBase(const BoardConfig &Config, const std::vector<uint64_t> &SizesOfImages,
                   std::string &Error) {
  // Every room but the last one whole, the last image's pages; both copies with --load-twice.
  std::vector<uint64_t> Sizes = SizesOfImages;
  if (Config.LoadTwice && Sizes.size() == 1) {
    Sizes.push_back(Sizes.front());
  }
  uint64_t Span = 0;
  for (size_t Index = 0; Index + 1 < Sizes.size(); Index++) {
    Span += LoadSlotSize(Sizes[Index]);
  }
  Span += PageUp(Sizes.back());
  const uint64_t Begin = Config.LoadBase;
  // Options keep the base below 16 GiB, SizeOfImage is 32 bits and the images few: no wrap.
  const uint64_t End = Begin + Span;
  const char *What = Config.LoadTwice   ? "the image, loaded twice,"
                     : Sizes.size() > 1 ? "the images"
                                        : "the image";
  for (const BoardRegion &R : BOARD_REGIONS) {
    if (Begin < R.End() && R.Begin < End) {
      Error = "bad value for --base: '" + Hex(Begin) + "' (" + What + " would span " + Hex(Begin) +
              "-" + Hex(End - 1) + " and overlap the board's " + R.Name + " at " + Hex(R.Begin) +
              "-" + Hex(R.End() - 1) + ")";
      return false;
    }
  }
  return true;
}

} // namespace board
