// --help and efi-board(1), both made from the option table and the exit statuses' table, as
// the one place each option and each status is written.
#include <sstream>

#include "board/programs/ExitStatus.h"
#include "board/programs/Options.h"

namespace board {

namespace {

const char *const SYNOPSIS = "efi-board [options] IMAGE.efi [IMAGE.efi...]";
const char *const SUMMARY =
    "Boots UEFI boot-service driver images on the emulated SoC and prints a boot report: each "
    "image loaded and started in the order given, then every driver connected.";
// The rules every option follows, after the table.
const char *const NOTES[] = {
    "Numbers are decimal or 0x hexadecimal. Every other option may be given once.",
    "Ctrl-C (SIGINT) ends the boot where it is and prints the report so far (exit 130).",
};

// The manual's own sections.
const char *const NAME = "boot AArch64 UEFI images on an emulated SoC and report what they did";
const char *const DESCRIPTION =
    "loads each PE32+ AArch64 UEFI image given, in order, on an emulated AArch64 CPU with "
    "modelled UEFI firmware (boot services, runtime services, a protocol database and the driver "
    "model), a PL011 UART, the SoC configuration word and four SATA controller windows, starts "
    "it, connects every driver and prints a boot report: what the image programmed, published, "
    "allocated and called, and every problem with its class and the pc of the instruction that "
    "caused it.";
const char *const ENVIRONMENT =
    "reads no environment variables: everything it does is set by its options.";
struct Example {
  const char *Command;
  const char *What;
};
const Example EXAMPLES[] = {
    {"efi-board build/image/SataAhciDxe.efi", "boot the driver built here and print its report"},
    {"efi-board --protection off HelloDriver.efi",
     "boot a gnu-efi driver (gnu-efi images carry no NX_COMPAT)"},
    {"efi-board --trace --json run.json --fail-alloc 3 SataAhciDxe.efi",
     "the third AllocatePool fails; every access and call listed; the run as JSON"},
    {"efi-board --json - --quiet HelloDriver.efi | jq .runs", "the JSON alone, for jq"},
    {"efi-board --gdb 1234 SataAhciDxe.efi",
     "wait for gdb-multiarch on 127.0.0.1:1234 before the first instruction"},
};
const char *const SEE_ALSO =
    "The project's docs/board.md, docs/report.md and docs/command-line.md.";

// What --help and the manual say of an option: its help, the words it takes, its default.
std::string Described(const OptionSpec &Row) {
  return Row.Help + (Row.Words.empty() ? "" : ": " + Row.Words) +
         (Row.Default.empty() ? "" : " (default " + Row.Default + ")") +
         (Row.Repeatable && !Row.Argument.empty() ? " (repeatable)" : "");
}

// Text broken into lines of at most Width columns, each after Indent spaces but the first;
// a word longer than a line has one of its own.
std::string Wrapped(const std::string &Text, size_t Indent, size_t First, size_t Width) {
  std::istringstream Words(Text);
  std::string Out, Word;
  size_t Column = First;
  bool LineEmpty = true;
  while (Words >> Word) {
    if (!LineEmpty && Column + 1 + Word.size() > Width) {
      Out += "\n" + std::string(Indent, ' ');
      Column = Indent;
      LineEmpty = true;
    }
    Out += (LineEmpty ? "" : " ") + Word;
    Column += (LineEmpty ? 0 : 1) + Word.size();
    LineEmpty = false;
  }
  return Out;
}

// --help's columns: the option from column 3, its text from column 28, lines of 92 columns.
constexpr size_t HELP_INDENT = 27, HELP_WIDTH = 92;

std::string ExitLine() {
  std::string Text = "Exit status:";
  for (size_t Index = 0; Index < std::size(EXIT_STATUSES); Index++) {
    Text += " " + std::to_string(EXIT_STATUSES[Index].Code) + " " + EXIT_STATUSES[Index].Name +
            (Index + 1 == std::size(EXIT_STATUSES) ? "." : ",");
  }
  return Text;
}

// Text for a man(7) text line: a backslash written \e, an option's hyphens \- (a minus, so
// that the name can be copied), a line that would start a request kept as text.
std::string Roff(const std::string &Text) {
  std::string Out;
  bool InOption = false;
  for (size_t Index = 0; Index < Text.size(); Index++) {
    const char C = Text[Index];
    if (Index == 0 || Text[Index - 1] == ' ' || Text[Index - 1] == '(') {
      InOption = C == '-';
    }
    if (C == '\\') {
      Out += "\\e";
    } else if (C == '-' && InOption) {
      Out += "\\-";
    } else {
      Out += C;
    }
  }
  if (!Out.empty() && (Out[0] == '.' || Out[0] == '\'')) {
    Out.insert(0, "\\&");
  }
  return Out;
}

std::string Bold(const std::string &Text) { return "\\fB" + Roff(Text) + "\\fR"; }
std::string Italic(const std::string &Text) { return "\\fI" + Roff(Text) + "\\fR"; }

} // namespace

std::string HelpText() {
  std::string Out = std::string("Usage: ") + SYNOPSIS + "\n" + Wrapped(SUMMARY, 0, 0, HELP_WIDTH) +
                    "\n\nOptions:\n";
  bool Apart = false;
  for (const OptionSpec &Row : OptionTable()) {
    if (Row.AboutTheProgram && !Apart) {
      Out += "\n";
      Apart = true;
    }
    std::string Left = std::string("  ") + (Row.Alias ? std::string(Row.Alias) + ", " : "") +
                       Row.Name + (Row.Argument.empty() ? "" : " " + Row.Argument);
    // An option too long for its column has its text on the next line.
    if (Left.size() + 2 > HELP_INDENT) {
      Left += "\n" + std::string(HELP_INDENT, ' ');
    } else {
      Left.resize(HELP_INDENT, ' ');
    }
    Out += Left + Wrapped(Described(Row), HELP_INDENT, HELP_INDENT, HELP_WIDTH) + "\n";
  }
  Out += "\n";
  for (const char *Note : NOTES) {
    Out += Wrapped(Note, 0, 0, HELP_WIDTH) + "\n";
  }
  return Out + Wrapped(ExitLine(), 0, 0, HELP_WIDTH) + "\n";
}

std::string ManualPage(const std::string &Version, const std::string &Date) {
  std::string Out = ".TH EFI-BOARD 1 \"" + Date + "\" \"efi-board " + Version +
                    "\" \"User Commands\"\n.SH NAME\nefi-board \\- " + Roff(NAME) +
                    "\n.SH SYNOPSIS\n.B efi-board\n[\\fIoptions\\fR] \\fIIMAGE.efi\\fR "
                    "[\\fIIMAGE.efi\\fR...]\n.SH DESCRIPTION\n.B efi-board\n" +
                    Roff(DESCRIPTION) + "\n";
  for (const char *Note : NOTES) {
    Out += ".PP\n" + Roff(Note) + "\n";
  }
  Out += ".SH OPTIONS\n";
  for (const OptionSpec &Row : OptionTable()) {
    Out += ".TP\n" + (Row.Alias ? Bold(Row.Alias) + ", " : std::string()) + Bold(Row.Name) +
           (Row.Argument.empty() ? "" : " " + Italic(Row.Argument)) + "\n" + Roff(Described(Row)) +
           "\n";
  }
  Out += ".SH \"EXIT STATUS\"\n";
  for (const ExitCode &Status : EXIT_STATUSES) {
    Out += ".TP\n.B " + std::to_string(Status.Code) + "\n" + Roff(Status.Meaning) + "\n";
  }
  Out += ".SH ENVIRONMENT\n.B efi-board\n" + Roff(ENVIRONMENT) + "\n.SH EXAMPLES\n";
  for (const Example &Each : EXAMPLES) {
    Out += ".TP\n.B " + Roff(Each.Command) + "\n" + Roff(Each.What) + "\n";
  }
  return Out + ".SH \"SEE ALSO\"\n" + Roff(SEE_ALSO) + "\n";
}

} // namespace board
