// efi-board-manual VERSION DATE FILE: writes efi-board(1) to FILE, made from the table of
// options that efi-board parses and prints --help from.
#include <fstream>
#include <iostream>

#include "board/programs/ExitStatus.h"
#include "board/programs/Options.h"

int main(int Argc, char **Argv) {
  if (Argc != 4) {
    std::cerr << "usage: efi-board-manual VERSION DATE FILE\n";
    return board::EXIT_USAGE;
  }
  std::ofstream Out(Argv[3]);
  Out << board::ManualPage(Argv[1], Argv[2]);
  Out.close();
  if (!Out) {
    std::cerr << "efi-board-manual: cannot write " << Argv[3] << "\n";
    return board::EXIT_BOARD_FAULT;
  }
  return board::EXIT_CLEAN;
}
