// set: effect view state, backdrop filters and tint layers.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { blur, effect, makeWindow, saturate, vitrane } from './kit.mjs';

// Three effect views, each with a backdrop layer holding both filters; the third's backdrop sits
// one level deeper, and a fourth view's backdrop has only "colorSaturate".
function glass() {
  const backdrop = (id) => ({ id, class: 'CABackdropLayer', filters: [blur(30), saturate(1.8)] });
  return makeWindow({
    content: {
      subviews: [
        effect('a', [0, 0, 100, 100], {
          id: 'a.own', bg: true, opacity: 0.9, // the view's own layer: never a tint layer
          sublayers: [
            backdrop('a.backdrop'),
            { id: 'a.tint', opacity: 0.7, bg: true },
            { id: 'a.fill', opacity: 0.4, comp: 'plusD' },
            { id: 'a.plain', opacity: 0.6, sublayers: [{ id: 'a.deep', opacity: 0.3, bg: [0, 0, 1, 1] }] },
            { id: 'a.tintedBackdrop', class: 'CABackdropLayer', bg: true, opacity: 0.8 },
          ],
        }, { state: 0 }),
        effect('b', [100, 0, 100, 100], { sublayers: [backdrop('b.backdrop')] }, { state: 2 }),
        effect('c', [200, 0, 100, 100], { sublayers: [{ sublayers: [backdrop('c.backdrop')] }] }, { state: 1 }),
        effect('d', [300, 0, 100, 100], {
          sublayers: [{ id: 'd.backdrop', class: 'CABackdropLayer', filters: [saturate(1.8)] }],
        }),
      ],
    },
  });
}

test('set counts the backdrop layers whose blur it wrote and re-applied', () => {
  const win = glass();
  assert.equal(vitrane.set(win.handle(), 0, 1, false), 3);
  for (const id of ['a.backdrop', 'b.backdrop', 'c.backdrop']) {
    const l = win.find(id);
    const tuned = [
      { name: 'gaussianBlur', inputRadius: 0 },
      { name: 'colorSaturate', inputAmount: 1 },
    ];
    assert.deepEqual(l.filters, tuned, id);
    assert.deepEqual(l.applied, tuned, `${id} shows the new values`);
    assert.equal(l.filtersSet, 2, id);
  }
  for (const id of ['a', 'b', 'c', 'd']) assert.equal(win.find(id).state, 1, `${id} is active`);
});

test('a backdrop with only "colorSaturate" gets its amount but is neither re-applied nor counted', () => {
  const win = glass();
  vitrane.set(win.handle(), 12, 2.5, false);
  const d = win.find('d.backdrop');
  assert.deepEqual(d.filters, [{ name: 'colorSaturate', inputAmount: 2.5 }]);
  assert.deepEqual(d.applied, [{ name: 'colorSaturate', inputAmount: 1.8 }]);
  assert.equal(d.filtersSet, 1);
});

test('saturation 0 or below leaves every amount as it was', () => {
  for (const saturation of [0, -1]) {
    const win = glass();
    assert.equal(vitrane.set(win.handle(), 8, saturation, false), 3);
    const a = win.find('a.backdrop');
    assert.deepEqual(a.filters, [
      { name: 'gaussianBlur', inputRadius: 8 },
      { name: 'colorSaturate', inputAmount: 1.8 },
    ], `saturation ${saturation}`);
    assert.equal(win.find('d.backdrop').filters[0].inputAmount, 1.8);
  }
});

test('filters that raise keep their values and their place', () => {
  const win = makeWindow({
    content: {
      subviews: [
        effect('e', [0, 0, 50, 50], {
          sublayers: [
            {
              id: 'odd', class: 'CABackdropLayer',
              filters: [{ name: 'gaussianBlur' }, { inputRadius: 3 }, { name: 'colorSaturate' }, { name: 7 }],
            },
            { id: 'mixed', class: 'CABackdropLayer', filters: [{ name: 'gaussianBlur' }, blur(4)] },
          ],
        }),
      ],
    },
  });
  // "odd": its blur filter has no radius key, so no blur was set and the list stays.
  assert.equal(vitrane.set(win.handle(), 9, 2, false), 1);
  const odd = win.find('odd');
  assert.deepEqual(odd.filters, [{ name: 'gaussianBlur' }, { inputRadius: 3 }, { name: 'colorSaturate' }, { name: 7 }]);
  assert.equal(odd.filtersSet, 1);
  const mixed = win.find('mixed');
  assert.deepEqual(mixed.applied, [{ name: 'gaussianBlur' }, { name: 'gaussianBlur', inputRadius: 9 }]);
});

