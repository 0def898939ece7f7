#include "internal/admin/doctor_checks.h"

#include "internal/admin/health.h"
#include "internal/base/text.h"
#include "internal/base/installation.h"

namespace vexa::admin {

using Level = DoctorCheck::Level;

namespace {

// Whether this machine has the macOS tools: a Mac build, or the trusted "/bin/launchctl" that every Mac
// has (so the simulated Mac of the demo and the tests, with stand-ins at the tools' real paths, is
// weighed as a Mac).
bool macToolsHere(const DoctorEnv& env) {
  return env.platform.mac || probes::trustedExecutable(base::kLaunchctl).has_value();
}

// The first line of what a failed tool wrote on standard error (on standard output for the screen-lock
// query, whose streams are one), at most 200 bytes, scrubbed as a capture is, control characters shown
// as "?".
std::string firstErrorLine(const probes::ProbeFailure& f, const std::optional<probes::Scrubber>& scrub) {
  const std::string& text =
      f.trace.error_collected ? f.trace.error_output : (probes::isMacScreenLockQuery(f.path, f.args) ? f.trace.output : "");
  std::string_view line = base::TrimSpace(text);
  line = base::TrimSpace(line.substr(0, line.find('\n')));
  std::string out = scrub ? (*scrub)(line) : std::string(line);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';  // nothing reaches the terminal as a control
  }
  if (out.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    out.resize(cut);
  }
  return out;
}

// What kept a probe from a finding, in the runner's terms.
enum class ProbeTrouble { kNotInstalled, kUntrusted, kFailed };

std::string failureWords(const probes::ProbeFailure& f, const std::optional<probes::Scrubber>& scrub, ProbeTrouble& trouble) {
  trouble = ProbeTrouble::kFailed;
  const probes::RunTrace& t = f.trace;
  const std::string& error = f.error.message();
  if (!t.started) {
    if (!t.refusal.empty() || error.find("untrusted") != std::string::npos) {
      trouble = ProbeTrouble::kUntrusted;
      return f.path + " refused as untrusted: " + (t.refusal.empty() ? error : t.refusal);
    }
    if (base::IsNotExist(f.error)) {
      trouble = ProbeTrouble::kNotInstalled;
      return f.path + " not installed (it does not exist)";
    }
  }
  if (t.timed_out) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.duration + std::chrono::milliseconds(500));
    return f.path + " timed out after " + std::to_string(s.count()) + " s";
  }
  if (t.term_signal != 0) return f.path + " ended by signal " + std::to_string(t.term_signal);
  if (t.output_over_limit) {
    return f.path + " wrote more than the output limit of " + std::to_string(probes::kQueryOutputLimit) + " bytes";
  }
  if (t.exited && t.exit_code != 0) {
    const std::string line = firstErrorLine(f, scrub);
    return f.path + " failed with exit status " + std::to_string(t.exit_code) + (line.empty() ? "" : ": " + line);
  }
  return f.path + ": " + error;
}

}  // namespace

void launchdCheck(const probes::JobState& job, std::vector<DoctorCheck>& out) {
  if (!job.applicable) {
    out.push_back(skipped("launchd.job", "no launchctl here: no launchd job"));
    return;
  }
  const auto findings = judgeJob(job);
  for (const auto& f : findings) {
    out.push_back(f.code == "job_not_running" ? warning("launchd.job", f.detail, f.action)
                                               : failure("launchd.job", f.detail, f.action));
  }
  if (!findings.empty()) return;
  std::string state = job.state.empty() ? "loaded" : job.state;
  if (job.pid) state += ", pid " + std::to_string(*job.pid);
  if (!job.lastExit.empty()) state += ", last exit code " + job.lastExit;
  out.push_back(ok("launchd.job", std::string("launchd job ") + probes::kJobTarget + ": " + state));
}

