// Times set and setMask on a window of 200 views, 20 of them effect views with 10 layers each,
// and inspect on a window of 200 effect views, against a call that returns at once (the cost of
// crossing into the module); and one mask drawn at 1440 x 900 against drawing an empty mask of
// that size (making and clearing the surface).
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const [modulePath, kitPath] = process.argv.slice(2);
const vitrane = require(modulePath);
const kit = require(kitPath);

function effectLayer(i) {
  // Own layer, a backdrop, 4 tint layers and 4 plain ones: 10 in all.
  const sublayers = [
    { class: 'CABackdropLayer', filters: [{ name: 'gaussianBlur', inputRadius: 30 }, { name: 'colorSaturate', inputAmount: 1.8 }] },
  ];
  for (let k = 0; k < 4; k++) sublayers.push({ opacity: 0.8, bg: true });
  for (let k = 0; k < 4; k++) sublayers.push({ opacity: 1 });
  return { class: 'NSVisualEffectViewBackingLayer', sublayers, id: `layer${i}` };
}

// 20 groups of 10 views: a container, 8 plain views and one effect view = 200 with the content view.
const subviews = [];
for (let g = 0; g < 20; g++) {
  const children = [];
  for (let k = 0; k < 8; k++) children.push({ frame: [k * 4, 0, 4, 4] });
  children.push({ class: 'NSVisualEffectView', frame: [0, 0, 60, 40], layer: effectLayer(g) });
  subviews.push({ frame: [(g % 5) * 280, Math.floor(g / 5) * 220, 280, 220], subviews: children });
}
const w = kit.build(JSON.stringify({ size: [1440, 900], content: { subviews } }));
const h = kit.handle(w);

function perCall(fn, minMs = 300) {
  for (let i = 0; i < 50; i++) fn(i);
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < BigInt(minMs) * 1000000n) {
    for (let i = 0; i < 100; i++) fn(n++);
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / 1000 / n; // microseconds
}

const early = perCall(() => vitrane.set(h, 20, 1.5));
const set = perCall((i) => vitrane.set(h, 20, 1.5, i % 2 === 0));
const rects = Array.from({ length: 8 }, (_, i) => [i * 170, 40, 150, 300, 16]);
const setMask = perCall(() => vitrane.setMask(h, rects));
const show = (name, us, ref) =>
  console.log(`${name.padEnd(44)} ${us.toFixed(1).padStart(8)} us/call  ${(us / ref).toFixed(1).padStart(6)} x reference`);
console.log(`${'reference: set with 3 arguments (returns 0)'.padEnd(44)} ${early.toFixed(2).padStart(8)} us/call`);
show('set (200 views, 20 effect views x 10 layers)', set, early);
show('setMask (8 rounded rectangles)', setMask, early);
console.log(`goal for set and setMask: under 200 us/call`);

// inspect on a window of 200 effect views, each with the 10 layers above: every backdrop's two
// filters lack one of the two keys the report reads, and reading a key a filter lacks raises. The
// reference is the same window with both keys on every filter.
function inspectWindow(everyKey) {
  const subviews = Array.from({ length: 200 }, (_, i) => {
    const layer = effectLayer(i);
    const backdrop = layer.sublayers[0];
    if (everyKey) backdrop.filters = backdrop.filters.map((f) => ({ inputRadius: null, inputAmount: null, ...f }));
    return { class: 'NSVisualEffectView', frame: [(i % 20) * 72, Math.floor(i / 20) * 90, 72, 90], layer };
  });
  return kit.handle(kit.build(JSON.stringify({ size: [1440, 900], content: { subviews } })));
}
const everyKey = inspectWindow(true);
const lacking = inspectWindow(false);
const inspectFull = perCall(() => vitrane.inspect(everyKey));
const inspect = perCall(() => vitrane.inspect(lacking));
console.log(`${'reference: inspect, filters with every key'.padEnd(44)} ${inspectFull.toFixed(0).padStart(8)} us/call`);
show('inspect (200 effect views x 10 layers)', inspect, inspectFull);

// One effect view the size of the screen, its mask drawn the first time after setMask (the
// drawing routine runs) and again, as every later frame draws it (the image keeps its rendering).
// The reference is an empty mask drawn the first time (making and clearing the surface). A window
// that redraws at 60 Hz has 16 ms for a frame, of which the mask is only a part.
const full = kit.build(JSON.stringify({
  size: [1440, 900],
  content: { subviews: [{ id: 'fx', class: 'NSVisualEffectView', frame: [0, 0, 1440, 900] }] },
}));
const fh = kit.handle(full);
const firstDraw = (list) => Math.min(...Array.from({ length: 3 }, () => {
  vitrane.setMask(fh, list);
  return kit.timeMask(full, 'fx', 1);
}));
const redraw = () => Math.min(...Array.from({ length: 5 }, () => kit.timeMask(full, 'fx', 10)));
const empty = firstDraw([]);
console.log(`${'reference: empty 1440 x 900 mask drawn'.padEnd(56)} ${empty.toFixed(0).padStart(8)} us`);

// Eleven cards; the longest list setMask takes, 65536 rectangles, as a grid of small rounded
// cards tiling the screen; and as many cards of random sizes up to a quarter of it, overlapping
// everywhere.
let seed = 7;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const cards = [[20, 20, 300, 860, 12], [340, 20, 1080, 420, 24], [340, 460, 1080, 420, 24], ...rects];
const grid = Array.from({ length: 65536 }, (_, i) => [(i % 256) * 5.625, Math.floor(i / 256) * 3.515625, 4.5, 2.8, 1]);
const scattered = Array.from({ length: 65536 }, () => {
  const w = 1 + random() * 360, h = 1 + random() * 225;
  return [random() * (1440 - w), random() * (900 - h), w, h, random() * 20];
});
for (const [name, list] of [['11 rectangles', cards], ['65536 rectangles in a grid', grid], ['65536 scattered rectangles', scattered]]) {
  const first = name.startsWith('11') ? firstDraw(list) : (vitrane.setMask(fh, list), kit.timeMask(full, 'fx', 1));
  const again = redraw();
  for (const [when, us] of [['drawn first', first], ['redrawn', again]]) {
    console.log(`${`1440 x 900 mask, ${name}, ${when}`.padEnd(56)} ${us.toFixed(0).padStart(8)} us  ${(us / empty).toFixed(1).padStart(9)} x reference`);
  }
}
console.log('goal for a mask redrawn: under 16000 us (one frame at 60 Hz)');
