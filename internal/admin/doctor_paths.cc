#include "internal/admin/doctor_checks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/installation.h"
#include "internal/base/private_path.h"

namespace vexa::admin {

using Level = DoctorCheck::Level;

namespace {

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// What to run when the target of a path check does not exist: what makes it on a Mac, named by the check.
std::string missingRemedy(const std::string& name) {
  if (name == "path.program" || name == "path.launchd_job") {
    return std::string("install the package again, which puts it in place: sudo installer -pkg vexa-posture-") +
           base::kVersion + ".pkg -target /";
  }
  if (name == "path.enrollment_code") {
    return "write the enrolment code there as a file of root's with mode 0600, or remove \"enrollment_code_file\" "
           "from the configuration";
  }
  return std::string("enrol with the setup helper, which makes it: sudo ") + base::kSetupHelperProgram +
         " -request <request file> (see the administrators' guide)";
}

}  // namespace

DoctorCheck pathCheck(const std::string& name, const std::string& label, std::string_view raw, PathRule rule,
                      const std::optional<DoctorCheck>& missing) {
  if (raw.empty() || raw[0] != '/') {
    return failure(name, label + " " + std::string(raw) + " is not an absolute path", "give an absolute path");
  }
  const std::string target = agent::cleanPath(raw);
  const bool installed = rule == PathRule::kInstalled;
  const base::PathTarget want = installed                       ? base::PathTarget::kAny
                                : rule == PathRule::kPrivateDir ? base::PathTarget::kPrivateDir
                                                                : base::PathTarget::kPrivateFile;
  const auto breach = base::FindPathBreach(target, want);
  if (!breach) return ok(name, label + " " + target + " is protected (root owned, no link, closed to others)");
  const std::string& cur = breach->element;
  const std::string owner_rule(installed ? base::kUntrustedInstallationPath : base::kPrivatePathOwnership);
  const std::string broken = label + " " + target + " breaks \"" + owner_rule + "\": " + cur;
  const std::string mode_rule = label + " " + target + " breaks \"" + std::string(base::kPrivatePathMode) + "\": ";
  const bool dir = rule == PathRule::kPrivateDir;
  switch (breach->what) {
    case base::PathBreach::What::kUnreadable: {
      if (breach->target && breach->err == ENOENT && missing) return *missing;
      const std::string what =
          breach->err == ENOENT ? " does not exist" : ": " + std::string(std::strerror(breach->err));
      return failure(name, label + " " + target + (breach->target ? what : ": " + cur + what),
                     breach->target ? missingRemedy(name) : "restore the directory " + cur);
    }
    case base::PathBreach::What::kLink:
      return failure(name, broken + " is a symbolic link", "replace the link " + shellQuote(cur) + " by what it points to");
    case base::PathBreach::What::kOwner:
      return failure(name, broken + " is owned by uid " + std::to_string(breach->st.st_uid),
                     "sudo chown root:wheel " + shellQuote(cur));
    case base::PathBreach::What::kWritable:
      return failure(name, broken + " is writable by group or others (mode " + octal(breach->st.st_mode) + ")",
                     "sudo chmod go-w " + shellQuote(cur));
    case base::PathBreach::What::kKind:
      return failure(name, mode_rule + "it is not a " + (dir ? "directory" : "regular file"),
                     "restore " + shellQuote(cur) + " as the installation made it");
    case base::PathBreach::What::kMode:
      return failure(name, mode_rule + "mode " + octal(breach->st.st_mode),
                     std::string("sudo chmod ") + (dir ? "700 " : "600 ") + shellQuote(cur));
  }
  return failure(name, broken, "restore " + shellQuote(cur) + " as the installation made it");
}

LoadedConfig loadConfig(std::string_view path) {
  const std::string name = "config";
  if (path.empty() || path[0] != '/') {
    return {std::nullopt, failure(name, "configuration path must be absolute", "give -config an absolute path")};
  }
  auto data = agent::readPrivateFile(path, agent::kMaxConfigBytes + 1);
  std::string refused;
  if (!data) {
    refused = data.error().message();
    if (base::IsNotExist(data.error())) {
      return {std::nullopt, failure(name, "configuration " + std::string(path) + " cannot be read: " + refused,
                                    "enrol with the setup helper, which writes it: sudo " +
                                        std::string(base::kSetupHelperProgram) +
                                        " -request <request file> (see the administrators' guide); or give its path "
                                        "with -config")};
    }
    base::Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      data = base::ReadAtMost(fd.get(), agent::kMaxConfigBytes + 1);
    }
    if (!data) {
      return {std::nullopt, failure(name, "configuration " + std::string(path) + " cannot be read: " + refused,
                                    "replace it by a regular file of root's with mode 0600, as the setup helper "
                                    "writes it: sudo " +
                                        std::string(base::kSetupHelperProgram) + " -request <request file>")};
    }
  }
  if (data->size() > agent::kMaxConfigBytes) {
    return {std::nullopt, failure(name, "configuration too large", "restore the configuration the installation wrote")};
  }
  auto cfg = agent::decodeConfig(*data);
  if (!cfg) {
    return {std::nullopt, failure(name, "configuration " + std::string(path) + " is invalid: " + cfg.error().message(),
                                  "restore the configuration the installation wrote")};
  }
  const std::string summary = "endpoint " + cfg->Endpoint + ", state directory " + cfg->StateDir +
                              ", interval " + std::to_string(cfg->IntervalSeconds) + " s";
  if (!refused.empty()) {
    return {std::move(*cfg), failure(name, "configuration decodes (" + summary + ") but the agent refuses it: " + refused,
                                     "fix the path as path.config says")};
  }
  return {std::move(*cfg), ok(name, "configuration loads: " + summary)};
}

}  // namespace vexa::admin
