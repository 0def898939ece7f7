#include "internal/onboarding/request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/agentauth/credential.h"
#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/base/text.h"

namespace vexa::onboarding {
namespace {

using base::Fail;
using base::Result;

constexpr char kEndpointPath[] = "/api/v1/otlp/logs";
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kInvalidCode[] = "invalid enrolment code";
constexpr char kBadEndpoint[] = "enter an HTTPS instance domain without a path, query or credentials";

// requestReader decodes exactly one flat JSON object into a Request in document order, so that a member
// given twice keeps its last value. Members other than "url" and "code" (in any letter case), nesting,
// and values other than strings end the parse; null leaves a field as it was.
class requestReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit requestReader(Request* out) : out_(out) {}

  bool null() override { return member(nullptr); }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& val) override { return member(&val); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ != 0 || started_) return false;
    started_ = true;
    depth_ = 1;
    return true;
  }
  bool key(string_t& name) override {
    if (base::EqualFoldASCII(name, "url")) {
      field_ = &out_->URL;
    } else if (base::EqualFoldASCII(name, "code")) {
      field_ = &out_->Code;
    } else {
      return false;
    }
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    done_ = true;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool done() const { return done_; }

 private:
  bool member(const string_t* val) {
    if (depth_ != 1 || field_ == nullptr) return false;
    if (val != nullptr) *field_ = *val;
    field_ = nullptr;
    return true;
  }

  Request* out_;
  std::string* field_ = nullptr;
  int depth_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

Result<base::Fd> OpenRequest(std::string_view path, std::optional<uid_t> user) {
  if (path.empty() || path.front() != '/') return Fail("absolute request path required");
  const std::string p(path);
  base::Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(base::Error::FromErrno("open " + p, errno));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("regular request file required");
  if (st.st_uid == 0 || st.st_nlink != 1 || (st.st_mode & 077) != 0) {
    return Fail("private user request required");
  }
  // The parent as written: everything before the last "/", or "/" itself.
  const size_t slash = p.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  struct stat dst {};
  if (::lstat(parent.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || (dst.st_mode & 077) != 0) {
    return Fail("private user request required");
  }
  if (dst.st_uid != st.st_uid) return Fail("request directory owner mismatch");
  if (user && st.st_uid != *user) return Fail("request of another user");
  return fd;
}

Result<Accepted> Decode(int fd) {
  auto data = base::ReadAtMost(fd, kMaxRequestBytes + 1);
  if (!data) return Fail(kInvalidRequest);
  return DecodeBytes(*data);
}

Result<Accepted> DecodeBytes(std::string_view data) {
  if (data.size() > kMaxRequestBytes) return Fail(kInvalidRequest);
  Request req;
  requestReader reader(&req);
  bool ok = false;
  try {
    // strict=true: only white space may follow the value.
    ok = nlohmann::json::sax_parse(data.begin(), data.end(), &reader,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !reader.done()) return Fail(kInvalidRequest);

  const std::string_view code = base::TrimSpace(req.Code);
  if (!agentauth::Matches(agentauth::CodePattern(), code)) return Fail(kInvalidCode);
  auto endpoint = Endpoint(req.URL);
  if (!endpoint) return Fail(std::move(endpoint).error());
  return Accepted{std::move(*endpoint), std::string(code)};
}

Result<std::string> Endpoint(std::string_view raw) {
  std::string text(base::TrimSpace(raw));
  if (text.find("://") == std::string::npos) text = "https://" + text;
  if (text.size() > kMaxURLBytes) return Fail(kBadEndpoint);

  const size_t sep = text.find("://");
  std::string_view authority = std::string_view(text).substr(sep + 3);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  // With no path, query, fragment or user information allowed, the rest of the text is the authority
  // alone: any "/", "?", "#" or "@" left in it, even with nothing after it, refuses the address.
  for (char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || u <= 0x20 || u == 0x7f) {
      return Fail(kBadEndpoint);
    }
  }

  // ParseURL lower-cases the scheme, so "HTTPS://" passes as well.
  auto url = base::ParseURL(text);
  if (!url || url->scheme != "https" || url->host.empty()) return Fail(kBadEndpoint);
  return "https://" + std::string(authority) + kEndpointPath;
}

}  // namespace vexa::onboarding
