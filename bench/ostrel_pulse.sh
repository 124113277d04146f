#!/usr/bin/env bash
# The tap on a real audio server (a private PipeWire session served through pipewire-pulse), both
# measured in this run:
# - its CPU while tapping live audio, as a share of one core (goal < 1%) and as a ratio to parec
#   (recording the loopback device) plus pacat (playing into the speakers) carrying the same two
#   streams, 48 kHz stereo float, with the tap's buffering: capture pieces of 2048 frames, 1024
#   asked to be queued for playing, requests of 512 (pipewire-pulse grants both the tap and pacat
#   a target of 1536) (goal <= 1);
# - the delay from what the player put into the loopback device to what the speakers played
#   (goal <= 150 ms), both monitors recorded by one recorder on one timeline;
# - how often each was switched in a second, and its CPU per switch: nearly all of either one's
#   CPU goes to the server's messages, each of which wakes it, and each write to which the
#   server, at a higher priority, answers by taking the CPU mid-write, so the absolute share
#   follows what a switch costs on the host that hour.
#
# The tap and the relay take eight turns, tap relay relay tap twice over, each alone with the same
# five seconds of noise, so that a machine whose load drifts favours neither, and the figures are
# the medians of each one's turns, so that a turn the host disturbed does not move them; CPU time
# is the scheduler's own account of every thread, in nanoseconds, all on one CPU
# (bench/common.bash says why; BENCH_PIN=0 lifts that).
set -euo pipefail
: "${BUILD:?}" "${ROOT:?}"
source "$(dirname "$0")/common.bash"
pin_to_one_cpu "$@"
work=$(mktemp -d)
session="$work/session"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$ROOT/scripts/pipewire-session" stop "$session" || true
  rm -rf "$work"
}
trap cleanup EXIT
eval "$("$ROOT/scripts/pipewire-session" start "$session")"
unset AUDIOHOST_SOCKET
loop=co.quorvane.audio.device
pactl load-module module-null-sink sink_name=$loop sink_properties=monitor.channel-volumes=false >/dev/null
raw=(--format=float32le --rate=48000 --channels=2 --raw)

# Five seconds of speech-like noise; a click after a second of silence.
sox -q -n -b 32 -e floating-point -r 48000 -c 2 -t f32 "$work/noise.raw" synth 5 pinknoise gain -12
sox -q -n -b 32 -e floating-point -r 48000 -c 2 "$work/silence.wav" trim 0 1
sox -q -n -b 32 -e floating-point -r 48000 -c 2 "$work/tick.wav" synth 0.002 square 1000 gain -3
sox -q "$work/silence.wav" "$work/tick.wav" "$work/silence.wav" -t f32 "$work/click.raw"

now() { date +%s.%N; }
# A share of one core, in percent, from nanoseconds of CPU between two wall-clock times.
share() { awk -v c="$1" -v a="$2" -v b="$3" 'BEGIN {printf "%.3f", c / 1e7 / (b - a)}'; }
turns_tap=() turns_relay=() switches_tap=() switches_relay=()
# Switches a second between two wall-clock times.
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {printf "%.0f", n / (b - a)}'; }
# Plays the noise once while the given processes run, and appends their share of a core and how
# often they were switched in a second to the two arrays named.
measure_turn() {  # cpu-array switches-array pid...
  local -n cpu_out=$1 switches_out=$2
  shift 2
  local c0 c1 w0 w1 s0 s1
  c0=$(cpu_ns "$@"); w0=$(switches "$@"); s0=$(now)
  pacat --playback "${raw[@]}" "$work/noise.raw"
  c1=$(cpu_ns "$@"); w1=$(switches "$@"); s1=$(now)
  cpu_out+=("$(share $((c1 - c0)) "$s0" "$s1")")
  switches_out+=("$(rate $((w1 - w0)) "$s0" "$s1")")
}

