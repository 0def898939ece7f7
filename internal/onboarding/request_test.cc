#include "internal/onboarding/request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/onboarding/test_root.h"

namespace vexa::onboarding {
namespace {

using testfs::kNobody;
using testfs::kOtherUser;
using testfs::MakeDir;
using testfs::TestRoot;
using testfs::WriteFile;

constexpr char kCode[] =
    "vc_0123abcd-0123abcd-0123abcd-0123abcd-.AAAAAAAAAAAAAAAAAAAA-_bbbbbbbbbbbbbbbbbbbbb.Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9Z9";
constexpr char kBadEndpoint[] = "enter an HTTPS instance domain without a path, query or credentials";

std::string requestJSON(std::string_view url, std::string_view code = kCode) {
  return R"({"url":")" + std::string(url) + R"(","code":")" + std::string(code) + R"("})";
}

TEST(EndpointTest, AcceptedAddressesBecomeTheLogEndpoint) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"vexa.example.com", "https://vexa.example.com/api/v1/otlp/logs"},
      {"  vexa.example.com\n", "https://vexa.example.com/api/v1/otlp/logs"},
      {"https://vexa.example.com", "https://vexa.example.com/api/v1/otlp/logs"},
      {"https://vexa.example.com/", "https://vexa.example.com/api/v1/otlp/logs"},
      {"vexa.example.com/", "https://vexa.example.com/api/v1/otlp/logs"},
      {"vexa.example.com:8443", "https://vexa.example.com:8443/api/v1/otlp/logs"},
      {"HTTPS://Vexa.Example.com:8443/", "https://Vexa.Example.com:8443/api/v1/otlp/logs"},
      {"127.0.0.1:9443", "https://127.0.0.1:9443/api/v1/otlp/logs"},
      {"[::1]:9443", "https://[::1]:9443/api/v1/otlp/logs"},
  };
  for (const auto& c : cases) {
    auto got = Endpoint(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(EndpointTest, RefusesEverythingButAnHTTPSHost) {
  const std::string longHost = std::string(2048 - 8 + 1, 'a');  // one byte over with "https://"
  const char* cases[] = {
      "",
      "   ",
      "vexa.example.com/api",
      "https://vexa.example.com//",
      "https://vexa.example.com/v1/otlp/logs",
      "vexa.example.com?x=1",
      "vexa.example.com?",
      "vexa.example.com/?",
      "vexa.example.com#frag",
      "vexa.example.com#",
      "user@vexa.example.com",
      "user:pw@vexa.example.com",
      "@vexa.example.com",
      "http://vexa.example.com",
      "ftp://vexa.example.com",
      ":8443",
      "https://:8443",
      "vexa.example.com:99999",
      "vexa example.com",
      "vexa.example.com\\x",
      "https://",
  };
  for (const char* raw : cases) {
    auto got = Endpoint(raw);
    ASSERT_FALSE(got) << raw << " gave " << *got;
    EXPECT_EQ(got.error().message(), kBadEndpoint) << raw;
  }
  EXPECT_FALSE(Endpoint(longHost));
  // A host name ends at 253 bytes, long before the text reaches its limit.
  const std::string label(63, 'a');
  const std::string longestName = label + "." + label + "." + label + "." + std::string(61, 'a');
  EXPECT_TRUE(Endpoint(longestName));
  EXPECT_FALSE(Endpoint(longestName + "a"));
}

TEST(DecodeTest, AcceptsARequestAndTrimsTheCode) {
  struct Case {
    std::string data;
  } cases[] = {
      {requestJSON("vexa.example.com")},
      {" \n\t" + requestJSON("vexa.example.com") + "\r\n  "},
      {requestJSON("vexa.example.com", std::string("  ") + kCode + "\\n")},
      {R"({"URL":"vexa.example.com","Code":")" + std::string(kCode) + R"("})"},
      {R"({"code":")" + std::string(kCode) + R"(","url":"other.example","uRl":"vexa.example.com"})"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBytes(c.data);
    ASSERT_TRUE(got) << c.data << ": " << got.error().message();
    EXPECT_EQ(got->endpoint, "https://vexa.example.com/api/v1/otlp/logs");
    EXPECT_EQ(got->code, kCode);
  }
}

TEST(DecodeTest, RefusesMalformedRequests) {
  const std::string code(kCode);
  std::string upperHex = code;
  upperHex[5] = 'A';
  std::string bootstrap = code;
  bootstrap[1] = 'b';
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "invalid request"},
      {"[]", "invalid request"},
      {R"("vexa.example.com")", "invalid request"},
      {requestJSON("vexa.example.com") + "{}", "invalid request"},
      {requestJSON("vexa.example.com") + " x", "invalid request"},
      {R"({"url":"vexa.example.com","code":")" + code + R"(","name":"x"})", "invalid request"},
      {R"({"url":{"host":"vexa.example.com"},"code":")" + code + R"("})", "invalid request"},
      {R"({"url":"vexa.example.com","code":1})", "invalid request"},
      {R"({"url":"vexa.example.com","code":")" + code + R"(")", "invalid request"},
      {R"({"url":"vexa.example.com"})", "invalid enrolment code"},
      {requestJSON("vexa.example.com", upperHex), "invalid enrolment code"},
      {requestJSON("vexa.example.com", bootstrap), "invalid enrolment code"},
      {requestJSON("vexa.example.com", code.substr(0, code.rfind('.'))), "invalid enrolment code"},
      {requestJSON("vexa.example.com", code + "x"), "invalid enrolment code"},
      {requestJSON("http://vexa.example.com"), kBadEndpoint},
      {R"({"code":")" + code + R"("})", kBadEndpoint},
  };
  for (const auto& c : cases) {
    auto got = DecodeBytes(c.data);
    ASSERT_FALSE(got) << c.data;
    EXPECT_EQ(got.error().message(), c.want) << c.data;
  }
}

// A private request directory of `uid` with one request file of `uid` in it.
class OpenRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_.ok()) GTEST_SKIP() << TestRoot::Unavailable();
    dir_ = root_ / "user";
    ASSERT_TRUE(MakeDir(dir_, 0700, kNobody));
    file_ = dir_ + "/request.json";
    ASSERT_TRUE(WriteFile(file_, requestJSON("vexa.example.com"), 0600, kNobody));
  }

  std::string openError(const std::string& path) {
    auto f = OpenRequest(path);
    return f ? "" : f.error().message();
  }

  TestRoot root_;
  std::string dir_;
  std::string file_;
};

