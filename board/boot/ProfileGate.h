// The gate every boot passes before an image's entry runs: the loader's warnings about each
// file, and the memory-protection profile (CheckProtectionProfile) applied as
// BoardConfig::Protection says, for a fresh boot, a reused session and a debugged one alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board/boot/Board.h"

namespace board {

// The shape every image gnu-efi builds has (objcopy -O binary of an ELF linked at 0): the last
// section's FileAlignment padding left out of the file and SizeOfImage not rounded up to
// SectionAlignment, each laid out as firmware loaders lay it out, and nothing else to warn of.
bool GnuEfiShape(const PeImage &Image);

// Started with the profile not enforced, an image of that shape whose one broken rule is the
// NX_COMPAT objcopy never sets: the rule goes into the shape's line instead of a warning of its
// own.
bool FoldsNxCompat(const PeImage &Image, const BoardConfig &Config);

// Each image's loader warnings; with several images each names its file. The warnings of the
// gnu-efi shape, which its author cannot act on one by one, are one line naming it.
void LoaderWarnings(Journal &Record, const ImageList &Images, const BoardConfig &Config);

// RulesBroken, of the memory-protection profile by an image booted all the same, as warnings:
// one line naming every rule (Warn) or one warning per rule (Off).
void ProfileWarnings(Journal &Record, const BoardConfig &Config,
                     const std::vector<std::string> &RulesBroken);

// A firmware with memory protection checks the profile before it starts an image: On, it
// refuses a breaking image, each broken rule a problem (the result has Started false and no
// runs); else it boots it, Booting given the rules broken.
using BootUnderRules = std::function<BootResult(const std::vector<std::string> &RulesBroken)>;
BootResult UnderProfile(const ImageList &Images, const BoardConfig &Config,
                        const BootUnderRules &Booting);

} // namespace board
