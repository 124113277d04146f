#!/usr/bin/env bash
# dunmere on a copy of the bundled sample calendars: the access status, the events of the next two
# days, a dry run and a real creation of an event, and the listing that now shows it.
set -euo pipefail
export QUORVANE_CALENDARS="$OUT/dunmere-calendars"
cp -r "$ROOT/dunmere/samples/calendars" "$QUORVANE_CALENDARS"
dunmere="$BUILD/dunmere/dunmere"

# One line per listed occurrence: start, title, the user's response and the meeting link.
summary() {
  python3 -c '
import json, sys
reply = json.load(sys.stdin)
print("status %s, %d events" % (reply["status"], len(reply["events"])))
for e in reply["events"]:
    print("  %s  %-22s %-5s me: %-9s %s" % (e["start"], e["title"], e["calendar"], e["myStatus"], e.get("link", "")))
'
}

"$dunmere" status | tee "$OUT/dunmere-status.json"
"$dunmere" events 48 >"$OUT/dunmere-events.json"
summary <"$OUT/dunmere-events.json"

start=$(date -u -d '+1 hour' +%Y-%m-%dT%H:00:00Z)
end=$(date -u -d '+2 hours' +%Y-%m-%dT%H:00:00Z)
event="{\"title\":\"Demo kick-off\",\"start\":\"$start\",\"end\":\"$end\",\"notes\":\"Created by the demo\",\"url\":\"https://meet.jit.si/quorvane-demo\"}"
echo "create --dry-run: $(echo "$event" | "$dunmere" create --dry-run)"
echo "$event" | "$dunmere" create | tee "$OUT/dunmere-create.json"
"$dunmere" events 3 >"$OUT/dunmere-events-after.json"
summary <"$OUT/dunmere-events-after.json"
grep -q '"title":"Demo kick-off"' "$OUT/dunmere-events-after.json"
