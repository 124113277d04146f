#!/usr/bin/env python3
"""Writes a vdir calendar store of N events for the listing benchmark: a fifth of them weekly or
daily series, the rest single events spread over a year around now, in four calendars, with up to
nine attendees, notes of 80 words and meeting links as real calendars have them.
With --zones, four files in five carry the VTIMEZONE of the zone they name, as files from the
big calendar services do.
Usage: dunmere_store.py [--zones] ROOT [N]"""
import os
import random
import sys
import time

args = [a for a in sys.argv[1:] if a != "--zones"]
embed_zones = len(args) < len(sys.argv) - 1
root = args[0]
count = int(args[1]) if len(args) > 1 else 5000
rng = random.Random(20240510)
today = int(time.time()) // 86400 * 86400
calendars = ["work", "team", "personal", "shared"]
zones = ["Europe/Berlin", "America/New_York", "Asia/Tokyo", None]
links = ["https://zoom.us/j/%d", "https://meet.google.com/abc-%d", "https://teams.microsoft.com/l/meetup-join/%d"]


# The definitions calendar services embed: the rules in force, from a start in 1970.
VTIMEZONES = {
    "Europe/Berlin": [("DAYLIGHT", "+0100", "+0200", "CEST", "19700329T020000", "3;BYDAY=-1SU"),
                      ("STANDARD", "+0200", "+0100", "CET", "19701025T030000", "10;BYDAY=-1SU")],
    "America/New_York": [("DAYLIGHT", "-0500", "-0400", "EDT", "19700308T020000", "3;BYDAY=2SU"),
                         ("STANDARD", "-0400", "-0500", "EST", "19701101T020000", "11;BYDAY=1SU")],
    "Asia/Tokyo": [("STANDARD", "+0900", "+0900", "JST", "19700101T000000", None)],
}


def vtimezone(zone):
    lines = ["BEGIN:VTIMEZONE", "TZID:" + zone, "X-LIC-LOCATION:" + zone]
    for kind, frm, to, name, start, rule in VTIMEZONES[zone]:
        lines += ["BEGIN:" + kind, "TZOFFSETFROM:" + frm, "TZOFFSETTO:" + to, "TZNAME:" + name,
                  "DTSTART:" + start]
        if rule:
            lines.append("RRULE:FREQ=YEARLY;BYMONTH=" + rule)
        lines.append("END:" + kind)
    return lines + ["END:VTIMEZONE"]


words = ["agenda", "review", "budget", "roadmap", "design", "release", "customer", "notes",
         "follow-up", "decision", "risk", "owner", "deadline", "draft", "metrics", "hiring"]


def notes():
    # 80 words, as a short agenda is; lines folded by the writer are not needed by the readers.
    return " ".join(rng.choice(words) for _ in range(80))


def fold(line):
    # Content lines of at most 75 octets, continued after a space, as calendar programs write them.
    out = line[:75]
    for k in range(75, len(line), 74):
        out += "\r\n " + line[k:k + 74]
    return out + "\r\n"


def stamp(t, zone):
    if zone is None:
        return ":" + time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(t))
    # Local wall time of the zone: good enough for a benchmark to write it as if it were UTC.
    return ";TZID=%s:%s" % (zone, time.strftime("%Y%m%dT%H%M%S", time.gmtime(t)))


os.makedirs(root, exist_ok=True)
with open(os.path.join(root, "authorization"), "w") as f:
    f.write("fullAccess\n")
with open(os.path.join(root, "addresses"), "w") as f:
    f.write("me@example.com\n")
for cal in calendars:
    os.makedirs(os.path.join(root, cal), exist_ok=True)
    with open(os.path.join(root, cal, "displayname"), "w") as f:
        f.write(cal.title() + "\n")

for i in range(count):
    series = i % 5 == 0
    zone = rng.choice(zones)
    # Office hours, so that no time falls into a daylight-saving gap of its zone.
    day = today + (-rng.randrange(0, 365) if series else rng.randrange(-180, 180)) * 86400
    start = day + rng.randrange(7 * 4, 19 * 4) * 900
    length = rng.choice([900, 1800, 3600, 5400])
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quorvane//bench//EN"]
    if embed_zones and zone and i % 5 != 4:
        lines += vtimezone(zone)
    lines += [
        "BEGIN:VEVENT",
        "UID:bench-%05d@example.com" % i,
        "DTSTAMP:20240101T000000Z",
        "DTSTART" + stamp(start, zone),
        "DTEND" + stamp(start + length, zone),
        "SUMMARY:Meeting %d about topic %d" % (i, rng.randrange(100)),
        "LOCATION:" + (links[i % 3] % i if i % 4 == 0 else "Room %d" % rng.randrange(40)),
        "DESCRIPTION:" + notes() + ("\\nJoin: " + links[i % 3] % i if i % 4 == 1 else ""),
        "ORGANIZER;CN=Organizer %d:mailto:org%d@example.com" % (i % 17, i % 17),
    ]
    if series:
        lines.append("RRULE:FREQ=WEEKLY" if i % 10 == 0 else "RRULE:FREQ=DAILY")
    for a in range(rng.randrange(1, 9)):
        lines.append("ATTENDEE;CN=Person %d;PARTSTAT=ACCEPTED:mailto:p%d@example.com" % (a, a))
    lines.append("ATTENDEE;CN=Me;PARTSTAT=TENTATIVE:mailto:me@example.com")
    lines += ["END:VEVENT", "END:VCALENDAR"]
    with open(os.path.join(root, calendars[i % 4], "bench-%05d.ics" % i), "w") as f:
        f.write("".join(fold(line) for line in lines))
