// The values of the board's options: one setter per option, each taking the text of one
// occurrence into the options, and the numbers every numeric option takes. The words they
// accept come from the board's tables (board/boot/SettingWords.h), the limits from its
// constants; the option table (Options.cpp) names each setter.
#include "board/programs/OptionValues.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "board/base/Hex.h"
#include "board/firmware/dispatch/ServiceNames.h"
#include "board/loader/PeImage.h"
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

namespace optionvalues {

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

// A size in bytes, or with K, M or G (KiB, MiB, GiB) after the number: whole 64 KiB granules
// (UEFI 2.10 section 2.3.6), from 1 MiB to the 2 GiB page memory spans below 4 GiB.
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

const char *SetCoverage(const std::string &V, Options &Out) {
  Out.CoverageDir = V;
  return nullptr;
}

const char *SetKeys(const std::string &V, Options &Out) {
  Out.KeysText = V;
  return nullptr;
}

const char *SetDtb(const std::string &V, Options &Out) {
  Out.DeviceTreePath = V;
  return nullptr;
}

namespace {

// UEFI 13.5 separates names with '\\'; '/' is taken too, and the leading separator added.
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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace optionvalues

} // namespace board
