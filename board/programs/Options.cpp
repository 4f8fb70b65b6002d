#include "board/programs/Options.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "board/base/Hex.h"
#include "board/boot/SettingWords.h"
#include "board/firmware/console/Keyboard.h"
#include "board/firmware/dispatch/ServiceNames.h"
#include "board/firmware/tables/DeviceTree.h"
#include "board/loader/PeImage.h"
#include "board/programs/VariablesFile.h"
#include "board/soc/ConfigWord.h"
#include "board/soc/SataDisk.h"

namespace board {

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
  static const std::string Wanted = "a " + std::to_string(PAGE_SIZE / 1024) +
                                    " KiB aligned address from " + Hex(LOAD_BASE_LOWEST) +
                                    " below " + Hex(LOAD_BASE_LIMIT);
  uint64_t N = 0;
  if (!Number(V, N) || N % PAGE_SIZE != 0 || N < LOAD_BASE_LOWEST || N >= LOAD_BASE_LIMIT) {
    return Wanted.c_str();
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

// A mode as it is written: after takes its count (after=N).
std::string TxfeModeText(const SettingWord<TxfeMode> &Mode) {
  return std::string(Mode.Word) + (Mode.Value == TxfeMode::AfterReads ? "=N" : "");
}

// The modes and the presets, as --txfe takes them: "ready, after=N, stuck, shifting or draining".
std::string TxfeWords() {
  std::vector<std::string> Words;
  for (const auto &Mode : TXFE_MODES) {
    Words.push_back(TxfeModeText(Mode));
  }
  for (const TxfePreset &Preset : TXFE_PRESETS) {
    Words.emplace_back(Preset.Word);
  }
  std::string Text;
  for (size_t Index = 0; Index < Words.size(); Index++) {
    Text += (Index == 0 ? "" : Index + 1 == Words.size() ? " or " : ", ") + Words[Index];
  }
  return Text;
}

const char *SetTxfe(const std::string &V, Options &Out) {
  static const std::string Wanted = TxfeWords();
  std::string L, R;
  const bool Counted = Pair(V, L, R);
  const auto Mode = ValueOf(TXFE_MODES, Counted ? L : V);
  if (Mode && (*Mode == TxfeMode::AfterReads) == Counted &&
      (!Counted || Number(R, Out.Config.TxfeAfterReads))) {
    Out.Config.Txfe = *Mode;
    return nullptr;
  }
  for (const TxfePreset &Preset : TXFE_PRESETS) {
    if (V == Preset.Word) {
      Out.Config.Txfe = Preset.Mode;
      Out.Config.TxfeAfterReads = Preset.AfterReads;
      Out.Config.BusyAfterTxfe = Preset.BusyAfterTxfe;
      return nullptr;
    }
  }
  return Wanted.c_str();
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

// The words of a table as a sentence lists them: "end or start".
template <typename T, size_t N> std::string Words(const SettingWord<T> (&Table)[N]) {
  return WordList(std::span<const SettingWord<T>>(Table));
}

// One of Table's words into Value; else what the option takes (Wanted, the words).
template <typename T, size_t N>
const char *SetWord(const SettingWord<T> (&Table)[N], const std::string &V, T &Value,
                    const std::string &Wanted) {
  const auto Found = ValueOf(Table, V);
  if (!Found) {
    return Wanted.c_str();
  }
  Value = *Found;
  return nullptr;
}

// A number, as every numeric option takes it, that is one of the alignments the pool lays out.
const char *SetPoolAlign(const std::string &V, Options &Out) {
  static const std::string Wanted = Words(POOL_ALIGNMENTS);
  uint64_t N = 0;
  for (const auto &Alignment : POOL_ALIGNMENTS) {
    if (Number(V, N) && N == Alignment.Value) {
      Out.Config.PoolAlignment = Alignment.Value;
      return nullptr;
    }
  }
  return Wanted.c_str();
}

const char *SetPoolGuard(const std::string &V, Options &Out) {
  static const std::string Wanted = Words(POOL_GUARDS);
  return SetWord(POOL_GUARDS, V, Out.Config.PoolGuard, Wanted);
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
  static const std::string Wanted = Words(PROTECTION_MODES);
  return SetWord(PROTECTION_MODES, V, Out.Config.Protection, Wanted);
}

// A size in bytes, or with K, M or G (KiB, MiB, GiB) after the number: whole 64 KiB granules
// (UEFI 2.10 section 2.3.6), from 1 MiB to the 2 GiB page memory spans below 4 GiB.
// A size as --memory takes it: with the largest of G, M and K that divides it.
std::string SizeText(uint64_t Bytes) {
  for (const auto &[Shift, Unit] : {std::pair{30, "G"}, std::pair{20, "M"}, std::pair{10, "K"}}) {
    if (Bytes != 0 && Bytes % (1ULL << Shift) == 0) {
      return std::to_string(Bytes >> Shift) + Unit;
    }
  }
  return std::to_string(Bytes);
}

// The range --memory takes: "1M to 2G in whole 64K".
std::string MemoryRange() {
  return SizeText(MIN_MEMORY_SIZE) + " to " + SizeText(PAGE_MEMORY_SIZE) + " in whole " +
         SizeText(RUNTIME_GRANULE);
}

const char *SetMemory(const std::string &V, Options &Out) {
  static const std::string Wanted = "a size from " + MemoryRange() + " (K, M or G after it)";
  const char *const WANTED = Wanted.c_str();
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

// What --disk and --sata take, as --help and their refusals write it.
constexpr const char *DISK_FORM = "FILE[,block=N][,align=N][,rw]";
constexpr const char *SATA_FORM = "N=FILE[,rw]";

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
                 std::string(DISK_FORM);
        return Wanted.c_str();
      }
      Bad = Named;
      break;
    }
    Path.resize(Comma);
  }
  if (Path.empty() || Bad) {
    return DISK_FORM;
  }
  static const std::string AtMost = "at most " + std::to_string(MAX_DISKS) + " disks";
  if (Out.Config.Disks.size() >= MAX_DISKS) {
    return AtMost.c_str();
  }
  Disk.Path = Path;
  Out.Config.Disks.push_back(Disk);
  return nullptr;
}

