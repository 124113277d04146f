#!/usr/bin/env bash
# The audio host for the rest of the demo: the loopback driver beside one simulated speaker. Later
# steps read its socket and pid from $OUT/audiohost.env (source it: it exports AUDIOHOST_SOCKET);
# 99-audiohost-stop.sh stops it.
set -euo pipefail
bin="$BUILD/platform/audiohost"
socket="$OUT/audiohost.sock"
# A Unix socket path must fit in 108 bytes.
if [ ${#socket} -ge 100 ]; then socket=$(mktemp -u /tmp/audiohost-XXXXXX.sock); fi

cat >"$OUT/audiohost-devices.json" <<'JSON'
{"devices": [
  {"uid": "BuiltInSpeakerDevice", "name": "Built-in Speakers", "transport": "bltn",
   "output": 2, "volume": 0.75, "mute": false}],
 "defaultOutput": "BuiltInSpeakerDevice"}
JSON

# Its own session and no terminal streams, so it outlives this step and holds no pipe open.
setsid "$bin/audiohostd" --socket "$socket" --devices "$OUT/audiohost-devices.json" \
  --driver "$BUILD/QuorvaneAudio/QuorvaneAudio.driver" </dev/null >/dev/null 2>"$OUT/audiohost.log" &
pid=$!
printf 'export AUDIOHOST_SOCKET=%q\nexport AUDIOHOST_PID=%q\n' "$socket" "$pid" >"$OUT/audiohost.env"

if ! "$bin/audiohostctl" --socket "$socket" wait 10; then
  cat "$OUT/audiohost.log" >&2
  exit 1
fi
echo "audiohostd pid $pid on ${socket#$ROOT/}"
"$bin/audiohostctl" --socket "$socket" list
