// Fuzzes the parsers of native tool output and the probes' handling of whatever the tools print.
//
// The first byte picks the target: the pmset parser, the sysadminctl screen-lock parser, a whole
// collection whose every query is answered with pieces of the input through the scripted runner, or the
// lock-path decision over both parsers. Every collection must yield a report that is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/probes/probes.h"
#include "internal/probes/report.h"
#include "internal/probes/screen_lock.h"
#include "internal/base/installation.h"
#include "testing/scripted_runner.h"

namespace {

using vexa::probes::macScreenLockArgs;

// Splits the input at "\n--\n" so that different queries get different answers.
std::vector<std::string> pieces(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    auto cut = s.find("\n--\n");
    out.emplace_back(s.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    s.remove_prefix(cut + 4);
  }
}

void collect(std::string_view data) {
  const std::vector<std::string> p = pieces(data);
  size_t next = 0;
  auto piece = [&] { return p[next++ % p.size()]; };
  const std::string uid = "501";
  const std::string as_user = "#" + uid;
  vexa::testing::ScriptedRunner r;
  r.Answer("/usr/bin/fdesetup", {"status"}, piece());
  r.Answer("/usr/libexec/ApplicationFirewall/socketfilterfw", {"--getglobalstate"}, piece());
  r.Answer("/sbin/pfctl", {"-s", "info"}, piece());
  r.Answer("/usr/sbin/pkgutil", {"--pkg-info-plist", "com.apple.pkg.XProtectPlistConfigData"}, piece());
  r.Answer("/usr/sbin/pkgutil", {"--pkg-info-plist", "com.apple.pkg.XProtectPayloads"}, piece());
  r.Answer("/usr/bin/plutil", {"-convert", "json", "-o", "-", "--", "-"}, piece());
  r.Answer("/usr/local/bin/mdatp", {"health", "--output", "json"}, piece());
  for (const char* key : {"AutomaticCheckEnabled", "AutomaticDownload", "AutomaticallyInstallMacOSUpdates",
                          "CriticalUpdateInstall", "ConfigDataInstall", "LastSuccessfulDate"}) {
    r.Answer("/usr/bin/defaults", {"read", "/Library/Managed Preferences/com.apple.SoftwareUpdate", key}, piece());
    r.Answer("/usr/bin/defaults", {"read", "/Library/Preferences/com.apple.SoftwareUpdate", key}, piece());
  }
  r.Answer("/usr/bin/defaults", {"read", "/Library/Preferences/com.apple.commerce", "AutoUpdate"}, piece());
  r.Answer("/usr/bin/stat", {"-f", "%u", "/dev/console"}, uid);
  r.Answer(vexa::base::kLaunchctl, macScreenLockArgs(uid), piece());
  for (const char* key : {"askForPassword", "askForPasswordDelay", "idleTime"}) {
    r.Answer("/usr/bin/sudo",
             {"-n", "-H", "-u", as_user, "--", "/usr/bin/defaults", "-currentHost", "read", "com.apple.screensaver", key},
             piece());
  }
  r.Answer("/usr/bin/pmset", {"-g", "custom"}, piece());
  // Pieces taken last, so that earlier inputs keep their meaning: the receipt listing, one update receipt,
  // the XProtect bundle's property list, which bare receipt is unknown to pkgutil (an empty piece), the
  // property list at the bundle's older location, and what plutil makes of each of the two bundles.
  r.Answer("/usr/sbin/pkgutil", {"--pkgs"}, piece());
  r.Answer("/usr/sbin/pkgutil", {"--pkg-info-plist", "com.apple.pkg.XProtectPayloads_10_15.16U4406"}, piece());
  const std::string bundle = piece();
  r.File("/var/protected/xprotect/XProtect.bundle/Contents/Info.plist", bundle);
  for (const char* id : {"com.apple.pkg.XProtectPlistConfigData", "com.apple.pkg.XProtectPayloads"}) {
    if (piece().empty()) r.Exit("/usr/sbin/pkgutil", {"--pkg-info-plist", id}, 1);
  }
  const std::string older_bundle = piece();
  r.File("/Library/Apple/System/Library/CoreServices/XProtect.bundle/Contents/Info.plist", older_bundle);
  r.AnswerInput("/usr/bin/plutil", {"-convert", "json", "-o", "-", "--", "-"}, bundle, piece());
  r.AnswerInput("/usr/bin/plutil", {"-convert", "json", "-o", "-", "--", "-"}, older_bundle, piece());

  auto observations = vexa::probes::CollectMac(vexa::base::Context(), r);
  auto report = vexa::probes::NewReport(observations, true);
  const std::string json = vexa::probes::reportJSON(report);
  if (!nlohmann::json::accept(json)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)vexa::probes::parsePmset(rest);
      break;
    case 1:
      (void)vexa::probes::parseMacScreenLock(rest);
      break;
    case 2:
      collect(rest);
      break;
    case 3: {
      auto cut = rest.find('\0');
      auto facts = vexa::probes::parseMacScreenLock(rest.substr(0, cut));
      auto power = cut == std::string_view::npos ? std::nullopt
                                                 : vexa::probes::parsePmset(rest.substr(cut + 1));
      vexa::probes::FactMap f = facts.value_or(vexa::probes::FactMap{});
      vexa::probes::macLockPaths(f, power);
      break;
    }
  }
  return 0;
}
