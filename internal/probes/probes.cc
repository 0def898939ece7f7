#include "internal/probes/probes.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/probes/screen_lock.h"
#include "internal/base/text.h"

namespace vexa::probes {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Lower-cases ASCII letters, and U+0130 (capital I with dot) to "i" as Unicode's simple case mapping
// does, which is all that matters for finding the ASCII words "in progress".
std::string lowerForSearch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\xC4' && i + 1 < s.size() && s[i + 1] == '\xB0') {
      out.push_back('i');
      ++i;
    } else {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

struct UpdateSetting {
  const char* domain;
  const char* key;
  const char* fact;
};

constexpr UpdateSetting kUpdateSettings[] = {
    {"com.apple.SoftwareUpdate", "AutomaticCheckEnabled", "automatic_check_configured"},
    {"com.apple.SoftwareUpdate", "AutomaticDownload", "automatic_download_configured"},
    {"com.apple.SoftwareUpdate", "AutomaticallyInstallMacOSUpdates", "automatic_os_install_configured"},
    {"com.apple.SoftwareUpdate", "CriticalUpdateInstall", "critical_update_install_configured"},
    {"com.apple.SoftwareUpdate", "ConfigDataInstall", "security_data_install_configured"},
    {"com.apple.commerce", "AutoUpdate", "app_store_auto_update_configured"},
};

// The Defender members read, in order. The JSON output names them in camelCase, and wraps its policy
// flags in objects whose "value" member holds the flag; the snake_case name is read first and the
// camelCase one only when it is absent.
struct DefenderMember {
  const char* name;
  const char* camel;  // nullptr: the same in both forms
};
constexpr DefenderMember kDefenderMembers[] = {{"healthy", nullptr},
                                               {"real_time_protection_enabled", "realTimeProtectionEnabled"},
                                               {"passive_mode_enabled", "passiveModeEnabled"},
                                               {"definitions_updated", "definitionsUpdated"},
                                               {"definitions_version", "definitionsVersion"}};

constexpr const char* kPkgutil = "/usr/sbin/pkgutil";
constexpr const char* kConfigDataPackage = "com.apple.pkg.XProtectPlistConfigData";
constexpr const char* kPayloadsPackage = "com.apple.pkg.XProtectPayloads";

// XProtect's data bundle. From macOS 15 the primary copy, the one XProtect reads its rules from, lives in
// /var/protected and is updated there (over iCloud); the older location is used only when there is no
// primary copy, yet Software Update still installs into it, with a receipt. Earlier macOS has only the
// older location.
constexpr const char* kPrimaryBundle = "/var/protected/xprotect/XProtect.bundle";
constexpr const char* kOlderBundle = "/Library/Apple/System/Library/CoreServices/XProtect.bundle";

// Most suffixed receipts read for one package; a listing holds one receipt per update.
constexpr size_t kMaxReceipts = 1024;

// An identifier of one update's receipt: the package identifier, "." or "_", and at least one more
// character ("com.apple.pkg.XProtectPayloads_10_15.16U4406").
bool isUpdateReceipt(std::string_view id, std::string_view package) {
  return id.size() > package.size() + 1 && id.substr(0, package.size()) == package &&
         (id[package.size()] == '.' || id[package.size()] == '_');
}

// "install-time" truncated toward zero, when it is a number with a signed 64-bit integer form.
std::optional<int64_t> installTime(const nlohmann::json& info) {
  auto it = info.find("install-time");
  if (it == info.end() || !it->is_number()) return std::nullopt;
  // A value outside the signed 64-bit range has no faithful integer form and is left out rather than
  // turned into an arbitrary number.
  const double t = std::trunc(it->get<double>());
  if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

FactMap receiptFacts(const nlohmann::json& info) {
  FactMap facts{{"installed", "true"}};
  if (auto it = info.find("pkg-version"); it != info.end() && it->is_string()) {
    facts["version"] = it->get<std::string>();
  }
  if (auto t = installTime(info)) facts["installed_unix_seconds"] = std::to_string(*t);
  return facts;
}

// A finding's facts and what they were read from (a receipt's identifier, a bundle's path).
struct Found {
  FactMap facts;
  std::string source;
};

// The newest of the package's update receipts: the one with the greatest install time (the first listed
// among equals). A receipt that cannot be read or has no install time cannot be the newest. All the reads
// share one time limit, so a long listing cannot hold up collection.
std::optional<Found> newestUpdateReceipt(const base::Context& ctx, Runner& runner, const std::string& package) {
  auto listing = runner.Run(ctx, kPkgutil, {"--pkgs"}, {});
  if (!listing) return std::nullopt;
  const base::Context scan = ctx.WithTimeout(kQueryTimeLimit);
  std::optional<Found> newest;
  int64_t newest_time = 0;
  size_t read = 0;
  std::string_view rest = *listing;
  while (!rest.empty() && read < kMaxReceipts) {
    const size_t nl = rest.find('\n');
    const std::string_view id = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!isUpdateReceipt(id, package)) continue;
    ++read;
    auto plist = runner.Run(scan, kPkgutil, {"--pkg-info-plist", std::string(id)}, {});
    if (!plist) continue;
    auto info = plistJSON(scan, runner, *plist);
    if (!info) continue;
    auto t = installTime(*info);
    if (!t || (newest && *t <= newest_time)) continue;
    newest_time = *t;
    newest = Found{receiptFacts(*info), "receipt " + std::string(id)};
  }
  return newest;
}

// A copy of the XProtect bundle as its Info.plist describes it, read under the protected-file rule:
// "installed" and, when CFBundleShortVersionString is a text, "version". Nothing when the file is
// missing, untrusted, too large or not a property list of a dictionary.
std::optional<FactMap> bundleFacts(const base::Context& ctx, Runner& runner, const std::string& bundle) {
  auto plist = runner.ReadProtectedFile(ctx, bundle + "/Contents/Info.plist");
  if (!plist) return std::nullopt;
  auto info = plistJSON(ctx, runner, *plist);
  if (!info) return std::nullopt;
  FactMap facts{{"installed", "true"}};
  if (auto it = info->find("CFBundleShortVersionString"); it != info->end() && it->is_string()) {
    facts["version"] = it->get<std::string>();
  }
  return facts;
}

}  // namespace

