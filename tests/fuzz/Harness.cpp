#include "Harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Hostile.h"
#include "board/base/MemoryMap.h"
#include "board/boot/Board.h"
#include "board/loader/Loader.h"
#include "board/machine/Machine.h"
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

// The board maps the headers' pages, then each section's pages with the section's own
// protection, then patches each relocation's 8 bytes: all of that must fit, page-aligned and
// without overlap, inside the image.
void CheckMappable(const board::PeImage &Image) {
  if (Image.SizeOfImage == 0 || Image.SizeOfImage > board::MAX_SIZE_OF_IMAGE) {
    Fail("accepted SizeOfImage " + std::to_string(Image.SizeOfImage));
  }
  uint64_t Mapped = board::PageUp(Image.SizeOfHeaders);
  for (const auto &S : Image.Sections) {
    CheckPrintableLine(S.Name.empty() ? std::string("-") : S.Name, "section name");
    const uint64_t Size = board::PageUp(S.MemorySize());
    if (S.VirtualAddress % board::PAGE_SIZE != 0 || S.VirtualAddress < Mapped ||
        S.VirtualAddress + Size > board::PageUp(Image.SizeOfImage)) {
      Fail("accepted section " + S.Name + " that the board cannot map");
    }
    // PE/COFF 4: raw data may run past the file's end only by less than FileAlignment (the
    // padding a writer left out), and must start inside the file.
    const uint64_t RawEnd = uint64_t{S.RawOffset} + S.RawSize;
    if (S.RawSize != 0 && RawEnd > Image.File.size() &&
        (S.RawOffset >= Image.File.size() || RawEnd - Image.File.size() >= Image.FileAlignment)) {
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

// The image as a loader at Base must leave it, worked out from the file alone: the headers, each
// section's raw data at its address (the bytes of it the file holds; left-out padding is zeros),
// and each DIR64 relocation (PE/COFF 6.6) adding the load
// delta to its 64-bit little-endian field, in the order the relocation table lists them.
std::vector<uint8_t> ExpectedLayout(const board::PeImage &Image, uint64_t Base) {
  std::vector<uint8_t> Memory(
      std::max(board::PageUp(Image.SizeOfImage), board::PageUp(Image.SizeOfHeaders)), 0);
  std::copy_n(Image.File.begin(), std::min<uint64_t>(Image.SizeOfHeaders, Image.File.size()),
              Memory.begin());
  for (const auto &S : Image.Sections) {
    if (S.RawSize == 0) {
      continue;
    }
    const uint64_t InFile = std::min<uint64_t>(S.RawSize, Image.File.size() - S.RawOffset);
    std::copy_n(Image.File.begin() + S.RawOffset, InFile, Memory.begin() + S.VirtualAddress);
  }
  const uint64_t Delta = Base - Image.ImageBase;
  for (const auto &R : Image.Relocations) {
    uint64_t Field = 0;
    for (unsigned Byte = 0; Byte < 8; Byte++) {
      Field |= uint64_t{Memory[R.Rva + Byte]} << (8 * Byte);
    }
    Field += Delta;
    for (unsigned Byte = 0; Byte < 8; Byte++) {
      Memory[R.Rva + Byte] = static_cast<uint8_t>(Field >> (8 * Byte));
    }
  }
  return Memory;
}

// Lays the accepted image out away from its preferred base, so that every relocation applies,
// and compares the headers' and every section's pages with ExpectedLayout.
void CheckLoads(const board::PeImage &Image) {
  const uint64_t Base = Image.ImageBase == board::DEFAULT_LOAD_BASE
                            ? board::DEFAULT_LOAD_BASE + 0x10000000
                            : board::DEFAULT_LOAD_BASE;
  board::Machine Cpu;
  std::string Error;
  if (!Cpu.Open(Error)) {
    Fail("cannot open a machine: " + Error);
  }
  unsigned Applied = 0;
  if (!board::LoadImage(Cpu, Image, Base, Error, Applied)) {
    Fail("accepted an image the loader cannot lay out: " + Error);
  }
  const std::vector<uint8_t> Want = ExpectedLayout(Image, Base);
  std::vector<std::pair<uint64_t, uint64_t>> Spans = {{0, board::PageUp(Image.SizeOfHeaders)}};
  for (const auto &S : Image.Sections) {
    Spans.push_back({S.VirtualAddress, board::PageUp(S.MemorySize())});
  }
  for (const auto &[Rva, Size] : Spans) {
    std::vector<uint8_t> Got(Size);
    if (Size != 0 && (!Cpu.Read(Base + Rva, Got.data(), Size) ||
                      !std::equal(Got.begin(), Got.end(), Want.begin() + Rva))) {
      Fail("the loader laid out other bytes than the file gives at RVA " + std::to_string(Rva));
    }
  }
  if (Applied != Image.Relocations.size()) {
    Fail("the loader applied " + std::to_string(Applied) + " of " +
         std::to_string(Image.Relocations.size()) + " relocations");
  }
}

constexpr board::AllocFault ALLOC_FAULTS[] = {
    board::AllocFault::Fail, board::AllocFault::FailLeavingJunk, board::AllocFault::SucceedNull,
    board::AllocFault::Fail};
// Errors the install service may return, and warnings, which install and return themselves.
constexpr uint64_t INSTALL_STATUSES[] = {
    0x8000000000000009, // EFI_OUT_OF_RESOURCES
    0x8000000000000014, // EFI_ALREADY_STARTED
    0x8000000000000002, // EFI_INVALID_PARAMETER
    0x8000000000000003, // EFI_UNSUPPORTED
    0x8000000000000015, // EFI_ABORTED
    1,                  // EFI_WARN_UNKNOWN_GLYPH
    4,                  // EFI_WARN_BUFFER_TOO_SMALL
    5,                  // EFI_WARN_STALE_DATA
};
// Bits of the configuration word outside the PLL ratio field (bits 2-6).
constexpr uint64_t OTHER_BITS = 0xA5A5A5A5A5A5A583ULL & ~0x7CULL;
constexpr uint8_t TXFE_STUCK = 255;

// Every recorded fact of a boot as text: its report with the trace, and its JSON, with the
// host's own time left out, and the instruction counts.
std::string Facts(const board::PeImage &Image, const board::BoardConfig &Config,
                  board::BootResult Result) {
  Result.EmulationSeconds = 0;
  const board::ReportInput In{"fuzz.efi", &Image, &Config, &Result};
  std::ostringstream Out;
  board::WriteReport(Out, In, true);
  board::WriteJson(Out, In);
  for (const uint32_t Count : Result.Executed) {
    Out << Count << ' ';
  }
  if (!Out) {
    Fail("the report or the JSON could not be written");
  }
  return Out.str();
}

// The first line in which two texts differ, for the message.
std::string FirstDifference(const std::string &A, const std::string &B) {
  std::istringstream InA(A), InB(B);
  std::string LineA, LineB;
  while (std::getline(InA, LineA) && std::getline(InB, LineB)) {
    if (LineA != LineB) {
      return "fresh \"" + LineA.substr(0, 200) + "\", reused \"" + LineB.substr(0, 200) + "\"";
    }
  }
  return "one is longer";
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
  CheckLoads(*Image);
}

board::BoardConfig ConfigOf(const uint8_t *Data, size_t Size) {
  uint8_t Byte[CONFIG_BYTES] = {};
  std::copy_n(Data, std::min(Size, CONFIG_BYTES), Byte);
  board::BoardConfig Config;
  Config.InstructionBudget = FUZZ_BUDGET;
  const uint64_t Ratio = (8u + (Byte[0] & 0x1Fu)) % 32u;
  Config.PllWord = (Ratio << 2) | ((Byte[0] & 0x20u) != 0 ? OTHER_BITS : 0);
  bool Known = false;
  Config.UartRegisters =
      board::UartPreset(UART_STATES[Byte[1] % std::size(UART_STATES)], Config.PllWord, Known);
  if (!Known) {
    Fail(std::string("the board knows no UART state ") +
         UART_STATES[Byte[1] % std::size(UART_STATES)]);
  }
  Config.Txfe = Byte[2] == 0            ? board::TxfeMode::Ready
                : Byte[2] == TXFE_STUCK ? board::TxfeMode::Stuck
                                        : board::TxfeMode::AfterReads;
  Config.TxfeAfterReads = Byte[2] == TXFE_STUCK ? 0 : Byte[2];
  Config.BusyAfterTxfe = Byte[3] & 0x1Fu;
  Config.PoolGuard =
      (Byte[4] & 1u) != 0 ? board::GuardPlacement::Start : board::GuardPlacement::End;
  Config.PoolAlignment = ALIGNMENTS[((Byte[4] >> 1) & 7u) % std::size(ALIGNMENTS)];
  if ((Byte[5] >> 2) != 0) {
    Config.AllocFaults[Byte[5] >> 2] = ALLOC_FAULTS[Byte[5] & 3u];
  }
  if ((Byte[6] >> 3) != 0) {
    Config.InstallStatuses[Byte[6] >> 3] = INSTALL_STATUSES[Byte[6] & 7u];
  }
  Config.LoadTwice = (Byte[7] & 1u) != 0;
  return Config;
}

std::vector<uint8_t> BootSeed(const board::PeImage &Real) {
  std::vector<uint8_t> Seed(CONFIG_BYTES, 0);
  for (const auto &S : Real.Sections) {
    Seed.insert(Seed.end(), Real.File.begin() + S.RawOffset,
                Real.File.begin() + S.RawOffset + S.RawSize);
  }
  return Seed;
}

void RunBootInput(const board::PeImage &Real, const uint8_t *Data, size_t Size) {
  const board::BoardConfig Config = ConfigOf(Data, Size);
  std::vector<uint8_t> File = Real.File;
  size_t Used = std::min(Size, CONFIG_BYTES);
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
  const board::BootResult Fresh = board::Boot(*Image, Config);
  if (const std::string Fault = board::BoardFaultOf(Fresh); !Fault.empty()) {
    Fail(Fault);
  }
  board::BoardSession Session(*Image);
  board::BoardConfig Default;
  Default.InstructionBudget = FUZZ_BUDGET;
  (void)Session.Boot(Default);
  const board::BootResult Reused = Session.Boot(Config);
  const std::string Want = Facts(*Image, Config, Fresh);
  const std::string Got = Facts(*Image, Config, Reused);
  if (Want != Got) {
    Fail("a boot on the reused engine differs from the fresh one: " + FirstDifference(Want, Got));
  }
}

size_t MutateBootInput(const board::PeImage &Real, uint8_t *Data, size_t Size, size_t MaxSize,
                       unsigned Seed, DefaultMutator Mutate) {
  // Two in three mutations are libFuzzer's own; the rest splice a hostile piece in.
  if (Seed % 3 != 0 || Size < CONFIG_BYTES) {
    return Mutate(Data, Size, MaxSize);
  }
  return SpliceHostile(Real, Data, Size, MaxSize, Seed / 3);
}

} // namespace fuzz
