#include "internal/probes/screen_lock.h"
#include "internal/base/text.h"
#include "internal/base/installation.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <set>

namespace vexa::probes {
namespace {

// Byte-oriented matching: these patterns are ASCII, and "." must accept any byte of hostile text just as
// it accepts any character of well-formed text.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& macScreenLockLine() {
  static const RE2 re(
      "^(?:[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.+ -]+ sysadminctl\\[[0-9]+:[0-9]+\\] )?"
      "screenLock (?:delay is (immediate|[0-9]+ seconds)|is (off|disabled))$",
      latin1());
  return re;
}

const RE2& pmsetSection() {
  static const RE2 re("^(Battery|AC|UPS) Power:$", latin1());
  return re;
}

const RE2& pmsetSetting() {
  static const RE2 re("^(displaysleep|sleep)\\s+([0-9]{1,6})(?:\\s.*)?$", latin1());
  return re;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// A signed decimal integer with an optional sign that fits in 64 bits.
bool parseInt64(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool digitsOnly(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Preference {
  const char* key;
  const char* fact;
  // Whether the user's own layers (per-host, then global) may answer. Only the idle time may come from
  // there: it is the user's real setting. Whether a password is asked, and after how long, is what the
  // system answer or a profile says; the user's own keys for them prove nothing, as the user writes them.
  bool user_layers;
};

// askForPasswordDelay's value that turns the password requirement off (0x7FFFFFFF), not a delay.
constexpr std::string_view kDelayNever = "2147483647";

constexpr Preference kPreferences[] = {
    {"askForPassword", "password_required", false},
    {"askForPasswordDelay", "password_delay_seconds", false},
    {"idleTime", "idle_seconds", true},
};

// The queries run in the console user's own context (sysadminctl through launchctl asuser, and the reads
// of the user's preferences through sudo). The user can stop, kill or hang any of them, so together they
// get one query's time: one deadline shared by all, and once one of them has timed out or been ended by
// a signal, the rest are not started.
class userContext {
 public:
  explicit userContext(const base::Context& ctx) : ctx_(ctx.WithTimeout(kQueryTimeLimit)) {}

  std::optional<std::string> query(Runner& runner, const std::string& path, const std::vector<std::string>& args) {
    if (stalled_) return std::nullopt;
    auto r = probes::query(ctx_, runner, path, args);
    if (r) return std::move(*r);
    if (interruptedRun(r.error())) stalled_ = true;
    return std::nullopt;
  }

 private:
  base::Context ctx_;
  bool stalled_ = false;
};

}  // namespace

std::optional<FactMap> parseMacScreenLock(std::string_view text) {
  std::optional<std::string_view> line;
  for (std::string_view raw : splitLines(text)) {
    std::string_view l = base::TrimSpace(raw);
    if (l.find("screenLock") == std::string_view::npos) continue;
    if (line) return std::nullopt;  // a second line mentioning screenLock
    line = l;
  }
  if (!line) return std::nullopt;
  std::string delay, off;
  if (!RE2::FullMatch(*line, macScreenLockLine(), &delay, &off)) return std::nullopt;
  if (!off.empty()) return FactMap{{"password_required", "false"}};
  uint32_t seconds = 0;
  if (delay != "immediate") {
    std::string_view digits(delay);
    digits.remove_suffix(std::string_view(" seconds").size());
    if (!parseUint32(digits, seconds) || seconds > 2147483647u) return std::nullopt;
  }
  return FactMap{{"password_required", "true"}, {"password_delay_seconds", std::to_string(seconds)}};
}

std::optional<macPowerSettings> parsePmset(std::string_view text) {
  struct Recorded {
    std::optional<int> display, sleep;
  };
  std::map<std::string, Recorded> sources;
  std::set<std::string> seen;
  std::string section;
  for (std::string_view raw : splitLines(text)) {
    std::string_view line = base::TrimSpace(raw);
    std::string name, value;
    if (RE2::FullMatch(line, pmsetSection(), &name)) {
      if (!seen.insert(name).second) return std::nullopt;
      section = name;
      sources[section];
      continue;
    }
    if (section.empty() || !RE2::FullMatch(line, pmsetSetting(), &name, &value)) continue;
    std::optional<int>& slot = name == "displaysleep" ? sources[section].display : sources[section].sleep;
    if (slot) return std::nullopt;
    slot = std::stoi(value);  // one to six digits
  }
  sources.erase("UPS");
  auto ac = sources.find("AC");
  if (ac == sources.end() || (!ac->second.display && !ac->second.sleep)) return std::nullopt;
  macPowerSettings out;
  for (const auto& [name, r] : sources) {
    if (!r.display || !r.sleep) return std::nullopt;
    out[name] = macPowerSource{*r.display, *r.sleep};
  }
  return out;
}

void macLockPaths(FactMap& facts, const std::optional<macPowerSettings>& power) {
  auto fact = [&](const char* name) -> const std::string* {
    auto it = facts.find(name);
    return it == facts.end() ? nullptr : &it->second;
  };
  const std::string* required = fact("password_required");
  if (required && *required == "false") {
    facts["automatic_lock_configured"] = "false";
    return;
  }
  int64_t delay = 0;
  const std::string* delay_text = fact("password_delay_seconds");
  if (!required || *required != "true" || !delay_text || !parseInt64(*delay_text, delay) || delay < 0) return;

  if (power) facts["batteries_present"] = power->count("Battery") ? "true" : "false";

  std::map<std::string, int64_t> paths;  // ordered by name
  int64_t idle = 0;
  const std::string* idle_text = fact("idle_seconds");
  if (idle_text && parseInt64(*idle_text, idle) && idle > 0) paths["screen_saver"] = idle;
  if (power) {
    bool every_source = true;
    int64_t longest = 0;
    for (const auto& [name, src] : *power) {
      // The system's idle-sleep countdown only starts once the display is off, so a machine never
      // sleeps before its display does: with display sleep on, the display timer is the one that locks,
      // however small the sleep timer. Only with display sleep off does system sleep decide.
      int64_t m;
      if (src.display > 0) {
        m = src.display;
      } else if (src.sleep > 0) {
        m = src.sleep;
      } else {
        every_source = false;
        break;
      }
      longest = std::max(longest, m);
    }
    if (every_source && !power->empty()) paths["display_sleep"] = longest * 60;
  }

  if (!paths.empty()) {
    int64_t shortest = INT64_MAX;
    std::string names;
    for (const auto& [name, seconds] : paths) {
      shortest = std::min(shortest, seconds);
      if (!names.empty()) names.push_back(',');
      names.append(name);
    }
    int64_t after = 0;
    if (__builtin_add_overflow(delay, shortest, &after)) return;
    facts["automatic_lock_configured"] = "true";
    facts["lock_after_seconds"] = std::to_string(after);
    facts["lock_paths"] = names;
    return;
  }
  if (power && idle_text && *idle_text == "0") facts["automatic_lock_configured"] = "false";
}

void probeScreenLock(const base::Context& ctx, Runner& runner, std::vector<Observation>& out) {
  auto owner = query(ctx, runner, "/usr/bin/stat", {"-f", "%u", "/dev/console"});
  uint32_t uid_number = 0;
  if (!owner || !parseUint32(*owner, uid_number) || uid_number < 500) return;
  const std::string uid = *owner;

  FactMap facts;
  std::string reason = "user_preferences_observed";
  userContext as_user(ctx);
  if (auto answer = as_user.query(runner, base::kLaunchctl, macScreenLockArgs(uid))) {
    if (auto parsed = parseMacScreenLock(*answer)) {
      facts = std::move(*parsed);
      reason = "sysadminctl_screen_lock_observed";
    }
  }

  const std::string sudo_user = "#" + uid;
  // What an MDM enforces for this user (the user channel's payload) lands in the user's own folder of
  // managed preferences, named by the account's short name. Both managed layers are root's to write.
  const std::optional<std::string> account = runner.AccountName(uid_number);
  for (const auto& p : kPreferences) {
    if (facts.count(p.fact)) continue;
    if (std::string_view(p.key) == "askForPasswordDelay" && reason == "sysadminctl_screen_lock_observed") continue;
    std::optional<std::string> value;
    if (auto v = query(ctx, runner, "/usr/bin/defaults",
                       {"read", "/Library/Managed Preferences/com.apple.screensaver", p.key})) {
      value = std::move(*v);
    }
    if (!value && account) {
      if (auto v = query(ctx, runner, "/usr/bin/defaults",
                         {"read", "/Library/Managed Preferences/" + *account + "/com.apple.screensaver", p.key})) {
        value = std::move(*v);
      }
    }
    if (!value && p.user_layers) {
      value = as_user.query(runner, "/usr/bin/sudo",
                            {"-n", "-H", "-u", sudo_user, "--", "/usr/bin/defaults", "-currentHost", "read",
                             "com.apple.screensaver", p.key});
    }
    if (!value && p.user_layers) {
      value = as_user.query(runner, "/usr/bin/sudo",
                            {"-n", "-H", "-u", sudo_user, "--", "/usr/bin/defaults", "read", "com.apple.screensaver",
                             p.key});
    }
    if (!value || !digitsOnly(*value, 1, 10)) continue;
    if (std::string_view(p.key) == "askForPassword") {
      if (*value == "1") {
        facts[p.fact] = "true";
      } else if (*value == "0") {
        facts[p.fact] = "false";
      }
      continue;
    }
    if (std::string_view(p.key) == "askForPasswordDelay" && *value == kDelayNever) {
      // The documented value for "no password required", whatever askForPassword says.
      facts["password_required"] = "false";
      continue;
    }
    facts[p.fact] = *value;
  }

  if (facts.empty()) {
    out.push_back(unavailable("screen_lock", "macos_screensaver"));
    return;
  }
  std::optional<macPowerSettings> power;
  if (auto pmset = query(ctx, runner, "/usr/bin/pmset", {"-g", "custom"})) power = parsePmset(*pmset);
  macLockPaths(facts, power);
  out.push_back(observed("screen_lock", "macos_screensaver", "uid:" + uid, reason, std::move(facts)));
}

}  // namespace vexa::probes
