#!/usr/bin/env bash
# The driver on a real audio server: plughost publishes "Quorvane Audio" on a private PipeWire
# session (started here, so no desktop session is needed or disturbed); pw-play plays a spoken
# sample into its sink while pw-record records its source, and a volume change reaches the
# device's control without touching the loop.
set -euo pipefail
session="$OUT/pipewire"
# Unix socket paths must fit in 108 bytes.
if [ ${#session} -ge 70 ]; then session=$(mktemp -d /tmp/plughost-demo-XXXXXX); fi
uid=co.quorvane.audio.device

eval "$("$ROOT/scripts/pipewire-session" start "$session")"
host=""
stop() {
  [ -z "$host" ] || kill -TERM "$host" 2>/dev/null || true
  [ -z "$host" ] || wait "$host" 2>/dev/null || true
  "$ROOT/scripts/pipewire-session" stop "$session"
}
trap stop EXIT

"$BUILD/platform/plughost/plughost" --driver "$BUILD/QuorvaneAudio/QuorvaneAudio.driver" \
  2>"$OUT/plughost.log" &
host=$!
for _ in $(seq 200); do pw-link -o 2>/dev/null | grep -q "$uid.source:capture_FR" && break; sleep 0.05; done
echo "plughost pid $host; the session's sinks:"
pactl list short sinks | awk '{print "  " $2}'

if [ ! -f "$OUT/far-side-48k.wav" ]; then
  espeak-ng -w "$OUT/far-side.wav" "Hello, this is the far side of the call. Can you hear me?"
  sox -q "$OUT/far-side.wav" -b 32 -e floating-point -r 48000 -c 2 "$OUT/far-side-48k.wav"
fi
timeout 30 pw-record --target "$uid.source" --format f32 --rate 48000 --channels 2 \
  "$OUT/plughost-loop.wav" &
recorder=$!
sleep 0.5
pactl set-sink-volume "$uid" 30%
timeout 30 pw-play --target "$uid" "$OUT/far-side-48k.wav"
sleep 0.5
kill -INT "$recorder"
wait "$recorder" || true

echo "$(grep ' volume ' "$OUT/plughost.log" | tail -1)"
echo "pactl: $(pactl get-sink-volume "$uid" | head -1 | awk '{print $5}') volume on the sink"
echo "played peak $(sox "$OUT/far-side-48k.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')," \
  "recorded peak $(sox "$OUT/plughost-loop.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')" \
  "-> ${OUT#$ROOT/}/plughost-loop.wav"
