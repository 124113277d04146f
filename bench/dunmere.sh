#!/usr/bin/env bash
# dunmere: "events 168" on a generated store of 5,000 events (1,000 weekly or daily series, notes
# of 80 words, up to nine attendees) against "khal list" over the same window of the same vdir,
# and "events 1" against "events 168": once on a store whose files name their zones only, once
# on one where four files in five carry their VTIMEZONE, as files from calendar services do. Then
# the cost of one "status" run from process start to exit against starting /bin/true. Reads ROOT
# and BUILD.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${BUILD:-$ROOT/build-bench}
dunmere="$BUILD/dunmere/dunmere"
[ -x "$dunmere" ] || { echo "dunmere: not built in $BUILD, skipped"; exit 0; }
command -v khal >/dev/null || { echo "dunmere: khal is not installed, skipped"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC
source "$ROOT/bench/khal_reference.bash"

# The same window for both: from three hours ago to 168 hours ahead.
from=$(date -u -d '-3 hours' '+%Y-%m-%d %H:%M')
to=$(date -u -d '+168 hours' '+%Y-%m-%d %H:%M')
# Seconds per run, best of N runs (the least disturbed one): wall-clock time, and the processor
# time of the run, which a machine busy with other work disturbs less.
best() {
  local n=$1
  shift
  python3 - "$n" "$@" <<'PY'
import resource, subprocess, sys, time
n, cmd = int(sys.argv[1]), sys.argv[2:]
wall = cpu = float("inf")
for _ in range(n):
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    wall = min(wall, time.perf_counter() - t)
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = min(cpu, r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime)
print("%.6f %.6f" % (wall, cpu))
PY
}

# measure NAME [--zones]: both ratios on a fresh store of that kind.
measure() {
  local name=$1 dir="$work/$1"
  shift
  mkdir -p "$dir"
  python3 "$ROOT/bench/dunmere_store.py" "$@" "$dir/store" 5000
  export QUORVANE_CALENDARS="$dir/store"
  khal_config "$dir/store" "$dir"
  local khal_list=(khal -c "$dir/khal.conf" list "$from" "$to")
  local cold khal_t khal_c week_t week_c hour_t hour_c listed
  read -r cold _ < <(best 1 "${khal_list[@]}")  # the first run fills khal's cache
  read -r khal_t khal_c < <(best 3 "${khal_list[@]}")
  read -r week_t week_c < <(best 7 "$dunmere" events 168)
  read -r hour_t hour_c < <(best 7 "$dunmere" events 1)
  listed=$("$dunmere" events 168 | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["events"]))')
  awk -v k="$khal_t" -v kc="$khal_c" -v d="$week_t" -v dc="$week_c" -v h="$hour_t" \
      -v hc="$hour_c" -v c="$cold" -v n="$listed" -v name="$name" 'BEGIN {
    printf "events 168 on 5000 events, %s (%d listed): dunmere %.1f ms (%.1f ms processor), khal list %.1f ms (%.1f ms) with a warm cache (%.1f ms cold)\n", name, n, d * 1000, dc * 1000, k * 1000, kc * 1000, c * 1000
    printf "  khal list / dunmere events 168 = %.1fx wall, %.1fx processor (goal >= 25x)\n", k / d, kc / dc
    printf "  events 1 / events 168 = %.2f wall, %.2f processor (goal <= 0.5)\n", h / d, hc / dc
  }'
}

measure "zones by name only"
measure "four files in five with their VTIMEZONE" --zones

read -r status_t _ < <(best 50 "$dunmere" status)
read -r true_t _ < <(best 50 /bin/true)
awk -v s="$status_t" -v t="$true_t" 'BEGIN {
  printf "status run, process start to exit: %.2f ms = %.1fx the start of /bin/true (%.2f ms)\n", s * 1000, s / t, t * 1000
}'
