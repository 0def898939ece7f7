#include "internal/onboarding/activate.h"

#include <csignal>
#include <cstring>

#include "internal/base/process.h"
#include "internal/onboarding/install.h"

namespace vexa::onboarding {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// The tool's output is not read; it only needs room so that a chatty "print" is not cut off.
constexpr size_t kOutputLimit = 1 << 20;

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
  if (res->exit_code != 0) return Fail(what + ": exit status " + std::to_string(res->exit_code));
  return {};
}

Result<void> activate(const base::Context& ctx, const Installation& in) {
  if (auto t = trusted(in.agentProgram); !t) return t;
  if (auto t = trusted(in.jobPlist); !t) return t;
  if (auto r = run(ctx, in.launchctl, {"enable", kJobTarget}); !r) return r;
  if (!run(ctx, in.launchctl, {"print", kJobTarget})) {
    if (auto r = run(ctx, in.launchctl, {"bootstrap", kJobDomain, in.jobPlist}); !r) return r;
  }
  return run(ctx, in.launchctl, {"kickstart", kJobTarget});
}

}  // namespace vexa::onboarding
