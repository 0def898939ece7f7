#include "internal/posturemodel/observation.h"

#include <algorithm>
#include <string_view>

namespace vexa::posturemodel {
namespace {

constexpr size_t kMaxFacts = 40;
constexpr size_t kMaxFactValue = 1024;
constexpr size_t kMaxFactBytes = 8000;
constexpr size_t kMaxScope = 512;
constexpr size_t kMaxReason = 256;

constexpr std::string_view kReserved[] = {"check",     "scope",       "reason",
                                          "status",    "provider",    "authority",
                                          "observed_at", "subject_uid", "schema_version"};

template <class List>
bool OneOf(const List& list, std::string_view s) {
  return std::any_of(std::begin(list), std::end(list), [&](std::string_view v) { return v == s; });
}

}  // namespace

// [a-z][a-z0-9_.]{0,63}, checked byte by byte: every report validates its observations, and compiling
// the bounded repetition as a pattern would cost more than all the checks of a run.
bool IsSafeKey(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (s.empty() || s.size() > 64 || !lower(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) {
    return lower(c) || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

base::Result<void> Observation::Validate() const {
  if (Version != 1) return base::Fail("unsupported observation version");
  if (!OneOf(kChecks, Check)) return base::Fail("invalid check");
  if (!OneOf(kStatuses, Status)) return base::Fail("invalid status");
  const size_t count = Facts ? Facts->size() : 0;
  if (!IsSafeKey(Provider) || Scope.empty() || Scope.size() > kMaxScope || Reason.size() > kMaxReason ||
      count > kMaxFacts) {
    return base::Fail("invalid observation metadata");
  }
  if (Facts) {
    size_t total = 0;
    for (const auto& [name, value] : *Facts) {
      if (OneOf(kReserved, name)) return base::Fail("reserved observation fact");
      total += name.size() + value.size();
      if (total > kMaxFactBytes) return base::Fail("observation facts too large");
      if (!IsSafeKey(name) || value.size() > kMaxFactValue) return base::Fail("invalid observation fact");
    }
  }
  return {};
}

Observation New(std::string check, std::string provider, std::string scope) {
  Observation o;
  o.Version = 1;
  o.Check = std::move(check);
  o.Provider = std::move(provider);
  o.Scope = std::move(scope);
  o.Status = "unknown";
  o.Reason = "insufficient_evidence";
  o.Facts = FactMap{};
  return o;
}

}  // namespace vexa::posturemodel
