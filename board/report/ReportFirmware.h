// The report's sections on what the image did with the firmware beyond the boot services and
// what it left there: the text it wrote to the consoles, the variables it read and changed, and
// the firmware's state at the end (handles, disks, capsules, SATA ports, bindings, files, pool).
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
// The firmware's state at the end of the boot, a section each: handles and their protocols,
// disks, capsules, SATA ports, the driver model's bindings, files, the boot manager, pool.
void HandleSummary(std::ostream &Out, const BootResult &R);
void DiskSummary(std::ostream &Out, const BootResult &R);
void CapsuleSummary(std::ostream &Out, const BootResult &R);
void SataPortSummary(std::ostream &Out, const BootResult &R);
void LoadSataPorts(std::ostream &Out, const RunResult &Info);
void DriverModelSummary(std::ostream &Out, const BootResult &R);
void FilesSummary(std::ostream &Out, const BootResult &R);
void BootSummary(std::ostream &Out, const BootResult &R);
void PoolSummary(std::ostream &Out, const BootResult &R);
// "1 status poll", "3 status polls".
std::string Plural(uint64_t Count, const char *Noun);
void VariableSummary(std::ostream &Out, const ReportInput &In);

} // namespace board
