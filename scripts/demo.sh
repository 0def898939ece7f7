#!/usr/bin/env bash
# A whole local run of the agent that a new user can watch, on a fresh Debian 12 machine (as root):
# installs the packages, builds the programs, starts the stand-in VEXA service on 127.0.0.1, prepares a
# private state directory and configuration, shows what the agent observes on a simulated Mac and the
# envelopes it makes of it, enrols the agent with an enrolment code, runs one collection-and-delivery
# cycle, runs status and the doctor (with a field capture) on the simulated Mac, then stops the service
# and shows what it received and verified (requests and their signatures, the batch manifest signature,
# envelope hashes and the chain, the queue's state in the heartbeat, the envelopes themselves). The
# set-up prints one line per step; the package manager's and the build's output go to
# build/demo-setup.log. The doctor's capture is kept in build/demo-capture. The last line says how the demo
# ended: every step did what it shows, or which did not (then the exit status is 1).
#
#   bash scripts/demo.sh           everything it made is removed at the end
#   bash scripts/demo.sh --keep    the private area, the stand-in service (for an hour) and the simulated Mac
#                                  stay; the demo prints the commands that run status, the doctor and the
#                                  report there, and the one that removes it all
#
# Each run of the agent happens in a private mount namespace (scripts/simulated-mac/on-mac.sh); nothing
# outside that one process sees what is changed there. The system's trust directory is replaced by one
# holding only the stand-in service's throw-away CA (the agent trusts only the system's authorities), and
# the macOS tools the probes run are overlaid at their real paths by root-owned stand-ins
# (scripts/simulated-mac/standin.sh) that answer with outputs captured on real Macs. The agent runs them
# through its normal runner and trust checks.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
case "$*" in
  "") ;;
  --keep) keep=true ;;
  *)
    echo "usage: bash scripts/demo.sh [--keep]" >&2
    exit 2 ;;
esac

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: run as root: the agent trusts only root-owned private files" >&2
  exit 1
fi

# The set-up prints one line per step; what the package manager and the build print goes to a log.
mkdir -p build
setup_log=$PWD/build/demo-setup.log
: >"$setup_log"
echo "== Setting up (package manager and build output: $setup_log)"
step() {
  local what=$1
  shift
  printf '%s ... ' "$what"
  if "$@" >>"$setup_log" 2>&1; then
    echo done
  else
    echo "failed; the end of $setup_log:"
    tail -n 20 "$setup_log"
    echo "demo: FAILED during the set-up (\"$what\"); nothing was demonstrated"
    exit 1
  fi
}
step "Installing the Debian packages" bash scripts/install-deps.sh
launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
step "Configuring the release build" cmake --preset release "${launchers[@]}"
step "Building vexa-posture and the stand-in service" \
  cmake --build --preset release -j "$(nproc)" --target vexa-posture vexa-demo-service
bin=build/release

# A private working directory below root-owned parents (/run is root's and closed to writers).
work=$(mktemp -d /run/vexa-demo-XXXXXX)
svc_pid=
kept=false
ended=false
cleanup() {
  local status=$?
  if ! $kept; then
    if [[ -n $svc_pid ]] && kill -0 "$svc_pid" 2>/dev/null; then
      kill -INT "$svc_pid" 2>/dev/null || true
      wait "$svc_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
  fi
  # Whatever stopped the script, its last line says so.
  $ended || echo "demo: FAILED: stopped before the end (exit status $status); the lines above say where"
}
trap cleanup EXIT

# The agent runs as the package installs it: from a root-owned folder that only root can write (as
# /usr/local/libexec is on a Mac), wherever this checkout lives.
install -d -m 0755 "$work/libexec"
install -m 0755 "$bin/cmd/vexa-posture/vexa-posture" "$work/libexec/vexa-posture"

# Each step that runs the agent names itself when it does not end as it should; the demo still runs the
# others and names it again in its last line, with exit status 1.
failed=()
expect() {
  local name=$1 want=$2
  shift 2
  local got=0
  "$@" || got=$?
  echo "exit status: $got"
  if [[ $got -ne $want ]]; then
    echo "demo.sh: step \"$name\" ended with exit status $got, not $want" >&2
    failed+=("$name")
  fi
}

echo
echo "== Starting the stand-in VEXA service on 127.0.0.1"
if $keep; then
  # An hour, in a session of its own, so that it outlives the demo and no interrupt of this terminal
  # reaches it.
  setsid "$bin/tests/e2e/vexa-demo-service" 3600 >"$work/service.out" &
else
  "$bin/tests/e2e/vexa-demo-service" >"$work/service.out" &
fi
svc_pid=$!
echo "$svc_pid" >"$work/service.pid"
for _ in $(seq 1 200); do
  [[ $(wc -l <"$work/service.out") -ge 3 ]] && break
  sleep 0.05
