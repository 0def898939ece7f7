#include "internal/probes/runner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/base/file.h"
#include "internal/base/pipe.h"
#include "internal/base/private_path.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/installation.h"

namespace vexa::probes {
namespace {

// Whether the absolute `path` is already in CleanPath's form: no empty, "." or ".." element and no
// trailing separator.
bool cleanAbsolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

// The last element of `path` as written, the name used in error messages.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool parseUint32(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

base::Result<std::string> trustedExecutable(const std::string& path, std::string* refusal) {
  if (path.empty() || path[0] != '/') {
    if (refusal != nullptr) *refusal = path + " is not an absolute path";
    return base::Fail("untrusted native executable path");
  }
  // A path without links is its own resolution, so one walk up from the file settles it, and a missing
  // file ends that walk at once. Only a path with a link on the way, or one refused (the refusal names
  // the resolved path), is resolved first.
  if (cleanAbsolute(path)) {
    const auto direct = base::FindPathBreach(path, base::PathTarget::kAny);
    if (!direct) return path;
    if (direct->target && direct->what == base::PathBreach::What::kUnreadable && direct->err == ENOENT) {
      return base::Fail(base::Error::FromErrno(path, ENOENT));
    }
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return base::Fail(base::Error::FromErrno(path, errno));
  const std::string real(resolved.get());
  // The resolved path holds no link, so the walk that never follows one sees what running it would.
  const auto breach = base::FindPathBreach(real, base::PathTarget::kAny);
  if (!breach) return real;
  if (breach->what == base::PathBreach::What::kUnreadable) {
    return base::Fail(base::Error::FromErrno(breach->element, breach->err));
  }
  if (refusal != nullptr) {
    const std::string via = real == path ? "" : " (" + path + " leads there through a symbolic link)";
    if (breach->what == base::PathBreach::What::kOwner) {
      *refusal = breach->element + " is owned by uid " + std::to_string(breach->st.st_uid) + ", not root" + via;
    } else if (breach->what == base::PathBreach::What::kWritable) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(breach->st.st_mode & 07777));
      *refusal = breach->element + " is writable by group or others (mode " + mode + ")" + via;
    }
  }
  return base::Fail("untrusted native executable path");
}

bool plainAccountName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.' || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

std::optional<std::string> Runner::AccountName(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || !plainAccountName(found->pw_name)) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

base::Result<std::string> readProtectedFile(const std::string& path, size_t limit) {
  if (path.empty() || path[0] != '/') return base::Fail("untrusted protected file path");
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return base::Fail(base::Error::FromErrno(path, errno));
  const std::string real(resolved.get());
  // Each opened element is examined through its descriptor, and the next is opened relative to it, so
  // nothing can be swapped between the check and the read.
  const auto trusted = [](int fd, const std::string& name) -> base::Result<struct stat> {
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(name, errno));
    if (base::ElementBreach(st)) return base::Fail("untrusted protected file path");
    return st;
  };
  auto dir = base::OpenDirectory("/");
  if (!dir) return base::Fail(dir.error());
  if (auto st = trusted(dir->get(), "/"); !st) return base::Fail(st.error());
  std::vector<std::string> names;
  for (size_t start = 1; start < real.size();) {
    size_t end = real.find('/', start);
    if (end == std::string::npos) end = real.size();
    if (end > start) names.push_back(real.substr(start, end - start));
    start = end + 1;
  }
  if (names.empty()) return base::Fail("untrusted protected file path");
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = base::OpenAt(dir->get(), names[i], O_RDONLY | O_DIRECTORY);
    if (!next) return base::Fail(next.error());
    if (auto st = trusted(next->get(), names[i]); !st) return base::Fail(st.error());
    *dir = std::move(*next);
  }
  auto file = base::OpenAt(dir->get(), names.back(), O_RDONLY);
  if (!file) return base::Fail(file.error());
  auto st = trusted(file->get(), real);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail("untrusted protected file path");
  if (static_cast<uint64_t>(st->st_size) > limit) return base::Fail("protected file exceeds limit");
  // The size is checked again on the bytes themselves: the file may have grown since fstat.
  auto data = base::ReadAtMost(file->get(), limit + 1);
  if (!data) return base::Fail(data.error());
  if (data->size() > limit) return base::Fail("protected file exceeds limit");
  return std::move(*data);
}

namespace {

// trustedExecutable, or its verdict kept in settings.verdicts.
base::Result<std::string> checkedExecutable(const std::string& path, const RunSettings& settings) {
  std::string* refusal = settings.trace != nullptr ? &settings.trace->refusal : nullptr;
  if (settings.verdicts == nullptr) return trustedExecutable(path, refusal);
  auto it = settings.verdicts->find(path);
  if (it == settings.verdicts->end()) {
    TrustVerdict verdict;
    verdict.resolved = trustedExecutable(path, &verdict.refusal);
    it = settings.verdicts->emplace(path, std::move(verdict)).first;
  }
  if (refusal != nullptr && !it->second.refusal.empty()) *refusal = it->second.refusal;
  return it->second.resolved;
}

}  // namespace

