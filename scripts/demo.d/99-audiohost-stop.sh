#!/usr/bin/env bash
# Stops the audio host that 20-audiohost.sh started.
set -euo pipefail
[ -f "$OUT/audiohost.env" ] || exit 0
source "$OUT/audiohost.env"
if kill -TERM "$AUDIOHOST_PID" 2>/dev/null; then
  for _ in $(seq 50); do
    kill -0 "$AUDIOHOST_PID" 2>/dev/null || break
    sleep 0.1
  done
fi
if kill -0 "$AUDIOHOST_PID" 2>/dev/null; then
  echo "audiohostd pid $AUDIOHOST_PID did not stop" >&2
  exit 1
fi
echo "audiohostd stopped"