// The controllers' places in the driver's table: "0 to 3".
std::string ControllerRange() { return "0 to " + std::to_string(std::size(SATA_BASES) - 1); }

// N=FILE[,rw]: N a controller's place in the driver's table (0 to 3) or its base address.
const char *SetSata(const std::string &V, Options &Out) {
  static const std::string Text =
      std::string(SATA_FORM) + ", N a controller " + ControllerRange() + " or its base address";
  const char *Wanted = Text.c_str();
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

const char *SetHelp(const std::string &, Options &Out) {
  Out.Help = true;
  return nullptr;
}

const char *SetVersion(const std::string &, Options &Out) {
  Out.Version = true;
  return nullptr;
}

// The words an option takes, as its argument names them: "end|start".
template <typename T, size_t N> std::string Choice(const SettingWord<T> (&Table)[N]) {
  std::string Text;
  for (const auto &Each : Table) {
    Text += (Text.empty() ? "" : "|") + std::string(Each.Word);
  }
  return Text;
}

// The presets of --txfe with the timing each stands for, from their table.
std::string TxfePresetsText() {
  std::string Text;
  for (const TxfePreset &Preset : TXFE_PRESETS) {
    Text += std::string(Text.empty() ? "" : ", ") + Preset.Word + " (TXFE " +
            (Preset.Mode == TxfeMode::AfterReads
                 ? "after " + std::to_string(Preset.AfterReads) + " reads"
                 : std::string("at once")) +
            ", BUSY for " + std::to_string(Preset.BusyAfterTxfe) + " more reads)";
  }
  return Text;
}

// The modes of --txfe, after=N with what N counts: "ready, after=N reads, stuck".
std::string TxfeModesText() {
  std::string Text;
  for (const auto &Mode : TXFE_MODES) {
    Text += (Text.empty() ? "" : ", ") + TxfeModeText(Mode) +
            (Mode.Value == TxfeMode::AfterReads ? " reads" : "");
  }
  return Text;
}

std::string UartWords() { return WordList(UartPresets()); }

std::vector<OptionSpec> MakeOptionTable() {
  const BoardConfig Defaults;
  const DiskConfig Disk;
  const Options Given;
  // One row per option, in the order --help lists them. --busy-after-txfe comes after --txfe,
  // so that it wins over a preset's timing.
  return {
      {"--trace", nullptr, "", false, "list every device access, service call and pool store", "",
       "", SetTrace},
      {"--json", nullptr, "FILE", false,
       "write the whole run as JSON to FILE; - writes it alone to standard output, the report "
       "then to standard error (a file named - is ./-)",
       "", "", SetJson},
      {"--quiet", nullptr, "", false, "leave the report out (problems still set the exit status)",
       "", "", SetQuiet},
      {"--base", nullptr, "ADDR", false, "load address", "", Hex(Defaults.LoadBase), SetBase},
      {"--load-twice", nullptr, "", false,
       "load and start the image a second time on the same board", "", "", SetLoadTwice},
      {"--pll-word", nullptr, "VALUE", false,
       "SoC configuration word at " + Hex(SOC_CONFIG_WORD, 8), "",
       Hex(Defaults.PllWord) + ": ratio " + std::to_string(PllRatio(Defaults.PllWord)), SetPllWord},
      {"--uart", nullptr, "PRESET", false, "UART at power-on", UartWords(), Given.UartPresetName,
       SetUart},
      {"--txfe", nullptr, "MODE", false, "UARTFR.TXFE",
       TxfeModesText() + "; presets with BUSY timing: " + TxfePresetsText(),
       WordOf(TXFE_MODES, Defaults.Txfe), SetTxfe},
      {"--busy-after-txfe", nullptr, "N", false,
       "UARTFR.BUSY stays set for N status reads after TXFE sets, while the last character "
       "shifts out",
       "", std::to_string(Defaults.BusyAfterTxfe), SetBusyAfterTxfe},
      {"--reg", nullptr, "OFFSET=VALUE", true, "power-on value of a register in every SATA block",
       "", "", SetReg},
      {"--fail-alloc", nullptr, "N", true, "the N-th AllocatePool fails with EFI_OUT_OF_RESOURCES",
       "", "", SetFailAlloc},
      {"--alloc-null", nullptr, "N", true, "the N-th AllocatePool succeeds with a null buffer", "",
       "", SetAllocNull},
      {"--alloc-error-garbage", nullptr, "N", true,
       "the N-th AllocatePool fails and leaves a junk pointer", "", "", SetAllocErrorGarbage},
      {"--install-status", nullptr, "N=STATUS", true,
       "the N-th InstallMultipleProtocolInterfaces returns STATUS (a name such as "
       "EFI_ALREADY_STARTED, or a number)",
       "", "", SetInstallStatus},
      {"--fail", nullptr, "SERVICE:N=STATUS", true,
       "the N-th call (* for every call) of SERVICE returns STATUS without doing its work or "
       "writing its out-values: a boot or runtime service by its table name (AllocatePages, "
       "SetVariable) or a protocol member the board serves, named as the calls list names it "
       "(ConOut.OutputString, BlockIo.ReadBlocks); STATUS a name such as EFI_OUT_OF_RESOURCES, "
       "or a number (a fault whose call never comes is a warning). --fail-alloc N is --fail "
       "AllocatePool:N=EFI_OUT_OF_RESOURCES",
       "", "", SetFail},
      {"--pool-align", nullptr, "N", false, "alignment of every pool buffer",
       Words(POOL_ALIGNMENTS), std::to_string(Defaults.PoolAlignment), SetPoolAlign},
      {"--pool-guard", nullptr, Choice(POOL_GUARDS), false,
       "side of every pool buffer its unmapped guard page is on", Words(POOL_GUARDS),
       WordOf(POOL_GUARDS, Defaults.PoolGuard), SetPoolGuard},
      {"--budget", nullptr, "N", false, "instruction budget per entry", "",
       std::to_string(Defaults.InstructionBudget), SetBudget},
      {"--services", nullptr, "NAME,...", false,
       "the only services the image may call, named as in the boot-services and "
       "runtime-services tables (AllocatePool, GetVariable,...); a call of any other is a "
       "problem naming it",
       "", "every service", SetServices},
      {"--protection", nullptr, Choice(PROTECTION_MODES), false,
       std::string(WordOf(PROTECTION_MODES, ProtectionMode::On)) +
           ": an image that breaks the memory-protection profile is not started; " +
           WordOf(PROTECTION_MODES, ProtectionMode::Off) +
           ": it boots, each broken rule a warning; by default it boots with one warning "
           "naming the rules",
       "", "", SetProtection},
      {"--memory", nullptr, "SIZE", false,
       "conventional memory for AllocatePages: bytes, or K, M or G after the number; " +
           MemoryRange(),
       "", SizeText(Defaults.Memory), SetMemory},
      {"--strict", nullptr, "", false,
       "a harmless misuse (FreePool(NULL), UnloadImage of an image unloaded already) is a "
       "problem, not a warning",
       "", "", SetStrict},
      {"--gdb", nullptr, "PORT", false,
       "wait on 127.0.0.1:PORT (0: a free one) for gdb before the entry's first instruction; "
       "problems stop in the debugger",
       "", "", SetGdb},
      {"--symbols", nullptr, "FILE", false,
       "the image's debug copy: a PE copy with DWARF or a gnu-efi ELF, for source lines in the "
       "trace, the report and the JSON; refused unless its sections are the image's",
       "", "IMAGE.debug.efi, else IMAGE.so, beside each image", SetSymbols},
      {"--disk", nullptr, DISK_FORM, true,
       "a disk with block I/O and disk I/O over FILE, up to " + std::to_string(MAX_DISKS) +
           ": block size N (a power of two from " + std::to_string(DISK_MIN_BLOCK) + " to " +
           std::to_string(DISK_MAX_BLOCK) + ", default " + std::to_string(Disk.BlockSize) +
           ") that divides the file, buffers aligned to N (default " +
           std::to_string(Disk.IoAlign) +
           ": anywhere); read-only unless rw, and then the file is opened read-only; with rw "
           "writes go to the file",
       "", "", SetDisk},
      {"--sata", nullptr, SATA_FORM, true,
       "a SATA disk over FILE (" + std::to_string(ata::SECTOR_SIZE) +
           "-byte sectors) on port 0 of controller N: " + ControllerRange() +
           " in the driver's table order, or the controller's base address (one per "
           "controller); read-only unless rw, and then writes go to the file",
       "", "", SetSata},
      {"--read", nullptr, "PATH", false,
       "read PATH (\\DIR\\FILE; / also separates) whole through the file system a driver puts "
       "on a disk; its size and SHA-256 are reported",
       "", "", SetRead},
      {"--boot", nullptr, "", false,
       "after the images and the driver model, boot as a machine does (UEFI chapter 3): "
       "BootOrder's Boot#### options from the variable store, else \\EFI\\BOOT\\BOOTAA64.EFI on "
       "each volume; with no IMAGE it boots from the disks alone",
       "", "", SetBoot},
      {"--boot-path", nullptr, "PATH", false,
       "boot PATH from the first volume that holds it (implies --boot)", "", "", SetBootPath},
      {"--load-options", nullptr, "TEXT", false, "the booted image's LoadOptions, as CHAR16 text",
       "", "", SetLoadOptions},
      {"--variables", nullptr, "FILE", false,
       "the variable store at power-on, from a JSON file: {\"variables\": [{\"name\": \"Lang\", "
       "\"guid\": \"8BE4DF61-...\", \"attributes\": [\"NV\", \"BS\", \"RT\"], \"data\": "
       "\"656E6700\"}]}",
       "", "", SetVariables},
      {"--keys", nullptr, "TEXT", false,
       "keystrokes for ConIn, read in order: printable ASCII as typed; \\n or \\r Enter, \\t "
       "Tab, \\b Backspace, \\e Escape, \\\\ and \\{ themselves; {up} {down} {left} {right} "
       "{home} {end} {insert} {delete} {pgup} {pgdn} {F1}..{F12} {esc} {enter} {tab} "
       "{backspace} {space}; a wait for a key when none is left ends the run cleanly",
       "", "", SetKeys},
      {"--dtb", nullptr, "FILE", false,
       "a flattened device tree, checked with libfdt (header, size, structure) and installed as "
       "the EFI_DTB_TABLE_GUID configuration table, in EfiACPIReclaimMemory",
       "", "", SetDtb},
      {"--version", nullptr, "", true, "the board's version and the emulator library's", "", "",
       SetVersion, true},
      {"--help", "-h", "", true, "this text", "", "", SetHelp, true},
  };
}

} // namespace