# One turn of the tap tapping the noise; the first also measures the delay.
tap_turn() {
  rm -f "$work/in" "$work/status"
  mkfifo "$work/in"
  "$BUILD/ostrel/ostrel" --state= <"$work/in" >/dev/null 2>"$work/status" &
  local tap=$!
  pids+=($tap)
  exec 3>"$work/in"
  for _ in $(seq 200); do grep -q READY "$work/status" && break; sleep 0.05; done
  grep -q READY "$work/status" || { cat "$work/status" >&2; exit 1; }
  measure_turn turns_tap switches_tap $tap
  if [ -z "$measured" ]; then
    for _ in 1 2 3; do
      record_click
      measured=$(delay) && break
    done
  fi
  exec 3>&-
  wait $tap || true
}

# One turn of the same two streams without the tap: parec from the loopback device into pacat on
# the speakers.
relay_turn() {
  pactl set-default-sink $loop
  parec --device=$loop.monitor "${raw[@]}" --latency=16384 |
    pacat --playback --device=speakers "${raw[@]}" --latency=8192 --process-time=4096 &
  local relay=$! rpids
  sleep 0.5
  rpids=$(pgrep -P $$ -x parec; pgrep -P $$ -x pacat)
  measure_turn turns_relay switches_relay $rpids
  kill $rpids 2>/dev/null || true
  wait $relay 2>/dev/null || true
  pactl set-default-sink speakers
}

# The delay: both monitors into one four-channel recorder, while a click is played. A loaded
# machine may leave the recorder unscheduled for the moment of the click: then once more.
record_click() {
  pw-record --target 0 --channels 4 --channel-map FL,FR,RL,RR --format f32 --rate 48000 \
    -P '{ node.name = ostrel.bench.recorder }' "$work/both.wav" 2>/dev/null &
  local rec=$!
  pids+=($rec)
  for _ in $(seq 100); do pw-link -i | grep -q ostrel.bench.recorder:input_RL && break; sleep 0.05; done
  pw-link $loop:monitor_FL ostrel.bench.recorder:input_FL
  pw-link speakers:monitor_FL ostrel.bench.recorder:input_RL
  sleep 0.3
  pacat --playback "${raw[@]}" "$work/click.raw"
  sleep 0.3
  kill -INT $rec
  wait $rec || true
}
delay() {
  sox "$work/both.wav" -t f32 - 2>/dev/null | python3 -c '
import array, sys
x = array.array("f", sys.stdin.buffer.read())
def onset(channel):
    return next((i // 4 for i in range(channel, len(x), 4) if abs(x[i]) > 0.01), None)
a, b = onset(0), onset(2)
if a is None or b is None:
    sys.exit(1)
print(f"delay from player to speakers: {(b - a) / 48:.1f} ms (goal <= 150 ms)")'
}
measured=""
for _ in 1 2; do
  tap_turn
  relay_turn
  relay_turn
  tap_turn
done

median() { sort -g | awk '{v[NR] = $1} END {printf "%.2f", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2}'; }
tap=$(printf '%s\n' "${turns_tap[@]}" | median)
ref=$(printf '%s\n' "${turns_relay[@]}" | median)
echo "tap CPU while tapping live audio: ${tap}% of one core (turns ${turns_tap[*]}) (goal < 1%)"
echo "parec + pacat doing the same two streams: ${ref}% of one core (turns ${turns_relay[*]})"
awk -v t="$tap" -v r="$ref" 'BEGIN {
  if (r > 0) printf "tap / (parec + pacat): %.2f (goal <= 1)\n", t / r
  else print "tap / (parec + pacat): reference too small to measure" }'
# What sets the absolute figure: both pay per message the server sends or takes, and what each
# switch costs changes with the host (on a virtual machine, by 2x from hour to hour).
wt=$(printf '%s\n' "${switches_tap[@]}" | median)
wr=$(printf '%s\n' "${switches_relay[@]}" | median)
awk -v t="$tap" -v r="$ref" -v a="$wt" -v b="$wr" 'BEGIN {
  printf "switched in a second: tap %.0f, parec + pacat %.0f", a, b
  if (a > 0 && b > 0) printf " (CPU per switch: %.1f us, %.1f us)", t * 1e4 / a, r * 1e4 / b
  print "" }'
echo "${measured:-delay from player to speakers: click not found in the recording}"
