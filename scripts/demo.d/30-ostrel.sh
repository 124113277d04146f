#!/usr/bin/env bash
# The tap on a call: a spoken sample played into the default output while ostrel runs comes out
# of its standard output as 16 kHz call audio (kept as a WAV file) and plays on the speaker.
set -euo pipefail
source "$OUT/audiohost.env"
ctl="$BUILD/platform/audiohost/audiohostctl"

espeak-ng -w "$OUT/far-side.wav" "Hello, this is the far side of the call. Can you hear me?"
sox -q "$OUT/far-side.wav" -b 32 -e floating-point -r 48000 -c 2 "$OUT/far-side-48k.wav"

# The parent keeps standard input open for as long as the tap is to run.
mkfifo "$OUT/ostrel.stdin"
"$BUILD/ostrel/ostrel" --state="$OUT/ostrel-output.txt" <"$OUT/ostrel.stdin" \
  >"$OUT/call-audio.raw" 2>"$OUT/ostrel-status.txt" &
tap=$!
exec 3>"$OUT/ostrel.stdin"
for _ in $(seq 100); do grep -q . "$OUT/ostrel-status.txt" && break; sleep 0.05; done
echo "ostrel: $(head -1 "$OUT/ostrel-status.txt")"
echo "default output while tapping: $("$ctl" list | awk '/ [*] / {print $2}')"

"$ctl" play "$OUT/far-side-48k.wav"
exec 3>&-  # end of input: the tap puts the output back and ends
rc=0
wait "$tap" || rc=$?
echo "ostrel exited $rc; default output again: $("$ctl" list | awk '/ [*] / {print $2}')"

sox -q -t raw -r 16000 -e signed -b 16 -c 1 "$OUT/call-audio.raw" "$OUT/call-audio.wav"
rm -f "$OUT/ostrel.stdin" "$OUT/call-audio.raw"
echo "captured $(soxi -D "$OUT/call-audio.wav") s of call audio -> ${OUT#$ROOT/}/call-audio.wav"
sox "$OUT/call-audio.wav" -n spectrogram -x 900 -y 257 -t "ostrel: captured call audio, 16 kHz mono" \
  -o "$OUT/call-audio.png"
echo "spectrogram of the call audio -> ${OUT#$ROOT/}/call-audio.png"
