#!/usr/bin/env bash
# Measures `vexa-posture -command report` as a whole process: median wall time and median peak resident
# memory over many runs, beside two baselines measured in the same run:
#   /bin/true      the floor of starting any process from this shell;
#   report_floor   a minimal C program that only starts the one tool the report runs on this machine
#                  (the console-user query) and prints a line: what any report costs here.
# Runs are interleaved (one of each per round), so that a change in the machine's load touches every
# figure alike.
#
#   bash bench/report_bench.sh [path/to/vexa-posture] [runs]
#
# Wall time is taken with the shell's microsecond clock around a direct start of the program; peak
# resident memory comes from /usr/bin/time -v in separate runs, because that wrapper's own start-up would
# blur the wall time. Build the release preset first (cmake --preset release && cmake --build --preset
# release --target vexa-posture report_floor).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/cmd/vexa-posture/vexa-posture}
runs=${2:-101}
floor=$(dirname "$bin")/../../bench/report_floor
[[ -x $bin ]] || { echo "no program at $bin; build the release preset first" >&2; exit 1; }
[[ -x $floor ]] || { echo "no program at $floor; build the release preset's report_floor" >&2; exit 1; }

labels=("/bin/true (baseline)" "report_floor (baseline)" "vexa-posture start-up only" "vexa-posture -command report")
commands=("/bin/true" "$floor" "$bin -command none" "$bin -command report")

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for c in "${commands[@]}"; do $c >/dev/null 2>&1 || true; done  # warm the page cache
for _ in $(seq "$runs"); do
  for i in "${!commands[@]}"; do
    t0=$EPOCHREALTIME
    ${commands[$i]} >/dev/null 2>&1 || true
    t1=$EPOCHREALTIME
    echo $(( ${t1/./} - ${t0/./} )) >>"$tmp/wall.$i"
    /usr/bin/time -v ${commands[$i]} 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}' >>"$tmp/rss.$i" || true
  done
done

echo "runs: $runs, program: $bin"
declare -a w r
for i in "${!commands[@]}"; do
  w[$i]=$(median <"$tmp/wall.$i")
  r[$i]=$(median <"$tmp/rss.$i")
  printf '%-30s median wall %6.2f ms   median peak RSS %6.2f MB\n' "${labels[$i]}" \
    "$(awk -v u="${w[$i]}" 'BEGIN {print u/1000}')" "$(awk -v k="${r[$i]}" 'BEGIN {print k/1024}')"
done
awk -v rw="${w[3]}" -v fw="${w[1]}" -v bw="${w[0]}" -v rr="${r[3]}" 'BEGIN {
  printf "report over report_floor: %+.2f ms (%.2fx); over /bin/true: %.1fx\n", (rw-fw)/1000, rw/fw, rw/bw
  printf "goal: under 10 ms and under 6 MB: %s\n", (rw < 10000 && rr < 6144) ? "met" : "NOT met"
}'