done
endpoint=$(sed -n 's/^endpoint: //p' "$work/service.out")
ca=$(sed -n 's/^ca: //p' "$work/service.out")
code=$(sed -n 's/^code: //p' "$work/service.out")
if [[ -z $endpoint || -z $ca || -z $code ]]; then
  echo "demo.sh: the stand-in service did not start" >&2
  exit 1
fi
echo "endpoint: $endpoint"

echo
echo "== Preparing the private state directory, enrolment code and configuration in $work"
install -d -m 0700 "$work/state"
install -m 0600 /dev/null "$work/enrollment-code"
printf '%s\n' "$code" >"$work/enrollment-code"
install -m 0600 /dev/null "$work/config.json"
printf '{"endpoint":"%s","state_dir":"%s","enrollment_code_file":"%s","interval_seconds":3600}\n' \
  "$endpoint" "$work/state" "$work/enrollment-code" >"$work/config.json"
cat "$work/config.json"

# The system's trust directory as the agent reads it: each authority under its subject hash.
install -d -m 0755 "$work/trust"
cp "$ca" "$work/trust/$(openssl x509 -hash -noout -in "$ca").0"

# The simulated Mac: for each tool, a stand-in in a layer that mirrors the directory holding the tool's
# path on this machine (links resolved: /sbin is /usr/sbin here), stacked over that directory.
mac=$work/mac
install -d -m 0755 "$mac" "$mac/data" "$mac/data/receipts" "$mac/data/plutil" "$mac/layers" "$mac/real"
captures=internal/probes/testdata
cp "$captures"/*.txt "$captures"/mdatp-health.json "$mac/data/"
for plist in "$captures"/pkgutil-xprotect-*-16U*.plist; do
  id=$(sed -n 's|^[[:space:]]*<string>\(com\.apple\.pkg\.[^<]*\)</string>$|\1|p' "$plist")
  cp "$plist" "$mac/data/receipts/$id.plist"
  json=${plist##*/pkgutil-}
  cp "$captures/plutil-${json%.plist}.json" "$mac/data/plutil/$(sha256sum <"$plist" | cut -d ' ' -f 1)"
