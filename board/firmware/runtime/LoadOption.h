// The boot manager's records (UEFI 2.10 chapter 3): EFI_LOAD_OPTION as Boot#### holds it
// (section 3.1.3), BootOrder's list of option numbers (section 3.3) and the file path a load
// option names (section 10.3.5.4). Pure functions over bytes read from the variable store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board {

// Section 3.1.3, EFI_LOAD_OPTION.Attributes.
namespace load_option {
constexpr uint32_t ACTIVE = 0x00000001;
constexpr uint32_t FORCE_RECONNECT = 0x00000002;
constexpr uint32_t HIDDEN = 0x00000008;
constexpr uint32_t CATEGORY = 0x00001F00;
constexpr uint32_t CATEGORY_BOOT = 0x00000000;
constexpr uint32_t CATEGORY_APP = 0x00000100;
} // namespace load_option

// Section 3.1.3: UINT32 Attributes, UINT16 FilePathListLength, then the packed fields.
constexpr size_t LOAD_OPTION_HEADER = 6;

struct LoadOption {
  uint32_t Attributes = 0;
  std::u16string Description;        // without its null
  std::vector<uint8_t> FilePath;     // the first device path of FilePathList, its End node kept
  std::vector<uint8_t> FilePathList; // all FilePathListLength bytes
  std::vector<uint8_t> OptionalData; // what follows FilePathList: the image's LoadOptions
};

// Bytes as an EFI_LOAD_OPTION, every field checked against the variable's size; nothing, with
// Problem naming the broken rule, when it is malformed.
std::optional<LoadOption> ParseLoadOption(const std::vector<uint8_t> &Bytes, std::string &Problem);

// Section 3.3, BootOrder: an array of UINT16 option numbers; nothing for an odd size.
std::optional<std::vector<uint16_t>> ParseBootOrder(const std::vector<uint8_t> &Bytes);

// "Boot0001": the variable name of option Number (section 3.3, four upper-case hex digits).
std::u16string BootOptionName(uint16_t Number);

// Section 10.3.5.4: one media file path node holding Path ("\EFI\BOOT\BOOTAA64.EFI", printable
// ASCII, each byte a CHAR16), then End Entire Device Path.
std::vector<uint8_t> MediaFilePath(const std::string &Path);

// The path name of Nodes when they are media file path nodes only, up to an End Entire node
// (several nodes' names joined, a '\' put between two that lack one); nothing for any other node
// or a name outside printable ASCII.
std::optional<std::string> FilePathName(const std::vector<uint8_t> &Nodes);

// Section 10.3.1: the bytes of Path up to (not with) its first End node; the whole of Path when
// it holds no well-formed End node.
std::vector<uint8_t> WithoutEnd(const std::vector<uint8_t> &Path);

} // namespace board
