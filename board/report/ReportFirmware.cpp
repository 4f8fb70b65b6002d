/*
 * Formats the recorded console output and variable activity as indented text for the report, and
 * converts UCS-2 text for the report and the JSON. Console text is split into lines before it is
 * escaped, because escaping would turn a line feed into visible digits and leave nothing to split
 * on. The variable section prints the logged calls, then compares the power-on store with the
 * final one in both directions. Nothing here changes the boot result or keeps state between calls.
 */
#include "board/report/ReportFirmware.h"

#include "board/base/Hex.h"
#include "board/base/Status.h"

namespace board {

namespace {

constexpr char16_t LINE_FEED = 0x000A, CARRIAGE_RETURN = 0x000D;

// The lines of a console's text: broken at each LF, the CRs dropped, no empty last line.
std::vector<std::u16string> LinesOf(const std::u16string &Text) {
  // Starts with one empty line so that back() is valid for the first character.
  std::vector<std::u16string> Lines(1);
  for (const char16_t Char : Text) {
    if (Char == LINE_FEED) {
      Lines.emplace_back();
    } else if (Char != CARRIAGE_RETURN) {
      Lines.back() += Char;
    }
  }
  // Drops one empty entry only: "a\n" gives one line, "a\n\n" gives "a" and an empty line, and
  // empty text gives none.
  if (Lines.back().empty()) {
    Lines.pop_back();
  }
  return Lines;
}

std::string VariableName(const std::u16string &Name, const GuidBytes &Vendor) {
  return "\"" + ConsoleText(Name) + "\" " + GuidText(Vendor);
}

std::string AccessLine(const VariableAccess &A) {
  std::string Line = std::string(A.Service) + " " + VariableName(A.Name, A.Vendor);
  // SetVariable's attributes and size are shown whatever the status; for other services they
  // appear only on success.
  if (std::string(A.Service) == "SetVariable") {
    Line +=
        " " + AttributeText(A.Attributes) + ", " + ByteCount(A.Size) + ": " + StatusName(A.Status);
  } else {
    Line += ": " + StatusName(A.Status);
    if (A.Status == EFI_SUCCESS) {
      Line += ", " + ByteCount(A.Size) + ", " + AttributeText(A.Attributes);
    }
  }
  return Line;
}

// Name and vendor together identify a variable. The pointer returned points into List, so it holds
// only while List is unchanged; null means no match.
const Variable *FindIn(const std::vector<Variable> &List, const Variable &Like) {
  for (const Variable &Entry : List) {
    if (Entry.Name == Like.Name && Entry.Vendor == Like.Vendor) {
      return &Entry;
    }
  }
  return nullptr;
}

} // namespace

std::string ConsoleText(const std::u16string &Text) {
  std::string Out;
  for (const char16_t Char : Text) {
    if (Char == u'\\') {
      Out += "\\\\";
    } else if (Char >= 0x20 && Char < 0x7F) {
      Out += static_cast<char>(Char);
    } else {
      Out += "\\u" + Hex(Char, 4).substr(2);
    }
  }
  return Out;
}

std::string Utf8Of(const std::u16string &Text) {
  std::string Out;
  for (const char16_t Unit : Text) {
    // Surrogates have no valid UTF-8 form. Units are at most 0xFFFF, so three bytes are enough.
    const uint32_t Code = Unit >= 0xD800 && Unit <= 0xDFFF ? 0xFFFD : Unit;
    if (Code < 0x80) {
      Out += static_cast<char>(Code);
    } else if (Code < 0x800) {
      Out += static_cast<char>(0xC0 | (Code >> 6));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    } else {
      // For example, 0x20AC becomes E2 82 AC.
      Out += static_cast<char>(0xE0 | (Code >> 12));
      Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (Code & 0x3F));
    }
  }
  return Out;
}

// Each output console's text, line by line, and what it could not keep or show.
void ConsoleSummary(std::ostream &Out, const BootResult &R) {
  const char *Heading = "Console   ";
  for (const ConsoleStream &Stream : R.Console) {
    Out << Heading << Stream.Name << " ";
    Heading = "          ";
    // Text may be empty while skipped characters were counted; that case goes on, so the count
    // still gets printed.
    if (Stream.Text.empty() && Stream.Unrendered == 0) {
      Out << "nothing written\n";
      continue;
    }
    const auto Lines = LinesOf(Stream.Text);
    // The character total includes CR, LF and the dropped characters, so "a\r\n" counts as 1 line,
    // 3 characters.
    Out << Lines.size() << (Lines.size() == 1 ? " line, " : " lines, ")
        << Stream.Text.size() + Stream.Dropped << " characters";
    if (Stream.Dropped != 0) {
      Out << " (the last " << Stream.Dropped << " not kept)";
    }
    if (Stream.Unrendered != 0) {
      Out << "; " << Stream.Unrendered << " without a glyph, skipped";
    }
    Out << "\n";
    for (const auto &Line : Lines) {
      Out << "          | " << ConsoleText(Line) << "\n";
    }
  }
}

// The variable services' calls, then how the store at the end differs from the one at power-on.
void VariableSummary(std::ostream &Out, const ReportInput &In) {
  const BootResult &R = *In.Result;
  const std::vector<Variable> &Seeded = In.Config->Variables;
  const uint64_t Calls = R.VariableAccesses.size() + R.VariableAccessesDropped;
  Out << "Variables " << Seeded.size() << " at power-on, " << R.Variables.size() << " at the end; "
      << Calls << (Calls == 1 ? " read or write" : " reads and writes") << "\n";
  for (const VariableAccess &A : R.VariableAccesses) {
    Out << "          " << AccessLine(A) << "\n";
  }
  if (R.VariableAccessesDropped != 0) {
    Out << "          (" << R.VariableAccessesDropped << " more not kept)\n";
  }
  for (const Variable &Now : R.Variables) {
    const Variable *Was = FindIn(Seeded, Now);
    // Only the end states are compared: a variable rewritten and then restored to an equal value
    // is not listed here.
    if (Was == nullptr || !(*Was == Now)) {
      Out << "          " << (Was == nullptr ? "made " : "changed ")
          << VariableName(Now.Name, Now.Vendor) << " " << AttributeText(Now.Attributes) << ", "
          << ByteCount(Now.Data.size()) << "\n";
    }
  }
  for (const Variable &Was : Seeded) {
    if (FindIn(R.Variables, Was) == nullptr) {
      Out << "          deleted " << VariableName(Was.Name, Was.Vendor) << "\n";
    }
  }
}

} // namespace board
