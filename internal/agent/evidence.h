// Evidence assembly: the envelopes one cycle contributes, and the preview of them.
//
// Envelopes turns a cycle's observations into one envelope per usable finding (valid and observed), in
// list order, followed by one closing "evidence.collection.completed" event that says what the cycle
// attempted and what it could observe. producer configures the envelope producer of an enrolled agent from
// its identity; Preview builds the same envelopes with a throw-away producer (a fresh random subject key
// on every call), so an operator can see what would be sent without a configuration or an enrolment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agentauth/identity.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/posturemodel/observation.h"
#include "internal/ueu/producer.h"

namespace vexa::agent {

// catalogue: the embedded event catalogue, parsed once and shared by every producer.
const std::shared_ptr<const ueu::Catalogue>& catalogue();

// producer: the envelope producer of the enrolled agent `id`; the identity's subject error otherwise.
base::Result<ueu::Producer> producer(const agentauth::Identity& id);

// Envelopes builds the cycle's envelopes, every observation stamped with `observedAt`. Any refusal by the
// producer abandons the whole list.
base::Result<std::vector<nlohmann::json>> Envelopes(const std::vector<posturemodel::Observation>& all,
                                                    base::Time observedAt, const ueu::Producer& p);

// Preview builds the envelopes with the preview producer at the current time.
base::Result<std::vector<nlohmann::json>> Preview(const std::vector<posturemodel::Observation>& all);

// envelopesJSON writes a list of envelopes as the indented JSON array that "preview" prints: two spaces
// per level, members in ascending byte order, "<", ">" and "&" as \u escapes, a newline at the end.
std::string envelopesJSON(const std::vector<nlohmann::json>& envelopes);

}  // namespace vexa::agent