std::span<const OptionSpec> OptionTable() {
  static const std::vector<OptionSpec> Table = MakeOptionTable();
  return Table;
}

namespace {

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

bool CheckValue(const OptionSpec &Row, const std::string &V, Options &Out, std::string &Error) {
  const std::string Name = Row.Name;
  if (Row.Argument.empty()) {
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
  for (const auto &Row : OptionTable()) {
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
      std::vector<std::string> Known;
      for (const auto &Row : OptionTable()) {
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
                                                    {Out.GdbPort >= 0, "--gdb"},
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
  // The help is the board's own (HelpText), made from the same table: it lists the words and
  // defaults of each option, which CLI11's would not.
  App.set_help_flag();
  App.allow_extras();
  for (const auto &Row : OptionTable()) {
    const std::string Names = Row.Alias ? std::string(Row.Alias) + "," + Row.Name : Row.Name;
    CLI::Option *Opt = Row.Argument.empty() ? App.add_flag(Names) : App.add_option(Names);
    Opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (!Row.Argument.empty()) {
      Opt->type_name(Row.Argument)->expected(1);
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
    Error = "bad value for --uart: '" + Out.UartPresetName + "' (" + UartWords() + ")";
    return false;
  }
  // --boot may boot from the disks alone; what is about the one image needs one.
  if (Out.ImagePath.empty() && !Out.Config.Boot) {
    Error = "no image given";
    return false;
  }
  const std::pair<bool, const char *> NeedImage[] = {{Out.Config.LoadTwice, "--load-twice"},
                                                     {Out.GdbPort >= 0, "--gdb"},
                                                     {!Out.SymbolFile.empty(), "--symbols"}};
  for (const auto &[Given, Name] : NeedImage) {
    if (Given && Out.ImagePath.empty()) {
      Error = std::string(Name) + " needs an image on the command line";
      return false;
    }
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
