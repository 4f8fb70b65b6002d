// What the gnu-efi test drivers that check a disk print: one "Label 0xVALUE" line per check.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board/boot/Board.h"
#include "tests/media/MediaFixture.h"

// The "Label 0xVALUE" lines the driver printed on its first console, in order.
inline std::vector<std::pair<std::string, uint64_t>> ChecksOf(const board::BootResult &R) {
  static const std::regex Line(R"(^(\S+) 0x([0-9A-F]+)\r?$)");
  std::vector<std::pair<std::string, uint64_t>> Found;
  if (R.Console.empty()) {
    return Found;
  }
  std::istringstream In(mediatest::Utf8(R.Console[0].Text));
  std::string Text;
  while (std::getline(In, Text)) {
    std::smatch Match;
    if (std::regex_match(Text, Match, Line)) {
      Found.emplace_back(Match[1], std::stoull(Match[2], nullptr, 16));
    }
  }
  return Found;
}
