#!/usr/bin/env bash
# dunmere: "events 168" on a generated store of 5,000 events (a fifth of them weekly series)
# against "khal list" over the same window of the same vdir, and the cost of one "status" run
# from process start to exit against starting /bin/true. Reads ROOT and BUILD.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${BUILD:-$ROOT/build-bench}
dunmere="$BUILD/dunmere/dunmere"
[ -x "$dunmere" ] || { echo "dunmere: not built in $BUILD, skipped"; exit 0; }
command -v khal >/dev/null || { echo "dunmere: khal is not installed, skipped"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$ROOT/bench/dunmere_store.py" "$work/store" 5000
export QUORVANE_CALENDARS="$work/store" TZ=UTC

source "$ROOT/bench/khal_reference.bash"
khal_config "$work/store" "$work"

# The same window for both: from three hours ago to 168 hours ahead.
from=$(date -u -d '-3 hours' '+%Y-%m-%d %H:%M')
to=$(date -u -d '+168 hours' '+%Y-%m-%d %H:%M')
# Seconds per run, best of N runs (the least disturbed one).
best() {
  local n=$1
  shift
  python3 - "$n" "$@" <<'PY'
import subprocess, sys, time
n, cmd = int(sys.argv[1]), sys.argv[2:]
best = float("inf")
for _ in range(n):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    best = min(best, time.perf_counter() - t)
print("%.6f" % best)
PY
}

khal_list=(khal -c "$work/khal.conf" list "$from" "$to")
cold=$(best 1 "${khal_list[@]}")  # the first run fills khal's cache
khal_t=$(best 5 "${khal_list[@]}")
dunmere_t=$(best 5 "$dunmere" events 168)
listed=$("$dunmere" events 168 | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["events"]))')
status_t=$(best 50 "$dunmere" status)
true_t=$(best 50 /bin/true)

awk -v k="$khal_t" -v d="$dunmere_t" -v c="$cold" -v n="$listed" -v s="$status_t" -v t="$true_t" 'BEGIN {
  printf "events 168 on 5000 events (%d listed): dunmere %.1f ms, khal list %.1f ms with a warm cache (%.1f ms cold)\n", n, d * 1000, k * 1000, c * 1000
  printf "  khal list / dunmere events = %.1fx (goal >= 10x)\n", k / d
  printf "status run, process start to exit: %.2f ms = %.1fx the start of /bin/true (%.2f ms)\n", s * 1000, s / t, t * 1000
}'
