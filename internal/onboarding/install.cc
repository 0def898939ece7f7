#include "internal/onboarding/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "internal/base/file.h"
#include "internal/base/private_path.h"

namespace vexa::onboarding {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// An existing configuration larger than this is not one the helper or the agent could have written
// (the agent accepts at most 16384 bytes); reading stops there.
constexpr size_t kMaxExistingConfig = 1 << 20;

Error sysError(std::string_view op, const std::string& path, int errnum) {
  return Error::FromErrno(std::string(op) + " " + path, errnum);
}

std::string parentOf(const std::string& clean) {
  const size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// readExisting reads the whole file at `path` without following a final link.
Result<std::string> readExisting(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(sysError("open", path, errno));
  auto data = base::ReadAtMost(fd.get(), kMaxExistingConfig + 1);
  if (!data) return Fail(data.error());
  if (data->size() > kMaxExistingConfig) return Fail("configuration too large");
  return data;
}

// removeIfExists removes the file at `path`; a missing file is not an error.
Result<void> removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(sysError("remove", path, errno));
  return {};
}

// syncDir flushes the directory holding `path`, so that a created or renamed entry is durable.
Result<void> syncDir(const std::string& path) {
  auto dir = base::OpenDirectory(parentOf(path));
  if (!dir) return Fail(dir.error());
  return base::Sync(dir->get());
}

// configEndpoint reads the member "endpoint" of a configuration as YAML; JSON objects are YAML too.
Result<std::string> configEndpoint(const std::string& content) {
  try {
    const YAML::Node doc = YAML::Load(content);
    if (!doc.IsMap()) return Fail("configuration is not a mapping");
    const YAML::Node endpoint = doc["endpoint"];
    if (!endpoint.IsDefined() || endpoint.IsNull()) return std::string();
    if (!endpoint.IsScalar()) return Fail("configuration endpoint is not text");
    return endpoint.as<std::string>();
  } catch (const std::exception&) {
    return Fail("configuration is not readable as YAML");
  }
}

}  // namespace

std::string cleanPath(std::string_view path) { return base::CleanPath(path); }

Result<void> trusted(std::string_view path) {
  const auto breach = base::FindPathBreach(path, base::PathTarget::kAny);
  if (!breach) return {};
  if (breach->what == base::PathBreach::What::kUnreadable) return Fail(sysError("lstat", breach->element, breach->err));
  return Fail(std::string(base::kUntrustedInstallationPath));
}

Result<void> privateDir(const std::string& path) {
  const std::string clean = cleanPath(path);
  if (auto t = trusted(parentOf(clean)); !t) return t;
  if (::mkdir(clean.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysError("mkdir", clean, errno));
  if (auto t = trusted(clean); !t) return t;
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("not a directory");
  if (::chmod(clean.c_str(), 0700) != 0) return Fail(sysError("chmod", clean, errno));
  return {};
}

Result<void> prepare(const Installation& in) {
  for (const std::string* dir : {&in.supportDir, &in.baseDir, &in.stateDir}) {
    if (auto r = privateDir(*dir); !r) return r;
  }
  return {};
}

Result<void> writeNew(const std::string& path, std::string_view data) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(sysError("create", path, errno));
  Result<void> r;
  if (::fchmod(fd.get(), 0600) != 0) {
    r = Fail(sysError("chmod", path, errno));
  } else if (auto w = base::WriteAll(fd.get(), data); !w) {
    r = w;
  } else {
    r = base::Sync(fd.get());
  }
  (void)fd.Close();
  if (!r) ::unlink(path.c_str());
  return r;
}

std::string configBytes(const Installation& in, std::string_view endpoint, std::string_view code) {
  (void)code;  // the enrolment code stays out of the configuration
  return R"({"endpoint":)" + nlohmann::json(std::string(endpoint)).dump() +
         R"(,"interval_seconds":3600,"state_dir":)" + nlohmann::json(in.stateDir).dump() + "}";
}

Status settleConfig(const std::string& path, std::string_view wanted, std::string_view endpoint,
                    const WriteFunc& write) {
  constexpr Status kOK = Status::OK, kExisting = Status::Existing, kStorage = Status::Storage;
  auto current = readExisting(path);
  if (!current && base::IsNotExist(current.error())) {
    if (!write(path, wanted) || !syncDir(path)) return kStorage;
    return kOK;
  }
  if (!current) return kStorage;
  if (*current == wanted) return kOK;

  auto existing = configEndpoint(*current);
  if (!existing || *existing != endpoint) return kExisting;

  const std::string next = path + kNewSuffix;
  if (!removeIfExists(next)) return kStorage;
  if (!write(next, wanted)) return kStorage;
  if (::rename(next.c_str(), path.c_str()) != 0) {
    ::unlink(next.c_str());
    return kStorage;
  }
  if (!syncDir(path)) return kStorage;
  if (!removeIfExists(parentOf(path) + "/" + kTokenName)) return kStorage;
  return kOK;
}

}  // namespace vexa::onboarding