void probeDiskEncryption(const base::Context& ctx, Runner& runner, std::vector<Observation>& out) {
  auto status = query(ctx, runner, "/usr/bin/fdesetup", {"status"});
  if (!status) {
    out.push_back(unavailable("disk_encryption", "filevault"));
    return;
  }
  FactMap facts{{"coverage", "startup_volume"}};
  Observation o = unavailable("disk_encryption", "filevault");
  // A change that waits for a restart to finish is reported as the state the line names: which change is
  // pending cannot be told from the line alone.
  if (contains(*status, "FileVault is On.") ||
      contains(*status, "FileVault is On, but needs to be restarted to finish.")) {
    facts["enabled"] = "true";
    o = observed("disk_encryption", "filevault", "startup_volume", "filevault_status_observed", facts);
  } else if (contains(*status, "FileVault is Off.") ||
             contains(*status, "FileVault is Off, but will be enabled after the next restart.") ||
             contains(*status, "FileVault is Off, but needs to be restarted to finish.")) {
    // Enabled but waiting for a restart: the disk is not encrypted yet.
    facts["enabled"] = "false";
    o = observed("disk_encryption", "filevault", "startup_volume", "filevault_status_observed", facts);
  }
  if (contains(lowerForSearch(*status), "in progress")) {
    o.Status = "observed";
    o.Reason = "encryption_transition";
    o.Facts = FactMap{{"transition_in_progress", "true"}};
  }
  out.push_back(std::move(o));
}

void probeApplicationFirewall(const base::Context& ctx, Runner& runner, std::vector<Observation>& out) {
  auto state = query(ctx, runner, "/usr/libexec/ApplicationFirewall/socketfilterfw", {"--getglobalstate"});
  const char* enabled = nullptr;
  if (state) {
    if (contains(*state, "State = 0")) {
      enabled = "false";
    } else if (contains(*state, "State = 1") || contains(*state, "State = 2")) {
      enabled = "true";
    }
  }
  if (enabled == nullptr) {
    out.push_back(unavailable("firewall", "macos_application_firewall"));
    return;
  }
  out.push_back(observed("firewall", "macos_application_firewall", "host", "firewall_state_observed",
                         FactMap{{"enabled", enabled}}));
}

void probePacketFilter(const base::Context& ctx, Runner& runner, std::vector<Observation>& out) {
  auto info = query(ctx, runner, "/sbin/pfctl", {"-s", "info"});
  if (!info) return;
  const char* enabled = nullptr;
  if (contains(*info, "Status: Enabled")) {
    enabled = "true";
  } else if (contains(*info, "Status: Disabled")) {
    enabled = "false";
  } else {
    return;
  }
  out.push_back(
      observed("firewall", "macos_pf", "host", "packet_filter_state_observed", FactMap{{"enabled", enabled}}));
}

