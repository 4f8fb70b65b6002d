/*
 * Turns the program's arguments into an Options, driven by one table whose rows are registered
 * with CLI11 and then applied one by one. CLI11 splits the arguments; the setter named in each row
 * judges and stores the value, in table order and not command-line order. Whatever depends on
 * several options, and the lists and files that some options name, is settled only after the
 * setters have run. Work stops at the first refusal, which leaves one message in Error.
 * Separately, a load address is checked against the board's fixed regions once the sizes of the
 * images are known.
 */
#include "board/programs/Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <set>

#include "board/base/Hex.h"
#include "board/boot/SettingWords.h"
#include "board/firmware/console/Keyboard.h"
#include "board/firmware/dispatch/ServiceNames.h"
#include "board/firmware/tables/DeviceTree.h"
#include "board/loader/PeImage.h"
#include "board/programs/OptionValues.h"
#include "board/programs/VariablesFile.h"
#include "board/soc/ConfigWord.h"
#include "board/soc/SataDisk.h"

namespace board {

namespace {

using namespace optionvalues;

// The words an option takes, as its argument names them: "end|start".
template <typename T, size_t N> std::string Choice(const SettingWord<T> (&Table)[N]) {
  std::string Text;
  for (const auto &Each : Table) {
    // The bar goes in only when Text already holds a word, so none stands before the first or
    // after the last.
    Text += (Text.empty() ? "" : "|") + std::string(Each.Word);
  }
  return Text;
}

// The presets of --txfe with the timing each stands for, from their table.
std::string TxfePresetsText() {
  std::string Text;
  for (const TxfePreset &Preset : TXFE_PRESETS) {
    // A preset whose mode is AfterReads shows its read count, any other is described as "at once".
    // With AfterReads 3 and BusyAfterTxfe 2 the entry reads "NAME (TXFE after 3 reads, BUSY for 2
    // more reads)".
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
    // Only the mode that takes a count gets the unit " reads"; the others stay the bare words that
    // are typed.
    Text += (Text.empty() ? "" : ", ") + TxfeModeText(Mode) +
            (Mode.Value == TxfeMode::AfterReads ? " reads" : "");
  }
  return Text;
}

// Shared by the --uart row and by Parse's refusal of an unknown preset, so the help and the
// message list the same words.
std::string UartWords() { return WordList(UartPresets()); }

// Rows are filled by position: name, alias, argument, repeatable, help, words, default, setter. An
// empty argument makes the option a flag, both when it is registered and when its value is
// checked. ApplyAll runs the setters in this order too, so moving a row can change which of two
// options writing the same setting wins.
std::vector<OptionSpec> MakeOptionTable() {
  // These three objects are never changed, only read for their initial values, so a default shown
  // in the help follows the initialiser when that is edited.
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
      {"--coverage", nullptr, "DIR", false,
       "write how often each instruction word of each image ran into DIR/FILE/ (FILE: the "
       "image's file name), for board-coverage; DIR must be a folder",
       "", "", SetCoverage},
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
  // Built at the first call and kept until the program ends, so the span handed out, and
  // references to its rows, stay valid for callers.
  static const std::vector<OptionSpec> Table = MakeOptionTable();
  return Table;
}

namespace {

// `--name=` with nothing after the sign: CLI11 would take the next argument as the value.
bool EmptyInline(const std::vector<std::string> &Args, std::string &Error) {
  for (const auto &Arg : Args) {
    // rfind with position 0 can match only at the very start, which makes it a test for the prefix
    // "--".
    if (Arg.rfind("--", 0) == 0 && Arg.size() > 2 && Arg.back() == '=') {
      // Drops the sign for the message: "--json=" is reported as "empty value for --json".
      Error = "empty value for " + Arg.substr(0, Arg.size() - 1);
      return true;
    }
  }
  return false;
}

// The text of CLI11's own refusals, reworded as the board's other messages are.
std::string Reword(const CLI::ParseError &Failure) {
  std::string What = Failure.what();
  // Thrown when an option lacks its argument, as when --json is the last word given. Only the text
  // before the first colon, the option's name, is kept; without a colon find gives npos and the
  // whole text stays.
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&Failure) != nullptr) {
    return What.substr(0, What.find(':')) + " needs a value";
  }
  return What;
}

// Judges one occurrence of an option: first the form that flags and valued options share across
// the table, then the row's own setter. The setter therefore never sees an empty value for an
// option that takes one.
bool CheckValue(const OptionSpec &Row, const std::string &V, Options &Out, std::string &Error) {
  const std::string Name = Row.Name;
  if (Row.Argument.empty()) {
    // CLI11 records "true" for a bare flag; anything else came as --flag=VALUE.
    if (V != "true") {
      Error = Name + " takes no value";
      return false;
    }
  } else if (V.empty()) {
    // Reached by an empty argument of its own, as in --json "", which EmptyInline does not look
    // for.
    Error = "empty value for " + Name;
    return false;
  } else if (V.rfind("--", 0) == 0) {
    // In "--json --trace" the second word arrives here as the value of --json; refusing it keeps a
    // forgotten value from swallowing the next option. A single "-" passes, since --json takes it
    // for standard output. A file whose name starts with two dashes has to be written as ./--name.
    Error = Name + " needs a value, not the option " + V;
    return false;
  }
  // Null from the setter means success; any other result is the text of what the option wants,
  // quoted after the refused value.
  if (const char *Wanted = Row.Set(V, Out)) {
    Error = "bad value for " + Name + ": '" + V + "' (" + Wanted + ")";
    return false;
  }
  return true;
}

// Needs an App in which every row was registered and which has parsed, because get_option throws
// for a name it does not know. An option that was not given has no results, so its setter is not
// called and the default in Out stands. Repeated values reach the setter in the order CLI11
// recorded them.
bool ApplyAll(const CLI::App &App, Options &Out, std::string &Error) {
  for (const auto &Row : OptionTable()) {
    const std::vector<std::string> Values = App.get_option(Row.Name)->results();
    // Checked before the first setter call of the row, so a second --base is refused instead of
    // silently replacing the first. Flags are counted the same way, one result for each
    // occurrence.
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
  // Without --services the allowed set in Config is left as it was, which differs from setting an
  // empty one.
  if (!Out.ServicesText) {
    return true;
  }
  // A set, so a service named twice counts once and is no error.
  std::set<std::string> Names;
  size_t Begin = 0;
  for (;;) {
    const size_t Comma = Out.ServicesText->find(',', Begin);
    // For the last name Comma is npos, and the huge length is cut by substr to the end of the
    // text. In "AllocatePool,GetVariable" the comma is at 12, so the first name is 12 characters
    // long and the next search begins at 13, where no comma is left. A trailing comma puts Begin
    // at the text's size, which substr accepts, giving an empty name that IsServiceName judges
    // like any other.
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
  // Stored only after every name has passed, so a refused list leaves Config.Services untouched.
  Out.Config.Services = std::move(Names);
  return true;
}

// --keys: the text's keystrokes, or the escape that is malformed.
bool KeyList(Options &Out, std::string &Error) {
  if (Out.KeysText && !ParseKeys(*Out.KeysText, Out.Config.Keys, Error)) {
    // ParseKeys has put its reason in Error; the right-hand side is built in full before the
    // assignment, so the reason survives inside the parentheses.
    Error = "bad value for --keys: '" + Printable(*Out.KeysText) + "' (" + Error + ")";
    return false;
  }
  return true;
}

// Sorts out what CLI11 did not recognise: a word starting with a dash is a mistyped option, the
// rest are images. Runs after ApplyAll, because the one-image rules below read what the setters
// stored.
bool Extras(const std::vector<std::string> &Remaining, Options &Out, std::string &Error) {
  for (const auto &Arg : Remaining) {
    // A lone "-" is one character long and so counts as an image path. An image whose name starts
    // with a dash has to be given with a folder before it, as ./-name.
    if (Arg.size() > 1 && Arg[0] == '-') {
      std::vector<std::string> Known;
      for (const auto &Row : OptionTable()) {
        Known.emplace_back(Row.Name);
      }
      // Only the part before the sign is compared, so the value in "--jsno=out.json" does not add
      // to the distance from "--json". With no sign, find gives npos and the whole word is used.
      const std::string Near = Closest(Arg.substr(0, Arg.find('=')), Known);
      Error = "unknown option " + Arg + (Near.empty() ? "" : " (did you mean " + Near + "?)") +
              "; efi-board --help lists every option";
      return false;
    }
  }
  // Nothing in Remaining starts with a dash here except a lone "-". ImagePath stays empty when no
  // image was given, which Parse relies on to tell that case.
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
    // Having no image at all passes here; Parse refuses that later, when it also knows whether
    // --boot was given.
    if (Given && Out.ImagePaths.size() > 1) {
      Error = std::string(Name) + " takes one image, not " + std::to_string(Out.ImagePaths.size());
      return false;
    }
  }
  return true;
}

} // namespace

namespace {

// The order of the steps matters: the raw arguments are checked, CLI11 splits them, the setters
// run, and only then come the checks that combine several options. On failure Out may already hold
// the values of options applied before the refused one.
bool Parse(const std::vector<std::string> &Args, Options &Out, std::string &Error) {
  if (EmptyInline(Args, Error)) {
    return false;
  }
  CLI::App App{"efi-board"};
  // The help is the board's own (HelpText), made from the same table: it lists the words and
  // defaults of each option, which CLI11's would not.
  App.set_help_flag();
  // Unrecognised words then land in remaining() instead of making parse throw; Extras takes the
  // images from there and words the refusal of unknown options itself.
  App.allow_extras();
  for (const auto &Row : OptionTable()) {
    // CLI11 takes all names of an option as one comma-separated string, here "-h,--help". ApplyAll
    // looks the option up by its long name.
    const std::string Names = Row.Alias ? std::string(Row.Alias) + "," + Row.Name : Row.Name;
    CLI::Option *Opt = Row.Argument.empty() ? App.add_flag(Names) : App.add_option(Names);
    // Keeps every occurrence, so that ApplyAll can count them and refuse a repeat in the board's
    // own words, and so that repeatable options get all their values.
    Opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (!Row.Argument.empty()) {
      // One argument for each occurrence: in "--json out.json app.efi" the option stops after
      // out.json, and app.efi is left over as the image.
      Opt->type_name(Row.Argument)->expected(1);
    }
  }
  try {
    // CLI11's parse of a vector expects the arguments last first, as it takes them from the back;
    // in their given order a value would come before its option.
    App.parse(std::vector<std::string>(Args.rbegin(), Args.rend()));
  } catch (const CLI::ParseError &Failure) {
    Error = Reword(Failure);
    return false;
  }
  // ApplyAll has to come first, since the later steps read the texts and paths its setters store.
  // The chain stops at the first failure, whose message is then the one in Error. It also runs
  // before --help is looked at, so a bad value or an unknown option is refused even beside --help.
  if (!ApplyAll(App, Out, Error) || !Extras(App.remaining(), Out, Error) ||
      !ServiceList(Out, Error) ||
      (!Out.VariablesPath.empty() &&
       !ReadVariablesFile(Out.VariablesPath, Out.Config.Variables, Error)) ||
      !KeyList(Out, Error) ||
      (!Out.DeviceTreePath.empty() &&
       !ReadDeviceTree(Out.DeviceTreePath, Out.Config.DeviceTree, Error))) {
    return false;
  }
  // Leaves before the image is demanded, so --help works alone. UartRegisters has not been
  // resolved in this case.
  if (Out.Help || Out.Version) {
    return true;
  }
  bool Known = false;
  // Done after all setters because the registers depend on the configuration word, and --pll-word
  // may stand anywhere on the command line. The default name "reset" goes through here as well
  // when --uart is not given.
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
  // Reached without an image only when Config.Boot is set. The port is tested with >= 0 because -1
  // means that --gdb was not given, while 0 is a valid request for any free port.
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

// Wraps Parse so that the refusals of all its steps pass through one place before they are shown.
// Out is meant for use only when this returns true.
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
  // The braces make a vector of one element holding the size; parentheses would make one with that
  // many zeros.
  return CheckLoadBase(Config, std::vector<uint64_t>{SizeOfImage}, Error);
}

// Adds up the room the images take from LoadBase upwards and compares that range with each region
// of the board. SizesOfImages must not be empty, since the last size is read without a test.
bool CheckLoadBase(const BoardConfig &Config, const std::vector<uint64_t> &SizesOfImages,
                   std::string &Error) {
  // Every room but the last one whole, the last image's pages; both copies with --load-twice.
  std::vector<uint64_t> Sizes = SizesOfImages;
  // The second copy is treated as a second image of the same size, so the sum below needs no case
  // of its own for it.
  if (Config.LoadTwice && Sizes.size() == 1) {
    Sizes.push_back(Sizes.front());
  }
  uint64_t Span = 0;
  // Index + 1 on the left avoids subtracting from an unsigned size. With one image the loop does
  // not run and Span is just that image's pages; with sizes A and B it is LoadSlotSize(A) +
  // PageUp(B).
  for (size_t Index = 0; Index + 1 < Sizes.size(); Index++) {
    Span += LoadSlotSize(Sizes[Index]);
  }
  Span += PageUp(Sizes.back());
  const uint64_t Begin = Config.LoadBase;
  // Options keep the base below 16 GiB, SizeOfImage is 32 bits and the images few: no wrap.
  const uint64_t End = Begin + Span;
  // LoadTwice is asked first because Sizes then holds two entries for what is a single image.
  const char *What = Config.LoadTwice   ? "the image, loaded twice,"
                     : Sizes.size() > 1 ? "the images"
                                        : "the image";
  for (const BoardRegion &R : BOARD_REGIONS) {
    // Both ranges exclude their end, so touching is no overlap: an image from 0x1000 with End
    // 0x3000 may sit right below a region that begins at 0x3000. The first region of the table
    // that overlaps is the one reported.
    if (Begin < R.End() && R.Begin < End) {
      // The message shows the last byte of each range, hence End - 1: the span 0x1000 to 0x3000 is
      // written as 0x1000-0x2FFF, in the form Hex gives.
      Error = "bad value for --base: '" + Hex(Begin) + "' (" + What + " would span " + Hex(Begin) +
              "-" + Hex(End - 1) + " and overlap the board's " + R.Name + " at " + Hex(R.Begin) +
              "-" + Hex(R.End() - 1) + ")";
      return false;
    }
  }
  return true;
}

} // namespace board
