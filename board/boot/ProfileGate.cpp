/*
 * Checks the images of a boot against the memory-protection profile and words what is reported
 * about them. UnderProfile gathers the broken rules of all images, then either hands them to the
 * caller's boot function or builds a refused result itself. The warning functions write only to
 * the journal they are given and decide nothing about booting. FoldsNxCompat ties the two sides
 * together: a rule it folds is left out of the gathered list and worded in the image's loader line
 * instead.
 */
#include "board/boot/ProfileGate.h"

#include "board/base/Hex.h"
#include "board/firmware/memory/Protection.h"

namespace board {

bool GnuEfiShape(const PeImage &Image) {
  // Each leniency counts as one expected warning: with both flags set and two warnings the shape
  // matches, while a third warning makes the counts differ and every warning is then reported
  // separately.
  const size_t Lenient = size_t{Image.TailPaddingLeftOut} + size_t{Image.SizeOfImageRounded};
  return Image.ImageBase == 0 && Lenient != 0 && Lenient == Image.Warnings.size();
}

bool FoldsNxCompat(const PeImage &Image, const BoardConfig &Config) {
  // Under On nothing folds, so the missing bit stays in the list that makes UnderProfile refuse
  // the image.
  return Config.Protection != ProtectionMode::On && GnuEfiShape(Image) &&
         (Image.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) == 0 &&
         CheckProtectionProfile(Image).size() == 1;
}

void LoaderWarnings(Journal &Record, const ImageList &Images, const BoardConfig &Config) {
  for (const PeImage *Image : Images) {
    const std::string File = Images.size() > 1 ? Printable(Image->FileName) + ": " : "";
    if (GnuEfiShape(*Image)) {
      std::string Parts =
          Image->TailPaddingLeftOut
              ? "the last section's FileAlignment padding is not in the file (zeros)"
              : "";
      if (Image->SizeOfImageRounded) {
        Parts += (Parts.empty() ? "" : ", ") + std::string("SizeOfImage ") +
                 Hex(Image->DeclaredSizeOfImage) + " is rounded up to SectionAlignment (" +
                 Hex(Image->SizeOfImage) + ")";
      }
      // The shape needs at least one of the two flags, so Parts already holds text before this
      // semicolon.
      if (FoldsNxCompat(*Image, Config)) {
        Parts += "; booted although it breaks the memory-protection profile (--protection on "
                 "refuses it): NX_COMPAT is not set in DllCharacteristics " +
                 Hex(Image->DllCharacteristics);
      }
      Record.Warning(NoteKind::Loader, std::nullopt,
                     "loader: " + File +
                         "the gnu-efi image shape (objcopy of an ELF linked at 0), laid out as "
                         "firmware loaders lay it out: " +
                         Parts);
      // The line above stands for all of this image's warnings; falling through would report them
      // twice.
      continue;
    }
    for (const auto &Text : Image->Warnings) {
      Record.Warning(NoteKind::Loader, std::nullopt, "loader: " + File + Text);
    }
  }
}

void ProfileWarnings(Journal &Record, const BoardConfig &Config,
                     const std::vector<std::string> &RulesBroken) {
  if (Config.Protection == ProtectionMode::Warn && !RulesBroken.empty()) {
    std::string Rules;
    for (const auto &Rule : RulesBroken) {
      Rules += (Rules.empty() ? "" : "; ") + Rule;
    }
    Record.Warning(NoteKind::Protection, std::nullopt,
                   "memory protection: booted although it breaks the profile firmware with "
                   "memory protection enforces (--protection on refuses it): " +
                       Rules);
    return;
  }
  for (const auto &Rule : RulesBroken) {
    Record.Warning(NoteKind::Protection, std::nullopt, "memory protection: " + Rule);
  }
}

BootResult UnderProfile(const ImageList &Images, const BoardConfig &Config,
                        const BootUnderRules &Booting) {
  std::vector<std::string> RulesBroken;
  for (const PeImage *Image : Images) {
    const std::string File = Images.size() > 1 ? Printable(Image->FileName) + ": " : "";
    // Must be the same test LoaderWarnings uses, or the rule would be reported twice or not at
    // all.
    if (FoldsNxCompat(*Image, Config)) {
      continue; // said in the image's loader line
    }
    for (const std::string &Rule : CheckProtectionProfile(*Image)) {
      RulesBroken.push_back(File + Rule);
    }
  }
  if (RulesBroken.empty() || Config.Protection != ProtectionMode::On) {
    return Booting(RulesBroken);
  }
  // Booting is not called on this path, so the refusal keeps a journal of its own, loader warnings
  // ahead of the problems.
  Journal Record;
  LoaderWarnings(Record, Images, Config);
  for (const auto &Rule : RulesBroken) {
    Record.Problem(NoteKind::Protection, std::nullopt, "memory protection: " + Rule);
  }
  BootResult Refused;
  Refused.Started = false;
  Refused.Notes = Record.Notes();
  return Refused;
}

} // namespace board
