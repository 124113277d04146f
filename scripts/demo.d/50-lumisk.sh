#!/usr/bin/env bash
# lumisk as the app runs it: one long-lived process, the bundled screenshot read in both modes,
# one JSON line per request kept in $OUT/lumisk.jsonl.
set -euo pipefail
shot="$ROOT/lumisk/samples/screenshot.png"
printf 'shot-fast fast %s\nshot-accurate accurate %s\n' "$shot" "$shot" \
  | "$BUILD/lumisk/lumisk" > "$OUT/lumisk.jsonl"
node -e '
  const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n");
  for (const line of lines) {
    const r = JSON.parse(line);
    const texts = r.blocks.map(b => b.t).filter(t => t.length > 3).slice(0, 4);
    console.log(`lumisk: ${r.id}: ${r.blocks.length} blocks in ${r.ms} ms, e.g. ${texts.map(t => JSON.stringify(t)).join(", ")}`);
  }
' "$OUT/lumisk.jsonl"
echo "lumisk: replies in ${OUT#$ROOT/}/lumisk.jsonl"
# Debian's own interpreter, which has the imaging library scripts/setup installs, whichever
# python3 comes first on PATH.
drawn=$(/usr/bin/python3 "$ROOT/scripts/demo.d/lumisk_boxes.py" "$shot" "$(tail -1 "$OUT/lumisk.jsonl")" \
  "$OUT/lumisk-boxes.png")
echo "lumisk: $drawn of the accurate reply over the screenshot -> ${OUT#$ROOT/}/lumisk-boxes.png"
