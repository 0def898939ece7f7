// The facts of an installation of VEXA Posture, in one place: where the package and the setup helper
// put each file, the launchd job that runs the agent, and the release's version.
//
// Every program, probe, check and advice text that names one of these uses the constant here, so that
// moving a file or raising the version is one change. Composite texts (the job's target, the
// configuration's path, the User-Agent values) are joined from their parts at compile time.
#pragma once

#include <array>
#include <cstddef>

namespace vexa::base {

namespace installation_detail {
// The parts' texts one after the other, with one terminating NUL.
template <size_t... N>
constexpr auto Join(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  size_t at = 0;
  auto add = [&](const char* p, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) out[at++] = p[i];
  };
  (add(parts, N), ...);
  return out;
}
}  // namespace installation_detail

// The release: the agent's evidence, report, status and User-Agent carry it.
inline constexpr char kVersion[] = "0.3.0";
inline constexpr char kAgentName[] = "vexa-posture";
inline constexpr auto kAgentUserAgentText = installation_detail::Join(kAgentName, "/", kVersion);
inline constexpr const char* kAgentUserAgent = kAgentUserAgentText.data();  // "vexa-posture/0.3.0"
inline constexpr auto kSetupUserAgentText = installation_detail::Join("vexa-setup/", kVersion);
inline constexpr const char* kSetupUserAgent = kSetupUserAgentText.data();  // "vexa-setup/0.3.0"

// The launchd job that runs the agent, the domain it is bootstrapped into, its description file, and the
// tool that manages it.
inline constexpr char kJobLabel[] = "net.vexa.posture";
inline constexpr char kJobDomain[] = "system";
inline constexpr auto kJobTargetText = installation_detail::Join(kJobDomain, "/", kJobLabel);
inline constexpr const char* kJobTarget = kJobTargetText.data();  // "system/net.vexa.posture"
inline constexpr auto kJobDescriptionText = installation_detail::Join("/Library/LaunchDaemons/", kJobLabel, ".plist");
inline constexpr const char* kJobDescription = kJobDescriptionText.data();
inline constexpr char kLaunchctl[] = "/bin/launchctl";

// The agent program, put in place by the package.
inline constexpr auto kAgentProgramText = installation_detail::Join("/usr/local/libexec/", kAgentName);
inline constexpr const char* kAgentProgram = kAgentProgramText.data();
// The setup helper, put in place by the package: it makes the configuration and the state directory.
inline constexpr char kSetupHelperProgram[] = "/usr/local/libexec/vexa-setup-helper";

// The configuration and the agent's state: the base directory inside the support directory holds the
// configuration and the state directory, which holds the identity file and the queue file.
inline constexpr char kSupportDir[] = "/Library/Application Support/VEXA";
inline constexpr auto kBaseDirText = installation_detail::Join(kSupportDir, "/Posture");
inline constexpr const char* kBaseDir = kBaseDirText.data();
inline constexpr char kConfigName[] = "config.json";
inline constexpr auto kConfigPathText = installation_detail::Join(kSupportDir, "/Posture/", kConfigName);
inline constexpr const char* kConfigPath = kConfigPathText.data();
inline constexpr char kStateDirName[] = "state";
inline constexpr char kIdentityFileName[] = "identity.json";
inline constexpr char kQueueFileName[] = "pending.db";

// The agent's log (the job's "-log"), in a root-only folder the package makes.
inline constexpr auto kAgentLogText = installation_detail::Join("/Library/Logs/VEXA/", kAgentName, ".log");
inline constexpr const char* kAgentLog = kAgentLogText.data();

}  // namespace vexa::base
