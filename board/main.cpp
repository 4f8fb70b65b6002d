// efi-board: boots a driver image on the emulated SoC and prints the boot report.
#include <fstream>
#include <iostream>

#include "board/Options.h"
#include "board/Report.h"

int main(int Argc, char **Argv) {
  using namespace board;
  Options Opts;
  std::string Error;
  if (!ParseOptions({Argv + 1, Argv + Argc}, Opts, Error)) {
    std::cerr << "efi-board: " << Error << "\n"
              << "try 'efi-board --help'\n";
    return 2;
  }
  if (Opts.Help) {
    std::cout << USAGE;
    return 0;
  }
  auto Image = LoadPeImage(Opts.ImagePath, Error);
  if (!Image) {
    std::cerr << "efi-board: " << Error << "\n";
    return 2;
  }

  const BootResult Result = Boot(*Image, Opts.Config);
  const ReportInput In{Opts.ImagePath, &*Image, &Opts.Config, &Result};
  WriteReport(std::cout, In, Opts.Trace);
  if (!Opts.JsonPath.empty()) {
    std::ofstream Json(Opts.JsonPath);
    WriteJson(Json, In);
    if (!Json) {
      std::cerr << "efi-board: cannot write " << Opts.JsonPath << "\n";
      return 2;
    }
  }
  return BootClean(Result) ? 0 : 1;
}
