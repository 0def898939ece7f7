#!/usr/bin/env bash
# Measures `vexa-posture -command report` as a whole process: median wall time and median peak resident
# memory over many runs, next to /bin/true started the same way as the floor of process start-up.
#
#   bash bench/report_bench.sh [path/to/vexa-posture] [runs]
#
# Wall time is taken with the shell's microsecond clock around a direct start of the program (nothing but
# the program runs between the two readings); peak resident memory comes from /usr/bin/time -v in
# separate runs, because that wrapper's own start-up would blur the wall time. Build the release preset
# first (cmake --preset release && cmake --build --preset release --target vexa-posture).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/cmd/vexa-posture/vexa-posture}
runs=${2:-101}
[[ -x $bin ]] || { echo "no program at $bin; build the release preset first" >&2; exit 1; }

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# Microseconds of wall time for one start of "$@".
wall_us() {
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  t1=$EPOCHREALTIME
  echo $(( (${t1/./} - ${t0/./}) ))
}

# Peak resident set size in KB for one start of "$@".
rss_kb() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

measure() {
  local label=$1; shift
  "$@" >/dev/null 2>&1 || true  # warm the page cache
  local w r
  w=$(for _ in $(seq "$runs"); do wall_us "$@"; done | median)
  r=$(for _ in $(seq "$runs"); do rss_kb "$@"; done | median)
  printf '%-32s median wall %6.2f ms   median peak RSS %6.2f MB\n' "$label" \
    "$(awk -v u="$w" 'BEGIN {print u/1000}')" "$(awk -v k="$r" 'BEGIN {print k/1024}')"
  echo "$w $r"
}

echo "runs: $runs, program: $bin"
base=$(measure "/bin/true (baseline)" /bin/true)
echo "$base" | head -1
# The program's own start-up and exit, without collecting (an unknown command fails at once).
startup=$(measure "vexa-posture start-up only" "$bin" -command none)
echo "$startup" | head -1
report=$(measure "vexa-posture -command report" "$bin" -command report)
echo "$report" | head -1
read -r bw br <<<"$(echo "$base" | tail -1)"
read -r rw rr <<<"$(echo "$report" | tail -1)"
awk -v rw="$rw" -v bw="$bw" -v rr="$rr" -v br="$br" \
  'BEGIN {printf "ratio to baseline: wall %.1fx, peak RSS %.1fx\ngoal: under 10 ms and under 6 MB: %s\n", rw/bw, rr/br, (rw < 10000 && rr < 6144) ? "met" : "NOT met"}'
