// The checks every driver gets, on the faults driver (tests/board/gnuefi/Faults.c): what an
// unloaded image left pointing into itself, and memory problems that name the allocation they
// are about and the FreePool that freed it.
#include <gtest/gtest.h>

#include <sstream>

#include "BoardFixture.h"

namespace {

using namespace boardtest;

std::string Gnuefi(const std::string &Name) {
  return std::string(GNUEFI_DIR) + "/" + Name + ".efi";
}

// The report's problems, one a line, without their heading.
std::vector<std::string> Problems(const std::string &Report) {
  std::vector<std::string> Lines;
  std::istringstream In(Report);
  bool Inside = false;
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("Problems  ", 0) == 0) {
      Inside = true;
    } else if (Line.empty() || Line.rfind("          ", 0) != 0) {
      Inside = Inside && Line.rfind("Problems", 0) == 0;
    }
    if (Inside)
      Lines.push_back(Line.substr(10));
  }
  return Lines;
}

size_t CountWith(const std::vector<std::string> &Lines, const std::string &Text) {
  size_t Count = 0;
  for (const auto &Line : Lines)
    Count += Line.find(Text) != std::string::npos;
  return Count;
}

// UEFI 2.10 section 7.4: an entry that returns an error has its image unloaded; the firmware's
// event handles start at 0x401000010, 0x10 apart, and the driver creates two events.
TEST(GnuEfiFaults, WhatAnUnloadedImageLeftIsNamed) {
  const Command Run = RunBoard({"--protection", "off", Gnuefi("gnuefi-faults-left")});
  EXPECT_EQ(1, Run.Exit) << Run.Output;
  EXPECT_NE(std::string::npos, Run.Output.find("returned EFI_DEVICE_ERROR")) << Run.Output;
  const auto Lines = Problems(Run.Output);
  const std::string Left = "unloaded image gnuefi-faults-left.efi (handle 0x3FFFFF000) left ";
  const std::string Guid = "3D2F9B61-7A0E-4C55-9E21-6B0C4483D15A";
  const struct {
    std::string Text;
    const char *Rule;
  } ROWS[] = {
      {Left + "protocol " + Guid + " installed on handle 0x400000010, its interface at 0x2000",
       "the interface InstallProtocolInterface put on a new handle"},
      {Left + "event 0x401000010 open, its notify function at 0x2000", "the signalled event"},
      {Left + "event 0x401000020 open, its notify function at 0x2000", "the watching event"},
      {Left + "a protocol notification for " + Guid +
           " (RegisterProtocolNotify) signalling event 0x401000020",
       "RegisterProtocolNotify's registration"},
      {Left + "configuration table " + Guid + " at 0x2000", "InstallConfigurationTable's entry"},
  };
  for (const auto &Row : ROWS) {
    EXPECT_EQ(1u, CountWith(Lines, Row.Text)) << Row.Rule << "\n" << Run.Output;
  }
  EXPECT_EQ(std::size(ROWS), CountWith(Lines, " inside the image")) << Run.Output;
}

// The same driver taking all of it back before its entry fails: unloaded, and nothing left.
TEST(GnuEfiFaults, AnImageThatTookItAllBackLeavesNothing) {
  const Command Run = RunBoard({"--protection", "off", Gnuefi("gnuefi-faults-tidy")});
  EXPECT_EQ(0, Run.Exit) << Run.Output;
  EXPECT_NE(std::string::npos,
            Run.Output.find("returned EFI_DEVICE_ERROR (0x8000000000000007); image unloaded"))
      << Run.Output;
  EXPECT_EQ(0u, CountWith(Problems(Run.Output), "unloaded image")) << Run.Output;
}

// Memory problems name the allocation: its service call and pc, its size, where the access lay
// against it (the byte right after a buffer is 1 byte past its end), and after a free the
// FreePool's pc. The pool's buffers start at 0x500000000; with the default alignment 8 and the
// guard page at the end, a 16-byte buffer lies at 0x500000FE8 and a 32-byte one at 0x500000FD8.
TEST(GnuEfiFaults, MemoryProblemsNameTheAllocation) {
  const struct {
    const char *Image, *Problem, *Rule;
  } ROWS[] = {
      {"gnuefi-faults-overrun",
       "driver write of 1 byte at 0x500000FF8 outside any pool allocation from pc 0x2000",
       "Buffer[16] of a 16-byte buffer"},
      {"gnuefi-faults-overrun",
       ": offset 16 of the 16-byte buffer of AllocatePool call 1 (pc 0x2000",
       "the allocation named"},
      {"gnuefi-faults-overrun", "), 1 byte past its end", "how far past its end"},
      {"gnuefi-faults-freed",
       "driver write of 1 byte at 0x500000FD8 in freed pool memory from pc 0x2000",
       "Buffer[0] after FreePool"},
      {"gnuefi-faults-freed", ": offset 0 of the 32-byte buffer of AllocatePool call 1 (pc 0x2000",
       "the allocation named"},
      {"gnuefi-faults-freed", "), freed by FreePool at pc 0x2000", "the FreePool named"},
  };
  for (const auto &Row : ROWS) {
    const Command Run = RunBoard({"--protection", "off", Gnuefi(Row.Image)});
    EXPECT_EQ(1, Run.Exit) << Row.Rule << "\n" << Run.Output;
    EXPECT_EQ(1u, CountWith(Problems(Run.Output), Row.Problem)) << Row.Rule << "\n" << Run.Output;
  }
}

} // namespace
