#include "internal/admin/doctor.h"

#include <errno.h>
#include <stdlib.h>

#include <memory>

#include "internal/admin/doctor_checks.h"
#include "internal/probes/report.h"
#include "internal/base/installation.h"

namespace vexa::admin {

using base::Fail;
using base::Result;
using Level = DoctorCheck::Level;

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ago(base::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min";
  if (s < 172800) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " days";
}

int DoctorResult::ExitStatus() const {
  if (!config_read) return kDoctorConfigUnreadable;
  for (const auto& c : checks) {
    if (c.level == Level::kWarning || c.level == Level::kFailure) return kDoctorNeedsAttention;
  }
  return kDoctorHealthy;
}

std::vector<DoctorCheck> doctorQueueChecks(const agent::Config& cfg, base::Time now, base::MonoClock::duration* lock_held) {
  std::vector<DoctorCheck> out;
  queueChecks(cfg, now, out, lock_held);
  return out;
}

DoctorResult runDoctor(const base::Context& ctx, std::string_view config_path, probes::Runner& runner, const DoctorEnv& env) {
  DoctorResult r;
  r.config_path = std::string(config_path);
  const base::Time now = env.clock->Now();
  LoadedConfig loaded = loadConfig(config_path);
  r.config_read = loaded.cfg.has_value();
  r.checks.push_back(loaded.check);
  if (!config_path.empty() && config_path[0] == '/') {
    r.checks.push_back(pathCheck("path.config", "configuration", config_path, PathRule::kPrivateFile));
  }
  bool state_ok = false;
  if (loaded.cfg) {
    const agent::Config& cfg = *loaded.cfg;
    DoctorCheck state = pathCheck("path.state_dir", "state directory", cfg.StateDir, PathRule::kPrivateDir);
    state_ok = state.level == Level::kOk;
    r.checks.push_back(state);
    const std::string dir = agent::cleanPath(cfg.StateDir);
    r.checks.push_back(pathCheck("path.identity", "identity file", dir + "/" + base::kIdentityFileName, PathRule::kPrivateFile,
                                 ok("path.identity", "no identity file yet")));
    r.checks.push_back(pathCheck("path.queue", "queue file", dir + "/" + base::kQueueFileName, PathRule::kPrivateFile,
                                 ok("path.queue", "no queue file yet")));
    if (!cfg.EnrollmentCodeFile.empty()) {
      // Only the path: the code is a secret and is never read here.
      r.checks.push_back(pathCheck("path.enrollment_code", "enrolment code file", cfg.EnrollmentCodeFile,
                                   PathRule::kPrivateFile, ok("path.enrollment_code", "no enrolment code file (needed only to enrol)")));
    }
  }
  if (env.platform.program.empty()) {
    r.checks.push_back(warning("path.program", "the program's own path is unknown", "run the installed program"));
  } else {
    r.checks.push_back(pathCheck("path.program", "program", env.platform.program, PathRule::kInstalled));
  }
  // The job description's check goes here; launchd is asked where its own check stands, below.
  const size_t job_description_at = r.checks.size();
  if (loaded.cfg) {
    std::optional<agentauth::Identity> id;
    if (state_ok) {
      r.checks.push_back(identityCheck(*loaded.cfg, now, id));
      lastCycleCheck(*loaded.cfg, id, now, r.checks);
    } else {
      r.checks.push_back(skipped("identity", "not read: the state directory is not protected"));
    }
    r.enrolment = enrolmentNames(*loaded.cfg, state_ok);
    serviceChecks(ctx, *loaded.cfg, id, env, r.checks, r.enrolment.service_ids);
    if (state_ok) {
      queueChecks(*loaded.cfg, now, r.checks);
    } else {
      r.checks.push_back(skipped("queue.store", "not read: the state directory is not protected"));
    }
  }
  const probes::JobState job = describeJob(ctx, runner);
  launchdCheck(job, r.checks);
  // The description launchd loaded the job from, else the one the installation puts in place.
  const std::string description =
      !job.path.empty() ? job.path
                        : (env.platform.job_description.empty() ? std::string(base::kJobDescription)
                                                                : env.platform.job_description);
  r.checks.insert(r.checks.begin() + static_cast<std::ptrdiff_t>(job_description_at),
                  job.applicable ? pathCheck("path.launchd_job", "launchd job description", description, PathRule::kInstalled)
                                 : skipped("path.launchd_job", "no launchctl here: no launchd job description"));
  probes::Collection collection = collectMacWithOutcomes(ctx, runner);
  probeChecks(collection, env, r.checks);
  r.observations = std::move(collection.observations);
  return r;
}

Result<int> doctorCommand(const base::Context& ctx, std::string_view config_path, std::string_view format,
                          const std::string& capture_dir, std::FILE* out) {
  // The capture directory first: a refused one stops the run before anything is checked.
  std::optional<probes::CaptureDir> capture;
  if (!capture_dir.empty()) {
    auto made = probes::CaptureDir::Create(capture_dir);
    if (!made) {
      return Fail(base::Error::WithKind(made.error().message(), std::make_shared<CaptureDirRefused>(), &made.error()));
    }
    capture.emplace(std::move(*made));
  }
  probes::LocalRunner local;
  probes::RecordingRunner recording(local);
  probes::Runner& runner = capture ? static_cast<probes::Runner&>(recording) : static_cast<probes::Runner&>(local);
  const DoctorResult result = runDoctor(ctx, config_path, runner);
  const std::string text = renderDoctorText(result);
  const std::string json = renderDoctorJSON(result);
  std::optional<base::Error> capture_failed;
  if (capture) {
    const std::optional<uint32_t> uid = consoleUid(recording.queries());
    probes::ScrubSources sources = probes::localScrubSources(uid);
    sources.enrolment = result.enrolment;
    const probes::Scrubber scrub(std::move(sources), uid);
    const std::string report = reportJSON(probes::NewReport(result.observations, true));
    if (auto w = writeCapture(*capture, recording, scrub, text, json, report); !w) {
      capture_failed = base::Error::Prefix("write capture " + capture->path() + ": ", w.error());
    }
  }
  // The checklist is shown even when its capture could not be written.
  const std::string& shown = format == "json" ? json : text;
  if (std::fwrite(shown.data(), 1, shown.size(), out) != shown.size() || std::fflush(out) != 0) {
    return Fail(base::Error::FromErrno("write standard output", errno));
  }
  if (capture_failed) return Fail(*capture_failed);
  if (capture) {
    // Where the files are, whatever path led there: the checklist's last word for people; for scripts,
    // whose standard output is one JSON document, a line on standard error.
    char* real = ::realpath(capture->path().c_str(), nullptr);
    const std::string where = real != nullptr ? std::string(real) : capture->path();
    std::free(real);
    const std::string line = "capture written to " + where + " (review every file before sending it)\n";
    std::FILE* to = format == "json" ? stderr : out;
    if (std::fwrite(line.data(), 1, line.size(), to) != line.size() || std::fflush(to) != 0) {
      return Fail(base::Error::FromErrno(to == out ? "write standard output" : "write standard error", errno));
    }
  }
  return result.ExitStatus();
}

}  // namespace vexa::admin