test('tint layers below the view\'s own layer are hidden once and given back', () => {
  const win = glass();
  const h = win.handle();
  const opacities = () =>
    Object.fromEntries(['a.own', 'a.tint', 'a.fill', 'a.plain', 'a.deep', 'a.tintedBackdrop']
      .map((id) => [id, win.find(id).opacity]));
  const first = opacities();

  vitrane.set(h, 0, 1, true);
  const hidden = { ...first, 'a.tint': 0, 'a.fill': 0, 'a.deep': 0 };
  assert.deepEqual(opacities(), hidden);
  assert.deepEqual(win.find('a.tint').keys, { quorOpacity: { float: Math.fround(0.7) } });
  assert.deepEqual(win.find('a.own').keys, {});

  vitrane.set(h, 0, 1, true); // hiding twice keeps the opacity saved the first time
  assert.deepEqual(win.find('a.deep').keys, { quorOpacity: { float: Math.fround(0.3) } });

  vitrane.set(h, 0, 1, false);
  assert.deepEqual(opacities(), first);
  for (const id of ['a.tint', 'a.fill', 'a.deep']) assert.deepEqual(win.find(id).keys, {}, id);
});

test('restoring a window never hidden changes no layer', () => {
  const win = glass();
  const layersOf = (dump) => JSON.stringify(dump, (k, v) => (k === 'state' || k === 'filters' || k === 'applied' || k === 'filtersSet' ? undefined : v));
  const before = layersOf(win.dump());
  vitrane.set(win.handle(), 3, 1, false);
  assert.equal(layersOf(win.dump()), before);
});

test('a value under the key that is not a number is not taken for a saved opacity', () => {
  const win = makeWindow({
    content: {
      subviews: [effect('e', [0, 0, 50, 50], { sublayers: [{ id: 't', bg: true, opacity: 0.5, keys: { quorOpacity: 'theirs' } }] })],
    },
  });
  vitrane.set(win.handle(), 0, 1, false);
  assert.deepEqual(win.find('t'), { ...win.find('t'), opacity: 0.5, keys: { quorOpacity: 'theirs' } });
  vitrane.set(win.handle(), 0, 1, true);
  vitrane.set(win.handle(), 0, 1, false);
  assert.equal(win.find('t').opacity, 0.5);
  assert.deepEqual(win.find('t').keys, {});
});

test('an effect view inside another is tuned once, by itself, and its own layer stays visible', () => {
  const backdrop = (id) => ({ id, class: 'CABackdropLayer', filters: [blur(30), saturate(1.8)] });
  const win = makeWindow({
    content: {
      subviews: [
        effect('outer', [0, 0, 400, 400], {
          sublayers: [backdrop('outer.backdrop'), { id: 'outer.tint', opacity: 0.7, bg: true }],
        }, {
          subviews: [
            effect('inner', [10, 10, 100, 100], {
              id: 'inner.own', bg: true, opacity: 0.9,
              sublayers: [backdrop('inner.backdrop'), { id: 'inner.tint', opacity: 0.6, comp: 'plusD' }],
            }),
            { frame: [200, 200, 100, 100], layer: {}, subviews: [effect('deep', [0, 0, 50, 50], { id: 'deep.own', bg: true, sublayers: [backdrop('deep.backdrop')] })] },
          ],
        }),
      ],
    },
  });
  const h = win.handle();
  assert.equal(vitrane.set(h, 5, 1, true), 3, 'three backdrops, each counted once');
  for (const id of ['outer.backdrop', 'inner.backdrop', 'deep.backdrop']) {
    assert.equal(win.find(id).filtersSet, 2, `${id} re-applied once`);
  }
  assert.equal(win.find('inner.own').opacity, Math.fround(0.9));
  assert.equal(win.find('deep.own').opacity, 1);
  assert.deepEqual(win.find('inner.own').keys, {});
  assert.equal(win.find('inner.tint').opacity, 0);
  assert.equal(win.find('outer.tint').opacity, 0);

  vitrane.set(h, 5, 1, false);
  assert.equal(win.find('inner.tint').opacity, Math.fround(0.6));
  assert.equal(win.find('outer.tint').opacity, Math.fround(0.7));
  for (const id of ['inner', 'deep']) assert.equal(win.find(id).state, 1);
});
