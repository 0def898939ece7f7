// The macOS posture probes and the collection that runs them.
//
// Each probe asks one of the system's tools through a Runner, recognises a few marker texts or JSON
// members in the answer and appends at most one Observation per finding. Collection never fails: a tool
// that is missing, untrusted, slow or not understood yields an unavailable observation or none, as each
// probe states. The probes run one after another in the order of CollectMac; the screen-lock probe
// (screen_lock.h) runs last.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/probes/report.h"
#include "internal/probes/runner.h"

namespace vexa::probes {

// The platform's collection; on macOS it is CollectMac.
std::vector<Observation> Collect(const base::Context& ctx, Runner& runner);

// A run of a tool (or a read of a file) that failed, as the runner told it: its error and how it went.
struct ProbeFailure {
  std::string path;
  std::vector<std::string> args;
  base::Error error;
  RunTrace trace;
};

// How one probe went, carried beside the observations (never inside them): one per probe, and one per
// XProtect package. `scope` names the package for XProtect and is empty otherwise.
struct ProbeOutcome {
  std::string check;
  std::string provider;
  std::string scope;
  bool no_console_user = false;         // screen lock: nobody with a uid of 500 or more at the console
  std::optional<ProbeFailure> failure;  // the probe's first run or read that failed
  // XProtect: what the finding was read from ("receipt <identifier>", "primary copy <bundle>" or
  // "older copy <bundle>"); empty without a finding and for the other probes.
  std::string source;
};

struct Collection {
  std::vector<Observation> observations;  // exactly what CollectMac returns
  std::vector<ProbeOutcome> probes;       // in the order the probes ran
};

// CollectMac, and how each of its probes went. CollectMac is this collection's observations.
Collection collectMacWithOutcomes(const base::Context& ctx, Runner& runner);

// Runs the probes in order: disk encryption, application firewall, packet filter, the two XProtect
// packages, Microsoft Defender, automatic updates, screen lock.
std::vector<Observation> CollectMac(const base::Context& ctx, Runner& runner);

// fdesetup status: always one observation ("disk_encryption", "filevault").
void probeDiskEncryption(const base::Context& ctx, Runner& runner, std::vector<Observation>& out);
// socketfilterfw --getglobalstate: always one observation ("firewall", "macos_application_firewall").
void probeApplicationFirewall(const base::Context& ctx, Runner& runner, std::vector<Observation>& out);
// pfctl -s info: one observation ("firewall", "macos_pf") only when the state is recognised.
void probePacketFilter(const base::Context& ctx, Runner& runner, std::vector<Observation>& out);
// One observation per XProtect package when it is found; the scope is `package` always. For the
// configuration data, the primary copy of XProtect's bundle (/var/protected/xprotect, macOS 15 and later)
// decides when its Info.plist passes the protected-file rule and names a text version: that is the data
// XProtect uses, whatever the receipts or the older copy say. Otherwise, and for the payloads: pkgutil
// --pkg-info-plist `package` through plutil; without that receipt the newest of the package's update
// receipts ("<package>_10_15.16U4406"); for the configuration data without any receipt, the bundle in
// its older location (/Library/Apple/System/Library/CoreServices), or the primary copy without a
// version. Returns what the finding was read from (see ProbeOutcome::source), empty without one.
std::string probeXProtect(const base::Context& ctx, Runner& runner, const std::string& package,
                          std::vector<Observation>& out);
// mdatp health --output json: one observation when at least one known member is readable, under its
// snake_case name or, when that is absent, its camelCase one (a {"value": ...} object unwrapped).
void probeDefender(const base::Context& ctx, Runner& runner, std::vector<Observation>& out);
// defaults read of the update preferences: always one observation ("automatic_updates", ...).
void probeAutomaticUpdates(const base::Context& ctx, Runner& runner, std::vector<Observation>& out);

// Of a tool's answer, what the probes read of it, for a capture that must reproduce their findings and
// hold nothing more: of "pkgutil --pkgs" the XProtect receipt lines, in order; of Defender's health
// document the members the probe reads, each with its {"value": ...} nesting, values the probe cannot
// use (a list, an object, a text too long) as null, and "" for an answer that is not a JSON object.
// Every other answer is returned whole.
std::string probedPart(const std::string& path, const std::vector<std::string>& args, std::string_view output);

}  // namespace vexa::probes
