// setMask: where each effect view shows its material.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { alpha, effect, makeWindow, vitrane } from './kit.mjs';

// An effect view whose top-left corner is at (100, 50) in the 800 x 600 content area, reached
// through an unflipped or a flipped container; plus a view 0.5 points wide.
function glass(flipped) {
  const box = flipped ? [100, 50, 200, 100] : [100, 450, 200, 100];
  return makeWindow({
    content: {
      subviews: [
        { id: 'box', frame: [0, 0, 800, 600], flipped, subviews: [effect('fx', box)] },
        effect('thin', [0, 0, 0.5, 40]),
      ],
    },
  });
}

const opaque = (m, x, y) => alpha(m, x, y) > 200;
const clear = (m, x, y) => alpha(m, x, y) < 50;

test('rectangles land at their place relative to the view\'s top-left corner', () => {
  for (const flipped of [false, true]) {
    const win = glass(flipped);
    assert.equal(vitrane.setMask(win.handle(), [[110, 60, 30, 30, 0]]), 1);
    const m = win.mask('fx');
    assert.deepEqual([m.width, m.height], [200, 100]);
    assert.ok(opaque(m, 10, 10) && opaque(m, 39, 39) && opaque(m, 25, 25), `flipped ${flipped}`);
    assert.ok(clear(m, 9, 9) && clear(m, 40, 40) && clear(m, 9, 25) && clear(m, 25, 40), `flipped ${flipped}`);
  }
});

test('the corner radius is limited to half the smaller side', () => {
  const win = glass(false);
  // 40 x 20 at (0, 0) of the view with radius 100 (drawn with 10), and at (100, 0) with radius 4.
  vitrane.setMask(win.handle(), [[100, 50, 40, 20, 100], [200, 50, 40, 20, 4]]);
  const m = win.mask('fx');
  // Radius 10: the pixel 4.5 across and 2.5 down lies inside a circle of 10, outside the ellipse
  // a radius held only at each side's half would give.
  assert.ok(clear(m, 0, 0) && clear(m, 39, 19) && clear(m, 1, 1));
  assert.ok(opaque(m, 4, 2) && opaque(m, 20, 10));
  // Radius 4: the very corner is clear, one pixel in is not.
  assert.ok(clear(m, 100, 0) && clear(m, 139, 19));
  assert.ok(opaque(m, 101, 1) && opaque(m, 138, 18) && opaque(m, 104, 0));
});

test('an empty list hides the material of every view of at least 1 x 1 points', () => {
  const win = glass(false);
  assert.equal(vitrane.setMask(win.handle(), []), 1);
  const m = win.mask('fx');
  assert.ok(m.alpha.every((a) => a === 0));
  assert.equal(win.mask('thin'), null, 'the thin view got none');
});

test('a view below 1 point keeps the mask it had and is not counted', () => {
  const win = glass(false);
  win.setFrame('thin', [0, 0, 40, 40]);
  assert.equal(vitrane.setMask(win.handle(), [[0, 560, 40, 40, 0]]), 2);
  win.setFrame('thin', [0, 0, 0.5, 40]);
  assert.equal(vitrane.setMask(win.handle(), []), 1);
  const kept = win.mask('thin');
  assert.deepEqual([kept.width, kept.height], [40, 40]);
  assert.equal(alpha(kept, 20, 20), 255);
});

test('rectangles are read as five numbers, missing ones 0 and extra ones ignored', () => {
  const win = glass(false);
  assert.equal(vitrane.setMask(win.handle(), [[10, 20]]), 1);
  assert.ok(win.mask('fx').alpha.every((a) => a === 0), '[[10, 20]] draws nothing');

  vitrane.setMask(win.handle(), [[110, 60, 30, 30, 5]]);
  const five = win.mask('fx');
  vitrane.setMask(win.handle(), [[110, 60, 30, 30, 5, 99]]);
  assert.deepEqual(win.mask('fx').alpha, five.alpha);
});

test('a mask keeps the rectangles and the corner of its call', () => {
  const win = glass(false);
  const rects = [[100, 50, 10, 10, 0]];
  vitrane.setMask(win.handle(), rects);
  rects[0][0] = 150;
  rects.push([100, 100, 50, 50, 0]);
  win.setFrame('fx', [0, 0, 200, 100]); // moved after the call: not followed
  for (const m of [win.mask('fx'), win.mask('fx')]) {
    assert.ok(opaque(m, 5, 5) && clear(m, 55, 5) && clear(m, 5, 55));
  }
});

test('odd numbers draw safely', () => {
  const win = glass(false);
  const rects = [
    [NaN, 0, 10, 10, 0], [100, 50, Infinity, 10, 0], [100, 50, -40, 20, 3],
    [-1e300, -1e300, 1e301, 1e301, 1e300], [100, 50, 20, 20, -5], [100, 50, 1e-300, 1e-300, 0],
  ];
  assert.equal(vitrane.setMask(win.handle(), rects), 1);
  const m = win.mask('fx');
  assert.ok(opaque(m, 150, 80), 'the huge rectangle covers the view');
});

test('the longest list draws every rectangle and nothing between, every time it is drawn', () => {
  // 65536 cards of one point, every two points: each card pixel opaque, every pixel between clear,
  // on the first draw and on the redraws that follow; a new mask replaces what was drawn.
  const win = makeWindow({ size: [512, 512], content: { subviews: [effect('fx', [0, 0, 512, 512])] } });
  const rects = Array.from({ length: 65536 }, (_, i) => [(i % 256) * 2, Math.floor(i / 256) * 2, 1, 1, 0]);
  assert.equal(vitrane.setMask(win.handle(), rects), 1);
  for (const draw of ['first', 'second', 'third']) {
    const m = win.mask('fx');
    const wrong = [];
    for (let y = 0; y < 512; y++) {
      for (let x = 0; x < 512; x++) {
        const want = x % 2 === 0 && y % 2 === 0 ? 255 : 0;
        if (alpha(m, x, y) !== want && wrong.length < 3) wrong.push(`(${x}, ${y}) alpha ${alpha(m, x, y)}`);
      }
    }
    assert.deepEqual(wrong, [], `${draw} draw`);
  }
  assert.equal(vitrane.setMask(win.handle(), [[0, 0, 1, 1, 0]]), 1);
  const m = win.mask('fx');
  assert.ok(opaque(m, 0, 0) && clear(m, 2, 0) && clear(m, 510, 510));
});
