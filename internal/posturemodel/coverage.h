// Coverage: the summary of one collection, which checks were attempted, which gave a result and which
// providers could not answer. It lives in memory only; evidence assembly turns it into event attributes.
#pragma once

#include <string>
#include <vector>

#include "internal/posturemodel/observation.h"

namespace vexa::posturemodel {

struct Coverage {
  int Version = 1;
  std::string Kind = "coverage";
  std::string Collector;
  std::string RunID;
  // Each list is sorted in ascending byte order without duplicates.
  std::vector<std::string> Attempted;    // checks of all valid observations
  std::vector<std::string> Observed;     // checks of valid observations with status "observed"
  std::vector<std::string> Unavailable;  // check + "/" + provider of the other valid observations
};

// Summarises `observations`, silently skipping those that fail Validate. Never fails.
Coverage CoverageOf(std::string collector, std::string run_id, const std::vector<Observation>& observations);

}  // namespace vexa::posturemodel
