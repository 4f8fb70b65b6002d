#include "Harness.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "board/boot/Board.h"
#include "board/report/Report.h"

namespace fuzz {

namespace {

[[noreturn]] void Fail(const std::string &What) {
  std::fprintf(stderr, "fuzz harness: %s\n", What.c_str());
  std::abort();
}

void CheckPrintableLine(const std::string &Text, const char *What) {
  if (Text.empty()) {
    Fail(std::string(What) + " is empty");
  }
  for (const char C : Text) {
    if (C < 0x20 || C >= 0x7F) {
      Fail(std::string(What) + " holds byte " + std::to_string(static_cast<uint8_t>(C)));
    }
  }
}

uint64_t PageUp(uint64_t Value) { return (Value + 0xFFF) & ~uint64_t{0xFFF}; }

// The board maps the headers' pages, then each section's pages with the section's own
// protection, then patches each relocation's 8 bytes: all of that must fit, page-aligned and
// without overlap, inside the image.
void CheckMappable(const board::PeImage &Image) {
  if (Image.SizeOfImage == 0 || Image.SizeOfImage > board::MAX_SIZE_OF_IMAGE) {
    Fail("accepted SizeOfImage " + std::to_string(Image.SizeOfImage));
  }
  uint64_t Mapped = PageUp(Image.SizeOfHeaders);
  for (const auto &S : Image.Sections) {
    CheckPrintableLine(S.Name.empty() ? std::string("-") : S.Name, "section name");
    const uint64_t Size = PageUp(S.MemorySize());
    if (S.VirtualAddress % 0x1000 != 0 || S.VirtualAddress < Mapped ||
        S.VirtualAddress + Size > PageUp(Image.SizeOfImage)) {
      Fail("accepted section " + S.Name + " that the board cannot map");
    }
    if (S.RawSize != 0 && uint64_t{S.RawOffset} + S.RawSize > Image.File.size()) {
      Fail("accepted section " + S.Name + " with raw data outside the file");
    }
    Mapped = Size == 0 ? Mapped : S.VirtualAddress + Size;
  }
  for (const auto &R : Image.Relocations) {
    bool Inside = false;
    for (const auto &S : Image.Sections) {
      Inside |=
          R.Rva >= S.VirtualAddress && uint64_t{R.Rva} + 8 <= S.VirtualAddress + S.MemorySize();
    }
    if (!Inside) {
      Fail("accepted relocation at RVA " + std::to_string(R.Rva) + " outside every section");
    }
  }
  if (Image.EntryRva >= Image.SizeOfImage) {
    Fail("accepted an entry outside the image");
  }
}

} // namespace

void RunLoaderInput(const uint8_t *Data, size_t Size) {
  std::string Error;
  const auto Image = board::ParsePeImage(std::vector<uint8_t>(Data, Data + Size), Error);
  if (!Image) {
    CheckPrintableLine(Error, "parse error");
    return;
  }
  CheckMappable(*Image);
  for (const auto &Rule : board::CheckProtectionProfile(*Image)) {
    CheckPrintableLine(Rule, "protection rule");
  }
}

std::vector<uint8_t> BootSeed(const board::PeImage &Real) {
  std::vector<uint8_t> Seed;
  for (const auto &S : Real.Sections) {
    Seed.insert(Seed.end(), Real.File.begin() + S.RawOffset,
                Real.File.begin() + S.RawOffset + S.RawSize);
  }
  return Seed;
}

void RunBootInput(const board::PeImage &Real, const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> File = Real.File;
  size_t Used = 0;
  for (const auto &S : Real.Sections) {
    for (uint32_t Offset = 0; Offset < S.RawSize && Used < Size; Offset++) {
      File[S.RawOffset + Offset] = Data[Used++];
    }
  }
  std::string Error;
  const auto Image = board::ParsePeImage(std::move(File), Error);
  if (!Image) {
    Fail("the real image's headers no longer parse: " + Error);
  }
  board::BoardConfig Config;
  Config.InstructionBudget = FUZZ_BUDGET;
  const board::BootResult Result = board::Boot(*Image, Config);
  const board::ReportInput In{"fuzz.efi", &*Image, &Config, &Result};
  std::ostringstream Report;
  board::WriteReport(Report, In, true);
  board::WriteJson(Report, In);
  (void)board::BootClean(Result);
}

} // namespace fuzz
