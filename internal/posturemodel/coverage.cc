#include "internal/posturemodel/coverage.h"

#include <set>

namespace vexa::posturemodel {

Coverage CoverageOf(std::string collector, std::string run_id, const std::vector<Observation>& observations) {
  std::set<std::string> attempted, observed, unavailable;
  for (const auto& o : observations) {
    if (!o.Validate()) continue;
    attempted.insert(o.Check);
    if (o.Status == "observed") {
      observed.insert(o.Check);
    } else {
      unavailable.insert(o.Check + "/" + o.Provider);
    }
  }
  Coverage c;
  c.Collector = std::move(collector);
  c.RunID = std::move(run_id);
  c.Attempted.assign(attempted.begin(), attempted.end());
  c.Observed.assign(observed.begin(), observed.end());
  c.Unavailable.assign(unavailable.begin(), unavailable.end());
  return c;
}

}  // namespace vexa::posturemodel
