#include "internal/posturemodel/coverage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexa::posturemodel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Observation Make(const char* check, const char* provider, const char* status) {
  Observation o = New(check, provider, "host");
  o.Status = status;
  return o;
}

TEST(Coverage, SummarisesValidObservationsSortedAndDistinct) {
  Observation invalid = Make("firewall", "Bad-Provider", "observed");
  std::vector<Observation> list = {
      Make("screen_lock", "p", "observed"), Make("firewall", "p", "unknown"),
      Make("firewall", "q", "observed"),    Make("firewall", "p", "error"),
      Make("disk_encryption", "filevault", "unknown"), invalid,
  };
  Coverage c = CoverageOf("native_posture", "run-1", list);
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.Kind, "coverage");
  EXPECT_EQ(c.Collector, "native_posture");
  EXPECT_EQ(c.RunID, "run-1");
  EXPECT_THAT(c.Attempted, ElementsAre("disk_encryption", "firewall", "screen_lock"));
  EXPECT_THAT(c.Observed, ElementsAre("firewall", "screen_lock"));
  EXPECT_THAT(c.Unavailable, ElementsAre("disk_encryption/filevault", "firewall/p"));
}

TEST(Coverage, EmptyListsAreEmpty) {
  Coverage c = CoverageOf("c", "r", {});
  EXPECT_THAT(c.Attempted, IsEmpty());
  EXPECT_THAT(c.Observed, IsEmpty());
  EXPECT_THAT(c.Unavailable, IsEmpty());
}

}  // namespace
}  // namespace vexa::posturemodel
