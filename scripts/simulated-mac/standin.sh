#!/bin/sh
# A stand-in for one macOS tool, placed at the tool's real path inside the demo's private mount namespace
# (scripts/demo.sh). It answers the agent's queries with outputs captured on real Macs (the probes' test
# data, whose README names each capture's source) and hands every other use to this machine's own tool
# of the same name, if there is one. demo.sh fills in the two directories.
data=@DATA@
real=@REAL@
tool=${0##*/}

answer() {
  cat "$data/$1"
  exit 0
}
refuse() {
  [ -n "${1:-}" ] && cat "$data/$1" >&2
  exit 1
}

case "$tool $*" in
  # A current Apple-silicon laptop: FileVault on, the firewall blocking, pf enabled.
  "fdesetup status") answer fdesetup-on-master-keychain.txt ;;
  "socketfilterfw --getglobalstate") answer socketfilterfw-state2-macos15.txt ;;
  "pfctl -s info") answer pfctl-info-enabled.txt ;;
  # XProtect receipts carry an update suffix; the bare identifiers are unknown.
  "pkgutil --pkgs") answer pkgutil-pkgs-suffixed.txt ;;
  "pkgutil --pkg-info-plist "*)
    [ "$#" -eq 2 ] && [ -f "$data/receipts/$2.plist" ] && answer "receipts/$2.plist"
    refuse pkgutil-no-receipt.stderr.txt ;;
  # plutil converts the receipts and the XProtect bundle's Info.plist it is fed: the answer is looked up
  # by the input's SHA-256.
  "plutil -convert json -o - -- -")
    sum=$(sha256sum | cut -d ' ' -f 1)
    [ -f "$data/plutil/$sum" ] && answer "plutil/$sum"
    echo "<stdin>: Property List error: Unexpected character" >&2
    exit 1 ;;
  "mdatp health --output json") answer mdatp-health.json ;;
  # Stock update preferences: only the last check's date is stored; every other key is absent.
  "defaults read /Library/Preferences/com.apple.SoftwareUpdate LastSuccessfulDate")
    answer defaults-last-successful-date.txt ;;
  "defaults read "* | "defaults -currentHost read "*) refuse defaults-missing-key-macos27beta.stderr.txt ;;
  # The console user (uid 501), in whose login context sysadminctl answers on standard error.
  "stat -f %u /dev/console") answer stat-console-501.txt ;;
  # The agent's launchd job: loaded and running, enabled by launchd's override (demo.sh writes both).
  "launchctl print system/net.vexa.posture") answer launchd/print.txt ;;
  "launchctl print-disabled system") answer launchd/print-disabled.txt ;;
  "launchctl asuser 501 "*)
    shift 2
    exec "$@" ;;
  "sudo -n -H -u #501 -- "*)
    shift 5
    exec "$@" ;;
  "sysadminctl -screenLock status")
    cat "$data/sysadminctl-immediate.txt" >&2
    exit 0 ;;
  "pmset -g custom") answer pmset-custom-laptop.txt ;;
  # macOS 14, as the version tool that status reads names it.
  "sw_vers ") answer sw_vers-macos14.txt ;;
esac
[ -x "$real/$tool" ] && exec "$real/$tool" "$@"
echo "$tool: not available on this simulated Mac" >&2
exit 1