std::string probeXProtect(const base::Context& ctx, Runner& runner, const std::string& package,
                          std::vector<Observation>& out) {
  const bool config_data = package == kConfigDataPackage;
  auto receipt = runner.Run(ctx, kPkgutil, {"--pkg-info-plist", package}, {});
  // From macOS 15 the primary copy is the data XProtect uses: receipts and the older copy may be behind
  // it (updates over iCloud land only there) or ahead of it (Software Update installs only into the
  // older location), so they are not asked once it gives a version.
  std::optional<FactMap> primary;
  if (config_data) primary = bundleFacts(ctx, runner, kPrimaryBundle);
  std::optional<Found> found;
  if (primary && primary->count("version") != 0) {
    found = Found{std::move(*primary), std::string("primary copy ") + kPrimaryBundle};
  } else if (receipt) {
    auto info = plistJSON(ctx, runner, *receipt);
    if (!info) return "";
    found = Found{receiptFacts(*info), "receipt " + package};
  } else {
    // Installed updates carry the package identifier with a suffix, one receipt per update; and since
    // the data has been updated outside the installer, a Mac may have no receipt for it at all.
    found = newestUpdateReceipt(ctx, runner, package);
    if (!found && config_data) {
      if (auto older = bundleFacts(ctx, runner, kOlderBundle); older && (older->count("version") != 0 || !primary)) {
        found = Found{std::move(*older), std::string("older copy ") + kOlderBundle};
      } else if (primary) {
        found = Found{std::move(*primary), std::string("primary copy ") + kPrimaryBundle};
      }
    }
  }
  if (!found) return "";
  out.push_back(observed("antivirus", "apple_xprotect", package, "components_detected", std::move(found->facts)));
  return found->source;
}

void probeDefender(const base::Context& ctx, Runner& runner, std::vector<Observation>& out) {
  auto health = runner.Run(ctx, "/usr/local/bin/mdatp", {"health", "--output", "json"}, {});
  if (!health) return;
  auto doc = decodeJSONObject(*health);
  if (!doc) return;
  FactMap facts;
  for (const auto& m : kDefenderMembers) {
    const nlohmann::json* value = nullptr;
    if (auto it = doc->find(m.name); it != doc->end()) {
      value = &*it;
    } else if (m.camel != nullptr) {
      if (auto camel = doc->find(m.camel); camel != doc->end()) {
        value = &*camel;
        if (value->is_object()) {
          auto inner = value->find("value");
          value = inner != value->end() ? &*inner : nullptr;
        }
      }
    }
    if (value == nullptr) continue;
    if (value->is_boolean()) {
      facts[m.name] = value->get<bool>() ? "true" : "false";
    } else if (value->is_string() && value->get_ref<const std::string&>().size() <= 256) {
      facts[m.name] = value->get<std::string>();
    }
  }
  if (facts.empty()) return;
  out.push_back(observed("antivirus", "microsoft_defender", "host", "components_detected", std::move(facts)));
}

void probeAutomaticUpdates(const base::Context& ctx, Runner& runner, std::vector<Observation>& out) {
  FactMap facts;
  for (const auto& s : kUpdateSettings) {
    base::Result<std::string> value = base::Fail("not read");
    if (std::string_view(s.fact) == "app_store_auto_update_configured") {
      // The key an MDM enforces for "Install app updates from the App Store"; the commerce key is the
      // one the Mac itself keeps.
      value = query(ctx, runner, "/usr/bin/defaults",
                    {"read", "/Library/Managed Preferences/com.apple.SoftwareUpdate",
                     "AutomaticallyInstallAppUpdates"});
    }
    if (!value) {
      value = query(ctx, runner, "/usr/bin/defaults",
                    {"read", std::string("/Library/Managed Preferences/") + s.domain, s.key});
    }
    if (!value) {
      value = query(ctx, runner, "/usr/bin/defaults", {"read", std::string("/Library/Preferences/") + s.domain, s.key});
    }
    if (!value) continue;
    if (*value == "1") {
      facts[s.fact] = "true";
    } else if (*value == "0") {
      facts[s.fact] = "false";
    }
  }
  auto last = query(ctx, runner, "/usr/bin/defaults",
                    {"read", "/Library/Preferences/com.apple.SoftwareUpdate", "LastSuccessfulDate"});
  if (last && last->size() <= 127) facts["last_successful_check"] = *last;
  if (facts.empty()) {
    out.push_back(unavailable("automatic_updates", "macos_software_update"));
    return;
  }
  out.push_back(observed("automatic_updates", "macos_software_update", "host", "update_preferences_observed",
                         std::move(facts)));
}

