#!/bin/sh
# Removes the posture agent from this Mac; installed as /usr/local/libexec/vexa-posture-uninstall.
#
#   sudo /usr/local/libexec/vexa-posture-uninstall [--purge]
#
# Stops the launchd job "system/net.vexa.posture" and removes it, the agent program, the setup helper,
# this script, the log rotation rule and the log files in /Library/Logs/VEXA, and forgets the package
# receipt. The configuration, the agent's identity and its evidence queue in
# "/Library/Application Support/VEXA" are kept, so that a reinstall continues with the same enrolment and
# delivers what was still queued; with --purge that directory is removed entirely (the agent must then be
# enrolled again with a new code, and evidence not yet delivered is lost).
#
# --root DIR works on a copy of the installation below DIR (the packaging check uses it; DIR/bin/launchctl
# then stands in for launchctl and no package receipt is forgotten).
set -u

purge=0 root=
while [ $# -gt 0 ]; do
  case $1 in
    --purge) purge=1; shift ;;
    --root)
      if [ -z "${2:-}" ]; then echo "vexa-posture-uninstall: --root needs a directory" >&2; exit 2; fi
      root=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "vexa-posture-uninstall: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ "${root+set}" = set ] && [ -n "$root" ] && [ "${root#/}" = "$root" ]; then
  echo "vexa-posture-uninstall: --root needs an absolute directory" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "vexa-posture-uninstall: run as root (sudo)" >&2
  exit 1
fi

job=system/net.vexa.posture
launchctl=$root/bin/launchctl
status=0

# Stop and unload the job; bootout waits for the agent to exit (SIGTERM, then SIGKILL after the job's
# ExitTimeOut). A job that is not loaded is fine.
if "$launchctl" print "$job" >/dev/null 2>&1; then
  if ! "$launchctl" bootout "$job"; then
    echo "vexa-posture-uninstall: cannot stop $job; nothing removed" >&2
    exit 1
  fi
fi

remove() {
  if ! rm -rf "$root$1"; then
    echo "vexa-posture-uninstall: cannot remove $root$1" >&2
    status=1
  fi
}
remove /Library/LaunchDaemons/net.vexa.posture.plist
remove /usr/local/libexec/vexa-posture
remove /usr/local/libexec/vexa-setup-helper
remove /private/etc/newsyslog.d/net.vexa.posture.conf
remove /Library/Logs/VEXA
remove /private/var/run/net.vexa.posture.restart
if [ $purge -eq 1 ]; then
  remove "/Library/Application Support/VEXA"
fi
if [ -z "$root" ] && [ -x /usr/sbin/pkgutil ]; then
  /usr/sbin/pkgutil --forget net.vexa.posture >/dev/null 2>&1 || true
fi
remove /usr/local/libexec/vexa-posture-uninstall
exit $status
