#!/bin/sh
# Removes the posture agent from this Mac; installed as /usr/local/libexec/vexa-posture-uninstall.
#
#   sudo /usr/local/libexec/vexa-posture-uninstall [--purge]
#
# Stops the launchd job "system/net.vexa.posture" and removes it, the agent program, the setup helper,
# the unattended enrolment script, this script, the log rotation rule and the log folder /Library/Logs/VEXA, and forgets the package
# receipt. The configuration, the agent's identity and its evidence queue in
# "/Library/Application Support/VEXA" are kept, so that a reinstall continues with the same enrolment and
# delivers what was still queued; with --purge that directory is removed entirely (the agent must then be
# enrolled again with a new code, and evidence not yet delivered is lost).
#
# It runs only the system's own /bin/launchctl: no argument changes which program it starts as root.
set -u

# The system's launchctl and the installation's top ("" is "/"); the packaging check runs a copy with
# these two lines substituted.
launchctl=/bin/launchctl
top=

purge=0
while [ $# -gt 0 ]; do
  case $1 in
    --purge) purge=1; shift ;;
    -h|--help)
      awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
      exit 0 ;;
    *) echo "vexa-posture-uninstall: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "vexa-posture-uninstall: run as root (sudo)" >&2
  exit 1
fi

job=system/net.vexa.posture
status=0

# Stop and unload the job: SIGTERM ends the agent at once (it kills its tools' process groups first), and
# its queue and identity change only atomically, so nothing is lost. A job that is not loaded is fine.
if "$launchctl" print "$job" >/dev/null 2>&1; then
  if ! "$launchctl" bootout "$job"; then
    echo "vexa-posture-uninstall: cannot stop $job; nothing removed" >&2
    exit 1
  fi
fi

remove() {
  if ! rm -rf "$top$1"; then
    echo "vexa-posture-uninstall: cannot remove $top$1" >&2
    status=1
  fi
}
remove /Library/LaunchDaemons/net.vexa.posture.plist
remove /usr/local/libexec/vexa-posture
remove /usr/local/libexec/vexa-setup-helper
remove /usr/local/libexec/vexa-posture-enroll
remove /usr/local/libexec/vexa-posture-inventory
remove /private/etc/newsyslog.d/net.vexa.posture.conf
remove /Library/Logs/VEXA
remove /private/var/run/net.vexa.posture.restart
if [ $purge -eq 1 ]; then
  remove "/Library/Application Support/VEXA"
fi
if [ -z "$top" ] && [ -x /usr/sbin/pkgutil ]; then
  /usr/sbin/pkgutil --forget net.vexa.posture >/dev/null 2>&1 || true
fi
remove /usr/local/libexec/vexa-posture-uninstall
exit $status
