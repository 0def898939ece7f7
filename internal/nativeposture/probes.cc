#include "internal/nativeposture/probes.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "internal/nativeposture/screen_lock.h"

namespace vexa::nativeposture {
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

constexpr const char* kDefenderMembers[] = {"healthy", "real_time_protection_enabled", "passive_mode_enabled",
                                            "definitions_updated", "definitions_version"};

}  // namespace

void probeDiskEncryption(const base::Context& ctx, Runner& runner, std::vector<Observation>& out) {
  auto status = query(ctx, runner, "/usr/bin/fdesetup", {"status"});
  if (!status) {
    out.push_back(unavailable("disk_encryption", "filevault"));
    return;
  }
  FactMap facts{{"coverage", "startup_volume"}};
  Observation o = unavailable("disk_encryption", "filevault");
  if (contains(*status, "FileVault is On.")) {
    facts["enabled"] = "true";
    o = observed("disk_encryption", "filevault", "startup_volume", "filevault_status_observed", facts);
  } else if (contains(*status, "FileVault is Off.")) {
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

void probeXProtect(const base::Context& ctx, Runner& runner, const std::string& package,
                   std::vector<Observation>& out) {
  auto plist = runner.Run(ctx, "/usr/sbin/pkgutil", {"--pkg-info-plist", package}, {});
  if (!plist) return;
  auto info = plistJSON(ctx, runner, *plist);
  if (!info) return;
  FactMap facts{{"installed", "true"}};
  if (auto it = info->find("pkg-version"); it != info->end() && it->is_string()) {
    facts["version"] = it->get<std::string>();
  }
  if (auto it = info->find("install-time"); it != info->end() && it->is_number()) {
    // Truncated toward zero; a value outside the signed 64-bit range has no faithful integer form and is
    // left out rather than turned into an arbitrary number.
    const double t = std::trunc(it->get<double>());
    if (std::isfinite(t) && t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
      facts["installed_unix_seconds"] = std::to_string(static_cast<int64_t>(t));
    }
  }
  out.push_back(observed("antivirus", "apple_xprotect", package, "components_detected", std::move(facts)));
}

void probeDefender(const base::Context& ctx, Runner& runner, std::vector<Observation>& out) {
  auto health = runner.Run(ctx, "/usr/local/bin/mdatp", {"health", "--output", "json"}, {});
  if (!health) return;
  auto doc = decodeJSONObject(*health);
  if (!doc) return;
  FactMap facts;
  for (const char* name : kDefenderMembers) {
    auto it = doc->find(name);
    if (it == doc->end()) continue;
    if (it->is_boolean()) {
      facts[name] = it->get<bool>() ? "true" : "false";
    } else if (it->is_string() && it->get_ref<const std::string&>().size() <= 256) {
      facts[name] = it->get<std::string>();
    }
  }
  if (facts.empty()) return;
  out.push_back(observed("antivirus", "microsoft_defender", "host", "components_detected", std::move(facts)));
}

void probeAutomaticUpdates(const base::Context& ctx, Runner& runner, std::vector<Observation>& out) {
  FactMap facts;
  for (const auto& s : kUpdateSettings) {
    auto value = query(ctx, runner, "/usr/bin/defaults",
                       {"read", std::string("/Library/Managed Preferences/") + s.domain, s.key});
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

std::vector<Observation> CollectMac(const base::Context& ctx, Runner& runner) {
  std::vector<Observation> out;
  probeDiskEncryption(ctx, runner, out);
  probeApplicationFirewall(ctx, runner, out);
  probePacketFilter(ctx, runner, out);
  probeXProtect(ctx, runner, "com.apple.pkg.XProtectPlistConfigData", out);
  probeXProtect(ctx, runner, "com.apple.pkg.XProtectPayloads", out);
  probeDefender(ctx, runner, out);
  probeAutomaticUpdates(ctx, runner, out);
  probeScreenLock(ctx, runner, out);
  return out;
}

std::vector<Observation> Collect(const base::Context& ctx, Runner& runner) { return CollectMac(ctx, runner); }

}  // namespace vexa::nativeposture
