#!/usr/bin/env bash
# dunmere on Evolution Data Server: "events 168" on 2,000 events in EDS calendars, with the
# services running, against "khal list" over the same window of the same events as a vdir. Runs
# its own headless EDS (headless_eds_run) and leaves nothing behind. Reads ROOT and BUILD.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${BUILD:-$ROOT/build-bench}
dunmere="$BUILD/dunmere/dunmere"
runner="$BUILD/platform/calendar/headless_eds_run"
[ -x "$dunmere" ] && [ -x "$runner" ] || { echo "dunmere_eds: EDS store not built in $BUILD, skipped"; exit 0; }
command -v khal >/dev/null || { echo "dunmere_eds: khal is not installed, skipped"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$ROOT/bench/dunmere_store.py" "$work/store" 2000
export TZ=UTC
source "$ROOT/bench/khal_reference.bash"
khal_config "$work/store" "$work"

# quickest N COMMAND...: seconds of the quickest of N runs (the least disturbed one).
quickest() {
  local n=$1 TIMEFORMAT=%R
  shift
  for ((i = 0; i < n; i++)); do { time "$@" >/dev/null 2>&1; } 2>&1; done | sort -n | head -1
}
count() { "$@" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["events"]))'; }
export -f quickest count

from=$(date -u -d '-3 hours' '+%Y-%m-%d %H:%M')
to=$(date -u -d '+168 hours' '+%Y-%m-%d %H:%M')
khal_list=(khal -c "$work/khal.conf" list "$from" "$to")
quickest 1 "${khal_list[@]}" >/dev/null  # the first run fills khal's cache
khal_t=$(quickest 5 "${khal_list[@]}")
vdir_n=$(QUORVANE_CALENDARS="$work/store" count "$dunmere" events 168)

# Inside the EDS session: the user's addresses where the EDS store reads them, one run to open
# the calendars in the factory, then the timed runs.
read -r eds_t eds_n < <("$runner" --import "$work/store" -- bash -c '
  mkdir -p "$XDG_DATA_HOME/quorvane/calendars"
  cp "$1/addresses" "$XDG_DATA_HOME/quorvane/calendars/"
  "$2" events 168 >/dev/null
  echo "$(quickest 5 "$2" events 168) $(count "$2" events 168)"' _ "$work/store" "$dunmere")

awk -v k="$khal_t" -v d="$eds_t" -v n="$eds_n" -v v="$vdir_n" 'BEGIN {
  printf "events 168 on 2000 events in EDS (%d listed, %d from the same vdir): dunmere %.1f ms, khal list on the vdir %.1f ms with a warm cache\n", n, v, d * 1000, k * 1000
  printf "  khal list / dunmere events on EDS = %.1fx (goal >= 5x)\n", k / d
}'
