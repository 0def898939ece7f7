// The local posture report and the observation constructors the probes use.
//
// NewReport keeps the valid observations of one collection: those whose status is "observed" always, the
// others (under "diagnostics") only when asked. The report is printed as indented JSON whose bytes are
// fixed: two-space indentation, record members in field order, fact maps in ascending byte order of their
// names, "<", ">" and "&" written as \u003c, \u003e and \u0026, and one newline at the end.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/posturemodel/observation.h"
#include "internal/base/installation.h"

namespace vexa::probes {

using posturemodel::FactMap;
using posturemodel::Observation;

// posturemodel::New(check, provider, scope), then status "observed" with the given reason and facts.
Observation observed(std::string check, std::string provider, std::string scope, std::string reason,
                     FactMap facts);
// posturemodel::New(check, provider, "host") with reason "query_unavailable"; status stays "unknown".
Observation unavailable(std::string check, std::string provider);

struct Report {
  int Schema = 1;
  std::string Version = base::kVersion;
  std::string Platform = "darwin";
  base::Time ObservedAt;
  std::vector<Observation> Observations;  // written as [] when empty
  std::vector<Observation> Diagnostics;   // the member is left out when empty
};

// Builds the report of `observations` at the clock's current time. Never fails.
Report NewReport(const std::vector<Observation>& observations, bool diagnostics,
                 const base::Clock& clock = base::SystemClock::Instance());

// The report's JSON text, newline included.
std::string reportJSON(const Report& report);

// Writes reportJSON(report) to `out` and flushes it; a failed write is the error.
base::Result<void> WriteReport(std::FILE* out, const Report& report);

// Appends `s` as a JSON string: quotes, backslash escapes for '"', '\\' and control characters, the
// HTML-sensitive "<", ">", "&" and the line separators U+2028, U+2029 as \u escapes, and every byte that
// is not part of valid UTF-8 as \ufffd.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace vexa::probes
