// The faults a boot injects by name (--fail): each service and protocol member that serves a
// call asks the plan first, and a call the plan picks returns the planned status without the
// service doing its work. The plan counts the calls of every service it names, so that after the
// boot a fault whose call never came can be told.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/base/Faults.h"

namespace board {

class FaultPlan {
public:
  FaultPlan() = default;
  explicit FaultPlan(const ServiceFaultList &Faults);

  // One call of Service: the status a fault gives it, or nothing (the service serves it).
  std::optional<uint64_t> Take(std::string_view Service) {
    return Rules.empty() ? std::nullopt : Due(Service);
  }
  // A line per fault whose call never came, naming how many calls of its service there were.
  std::vector<std::string> Unfired() const;

private:
  struct Rule {
    ServiceFault Fault;
    unsigned Calls = 0; // of its service so far
    uint64_t Fired = 0;
  };
  std::vector<Rule> Rules;
  std::optional<uint64_t> Due(std::string_view Service);
};

// The text of one fault as the option gives it: "AllocatePages:2=EFI_OUT_OF_RESOURCES".
std::string FaultText(const ServiceFault &Fault);

} // namespace board
