// Booting a gnu-efi test image through efi-board and reading back its "Label 0xVALUE" lines,
// for the tests of the platform's protocols and tables.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BoardFixture.h"

namespace platformtest {

constexpr uint64_t ERROR_BIT = 0x8000000000000000ULL;
constexpr uint64_t SUCCESS = 0;
constexpr uint64_t INVALID_PARAMETER = ERROR_BIT | 2;
constexpr uint64_t UNSUPPORTED = ERROR_BIT | 3;
constexpr uint64_t BUFFER_TOO_SMALL = ERROR_BIT | 5;
constexpr uint64_t NOT_READY = ERROR_BIT | 6;
constexpr uint64_t OUT_OF_RESOURCES = ERROR_BIT | 9;
constexpr uint64_t NOT_FOUND = ERROR_BIT | 14;
constexpr uint64_t YES = 1;

using Checks = std::vector<std::pair<std::string, uint64_t>>;

struct Boot {
  boardtest::Command Run;
  nlohmann::json Json;
  std::string ConOut;
  Checks Found;
};

// Runs gnu-efi image Name with Args (--protection off: gnu-efi images have no NX_COMPAT).
inline Boot BootImage(const boardtest::ScratchDir &Dir, const std::string &Name,
                      const std::vector<std::string> &Args) {
  const std::string JsonFile = Dir.File("run.json");
  std::vector<std::string> Argv = {"--protection", "off", "--json", JsonFile};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  Argv.push_back(std::string(GNUEFI_DIR) + "/" + Name + ".efi");
  Boot B{boardtest::RunBoard(Argv), {}, {}, {}};
  std::ifstream In(JsonFile);
  const std::string Text{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  B.Json = nlohmann::json::parse(Text, nullptr, false);
  if (B.Json.is_object() && B.Json.contains("console"))
    B.ConOut = B.Json["console"]["ConOut"].value("text", "");
  static const std::regex Line(R"(^\s*(\S+) 0x([0-9A-F]+)\r?$)");
  std::istringstream Lines(B.ConOut);
  std::string L;
  while (std::getline(Lines, L)) {
    std::smatch Match;
    if (std::regex_match(L, Match, Line))
      B.Found.emplace_back(Match[1], std::stoull(Match[2], nullptr, 16));
  }
  return B;
}

} // namespace platformtest
