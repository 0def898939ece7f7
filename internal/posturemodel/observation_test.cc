#include "internal/posturemodel/observation.h"

#include <string>

#include <gtest/gtest.h>

namespace vexa::posturemodel {
namespace {

Observation Valid() {
  Observation o = New("firewall", "macos_pf", "host");
  o.Status = "observed";
  o.Reason = "packet_filter_state_observed";
  o.Facts = FactMap{{"enabled", "true"}};
  return o;
}

std::string ErrorOf(const Observation& o) {
  auto r = o.Validate();
  return r ? "" : r.error().message();
}

TEST(Observation, NewStartsUnknownWithEmptyFacts) {
  Observation o = New("antivirus", "apple_xprotect", "host");
  EXPECT_EQ(o.Version, 1);
  EXPECT_EQ(o.Status, "unknown");
  EXPECT_EQ(o.Reason, "insufficient_evidence");
  ASSERT_TRUE(o.Facts.has_value());
  EXPECT_TRUE(o.Facts->empty());
  EXPECT_TRUE(o.Validate().has_value());
}

struct Case {
  const char* name;
  void (*mutate)(Observation&);
  const char* want;  // "" when valid
};

const Case kCases[] = {
    {"valid", [](Observation&) {}, ""},
    {"version 2 wins over everything", [](Observation& o) { o.Version = 2; o.Check = "x"; o.Status = "y"; },
     "unsupported observation version"},
    {"capitalised check", [](Observation& o) { o.Check = "Firewall"; }, "invalid check"},
    {"session inventory", [](Observation& o) { o.Check = "session_inventory"; }, ""},
    {"bad status", [](Observation& o) { o.Status = "Observed"; }, "invalid status"},
    {"every status", [](Observation& o) { o.Status = "not_applicable"; }, ""},
    {"provider 64 bytes", [](Observation& o) { o.Provider = "a" + std::string(63, '.'); }, ""},
    {"provider 65 bytes", [](Observation& o) { o.Provider = "a" + std::string(64, 'b'); },
     "invalid observation metadata"},
    {"provider upper case", [](Observation& o) { o.Provider = "Pf"; }, "invalid observation metadata"},
    {"provider leading digit", [](Observation& o) { o.Provider = "1pf"; }, "invalid observation metadata"},
    {"provider hyphen", [](Observation& o) { o.Provider = "mac-pf"; }, "invalid observation metadata"},
    {"provider trailing line feed", [](Observation& o) { o.Provider = "pf\n"; },
     "invalid observation metadata"},
    {"provider empty", [](Observation& o) { o.Provider = ""; }, "invalid observation metadata"},
    {"scope 512", [](Observation& o) { o.Scope = std::string(512, 'S'); }, ""},
    {"scope 513", [](Observation& o) { o.Scope = std::string(513, 'S'); }, "invalid observation metadata"},
    {"scope empty", [](Observation& o) { o.Scope = ""; }, "invalid observation metadata"},
    {"reason 256", [](Observation& o) { o.Reason = std::string(256, 'r'); }, ""},
    {"reason 257", [](Observation& o) { o.Reason = std::string(257, 'r'); }, "invalid observation metadata"},
    {"reason empty", [](Observation& o) { o.Reason = ""; }, ""},
    {"facts absent", [](Observation& o) { o.Facts.reset(); }, ""},
    {"40 facts", [](Observation& o) {
       o.Facts->clear();
       for (int i = 0; i < 40; ++i) (*o.Facts)["f" + std::to_string(i)] = "v";
     }, ""},
    {"41 facts, checked before the facts themselves", [](Observation& o) {
       o.Facts->clear();
       for (int i = 0; i < 40; ++i) (*o.Facts)["f" + std::to_string(i)] = "v";
       (*o.Facts)["check"] = "reserved";
     }, "invalid observation metadata"},
    {"value 1024", [](Observation& o) { (*o.Facts)["v"] = std::string(1024, 'x'); }, ""},
    {"value 1025", [](Observation& o) { (*o.Facts)["v"] = std::string(1025, 'x'); }, "invalid observation fact"},
    {"empty value", [](Observation& o) { (*o.Facts)["v"] = ""; }, ""},
    {"reserved observed_at", [](Observation& o) { (*o.Facts)["observed_at"] = "x"; },
     "reserved observation fact"},
    {"observed_at2 is ordinary", [](Observation& o) { (*o.Facts)["observed_at2"] = "x"; }, ""},
    {"bad fact name", [](Observation& o) { (*o.Facts)["Enabled"] = "x"; }, "invalid observation fact"},
    {"8000 bytes exactly", [](Observation& o) {
       o.Facts->clear();
       for (char c = 'a'; c < 'a' + 8; ++c) (*o.Facts)[std::string(64, c)] = std::string(936, 'v');
     }, ""},
    {"8001 bytes", [](Observation& o) {
       o.Facts->clear();
       for (char c = 'a'; c < 'a' + 8; ++c) (*o.Facts)[std::string(64, c)] = std::string(936, 'v');
       (*o.Facts)[std::string(64, 'h')] += "v";
     }, "observation facts too large"},
};

TEST(Observation, ValidateRules) {
  for (const auto& c : kCases) {
    Observation o = Valid();
    c.mutate(o);
    EXPECT_EQ(ErrorOf(o), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vexa::posturemodel
