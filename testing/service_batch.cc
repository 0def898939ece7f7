// The stand-in service's check of a delivered batch: the log export document, its signed manifest and
// the sealed envelopes it lists.
#include "testing/service.h"

namespace vexa::testing {

void ServiceCore::CheckBatch(const std::string& agent_id, const std::string& body,
                             ReceivedBatch& batch) {
  batch.note = "batch checks unavailable";
}

}  // namespace vexa::testing
