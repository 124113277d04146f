#!/usr/bin/env bash
# vitrane on a sample window, from Node.js: its report, the report once tuned, and the masks of
# its effect views as PNG files.
set -euo pipefail
node - "$BUILD/vitrane/vitrane.node" "$BUILD/vitrane/vitrane_testkit.node" \
  "$ROOT/vitrane/sample-window.json" "$OUT" <<'JS'
const fs = require('node:fs');
const path = require('node:path');
const [modulePath, kitPath, samplePath, out] = process.argv.slice(2);
const vitrane = require(modulePath);
const kit = require(kitPath);

const w = kit.build(fs.readFileSync(samplePath, 'utf8'));
const handle = kit.handle(w);

const before = vitrane.inspect(handle);
console.log(before);
const tuned = vitrane.set(handle, 24, 1.6, true);
const after = vitrane.inspect(handle);
console.log(`set(handle, 24, 1.6, true) -> ${tuned} backdrop layers tuned, tint hidden:`);
console.log(after);

// Cards in content-area coordinates: two in the sidebar, the HUD's panel, and the title bar.
const rects = [[12, 12, 216, 120, 12], [12, 144, 216, 200, 12], [672, 52, 276, 216, 18], [0, -28, 1000, 28, 0]];
const masked = vitrane.setMask(handle, rects);
console.log(`setMask(handle, ${JSON.stringify(rects)}) -> ${masked} effect views masked`);

fs.writeFileSync(path.join(out, 'vitrane-report.txt'), `${before}\n${after}`);
for (const id of ['sidebar', 'hud', 'titlebar']) {
  const file = path.join(out, `vitrane-mask-${id}.png`);
  if (!kit.writeMask(w, id, file)) throw new Error(`could not write ${file}`);
  console.log(`mask of ${id}: ${path.basename(file)}`);
}
JS
