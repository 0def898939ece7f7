#include "internal/agent/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/base/file.h"
#include "internal/agent/config_test_util.h"

namespace vexa::agent {
namespace {

constexpr const char* kOwnership = "private path must be root owned and not writable by others or symlinked";
constexpr const char* kMode = "private file/directory requires mode 0600/0700";
constexpr const char* kEndpointErr =
    "endpoint must be HTTPS ending in /v1/otlp/logs, without credentials or query";
constexpr uid_t kNobody = 65534;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root to create root-owned files";
    if (!dir_.ok()) GTEST_SKIP() << testutil::PrivateDir::Unavailable();
    state_ = dir_.Mkdir("state", 0700);
  }

  // Writes a configuration file with mode 0600 and returns its path.
  std::string Write(const std::string& text, const std::string& name = "config.json") {
    return dir_.WriteFile(name, text, 0600);
  }
  std::string Json(const std::string& members) {
    return "{\"endpoint\":\"https://vexa.example/v1/otlp/logs\",\"state_dir\":\"" + state_ + "\"" + members +
           "}";
  }

  testutil::PrivateDir dir_;
  std::string state_;
};

TEST_F(ConfigTest, LoadsAndNormalisesInterval) {
  struct Case {
    std::string members;
    std::optional<int64_t> interval;  // nullopt: refused with the range error
  };
  const Case cases[] = {
      {"", 3600},
      {",\"interval_seconds\":0", 3600},
      {",\"interval_seconds\":300", 300},
      {",\"interval_seconds\":86400", 86400},
      {",\"interval_seconds\":299", std::nullopt},
      {",\"interval_seconds\":86401", std::nullopt},
      {",\"interval_seconds\":-1", std::nullopt},
      {",\"interval_seconds\":null", 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto cfg = LoadConfig(Write(Json(c.members)));
    if (c.interval) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->IntervalSeconds, *c.interval);
      EXPECT_EQ(cfg->Endpoint, "https://vexa.example/v1/otlp/logs");
      EXPECT_EQ(cfg->StateDir, state_);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), "interval_seconds must be 300..86400");
    }
  }
}

TEST_F(ConfigTest, DecodingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads; "*": some decoding error from the JSON reader
  };
  const std::string ok = Json("");
  const Case cases[] = {
      {ok + "\n  \n", ""},
      {" \t\n" + ok, ""},
      {ok + "{}", "trailing configuration"},
      {ok + " x", "trailing configuration"},
      {ok + ok, "trailing configuration"},
      {"{\"Endpoint\":\"https://vexa.example/v1/otlp/logs\",\"STATE_DIR\":\"" + state_ + "\"}", ""},
      {Json(",\"extra\":1"), "json: unknown field \"extra\""},
      {Json(",\"interval_seconds\":3600.5"), "*"},
      {Json(",\"interval_seconds\":3.6e3"), "*"},
      {Json(",\"interval_seconds\":\"3600\""), "*"},
      {Json(",\"interval_seconds\":99999999999999999999"), "*"},
      {Json(",\"enrollment_code_file\":7"), "*"},
      {Json(",\"enrollment_code_file\":[]"), "*"},
      {"[]", "*"},
      {"", "*"},
      {"{\"endpoint\":", "*"},
      // A syntax fault later in the value wins over an earlier unknown member.
      {"{\"extra\":1,", "*"},
      // An unknown member is reported before trailing text.
      {Json(",\"extra\":1") + "{}", "json: unknown field \"extra\""},
      {"null", kEndpointErr},
      {Json(",\"enrollment_code_file\":\"\""), ""},
      {Json(",\"enrollment_code_file\":\"code.txt\""), "state_dir and enrollment_code_file must be absolute"},
      {"{\"endpoint\":\"https://vexa.example/v1/otlp/logs\",\"state_dir\":\"state\"}",
       "state_dir and enrollment_code_file must be absolute"},
      {"{\"endpoint\":\"https://vexa.example/v1/otlp/logs\"}",
       "state_dir and enrollment_code_file must be absolute"},
      // Later spellings of one member replace earlier ones, in document order.
      {"{\"endpoint\":\"http://x/v1/otlp/logs\",\"ENDPOINT\":\"https://vexa.example/v1/otlp/logs\","
       "\"state_dir\":\"" + state_ + "\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = LoadConfig(Write(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->Endpoint, "https://vexa.example/v1/otlp/logs");
    } else {
      ASSERT_FALSE(cfg.has_value());
      if (c.error == "*") {
        const std::string& m = cfg.error().message();
        EXPECT_TRUE(m.rfind("json: ", 0) == 0 || m.rfind("invalid JSON: ", 0) == 0) << m;
      } else {
        EXPECT_EQ(cfg.error().message(), c.error);
      }
    }
  }
}

