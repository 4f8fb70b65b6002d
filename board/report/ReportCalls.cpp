/*
 * Turns the records a finished boot left of its service calls, page allocations, events and notify
 * runs into report text and JSON. Each Summary function adds up its totals in a first pass, writes
 * a heading from them and then one line per record, or writes nothing when its list is empty. The
 * Json functions build arrays from the same records. Both forms take their wording for arguments
 * and event types from DecodeCall, so they agree with each other, and neither changes the boot
 * result.
 */
#include "board/report/ReportCalls.h"

#include <algorithm>

#include "board/base/Hex.h"
#include "board/firmware/dispatch/ServiceSignature.h"

namespace board {

namespace {

// Ten spaces, as wide as "Calls     " and the other headings, so that detail lines start under the
// heading's first figure.
constexpr const char *INDENT = "          ";

// " Function file:line" of an address, or nothing without a debug copy.
std::string Named(const SourceMap *Sources, uint64_t Address) {
  // An empty description stays empty, without the leading space, so callers can append the result
  // unconditionally.
  const std::string Line = Sources == nullptr ? std::string() : Sources->Describe(Address);
  return Line.empty() ? Line : " " + Line;
}

std::string Times(uint64_t Count) {
  return Count == 1 ? "1 time" : std::to_string(Count) + " times";
}

// "EVT_NOTIFY_SIGNAL" and the like: CreateEvent's Type as the descriptors decode it.
std::string EventTypeText(uint32_t Type) {
  // Decodes a CreateEvent call that holds the Type alone and takes its first argument, so event
  // types read just as they do in the call list. front() needs DecodeCall to return at least one
  // entry for that single argument.
  return DecodeCall("CreateEvent", {Type}, {}).front().Value;
}

} // namespace

std::string CallText(const ServiceCall &C) {
  // Args, Captured and Status belong together: they describe the first call that this record
  // stands for.
  return C.Name + "(" + ArgumentsText(DecodeCall(C.Name, C.Args, C.Captured)) +
         ") = " + ResultName(C.Name, C.Status);
}

std::string LastCallText(const ServiceCall &C) {
  // The service's name is left out because CallsSummary prints this right after CallText of the
  // same record.
  return "(" + ArgumentsText(DecodeCall(C.Name, C.LastArgs, {})) +
         ") = " + ResultName(C.Name, C.LastStatus);
}

void CallsSummary(std::ostream &Out, const ReportInput &In) {
  const BootResult &R = *In.Result;
  if (R.Calls.empty()) {
    return;
  }
  // One record can stand for many calls, so the heading adds up Count: two records counting 3 and
  // 1 give "4 calls" above two lines.
  uint64_t Calls = 0;
  for (const ServiceCall &C : R.Calls)
    Calls += C.Count;
  Out << "Calls     " << Calls << (Calls == 1 ? " call" : " calls")
      << " of the firmware's services\n";
  for (const ServiceCall &C : R.Calls) {
    // A repeat is shown as a bare count only if both arguments and status match the first call. A
    // polling loop that failed twice and then succeeded therefore still shows its last result.
    const bool Same = C.LastArgs == C.Args && C.LastStatus == C.Status;
    Out << INDENT << CallText(C) << "  (pc " << Hex(C.Pc) << Named(In.Sources, C.Pc);
    if (C.Count > 1) {
      Out << ", " << Times(C.Count) << (Same ? "" : ", the last " + LastCallText(C));
    }
    // Run counts from 0 and the report from 1. With a single load the number would say nothing, so
    // it is left out.
    Out << ")" << (R.Runs.size() > 1 ? " in load " + std::to_string(C.Run + 1) : "") << "\n";
  }
}

void PagesSummary(std::ostream &Out, const BootResult &R) {
  if (R.Pages.empty()) {
    return;
  }
  uint64_t Pages = 0;
  unsigned Freed = 0;
  for (const PageAllocation &A : R.Pages) {
    Pages += A.Pages;
    // Counts allocations, not pages: one freed allocation of 16 pages adds 16 to Pages and 1 to
    // Freed.
    Freed += A.Freed;
  }
  Out << "Pages     " << R.Pages.size()
      << (R.Pages.size() == 1 ? " allocation, " : " allocations, ") << Pages
      << (Pages == 1 ? " page" : " pages") << "; " << Freed << " freed, " << R.Pages.size() - Freed
      << " live\n";
  for (const PageAllocation &A : R.Pages) {
    Out << INDENT << "AllocatePages call " << A.Call << ": " << A.Pages
        << (A.Pages == 1 ? " page" : " pages") << " of " << MemoryTypeName(A.Type) << " at "
        << Hex(A.Address) << (A.Freed ? ", freed" : "") << "\n";
  }
}

void EventsSummary(std::ostream &Out, const ReportInput &In) {
  const BootResult &R = *In.Result;
  if (R.Events.empty()) {
    return;
  }
  uint64_t Signals = 0;
  for (const EventRecord &E : R.Events)
    Signals += E.Signals;
  Out << "Events    " << R.Events.size() << " created, " << Signals
      << (Signals == 1 ? " signal, " : " signals, ") << R.NotifyRuns.size() << " notify function "
      << (R.NotifyRuns.size() == 1 ? "run" : "runs") << "\n";
  for (const EventRecord &E : R.Events) {
    Out << INDENT << Hex(E.Handle) << " " << EventTypeText(E.Type);
    // Zero means the event has no notify function, so its address and TPL are left out here;
    // UefiEventsJson writes both fields regardless.
    if (E.NotifyFunction != 0) {
      Out << ", notify " << Hex(E.NotifyFunction) << Named(In.Sources, E.NotifyFunction) << " at "
          << TplName(E.NotifyTpl);
    }
    // The two counts can differ, as for an event that is signalled but has no function to run.
    Out << ": signalled " << Times(E.Signals) << ", notify function ran " << Times(E.Notified)
        << (E.Closed ? ", closed" : "") << "\n";
  }
  for (const NotifyRun &Run : R.NotifyRuns) {
    Out << INDENT << "notify " << Hex(Run.Function) << Named(In.Sources, Run.Function)
        << " of event " << Hex(Run.Event) << " ran at " << TplName(Run.Tpl) << " (interrupting "
        << TplName(Run.Interrupted) << ")" << (Run.Returned ? "" : ", never returned") << "\n";
  }
}

nlohmann::json ArgumentsJson(const ServiceCall &C) {
  nlohmann::json List = nlohmann::json::array();
  for (const DecodedArg &Arg : DecodeCall(C.Name, C.Args, C.Captured)) {
    // A nameless argument becomes null rather than an empty string, so a tool can tell it from a
    // named one.
    List.push_back({{"name", Arg.Name.empty() ? nlohmann::json(nullptr) : nlohmann::json(Arg.Name)},
                    {"value", Arg.Value}});
  }
  return List;
}

nlohmann::json PagesJson(const BootResult &R) {
  nlohmann::json List = nlohmann::json::array();
  for (const PageAllocation &A : R.Pages) {
    List.push_back({{"call", A.Call},
                    {"run", A.Run + 1},
                    {"memoryType", MemoryTypeName(A.Type)},
                    {"address", Hex(A.Address)},
                    {"pages", A.Pages},
                    {"freed", A.Freed}});
  }
  return List;
}

nlohmann::json UefiEventsJson(const BootResult &R) {
  nlohmann::json List = nlohmann::json::array();
  for (const EventRecord &E : R.Events) {
    List.push_back({{"handle", Hex(E.Handle)},
                    {"type", EventTypeText(E.Type)},
                    {"notifyTpl", TplName(E.NotifyTpl)},
                    {"notifyFunction", Hex(E.NotifyFunction)},
                    {"notifyContext", Hex(E.NotifyContext)},
                    {"signals", E.Signals},
                    {"notified", E.Notified},
                    {"closed", E.Closed}});
  }
  return List;
}

nlohmann::json NotifyRunsJson(const BootResult &R, const SourceMap *Sources) {
  nlohmann::json List = nlohmann::json::array();
  for (const NotifyRun &Run : R.NotifyRuns) {
    // No debug copy and an address without a description both end as a null source.
    const std::string Source = Sources == nullptr ? std::string() : Sources->Describe(Run.Function);
    List.push_back({{"seq", Run.Seq},
                    {"run", Run.Run + 1},
                    {"event", Hex(Run.Event)},
                    {"function", Hex(Run.Function)},
                    {"source", Source.empty() ? nlohmann::json(nullptr) : nlohmann::json(Source)},
                    {"tpl", TplName(Run.Tpl)},
                    {"interrupted", TplName(Run.Interrupted)},
                    {"returned", Run.Returned}});
  }
  return List;
}

} // namespace board