base::Result<std::string> runLocal(const base::Context& ctx, const std::string& path,
                                   const std::vector<std::string>& args, std::string_view input,
                                   const RunSettings& settings) {
  const base::Context run_ctx = ctx.WithTimeLimit(settings.time_limit);
  auto resolved = checkedExecutable(path, settings);
  if (!resolved) return base::Fail(resolved.error());

  base::ProcessSpec spec;
  spec.executable = *resolved;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(path);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "LC_ALL=C", "HOME=/var/root"};
  spec.dir = "/";
  spec.input.assign(input);
  spec.output_limit = kQueryOutputLimit;
  spec.merge_stderr = settings.merge_stderr;
  spec.kill_grace = kQueryGrace;
  spec.output_grace = kQueryGrace;

  RunTrace* trace = settings.trace;
  // For a trace, what the tool writes on standard error is read beside its output.
  spec.collect_stderr = trace != nullptr && !settings.merge_stderr;
  const auto started = base::MonoClock::now();
  auto r = base::RunProcess(run_ctx, spec);
  if (trace != nullptr) {
    trace->duration = base::MonoClock::now() - started;
    if (spec.collect_stderr && r) {
      trace->error_output = std::move(r->error_output);
      trace->error_collected = true;
    }
    if (r) {
      trace->started = r->started;
      trace->exited = r->exited;
      trace->exit_code = r->exit_code;
      trace->term_signal = r->term_signal;
      trace->timed_out = r->context_ended || run_ctx.Done();
      trace->output_over_limit = r->limit_exceeded;
      trace->output = r->output;
    }
  }
  const std::string name = baseName(path);
  if (run_ctx.Done() || (r && r->context_ended)) {
    return base::Fail("native query " + name + " timed out");
  }
  if (r && r->started && !r->Succeeded()) {
    return base::Fail("native query " + name + " exited with status " + std::to_string(r->exit_code));
  }
  if (!r || !r->started || !r->output_complete) return base::Fail("native query " + name + " could not start");
  return std::move(r->output);
}

base::Result<std::string> LocalRunner::Run(const base::Context& ctx, const std::string& path,
                                           const std::vector<std::string>& args, std::string_view input) {
  RunSettings settings;
  settings.merge_stderr = isMacScreenLockQuery(path, args);
  settings.verdicts = &verdicts_;
  return runLocal(ctx, path, args, input, settings);
}

base::Result<std::string> LocalRunner::RunTraced(const base::Context& ctx, const std::string& path,
                                                 const std::vector<std::string>& args, std::string_view input,
                                                 RunTrace& trace) {
  RunSettings settings;
  settings.merge_stderr = isMacScreenLockQuery(path, args);
  settings.trace = &trace;
  settings.verdicts = &verdicts_;
  return runLocal(ctx, path, args, input, settings);
}

base::Result<std::string> Runner::RunTraced(const base::Context& ctx, const std::string& path,
                                            const std::vector<std::string>& args, std::string_view input,
                                            RunTrace& trace) {
  const auto started = base::MonoClock::now();
  auto r = Run(ctx, path, args, input);
  trace.duration = base::MonoClock::now() - started;
  if (r) {
    trace.started = trace.exited = true;
    trace.exit_code = 0;
    trace.output = *r;
    return r;
  }
  // "native query <name> exited with status N" and "... timed out" are the runners' own wordings.
  const std::string& msg = r.error().message();
  static constexpr std::string_view kExited = " exited with status ";
  if (auto at = msg.rfind(kExited); at != std::string::npos) {
    uint32_t status = 0;
    if (parseUint32(std::string_view(msg).substr(at + kExited.size()), status)) {
      trace.started = trace.exited = true;
      trace.exit_code = static_cast<int>(status);
    }
  } else if (msg.size() >= 10 && msg.compare(msg.size() - 10, 10, " timed out") == 0) {
    trace.started = true;
    trace.timed_out = true;
  }
  return r;
}

base::Result<std::string> LocalRunner::ReadProtectedFile(const base::Context& ctx, const std::string& path) {
  if (ctx.Done()) return base::Fail("protected file read cancelled");
  return readProtectedFile(path, kQueryOutputLimit);
}

base::Result<std::string> query(const base::Context& ctx, Runner& runner, const std::string& path,
                                const std::vector<std::string>& args) {
  auto out = runner.Run(ctx, path, args, {});
  if (!out) return base::Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

bool interruptedRun(const base::Error& err) {
  const std::string_view msg = err.message();
  auto endsWith = [&](std::string_view tail) {
    return msg.size() >= tail.size() && msg.substr(msg.size() - tail.size()) == tail;
  };
  return msg.rfind("native query ", 0) == 0 && (endsWith(" timed out") || endsWith(" exited with status -1"));
}

base::Result<nlohmann::json> decodeJSONObject(std::string_view text) {
  // Every number becomes a double, as the probes compare and truncate them as floating-point values.
  const nlohmann::json::parser_callback_t as_double = [](int, nlohmann::json::parse_event_t event,
                                                         nlohmann::json& value) {
    if (event == nlohmann::json::parse_event_t::value &&
        (value.is_number_integer() || value.is_number_unsigned())) {
      value = value.get<double>();
    }
    return true;
  };
  try {
    nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), as_double);
    if (!v.is_object()) return base::Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into an object");
    return v;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("invalid JSON: ") + e.what());
  }
}

base::Result<nlohmann::json> plistJSON(const base::Context& ctx, Runner& runner, std::string_view plist) {
  auto out = runner.Run(ctx, "/usr/bin/plutil", {"-convert", "json", "-o", "-", "--", "-"}, plist);
  if (!out) return base::Fail(out.error());
  return decodeJSONObject(*out);
}

std::vector<std::string> macScreenLockArgs(const std::string& uid) {
  return {"asuser", uid, "/usr/bin/sudo", "-n", "-H", "-u", "#" + uid, "--", "/usr/sbin/sysadminctl",
          "-screenLock", "status"};
}

bool isMacScreenLockQuery(const std::string& path, const std::vector<std::string>& args) {
  if (path != base::kLaunchctl || args.size() != 11) return false;
  uint32_t uid = 0;
  if (!parseUint32(args[1], uid) || uid < 500) return false;
  return args == macScreenLockArgs(args[1]);
}

}  // namespace vexa::probes
