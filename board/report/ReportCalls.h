// The report's sections on what any driver did with the firmware: every call it made, decoded
// from the services' descriptors (ServiceSignature), the pages it was given, its events and
// each notify function's run; the same for the trace and the JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "board/report/Report.h"

namespace board {

// "AllocatePages(Type AllocateAnyPages, ..., Memory 0x70000FEB8 -> 0x80000000) = EFI_SUCCESS":
// the call decoded, with the out-values it returned.
std::string CallText(const ServiceCall &C);
// The same for the last of a run of calls, when it differs from the first (no out-values kept).
std::string LastCallText(const ServiceCall &C);

void CallsSummary(std::ostream &Out, const ReportInput &In);
void PagesSummary(std::ostream &Out, const BootResult &R);
void EventsSummary(std::ostream &Out, const ReportInput &In);

// Each argument of a call as {"name", "value"}: the JSON of the decoding.
nlohmann::json ArgumentsJson(const ServiceCall &C);
nlohmann::json PagesJson(const BootResult &R);
nlohmann::json UefiEventsJson(const BootResult &R);
nlohmann::json NotifyRunsJson(const BootResult &R, const SourceMap *Sources);

} // namespace board
