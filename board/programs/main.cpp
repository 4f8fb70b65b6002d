// efi-board: boots a driver image on the emulated SoC and prints the boot report.
//
// Exit status: 0 the driver ran cleanly, 1 it misbehaved, 2 bad usage or a file that is not a
// driver image, 3 the board itself failed (an exception, an emulator error it did not expect,
// or a sanitizer report), so that a broken board never passes for a misbehaving driver.
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>

#include "board/programs/Options.h"
#include "board/report/Report.h"

namespace {
constexpr int EXIT_CLEAN = 0, EXIT_MISBEHAVED = 1, EXIT_USAGE = 2, EXIT_BOARD_FAULT = 3;

// False (with the reason on stderr) when the file opened before the boot could not be written.
bool WriteJsonFile(std::ofstream &Json, const board::Options &Opts, const board::ReportInput &In) {
  if (!Json.is_open()) {
    return true;
  }
  board::WriteJson(Json, In);
  Json.close();
  if (!Json) {
    std::cerr << "efi-board: cannot write " << Opts.JsonPath << "\n";
    return false;
  }
  return true;
}

// The report of an image the memory-protection profile refused: the rules it breaks.
void WriteRefusal(std::ostream &Out, const std::string &Path, const board::BootResult &Result) {
  Out << "Boot report for " << Path << "\n\n"
      << "Not started: the image breaks the memory-protection profile"
      << " (--protection off boots it anyway)\n\n";
  const auto Rules = board::Texts(Result, board::NoteLevel::Problem);
  for (size_t Index = 0; Index < Rules.size(); Index++) {
    Out << (Index == 0 ? "Problems  " : "          ") << Rules[Index] << "\n";
  }
}

// The debug copy: as given, else X.debug.efi beside X.efi when there is one, else none.
std::string SymbolFileFor(const board::Options &Opts) {
  if (!Opts.SymbolFile.empty()) {
    return Opts.SymbolFile;
  }
  const std::string &Path = Opts.ImagePath;
  const size_t Dot = Path.rfind('.');
  if (Dot == std::string::npos || Path.find('/', Dot) != std::string::npos) {
    return {};
  }
  const std::string Beside = Path.substr(0, Dot) + ".debug" + Path.substr(Dot);
  return std::ifstream(Beside).good() ? Beside : std::string();
}

int BootAndReport(const board::Options &Opts) {
  using namespace board;
  std::string Error;
  auto Image = LoadPeImage(Opts.ImagePath, Error);
  if (!Image || !CheckLoadBase(Opts.Config, Image->SizeOfImage, Error)) {
    std::cerr << "efi-board: " << Error << "\n";
    return EXIT_USAGE;
  }
  // The output file is opened before the boot: a target that cannot be written is a bad
  // option, said at once, not after a whole report.
  std::ofstream Json;
  if (!Opts.JsonPath.empty()) {
    Json.open(Opts.JsonPath);
    if (!Json) {
      std::cerr << "efi-board: cannot write " << Opts.JsonPath << ": " << std::strerror(errno)
                << "\n";
      return EXIT_USAGE;
    }
  }
  // The boot applies the memory-protection profile: a refused image has no runs to report.
  const std::string Symbols = SymbolFileFor(Opts);
  const BootResult Result =
      Opts.GdbPort < 0
          ? Boot(*Image, Opts.Config)
          : DebugBoot(*Image, Opts.Config, {static_cast<uint16_t>(Opts.GdbPort), Symbols, -1});
  if (!Result.Started) {
    WriteRefusal(std::cout, Opts.ImagePath, Result);
    return WriteJsonFile(Json, Opts,
                         {Opts.ImagePath, &*Image, &Opts.Config, &Result, nullptr, false})
               ? EXIT_MISBEHAVED
               : EXIT_USAGE;
  }
  SourceMap Sources;
  if (!Symbols.empty() && !Sources.Load(Symbols, *Image, Result, Error)) {
    std::cerr << "efi-board: no source lines from " << Symbols << ": " << Error << "\n";
  }
  const ReportInput In{Opts.ImagePath, &*Image, &Opts.Config, &Result,
                       Sources.Empty() ? nullptr : &Sources};
  WriteReport(std::cout, In, Opts.Trace);
  if (!WriteJsonFile(Json, Opts, In)) {
    return EXIT_USAGE;
  }
  if (const std::string Fault = BoardFaultOf(Result); !Fault.empty()) {
    std::cerr << "efi-board: " << Fault << "\n";
  }
  return ExitStatusOf(Result);
}
} // namespace

// A sanitizer report is a fault of the board (or of the host code it runs), never of the
// driver: make it exit 3 rather than the sanitizers' default 1.
extern "C" const char *__asan_default_options() { return "exitcode=3"; }
extern "C" const char *__ubsan_default_options() { return "exitcode=3:print_stacktrace=1"; }

int main(int Argc, char **Argv) {
  board::Options Opts;
  std::string Error;
  if (!board::ParseOptions({Argv + 1, Argv + Argc}, Opts, Error)) {
    // One line and nothing on standard output: a script sees the refusal, not a report.
    std::cerr << "efi-board: " << Error << "\n";
    return EXIT_USAGE;
  }
  if (Opts.Help) {
    std::cout << board::USAGE;
    return EXIT_CLEAN;
  }
  try {
    return BootAndReport(Opts);
  } catch (const std::exception &Failure) {
    std::cout.flush();
    std::cerr << "efi-board: board fault: " << Failure.what() << "\n";
    return EXIT_BOARD_FAULT;
  } catch (...) {
    std::cerr << "efi-board: board fault: unknown exception\n";
    return EXIT_BOARD_FAULT;
  }
}
