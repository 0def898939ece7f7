#!/usr/bin/env bash
# A whole local run of the agent that a new user can watch, on a fresh Debian 12 machine (as root):
# installs the packages, builds the programs, starts the stand-in VEXA service on 127.0.0.1, prepares a
# private state directory and configuration, enrols the agent with an enrolment code, runs one
# collection-and-delivery cycle, shows what the service received and verified (requests and their
# signatures, the batch manifest signature, envelope hashes and the chain, the envelopes themselves) and
# stops the service.
#
# The agent trusts only the system's certificate authorities, so each run of it happens in a private
# mount namespace in which the system's trust directory is replaced by one holding only the stand-in
# service's throw-away CA; nothing outside that one process sees the change.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: run as root: the agent trusts only root-owned private files" >&2
  exit 1
fi

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vexa-posture vexa-demo-service
bin=build/release
agent_bin=$bin/cmd/vexa-posture/vexa-posture

# A private working directory below root-owned parents (/run is root's and closed to writers).
work=$(mktemp -d /run/vexa-demo-XXXXXX)
svc_pid=
cleanup() {
  if [[ -n $svc_pid ]] && kill -0 "$svc_pid" 2>/dev/null; then
    kill -INT "$svc_pid" 2>/dev/null || true
    wait "$svc_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo
echo "== Starting the stand-in VEXA service on 127.0.0.1"
"$bin/tests/e2e/vexa-demo-service" >"$work/service.out" &
svc_pid=$!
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

agent() {
  unshare --mount sh -c 'mount --make-rprivate / && mount --bind "$1" /etc/ssl/certs && shift && exec "$@"' \
    sh "$work/trust" "$agent_bin" "$@"
}

echo
echo "== vexa-posture -command enroll"
agent -command enroll -config "$work/config.json"

echo
echo "== vexa-posture -command once"
echo "(on Linux the macOS probes find none of their tools, so the cycle's evidence is its closing"
echo " collection event, which lists the checks it attempted)"
status=0
agent -command once -config "$work/config.json" || status=$?
echo "exit status: $status"

echo
echo "== Stopping the service"
kill -INT "$svc_pid"
wait "$svc_pid" || true
svc_pid=
tail -n +4 "$work/service.out"
exit "$status"
