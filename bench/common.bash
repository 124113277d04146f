# What the benchmark scripts share; sourced, not run (scripts/bench runs bench/*.sh).

# Runs the calling script again on one CPU, with everything it starts: on a virtual machine a
# wake-up that crosses CPUs costs many times one that does not, and where the scheduler puts
# each thread changes from run to run, which would swamp what is measured. BENCH_PIN=0 leaves
# the scheduler free. Call it with the script's arguments, before anything else is started.
pin_to_one_cpu() {
  if [ "${BENCH_PIN:-1}" != 0 ] && [ -z "${BENCH_PINNED:-}" ]; then
    local cpu
    cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
    BENCH_PINNED=$cpu exec taskset -c "$cpu" bash "$0" "$@"
  fi
  if [ -n "${BENCH_PINNED:-}" ]; then echo "pinned to CPU $BENCH_PINNED"; fi
}

# CPU time of the given processes, all their threads, in nanoseconds: the scheduler's own
# account, where /proc/PID/stat counts whole clock ticks.
cpu_ns() {
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null || true; done |
    awk '{s += $1} END {printf "%d", s}'
}

# Times the given processes, all their threads, were switched in: each wake-up, plus each time
# another thread took the CPU from them mid-run (both counted by the kernel per thread).
switches() {
  for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null || true; done |
    awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {printf "%d", s}'
}
