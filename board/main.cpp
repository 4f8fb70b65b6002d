// efi-board: boots a driver image on the emulated SoC and prints the boot report.
#include <fstream>
#include <iostream>

#include "board/Options.h"
#include "board/Report.h"

namespace {

// The heading stands on the first line alone. Later lines get ten spaces, the width of "Problems
// " and "Warnings  ", so the rules line up. An empty list prints nothing.
void WriteRules(std::ostream &Out, const char *Heading, const std::vector<std::string> &Rules) {
  for (size_t Index = 0; Index < Rules.size(); Index++) {
    Out << (Index == 0 ? Heading : "          ") << "memory protection: " << Rules[Index] << "\n";
  }
}

} // namespace

int main(int Argc, char **Argv) {
  using namespace board;
  Options Opts;
  std::string Error;
  if (!ParseOptions({Argv + 1, Argv + Argc}, Opts, Error)) {
    std::cerr << "efi-board: " << Error << "\n"
              << "try 'efi-board --help'\n";
    return 2;
  }
  // Tested before the image is loaded, because parsing accepts --help without an image path.
  if (Opts.Help) {
    std::cout << USAGE;
    return 0;
  }
  auto Image = LoadPeImage(Opts.ImagePath, Error);
  if (!Image) {
    std::cerr << "efi-board: " << Error << "\n";
    return 2;
  }
  // A firmware with memory protection refuses such an image before it starts it.
  const std::vector<std::string> Violations = CheckProtectionProfile(*Image);
  if (!Violations.empty() && Opts.Protection) {
    std::cout << "Boot report for " << Opts.ImagePath << "\n\n"
              << "Not started: the image breaks the memory-protection profile"
              << " (--protection off boots it anyway)\n\n";
    WriteRules(std::cout, "Problems  ", Violations);
    return 1;
  }
  // Violations still present here mean that protection is off, so the boot goes on and they are
  // only listed.
  WriteRules(std::cout, "Warnings  ", Violations);
  if (!Violations.empty()) {
    std::cout << "\n";
  }

  const BootResult Result = Boot(*Image, Opts.Config);
  const ReportInput In{Opts.ImagePath, &*Image, &Opts.Config, &Result};
  WriteReport(std::cout, In, Opts.Trace);
  if (!Opts.JsonPath.empty()) {
    std::ofstream Json(Opts.JsonPath);
    WriteJson(Json, In);
    // A failed open leaves the stream failed through the writes, so one test afterwards covers
    // opening as well. The text report is already on standard output by then.
    if (!Json) {
      std::cerr << "efi-board: cannot write " << Opts.JsonPath << "\n";
      return 2;
    }
  }
  return BootClean(Result) ? 0 : 1;
}