namespace {

// Passes every run and read to `inner` unchanged and keeps the first one that failed, with its trace.
class FirstFailure : public Runner {
 public:
  explicit FirstFailure(Runner& inner) : inner_(inner) {}
  base::Result<std::string> Run(const base::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args, std::string_view input) override {
    RunTrace trace;
    return RunTraced(ctx, path, args, input, trace);
  }
  base::Result<std::string> RunTraced(const base::Context& ctx, const std::string& path,
                                      const std::vector<std::string>& args, std::string_view input,
                                      RunTrace& trace) override {
    auto r = inner_.RunTraced(ctx, path, args, input, trace);
    if (!r && !failure) failure = ProbeFailure{path, args, r.error(), trace};
    return r;
  }
  base::Result<std::string> ReadProtectedFile(const base::Context& ctx, const std::string& path) override {
    auto r = inner_.ReadProtectedFile(ctx, path);
    if (!r && !failure) failure = ProbeFailure{path, {}, r.error(), RunTrace{}};
    return r;
  }
  std::optional<std::string> AccountName(uint32_t uid) override { return inner_.AccountName(uid); }

  std::optional<ProbeFailure> failure;

 private:
  Runner& inner_;
};

}  // namespace

Collection collectMacWithOutcomes(const base::Context& ctx, Runner& runner) {
  Collection c;
  auto probe = [&](const char* check, const char* provider, const std::string& scope, auto&& run) {
    FirstFailure watch(runner);
    const size_t before = c.observations.size();
    run(watch);
    ProbeOutcome o{check, provider, scope, false, std::move(watch.failure), ""};
    // The screen-lock probe is silent only when the console's owner was read and is nobody's session.
    o.no_console_user = std::string_view(check) == "screen_lock" && !o.failure && c.observations.size() == before;
    c.probes.push_back(std::move(o));
  };
  probe("disk_encryption", "filevault", "", [&](Runner& r) { probeDiskEncryption(ctx, r, c.observations); });
  probe("firewall", "macos_application_firewall", "",
        [&](Runner& r) { probeApplicationFirewall(ctx, r, c.observations); });
  probe("firewall", "macos_pf", "", [&](Runner& r) { probePacketFilter(ctx, r, c.observations); });
  for (const char* package : {kConfigDataPackage, kPayloadsPackage}) {
    std::string source;
    probe("antivirus", "apple_xprotect", package,
          [&](Runner& r) { source = probeXProtect(ctx, r, package, c.observations); });
    c.probes.back().source = std::move(source);
  }
  probe("antivirus", "microsoft_defender", "", [&](Runner& r) { probeDefender(ctx, r, c.observations); });
  probe("automatic_updates", "macos_software_update", "",
        [&](Runner& r) { probeAutomaticUpdates(ctx, r, c.observations); });
  probe("screen_lock", "macos_screensaver", "", [&](Runner& r) { probeScreenLock(ctx, r, c.observations); });
  return c;
}

std::vector<Observation> CollectMac(const base::Context& ctx, Runner& runner) {
  return collectMacWithOutcomes(ctx, runner).observations;
}

std::vector<Observation> Collect(const base::Context& ctx, Runner& runner) { return CollectMac(ctx, runner); }

std::string probedPart(const std::string& path, const std::vector<std::string>& args, std::string_view output) {
  if (path == kPkgutil && args == std::vector<std::string>{"--pkgs"}) {
    std::string kept;
    for (std::string_view rest = output; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const std::string_view id = base::TrimSpace(line);
      if (isUpdateReceipt(id, kConfigDataPackage) || isUpdateReceipt(id, kPayloadsPackage)) {
        kept.append(line).append("\n");
      }
    }
    return kept;
  }
  if (path == "/usr/local/bin/mdatp" && args == std::vector<std::string>{"health", "--output", "json"}) {
    auto doc = decodeJSONObject(output);
    if (!doc) return "";
    auto usable = [](const nlohmann::json& v) {
      const bool ok = v.is_boolean() || v.is_number() ||
                      (v.is_string() && v.get_ref<const std::string&>().size() <= 256);
      return ok ? v : nlohmann::json(nullptr);
    };
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& m : kDefenderMembers) {
      if (auto it = doc->find(m.name); it != doc->end()) kept[m.name] = usable(*it);
      if (m.camel == nullptr) continue;
      auto it = doc->find(m.camel);
      if (it == doc->end()) continue;
      if (!it->is_object()) {
        kept[m.camel] = usable(*it);
        continue;
      }
      nlohmann::json inner = nlohmann::json::object();
      if (auto v = it->find("value"); v != it->end()) inner["value"] = usable(*v);
      kept[m.camel] = std::move(inner);
    }
    return kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  return std::string(output);
}

}  // namespace vexa::probes
