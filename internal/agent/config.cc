#include "internal/agent/config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/private_path.h"
#include "internal/base/url.h"

namespace vexa::agent {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr const char* kErrEndpoint =
    "endpoint must be HTTPS ending in /v1/otlp/logs, without credentials or query";

// checkPrivate is privatePath returning the target's lstat record, so that a caller that opens the path
// afterwards can make sure it opened the very file that was checked.
Result<struct stat> checkPrivate(std::string_view path, bool dir) { return base::CheckPrivatePath(path, dir); }

bool IEqualsASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ConfigReader decodes the first JSON value of the file straight into a Config as the parser reports it,
// so that members are taken in document order (a later spelling of the same member wins) and a value of
// the wrong type or an unknown member is noticed where it occurs. The first such fault is kept and
// reported after the whole value has parsed, so that a syntax error anywhere in the value comes first.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum Field { kNone, kEndpoint, kStateDir, kInterval, kCodeFile };

  Config config;
  std::optional<std::string> fault;   // first type or member fault
  std::optional<std::string> syntax;  // the parser's own complaint

  // A null leaves the field as it is, as if the member were absent.
  bool null() override { return true; }
  bool boolean(bool) override { return Scalar("boolean"); }
  bool number_integer(number_integer_t v) override { return Integer(v, true); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) return Integer(0, false);
    return Integer(static_cast<int64_t>(v), true);
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar("fraction"); }
  bool string(string_t& s) override {
    if (depth_ == 0) return Top("a string");
    if (depth_ != 1) return true;
    switch (field_) {
      case kEndpoint: config.Endpoint = s; break;
      case kStateDir: config.StateDir = s; break;
      case kCodeFile: config.EnrollmentCodeFile = s; break;
      case kInterval: Fault("interval_seconds must be an integer, not a string");
        break;
      case kNone: break;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 1) Compound("an object");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = kNone;
    if (IEqualsASCII(k, "endpoint")) field_ = kEndpoint;
    else if (IEqualsASCII(k, "state_dir")) field_ = kStateDir;
    else if (IEqualsASCII(k, "interval_seconds")) field_ = kInterval;
    else if (IEqualsASCII(k, "enrollment_code_file")) field_ = kCodeFile;
    else Fault("unknown field " + nlohmann::json(k).dump());
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) Top("an array");
    if (depth_ == 1) Compound("an array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description of the fault.
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    syntax = "invalid JSON: " + what;
    return false;
  }

 private:
  void Fault(std::string text) {
    if (!fault) fault = "json: " + std::move(text);
  }
  bool Top(const std::string& kind) {
    Fault(std::string("configuration must be an object, not ") + kind);
    return true;
  }
  const char* FieldName() const {
    switch (field_) {
      case kEndpoint: return "endpoint";
      case kStateDir: return "state_dir";
      case kInterval: return "interval_seconds";
      case kCodeFile: return "enrollment_code_file";
      case kNone: break;
    }
    return "";
  }
  void Compound(const char* kind) {
    if (field_ != kNone) {
      Fault(std::string(FieldName()) + " must not be " + kind);
    }
  }
  bool Scalar(const char* kind) {
    if (depth_ == 0) return Top(std::string("a ") + kind);
    if (depth_ != 1 || field_ == kNone) return true;
    Fault(std::string(FieldName()) + " must not be a " + kind);
    return true;
  }
  bool Integer(int64_t v, bool fits) {
    if (depth_ == 0) return Top("a number");
    if (depth_ != 1 || field_ == kNone) return true;
    if (field_ != kInterval) {
      Fault(std::string(FieldName()) + " must be a string, not a number");
      return true;
    }
    if (!fits) {
      Fault("interval_seconds is out of range");
      return true;
    }
    config.IntervalSeconds = v;
    return true;
  }

  int depth_ = 0;
  Field field_ = kNone;
};

