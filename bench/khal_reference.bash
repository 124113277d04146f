# Shared by the dunmere benchmarks (sourced): khal as the reference listing, and best-of-N timing.

# khal_config STORE DIR: writes DIR/khal.conf for every calendar folder of the vdir STORE, in UTC,
# with its cache in DIR.
khal_config() {
  local store=$1 dir=$2
  {
    echo "[calendars]"
    for cal in "$store"/*/; do
      printf '[[%s]]\npath = %s\ntype = calendar\n' "$(basename "$cal")" "$cal"
    done
    cat <<CONF
[locale]
timeformat = %H:%M
dateformat = %Y-%m-%d
longdateformat = %Y-%m-%d
datetimeformat = %Y-%m-%d %H:%M
longdatetimeformat = %Y-%m-%d %H:%M
local_timezone = UTC
default_timezone = UTC
[sqlite]
path = $dir/khal.db
CONF
  } >"$dir/khal.conf"
}

# best N COMMAND...: seconds per run, best of N runs (the least disturbed one).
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