TEST_F(OpenRequestTest, OpensAPrivateRequestAndDecodesIt) {
  auto f = OpenRequest(file_);
  ASSERT_TRUE(f) << f.error().message();
  auto got = Decode(f->get());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->endpoint, "https://vexa.example.com/api/v1/otlp/logs");
  // Mode 0400 and a directory of 0500 are private too.
  ASSERT_EQ(::chmod(file_.c_str(), 0400), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  EXPECT_EQ(openError(file_), "");
}

TEST_F(OpenRequestTest, RefusesFilesThatAreNotPrivateToOneUser) {
  EXPECT_EQ(openError("request.json"), "absolute request path required");
  EXPECT_EQ(openError(""), "absolute request path required");

  ASSERT_TRUE(WriteFile(dir_ + "/root.json", "{}", 0600, 0));
  EXPECT_EQ(openError(dir_ + "/root.json"), "private user request required");

  ASSERT_TRUE(WriteFile(dir_ + "/group.json", "{}", 0640, kNobody));
  EXPECT_EQ(openError(dir_ + "/group.json"), "private user request required");
  ASSERT_TRUE(WriteFile(dir_ + "/other.json", "{}", 0604, kNobody));
  EXPECT_EQ(openError(dir_ + "/other.json"), "private user request required");

  ASSERT_EQ(::link(file_.c_str(), (dir_ + "/second.json").c_str()), 0);
  EXPECT_EQ(openError(file_), "private user request required");
  ASSERT_EQ(::unlink((dir_ + "/second.json").c_str()), 0);
  EXPECT_EQ(openError(file_), "");

  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chown((dir_ + "/fifo").c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(openError(dir_ + "/fifo"), "regular request file required");
  ASSERT_TRUE(MakeDir(dir_ + "/sub", 0700, kNobody));
  EXPECT_EQ(openError(dir_ + "/sub"), "regular request file required");
}

TEST_F(OpenRequestTest, RefusesASymbolicLinkAsTheRequest) {
  ASSERT_EQ(::symlink(file_.c_str(), (dir_ + "/link.json").c_str()), 0);
  auto f = OpenRequest(dir_ + "/link.json");
  ASSERT_FALSE(f);
  const auto* sys = base::As<base::SystemError>(f.error());
  ASSERT_NE(sys, nullptr) << f.error().message();
  EXPECT_EQ(sys->errnum, ELOOP);
  EXPECT_TRUE(base::IsNotExist(OpenRequest(dir_ + "/missing.json").error()));
}

TEST_F(OpenRequestTest, RefusesADirectoryThatIsNotTheUsersOwnPrivateOne) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  EXPECT_EQ(openError(file_), "private user request required");
  ASSERT_EQ(::chmod(dir_.c_str(), 0701), 0);
  EXPECT_EQ(openError(file_), "private user request required");
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);

  ASSERT_EQ(::chown(dir_.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(openError(file_), "request directory owner mismatch");
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  EXPECT_EQ(openError(file_), "request directory owner mismatch");

  // A link to the user's directory: the file itself is fine, but the parent as written is a link.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::symlink(dir_.c_str(), (root_ / "linked").c_str()), 0);
  EXPECT_EQ(openError(root_ / "linked/request.json"), "private user request required");
}

// Started by a user (set-user-id, or a launcher that keeps the starter's real uid), the helper takes only
// that user's own request: root could open another user's private file on the starter's behalf.
TEST_F(OpenRequestTest, AUserStartTakesOnlyThatUsersRequest) {
  auto own = OpenRequest(file_, kNobody);
  EXPECT_TRUE(own) << own.error().message();
  auto foreign = OpenRequest(file_, kOtherUser);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "request of another user");
  EXPECT_TRUE(OpenRequest(file_, std::nullopt));  // root's own start: any one user's private request
}

TEST_F(OpenRequestTest, ReadsUpToTheSizeLimit) {
  const std::string body = requestJSON("vexa.example.com");
  const std::string exact = body + std::string(kMaxRequestBytes - body.size(), ' ');
  ASSERT_TRUE(WriteFile(file_, exact, 0600, kNobody));
  auto f = OpenRequest(file_);
  ASSERT_TRUE(f);
  EXPECT_TRUE(Decode(f->get()));

  ASSERT_TRUE(WriteFile(file_, exact + " ", 0600, kNobody));
  auto g = OpenRequest(file_);
  ASSERT_TRUE(g);
  auto got = Decode(g->get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid request");
}

}  // namespace
}  // namespace vexa::onboarding
