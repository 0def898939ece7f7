#include "internal/probes/platform.h"

#include <sys/utsname.h>

#include <charconv>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace vexa::probes {

namespace {

std::optional<int64_t> leadingInteger(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  // The number must stand alone or be followed by launchctl's ": NAME" explanation.
  if (p != s.data() + s.size() && *p != ':') return std::nullopt;
  return v;
}

template <class F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

void parseSwVers(std::string_view text, PlatformInfo& info) {
  eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = base::TrimSpace(line.substr(0, colon));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (key == "ProductName") info.os = value;
    if (key == "ProductVersion") info.productVersion = value;
    if (key == "BuildVersion") info.buildVersion = value;
  });
}

JobState parseLaunchctlPrint(std::string_view text) {
  JobState job;
  job.applicable = job.queried = job.loaded = true;
  int depth = 0;
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = base::TrimSpace(raw);
    if (depth == 1) {
      size_t eq = line.find(" = ");
      if (eq != std::string_view::npos) {
        std::string_view key = line.substr(0, eq);
        std::string_view value = base::TrimSpace(line.substr(eq + 3));
        if (key == "state") job.state = std::string(value);
        if (key == "pid") {
          if (auto v = leadingInteger(value); v && *v > 0) job.pid = v;
        }
        if (key == "path") job.path = std::string(value);
        if (key == "last exit code") {
          job.lastExit = std::string(value);
          job.lastExitCode = leadingInteger(value);
        }
      }
    }
    if (!line.empty() && line.back() == '{') ++depth;
    if (!line.empty() && line.front() == '}') --depth;
  });
  job.running = job.state == "running";
  if (!job.running) job.pid.reset();
  return job;
}

JobState jobFromAnswer(const base::Result<std::string>& answer) {
  if (answer) return parseLaunchctlPrint(*answer);
  JobState job;
  job.applicable = true;
  const std::string& msg = answer.error().message();
  const std::string not_found = "exited with status " + std::to_string(kLaunchctlNoSuchService);
  if (msg.size() >= not_found.size() && msg.compare(msg.size() - not_found.size(), not_found.size(), not_found) == 0) {
    job.queried = true;
    return job;
  }
  job.error = msg;
  return job;
}

std::string parseLaunchctlDisabled(std::string_view text, std::string_view label) {
  std::string found;
  bool done = false;
  eachLine(text, [&](std::string_view raw) {
    if (done) return;
    std::string_view line = base::TrimSpace(raw);
    // "<label>" => value, with any blanks around the arrow.
    if (line.size() < label.size() + 2 || line.front() != '"') return;
    if (line.substr(1, label.size()) != label || line[label.size() + 1] != '"') return;
    line = base::TrimSpace(line.substr(label.size() + 2));
    if (line.substr(0, 2) != "=>") return;
    const std::string_view value = base::TrimSpace(line.substr(2));
    if (value == "disabled" || value == "true") {
      found = "disabled";
    } else if (value == "enabled" || value == "false") {
      found = "enabled";
    } else {
      return;
    }
    done = true;
  });
  return found;
}

JobState describeJob(const base::Context& ctx, Runner& runner) {
  auto answer = runner.Run(ctx, base::kLaunchctl, {"print", kJobTarget}, {});
  if (!answer && base::IsNotExist(answer.error())) return JobState{};  // no launchd here
  JobState job = jobFromAnswer(answer);
  if (!job.error.empty()) return job;
  auto disabled = runner.Run(ctx, base::kLaunchctl, {"print-disabled", base::kJobDomain}, {});
  if (!disabled) {
    job.error = "print-disabled system: " + disabled.error().message();
    return job;
  }
  job.launchdOverride = parseLaunchctlDisabled(*disabled, kJobLabel);
  return job;
}

PlatformInfo describePlatform(const base::Context& ctx, Runner& runner) {
  PlatformInfo info;
  readUname(info);
  // Whatever this program was built for, a machine whose sw_vers answers is the Mac it names, so that
  // status describes the same machine the probes and the report do.
  auto out = runner.Run(ctx, kSwVers, {}, {});
  if (out) {
    parseSwVers(*out, info);
  } else if (builtForMac() || !base::IsNotExist(out.error())) {
    info.error = out.error().message();
  }
  if (info.os.empty()) info.os = builtForMac() ? "macOS" : info.kernel;
  return info;
}

void readUname(PlatformInfo& info) {
  struct utsname u {};
  if (::uname(&u) != 0) return;
  info.kernel = u.sysname;
  info.kernelRelease = u.release;
  info.architecture = u.machine;
}

}  // namespace vexa::probes