TEST_F(ConfigTest, SizeLimit) {
  std::string base = Json("");
  std::string exact = base + std::string(kMaxConfigBytes - base.size(), ' ');
  ASSERT_EQ(exact.size(), 16384u);
  auto loaded = LoadConfig(Write(exact));
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  // One byte more is refused before parsing: the extra byte makes the text malformed too.
  auto refused = LoadConfig(Write(exact + "x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "configuration too large");
}

TEST_F(ConfigTest, EndpointRule) {
  struct Case {
    std::string endpoint;
    bool ok;
  };
  const Case cases[] = {
      {"https://vexa.example/v1/otlp/logs", true},
      {"HTTPS://vexa.example/v1/otlp/logs", true},
      {"https://vexa.example:8443/v1/otlp/logs", true},
      {"https://vexa.example/tenant/a/v1/otlp/logs", true},
      {"https://127.0.0.1:9/v1/otlp/logs", true},
      {"https://[::1]:9/v1/otlp/logs", true},
      {"http://vexa.example/v1/otlp/logs", false},
      {"https://user:pw@vexa.example/v1/otlp/logs", false},
      {"https://@vexa.example/v1/otlp/logs", false},
      {"https://vexa.example/v1/otlp/logs?x=1", false},
      {"https://vexa.example/v1/otlp/logs?", false},
      {"https://vexa.example/v1/otlp/logs#frag", false},
      {"https://vexa.example/v1/otlp/logs/", false},
      {"https://vexa.example/v1/otlp/logsx", false},
      {"https:///v1/otlp/logs", false},
      {"https://:443/v1/otlp/logs", false},
      {"https://vexa.example:99999/v1/otlp/logs", false},
      {"https://vexa example/v1/otlp/logs", false},
      {"vexa.example/v1/otlp/logs", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto cfg = LoadConfig(
        Write("{\"endpoint\":\"" + c.endpoint + "\",\"state_dir\":\"" + state_ + "\"}"));
    if (c.ok) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->Endpoint, c.endpoint);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), kEndpointErr);
    }
  }
}