done
: >"$mac/dirs"
for tool in /usr/bin/fdesetup /usr/libexec/ApplicationFirewall/socketfilterfw /sbin/pfctl /usr/sbin/pkgutil \
  /usr/bin/plutil /usr/local/bin/mdatp /usr/bin/defaults /usr/bin/stat /bin/launchctl /usr/bin/sudo \
  /usr/sbin/sysadminctl /usr/bin/pmset /usr/bin/sw_vers; do
  dir=${tool%/*}
  rest=${tool##*/}
  while [[ ! -d $dir ]]; do
    rest=${dir##*/}/$rest
    dir=${dir%/*}
  done
  dir=$(readlink -f "$dir")
  grep -qxF "$dir" "$mac/dirs" || echo "$dir" >>"$mac/dirs"
  install -d -m 0755 "$(dirname "$mac/layers$dir/$rest")" "$mac/real$dir"
  sed -e "s|@DATA@|'$mac/data'|" -e "s|@REAL@|'$mac/real$dir'|" scripts/simulated-mac/standin.sh \
    >"$mac/layers$dir/$rest"
  chmod 0755 "$mac/layers$dir/$rest"
done
# XProtect's data as macOS 15 and later keep it: the primary copy in /var/protected, here newer than the
# receipts (an update that reached the Mac over iCloud). The agent reads that file itself, under its
# protected-file rule, so it lies in a layer over /var like the tools' layers (read-only in the agent's view).
install -d -m 0755 "$mac/layers/var/protected/xprotect/XProtect.bundle/Contents"
install -m 0644 "$captures/xprotect-bundle-info-5331.plist" \
  "$mac/layers/var/protected/xprotect/XProtect.bundle/Contents/Info.plist"
cp "$captures/plutil-xprotect-bundle-info-5331.json" \
  "$mac/data/plutil/$(sha256sum <"$captures/xprotect-bundle-info-5331.plist" | cut -d ' ' -f 1)"
install -d -m 0755 "$mac/real/var"
echo /var >>"$mac/dirs"
# The agent's launchd job as launchctl describes it on a Mac where the package is installed and the job
# runs: the forms of the probes' launchctl test data, naming the job description and program of this
# private area (the package's own job description, installed as the package does).
install -d -m 0755 "$work/LaunchDaemons" "$mac/data/launchd"
install -m 0644 packaging/macos/net.vexa.posture.plist "$work/LaunchDaemons/net.vexa.posture.plist"
sed -e "s|/Library/LaunchDaemons/|$work/LaunchDaemons/|" -e "s|/usr/local/libexec/|$work/libexec/|" \
  -e 's|state = not running|state = running|' -e 's|active count = 0|active count = 1|' \
  -e "s|^\truns = 4\$|\tpid = $$\n\truns = 1|" -e 's|last exit code = .*|last exit code = (never exited)|' \
  "$captures/launchctl-print-exited.txt" >"$mac/data/launchd/print.txt"
sed -e 's|"net.vexa.posture" => disabled|"net.vexa.posture" => enabled|' \
  "$captures/launchctl-print-disabled-macos14.txt" >"$mac/data/launchd/print-disabled.txt"
# Directories made above a layer's own ones (install -d) must not be writable by others either.
chmod -R go-w "$mac/layers"

# The one way the demo runs the agent, and the command it prints with --keep.
sed -e "s|@WORK@|'$work'|" scripts/simulated-mac/on-mac.sh >"$work/on-mac"
chmod 0755 "$work/on-mac"
agent() {
  "$work/on-mac" "$@"
}

echo
echo "== vexa-posture -command report, on the simulated Mac"
echo "(an Apple-silicon laptop: FileVault on, firewall and pf on, XProtect from its primary copy, newer"
echo " than its suffixed receipts; Defender's JSON, stock update preferences, a console user with a screen lock)"
expect report 0 agent -command report

echo
echo "== vexa-posture -command preview: the envelopes made of those observations"
expect preview 0 agent -command preview

echo
echo "== vexa-posture -command enroll"
expect enroll 0 agent -command enroll -config "$work/config.json"

echo
echo "== vexa-posture -command once: collect, seal into the queue, deliver, report the queue to the service"
expect once 0 agent -command once -config "$work/config.json"
echo "the queue after the cycle and the cycle's record, as status reads them:"
agent -command status -config "$work/config.json" | python3 -c '
import json, sys
doc = json.load(sys.stdin)
print(json.dumps({"queue": doc["queue"], "last_cycle": doc["last_cycle"]}, indent=2))' || true

echo
echo "== vexa-posture -command status: the installation, read-only"
echo "(the platform is what the simulated Mac's sw_vers names; kernel and architecture are this machine's own)"
expect status 0 agent -command status -config "$work/config.json"

echo
echo "== vexa-posture -command doctor -capture: every check of the agent's road, and what the tools printed"
echo "(launchctl and the probes' tools answer through the stand-ins, for the job running from this private area)"
echo "(exit status 0: healthy; 3: needs attention)"
expect doctor 0 agent -command doctor -config "$work/config.json" -capture "$work/capture"
# The working directory goes at the end; the capture stays, as an administrator would send it.
rm -rf build/demo-capture
if [[ -d $work/capture ]]; then
  cp -a "$work/capture" build/demo-capture
  echo "capture kept in build/demo-capture:"
  ls build/demo-capture | paste -sd ' ' | fold -s -w 100
fi

if $keep; then
  cat >"$work/remove" <<END
#!/bin/sh
# Stops the demo's stand-in service (it then prints what it received) and removes the demo's private area.
pid=\$(cat '$work/service.pid')
if ps -p "\$pid" -o args= 2>/dev/null | grep -q vexa-demo-service; then
  kill -INT "\$pid"
  while kill -0 "\$pid" 2>/dev/null; do sleep 0.1; done
fi
tail -n +4 '$work/service.out'
rm -rf '$work'
END
  chmod 0755 "$work/remove"
  kept=true
  echo
  echo "== Kept: the private area $work, the simulated Mac and the stand-in service"
  echo "(pid $svc_pid, until $(date -u -d '+1 hour' '+%H:%M') UTC). Run the agent there as the administrators' guide shows, as root:"
  echo "  $work/on-mac -command status -config $work/config.json; echo \$?"
  echo "  $work/on-mac -command doctor -config $work/config.json; echo \$?"
  echo "  $work/on-mac -command report"
  echo "Remove it all (stops the service, which then prints what it received and its verdict):"
  echo "  $work/remove"
else
  echo
  echo "== Stopping the service (the doctor's only request: the unsigned GET of the service key)"
  kill -INT "$svc_pid"
  svc_status=0
  wait "$svc_pid" || svc_status=$?
  svc_pid=
  tail -n +4 "$work/service.out"
  if [[ $svc_status -ne 0 ]]; then
    echo "demo.sh: the service ended with exit status $svc_status: it did not receive what it should have" >&2
    failed+=(service)
  fi
fi
echo
ended=true
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "demo: FAILED: these steps did not end as shown: ${failed[*]}"
  exit 1
fi
if $keep; then
  echo "demo: every step did what it shows (report, preview, enroll, once, status, doctor); the area is kept"
else
  echo "demo: every step did what it shows (report, preview, enroll, once, status, doctor, and the service's checks)"
fi