// AcceptAll accepts any well-formed JSON; it only serves to find out whether more than the first value
// follows in the file.
class AcceptAll : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// endpointAcceptable applies the endpoint rule. The raw text is examined as well as the parsed URL: the
// requests go to the raw text, and the heartbeat address is derived from it, so its own path must end in
// "/v1/otlp/logs" and it must carry no "?" or "#" at all (an empty query or fragment would otherwise end
// up inside the derived heartbeat address).
bool endpointAcceptable(const std::string& raw) {
  constexpr std::string_view kScheme = "https://";
  if (raw.size() < kScheme.size() || !IEqualsASCII(std::string_view(raw).substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  if (raw.find_first_of("?#") != std::string::npos) return false;
  std::string_view rest = std::string_view(raw).substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  if (authority.empty() || authority[0] == ':') return false;
  if (authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos) {
    return false;
  }
  if (!EndsWith(path, "/v1/otlp/logs")) return false;

  auto url = base::ParseURL(raw);
  if (!url || url->scheme != "https" || url->host.empty()) return false;
  if (url->userinfo || url->query || url->fragment) return false;
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) { return base::CleanPath(path); }

Result<void> privatePath(std::string_view path, bool dir) {
  auto st = checkPrivate(path, dir);
  if (!st) return Fail(st.error());
  return {};
}

Result<std::string> readPrivateFile(std::string_view path, size_t limit) {
  auto checked = checkPrivate(path, false);
  if (!checked) return Fail(checked.error());
  const std::string clean = cleanPath(path);
  int raw;
  do {
    raw = ::open(clean.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(Error::FromErrno("open " + clean, errno));
  base::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("fstat " + clean, errno));
  // The file opened must be the one examined: a swap between the check and the open is refused.
  if (st.st_dev != checked->st_dev || st.st_ino != checked->st_ino || !S_ISREG(st.st_mode) ||
      st.st_uid != 0 || (st.st_mode & 077) != 0) {
    return Fail(std::string(base::kPrivatePathOwnership));
  }
  return base::ReadAtMost(fd.get(), limit);
}

Result<Config> decodeConfig(std::string_view data) {
  ConfigReader reader;
  bool parsed = nlohmann::json::sax_parse(data, &reader, nlohmann::json::input_format_t::json,
                                          /*strict=*/false);
  if (!parsed) return Fail(reader.syntax.value_or("invalid JSON"));
  if (reader.fault) return Fail(*reader.fault);
  AcceptAll all;
  if (!nlohmann::json::sax_parse(data, &all, nlohmann::json::input_format_t::json, /*strict=*/true)) {
    return Fail("trailing configuration");
  }
  Config cfg = reader.config;

  if (!endpointAcceptable(cfg.Endpoint)) return Fail(kErrEndpoint);
  if (cfg.StateDir.empty() || cfg.StateDir[0] != '/' ||
      (!cfg.EnrollmentCodeFile.empty() && cfg.EnrollmentCodeFile[0] != '/')) {
    return Fail("state_dir and enrollment_code_file must be absolute");
  }
  if (cfg.IntervalSeconds == 0) cfg.IntervalSeconds = 3600;
  if (cfg.IntervalSeconds < 300 || cfg.IntervalSeconds > 86400) {
    return Fail("interval_seconds must be 300..86400");
  }
  return cfg;
}

Result<Config> LoadConfig(std::string_view path) {
  if (path.empty() || path[0] != '/') return Fail("configuration path must be absolute");
  auto data = readPrivateFile(path, kMaxConfigBytes + 1);
  if (!data) return Fail(data.error());
  if (data->size() > kMaxConfigBytes) return Fail("configuration too large");
  auto cfg = decodeConfig(*data);
  if (!cfg) return Fail(cfg.error());
  if (auto r = privatePath(cfg->StateDir, true); !r) return Fail(r.error());
  return cfg;
}

}  // namespace vexa::agent