TEST_F(ConfigTest, PathChecks) {
  EXPECT_EQ(LoadConfig("").error().message(), "configuration path must be absolute");
  EXPECT_EQ(LoadConfig("config.json").error().message(), "configuration path must be absolute");

  // A missing state directory is the file system's own error; it is never created.
  std::string missing = dir_.path() + "/nostate";
  auto cfg = LoadConfig(Write("{\"endpoint\":\"https://vexa.example/v1/otlp/logs\",\"state_dir\":\"" +
                              missing + "\"}"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(base::IsNotExist(cfg.error())) << cfg.error().message();
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A configuration reached through a link, or below a linked directory, is refused.
  std::string real = Write(Json(""), "real.json");
  std::string link = dir_.path() + "/link.json";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(LoadConfig(link).error().message(), kOwnership);
  std::string linked_dir = dir_.path() + "/linkdir";
  ASSERT_EQ(::symlink(dir_.path().c_str(), linked_dir.c_str()), 0);
  EXPECT_EQ(LoadConfig(linked_dir + "/real.json").error().message(), kOwnership);

  // A configuration that others may read is refused.
  std::string open_file = dir_.WriteFile("open.json", Json(""), 0644);
  EXPECT_EQ(LoadConfig(open_file).error().message(), kMode);
}

TEST_F(ConfigTest, PrivatePathRule) {
  struct Case {
    std::string name;
    bool dir;
    std::string error;  // empty: accepted; "ENOENT": the file system's error
  };
  dir_.Mkdir("d0700", 0700);
  dir_.Mkdir("d0750", 0750);
  dir_.Mkdir("d0770", 0770);
  dir_.Mkdir("d0702", 0702);
  dir_.Mkdir("d0500", 0500);
  dir_.Mkdir("open0755", 0755);
  dir_.WriteFile("open0755/f0600", "x", 0600);
  dir_.Mkdir("group0775", 0775);
  dir_.WriteFile("group0775/f0600", "x", 0600);
  dir_.Mkdir("nobodydir", 0700);
  dir_.WriteFile("nobodydir/f0600", "x", 0600);
  dir_.Chown("nobodydir", kNobody);
  dir_.WriteFile("f0600", "x", 0600);
  dir_.WriteFile("f0400", "x", 0400);
  dir_.WriteFile("f0640", "x", 0640);
  dir_.WriteFile("f0604", "x", 0604);
  dir_.WriteFile("f0620", "x", 0620);
  dir_.WriteFile("fnobody", "x", 0600);
  dir_.Chown("fnobody", kNobody);
  ASSERT_EQ(::symlink((dir_.path() + "/f0600").c_str(), (dir_.path() + "/flink").c_str()), 0);
  ASSERT_EQ(::symlink((dir_.path() + "/d0700").c_str(), (dir_.path() + "/dlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_.path() + "/fifo").c_str(), 0600), 0);

  const Case cases[] = {
      {"d0700", true, ""},
      {"d0500", true, ""},
      {"d0750", true, kMode},
      {"d0770", true, kOwnership},
      {"d0702", true, kOwnership},
      {"f0600", false, ""},
      {"f0400", false, ""},
      {"f0640", false, kMode},
      {"f0604", false, kMode},
      {"f0620", false, kOwnership},
      {"fnobody", false, kOwnership},
      {"nobodydir", true, kOwnership},
      {"nobodydir/f0600", false, kOwnership},
      {"open0755/f0600", false, ""},
      {"group0775/f0600", false, kOwnership},
      {"flink", false, kOwnership},
      {"dlink", true, kOwnership},
      {"dlink/../f0600", false, ""},  // cleaned lexically: the link is never examined
      {"d0700", false, kMode},
      {"f0600", true, kMode},
      {"fifo", false, kMode},
      {"absent", false, "ENOENT"},
      {"absent/f", false, "ENOENT"},
      {"d0700/", true, ""},
      {"./d0700//.", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = privatePath(dir_.path() + "/" + c.name, c.dir);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else if (c.error == "ENOENT") {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::IsNotExist(r.error())) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(privatePath("", true).error().message(), "private path must be absolute");
  EXPECT_EQ(privatePath("run", true).error().message(), "private path must be absolute");
}

TEST(CleanPath, Lexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},      {"/a/..", "/"},      {"/a/b/../../..", "/"}, {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST_F(ConfigTest, ReadPrivateFileRefusesSpecialFiles) {
  // A named pipe would block a plain read; the kind check refuses it before it is opened.
  ASSERT_EQ(::mkfifo((dir_.path() + "/code").c_str(), 0600), 0);
  auto r = readPrivateFile(dir_.path() + "/code", 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kMode);
  std::string f = dir_.WriteFile("code.txt", "abc", 0600);
  auto ok = readPrivateFile(f, 100);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "abc");
}

}  // namespace
}  // namespace vexa::agent
