// A file that ends before the FileAlignment padding of its last section's raw data, as
// objcopy -O binary writes gnu-efi's arm64 images: laid out with the missing bytes as zeros and a
// warning; a file that ends earlier than that is cut short and refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BoardFixture.h"

namespace {

using boardtest::DriverImage;

struct Tail {
  const char *Name;
  size_t FileSize;    // the real image cut to this size
  const char *Answer; // the warning, or the error of a file refused
  bool Loads;
  bool Publishes; // the zeros left the driver's constants whole, so it boots as the real image
};

// The real image is 0xE00 bytes; its last raw data is .rdata's, at 0xC00 of 0x200 bytes (its
// 0x4C bytes of content, then padding to FileAlignment 0x200).
const Tail TAILS[] = {
    // Only padding missing: every byte of content is still in the file.
    {"content kept", 0xC4C,
     "section .rdata: raw data at 0xC00 of 0x200 bytes ends 0x1B4 bytes past the end of the "
     "file, within FileAlignment 0x200: the missing bytes are laid out as zeros",
     true, true},
    // One byte of the raw data in the file: 0x1FF missing, still short of FileAlignment. The
    // driver's GUIDs in .rdata are then zeros: it runs, but publishes no device.
    {"one byte kept", 0xC01,
     "section .rdata: raw data at 0xC00 of 0x200 bytes ends 0x1FF bytes past the end of the "
     "file, within FileAlignment 0x200: the missing bytes are laid out as zeros",
     true, false},
    // The whole raw data missing is no padding: the file is cut short.
    {"none kept", 0xC00,
     "section .rdata: raw data at 0xC00 of 0x200 bytes runs past the end of the file (0xC00 "
     "bytes)",
     false, false},
};

TEST(FileTail, PaddingMissingFromTheFileIsLaidOutAsZeros) {
  for (const Tail &Case : TAILS) {
    std::vector<uint8_t> File = DriverImage().File;
    ASSERT_EQ(0xE00u, File.size());
    File.resize(Case.FileSize);
    std::string Error;
    const auto Image = board::ParsePeImage(File, Error);
    ASSERT_EQ(Case.Loads, Image.has_value()) << Case.Name << ": " << Error;
    if (!Case.Loads) {
      EXPECT_EQ(Case.Answer, Error) << Case.Name;
      continue;
    }
    EXPECT_EQ(std::vector<std::string>{Case.Answer}, Image->Warnings) << Case.Name;
    // What the parser accepts, the loader lays out, with zeros where the file ended.
    const board::BootResult R = board::Boot(*Image, {});
    EXPECT_EQ(0, board::ExitStatusOf(R))
        << Case.Name << ": "
        << ::testing::PrintToString(board::Texts(R, board::NoteLevel::Problem));
    EXPECT_EQ(Case.Publishes ? 4u : 0u, R.Devices.size()) << Case.Name;
  }
}

} // namespace
