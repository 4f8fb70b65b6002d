/*
 * Matches each service call against the planned faults by a count per rule, and turns the rules
 * that never matched into report lines.
 */
#include "board/firmware/dispatch/FaultPlan.h"

#include "board/base/Status.h"

namespace board {

FaultPlan::FaultPlan(const ServiceFaultList &Faults) {
  Rules.reserve(Faults.size());
  for (const ServiceFault &Fault : Faults) {
    Rules.push_back({Fault});
  }
}

std::optional<uint64_t> FaultPlan::Due(std::string_view Service) {
  std::optional<uint64_t> Status;
  for (Rule &Each : Rules) {
    if (Each.Fault.Service != Service) {
      continue;
    }
    // Counted even when an earlier rule has set the status, so the loop never stops early. With
    // Call 2, the first call leaves Calls at 1 and the second fires.
    Each.Calls++;
    // The first fault given for a call sets its status; every one that names the call fired.
    if (Each.Fault.Call == 0 || Each.Fault.Call == Each.Calls) {
      // Tests whether a status is present, not its value: a planned 0 also holds against later
      // rules.
      Status = Status ? Status : Each.Fault.Status;
      Each.Fired++;
    }
  }
  return Status;
}

std::vector<std::string> FaultPlan::Unfired() const {
  std::vector<std::string> Out;
  for (const Rule &Each : Rules) {
    if (Each.Fired != 0) {
      continue;
    }
    const std::string Calls = Each.Calls == 0   ? "no call"
                              : Each.Calls == 1 ? "1 call"
                                                : std::to_string(Each.Calls) + " calls";
    Out.push_back("--fail " + FaultText(Each.Fault) + " never fired: the image made " + Calls +
                  " of " + Each.Fault.Service);
  }
  return Out;
}

std::string FaultText(const ServiceFault &Fault) {
  return Fault.Service + ":" + (Fault.Call == 0 ? std::string("*") : std::to_string(Fault.Call)) +
         "=" + StatusName(Fault.Status);
}

} // namespace board