void probeChecks(const probes::Collection& collection, const DoctorEnv& env, std::vector<DoctorCheck>& out) {
  const bool mac = macToolsHere(env);
  std::optional<probes::Scrubber> scrub;
  auto scrubber = [&]() -> const std::optional<probes::Scrubber>& {
    if (!scrub) {
      std::optional<uint32_t> console;
      for (const auto& o : collection.observations) {
        uint32_t uid = 0;
        if (o.Scope.rfind("uid:", 0) == 0 && probes::parseUint32(std::string_view(o.Scope).substr(4), uid)) console = uid;
      }
      scrub.emplace(probes::localScrubSources(), console);
    }
    return scrub;
  };
  bool xprotect_found = false;
  for (const auto& o : collection.observations) {
    xprotect_found |= o.Provider == "apple_xprotect" && o.Status == "observed";
  }
  for (const auto& p : collection.probes) {
    std::string name = "probe." + p.check + "." + p.provider;
    if (!p.scope.empty()) name += "[" + p.scope + "]";
    const probes::Observation* found = nullptr;
    for (const auto& o : collection.observations) {
      if (o.Check == p.check && o.Provider == p.provider && (p.scope.empty() || o.Scope == p.scope)) found = &o;
    }
    if (found != nullptr && found->Status == "observed") {
      std::string facts;
      if (found->Facts) {
        for (const auto& [k, v] : *found->Facts) facts += (facts.empty() ? "" : ", ") + k + "=" + v;
      }
      std::string detail = "observed (" + found->Reason + ")" + (facts.empty() ? "" : ": " + facts);
      // XProtect's copies can disagree (the receipts, the older bundle, the primary one), so its line says
      // which one the version came from.
      if (!p.source.empty()) detail += "; read from the " + p.source;
      if (p.check == "screen_lock" && found->Reason == "user_preferences_observed") {
        // Found without the system's own answer: say why it did not count. One stopped or killed in the
        // console user's context, or a tool refused as untrusted, is a warning: the user at the screen can
        // do the former to keep the password requirement out of the finding.
        const probes::ProbeFailure* f = p.failure ? &*p.failure : nullptr;
        if (f == nullptr || !probes::isMacScreenLockQuery(f->path, f->args)) {
          out.push_back(ok(name, detail + "; the system's answer (sysadminctl) was not recognised"));
          continue;
        }
        ProbeTrouble trouble = ProbeTrouble::kFailed;
        detail += "; the system's answer (sysadminctl) did not count: " + failureWords(*f, scrubber(), trouble);
        if (trouble == ProbeTrouble::kUntrusted) {
          out.push_back(warning(name, detail,
                                "make every element of that path owned by root and not writable by group or others"));
        } else if (f->trace.timed_out || f->trace.term_signal != 0 || probes::interruptedRun(f->error)) {
          out.push_back(warning(name, detail,
                                "the console user's session stopped or killed the system's answer, so only a profile "
                                "can show the password requirement: run again, with -capture DIR to see the run"));
        } else {
          out.push_back(ok(name, detail));
        }
        continue;
      }
      out.push_back(ok(name, detail));
      continue;
    }
    if (p.no_console_user) {
      out.push_back(ok(name, "no console user: nobody is logged in at the screen"));
      continue;
    }
    const std::string prefix = found != nullptr ? found->Status + ": " + found->Reason + ": " : "no finding: ";
    ProbeTrouble trouble = ProbeTrouble::kFailed;
    const std::string why =
        p.failure ? failureWords(*p.failure, scrubber(), trouble) : "the tool's answer was not recognised";
    if (trouble == ProbeTrouble::kUntrusted) {
      out.push_back(warning(name, prefix + why,
                            "make every element of that path owned by root and not writable by group or others, "
                            "or reinstall the product"));
    } else if (!mac) {
      out.push_back(skipped(name, "not a Mac: " + prefix + why));
    } else if (trouble == ProbeTrouble::kNotInstalled && p.provider == "microsoft_defender") {
      out.push_back(ok(name, "optional product " + why));
    } else if (p.provider == "apple_xprotect" && xprotect_found) {
      // XProtect in either of its forms is enough: current macOS updates one package outside the
      // installer, leaving no receipt for it.
      out.push_back(ok(name, prefix + why + "; XProtect is found through its other package"));
    } else if (trouble == ProbeTrouble::kNotInstalled) {
      out.push_back(warning(name, prefix + why, "every Mac has this tool: check the macOS installation"));
    } else {
      out.push_back(warning(name, prefix + why, "see what the tool printed: run again with -capture DIR"));
    }
  }
}

}  // namespace vexa::admin
