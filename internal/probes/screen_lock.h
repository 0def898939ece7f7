// The screen-lock probe: whether the console user's screen locks by itself, after how long and by which
// paths (the screen saver starting, or the display or the machine going to sleep).
//
// It combines the system's own answer (sysadminctl, run in the user's login context, whose answer arrives
// on standard error), the screen-saver preferences and the power-management timers of each power source.
// The preferences come in layers, the first that answers wins: managed for the device, then managed for
// the user in "/Library/Managed Preferences/<short name>" (both written by root alone), then the user's
// per-host and global preferences. Whether a password is asked and after how long (askForPassword,
// askForPasswordDelay; a delay of 2147483647 means no password) is read from the managed layers only:
// the user writes their own preferences, and the requirement lives in the system answer or a profile, so
// a value of theirs never makes a password claim. The idle time (idleTime) is the user's real setting and
// is read from every layer. What runs in the user's context (sysadminctl and the user's own reads) shares
// one query's time limit, and once one of those runs times out or is killed the rest are skipped: the
// person the probe watches cannot stall it for longer. The parsers are strict: any line they cannot place
// unambiguously makes the whole answer unusable, and the probe falls back to what it can still read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/probes/report.h"
#include "internal/probes/runner.h"

namespace vexa::probes {

// The sleep timers of one power source in minutes; 0 when the timer is off.
struct macPowerSource {
  int display = 0;
  int sleep = 0;
  bool operator==(const macPowerSource&) const = default;
};

// Power source name ("AC", "Battery") to its timers.
using macPowerSettings = std::map<std::string, macPowerSource>;

// Appends at most one observation ("screen_lock", "macos_screensaver"), and none when no console user
// (uid 500 or above) is logged in.
void probeScreenLock(const base::Context& ctx, Runner& runner, std::vector<Observation>& out);

// Reads sysadminctl's "screenLock ..." answer (optionally behind its log-line prefix). Exactly one line may
// mention screenLock and it must match; the result holds "password_required" and, when required,
// "password_delay_seconds".
std::optional<FactMap> parseMacScreenLock(std::string_view text);

// Reads "pmset -g custom": the displaysleep and sleep timers of each section. Repeated sections or
// settings, a missing AC section or a source lacking either timer give nothing; UPS is dropped.
std::optional<macPowerSettings> parsePmset(std::string_view text);

// Adds "batteries_present", "automatic_lock_configured", "lock_after_seconds" and "lock_paths" to `facts`
// as far as the facts and power settings decide them. Each power source locks after its display timer, or
// after its system-sleep timer when display sleep is off (the system never sleeps before its display);
// the source that waits longest decides the display-sleep path, which a source with both timers off
// removes.
void macLockPaths(FactMap& facts, const std::optional<macPowerSettings>& power);

}  // namespace vexa::probes
