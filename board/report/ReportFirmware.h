// The report's sections on what the image did with the firmware beyond the boot services: the
// text it wrote to the consoles and the variables it read and changed.
#pragma once

#include <ostream>
#include <string>

#include "board/report/Report.h"

namespace board {

// UCS-2 text as one line of the report: printable ASCII as it stands, a backslash doubled, any
// other character as \uXXXX.
std::string ConsoleText(const std::u16string &Text);
// The same text as UTF-8, for the JSON; a lone surrogate becomes U+FFFD.
std::string Utf8Of(const std::u16string &Text);

void ConsoleSummary(std::ostream &Out, const BootResult &R);
void VariableSummary(std::ostream &Out, const ReportInput &In);

} // namespace board
