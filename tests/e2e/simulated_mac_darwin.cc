#include "tests/e2e/simulated_mac.h"

namespace vexa::e2e {

bool SimulatedMacAvailable(std::string* why) {
  *why = "a simulated Mac needs Linux mount namespaces; on a Mac, run the enrolment script for real";
  return false;
}

bool PrepareSimulatedMac(const std::string&) { return false; }

SimulatedRun RunOnSimulatedMac(const std::string&, const std::string&, const std::vector<std::string>&,
                               const std::string&) {
  return {};
}

}  // namespace vexa::e2e
