#!/usr/bin/env bash
# The tap on live audio through the audio host: its CPU as a share of one core (goal < 1%), and
# the delay from what the player put into the default output to what the speaker played
# (goal <= 150 ms, the bound of the ring plus the output queue). Both are measured in this run.
# CPU time is the scheduler's own account of every thread, in nanoseconds, all on one CPU
# (bench/common.bash says why; BENCH_PIN=0 lifts that).
set -euo pipefail
: "${BUILD:?}"
source "$(dirname "$0")/common.bash"
pin_to_one_cpu "$@"
work=$(mktemp -d)
trap 'kill ${tap:-} ${daemon:-} 2>/dev/null || true; rm -rf "$work"' EXIT
ctl="$BUILD/platform/audiohost/audiohostctl"
export AUDIOHOST_SOCKET="$work/audio.sock"
echo '{"devices":[{"uid":"spk","name":"Speakers","transport":"bltn","output":2}],"defaultOutput":"spk"}' >"$work/devices.json"
"$BUILD/platform/audiohost/audiohostd" --devices "$work/devices.json" \
  --driver "$BUILD/QuorvaneAudio/QuorvaneAudio.driver" 2>/dev/null &
daemon=$!
"$ctl" wait 10

mkfifo "$work/in"
"$BUILD/ostrel/ostrel" --state= <"$work/in" >/dev/null 2>"$work/status" &
tap=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q READY "$work/status" && break; sleep 0.05; done

# Ten seconds of speech-like noise, then a click after a second of silence.
sox -q -n -b 32 -e floating-point -r 48000 -c 2 "$work/noise.wav" synth 10 pinknoise gain -12
sox -q -n -b 32 -e floating-point -r 48000 -c 2 "$work/silence.wav" trim 0 1
sox -q -n -b 32 -e floating-point -r 48000 -c 2 "$work/tick.wav" synth 0.002 square 1000 gain -3
sox -q "$work/silence.wav" "$work/tick.wav" "$work/silence.wav" "$work/click.wav"

t0=$(cpu_ns $tap); d0=$(cpu_ns $daemon); s0=$(date +%s.%N)
"$ctl" play "$work/noise.wav"
t1=$(cpu_ns $tap); d1=$(cpu_ns $daemon); s1=$(date +%s.%N)
awk -v t=$((t1 - t0)) -v d=$((d1 - d0)) -v s0="$s0" -v s1="$s1" 'BEGIN {
  wall = s1 - s0
  printf "tap CPU while tapping live audio: %.2f%% of one core (goal < 1%%)\n", t / 1e7 / wall
  printf "audio host CPU meanwhile: %.2f%% of one core\n", d / 1e7 / wall }'

# The player's stream as the loopback device receives it, and the speaker, recorded together,
# once the tail of the noise has played out.
sleep 1
"$ctl" record co.quorvane.audio.device "$work/loop.wav" --seconds 3 &
r1=$!
"$ctl" record spk "$work/spk.wav" --seconds 3 &
r2=$!
sleep 0.3
"$ctl" play "$work/click.wav"
wait $r1 $r2
first() { sox "$1" -t f32 -c 1 - remix 1 2>/dev/null | od -An -v -f -w4 | awk '($1 > 0.01 || $1 < -0.01) {print NR; exit}' || true; }
a=$(first "$work/loop.wav"); b=$(first "$work/spk.wav")
if [ -n "$a" ] && [ -n "$b" ]; then
  awk -v a="$a" -v b="$b" 'BEGIN { printf "delay from player to speaker: %.1f ms (goal <= 150 ms; the two recordings may start up to one 512-frame cycle apart)\n", (b - a) / 48 }'
else
  echo "delay from player to speaker: click not found in the recordings" >&2
fi
exec 3>&-
kill $tap 2>/dev/null || true
wait $tap || true
