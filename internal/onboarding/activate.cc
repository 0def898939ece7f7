#include "internal/onboarding/activate.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string_view>

#include "internal/base/process.h"
#include "internal/onboarding/install.h"

namespace vexa::onboarding {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// The tool's output is read only for the message of a failure; it needs room so that a chatty "print"
// is not cut off.
constexpr size_t kOutputLimit = 1 << 20;

// oneLine turns a program's output into one line of printable text: every run of white space or control
// characters becomes one space, and the text is cut to kMessageLimit bytes.
std::string oneLine(std::string_view out) {
  std::string line;
  bool gap = false;
  for (const char ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) {
      gap = true;
      continue;
    }
    if (gap && !line.empty()) line += ' ';
    gap = false;
    line += ch;
    if (line.size() >= kMessageLimit) break;
  }
  if (line.size() > kMessageLimit) line.resize(kMessageLimit);
  return line;
}

std::string describe(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

}  // namespace

Result<void> run(const base::Context& ctx, const std::string& program,
                 const std::vector<std::string>& args) {
  if (auto t = trusted(program); !t) return t;
  base::ProcessSpec spec;
  spec.executable = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
  spec.dir = "/";
  spec.output_limit = kOutputLimit;
  spec.merge_stderr = true;  // launchctl says why it failed on standard error
  auto res = base::RunProcess(ctx, spec);
  if (!res) return Fail(res.error());
  const std::string what = describe(program, args);
  if (res->context_ended) {
    if (auto err = ctx.Err()) return Fail(Error::Prefix(what + ": ", *err));
    return Fail(what + ": interrupted");
  }
  if (!res->started) return Fail(Error::Prefix(what + ": ", res->start_error));
  if (!res->exited) {
    return Fail(what + ": killed by signal " + std::to_string(res->term_signal));
  }
  if (res->exit_code != 0) {
    const std::string message = oneLine(res->output);
    return Fail(what + ": exit status " + std::to_string(res->exit_code) +
                (message.empty() ? "" : ": " + message));
  }
  return {};
}

Result<void> activate(const base::Context& ctx, const Installation& in, const ActivateOptions& options) {
  if (auto t = trusted(in.agentProgram); !t) return t;
  if (auto t = trusted(in.jobPlist); !t) return t;
  if (auto r = run(ctx, in.launchctl, {"enable", kJobTarget}); !r) return r;
  const int attempts = std::max(1, options.bootstrapAttempts);
  const std::vector<std::string> bootstrap = {"bootstrap", kJobDomain, in.jobPlist};
  for (int attempt = 1;; ++attempt) {
    if (run(ctx, in.launchctl, {"print", kJobTarget})) break;  // loaded (again)
    auto booted = run(ctx, in.launchctl, bootstrap);
    if (booted) break;
    if (attempt >= attempts || ctx.Done()) {
      if (attempt == 1) return booted;
      return Fail(Error::Prefix("after " + std::to_string(attempt) + " attempts: ", booted.error()));
    }
    auto paused =
        options.pause ? options.pause(ctx, options.bootstrapPause) : ctx.Sleep(options.bootstrapPause);
    if (!paused) return Fail(Error::Prefix(describe(in.launchctl, bootstrap) + ": ", paused.error()));
  }
  return run(ctx, in.launchctl, {"kickstart", kJobTarget});
}

}  // namespace vexa::onboarding
