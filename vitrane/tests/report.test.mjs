// The inspection report, byte for byte.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { blur, effect, makeWindow, saturate, vitrane } from './kit.mjs';

test('a window without effect views reports so', () => {
  const win = makeWindow({ content: { subviews: [{ id: 'plain', frame: [0, 0, 50, 50] }] } });
  assert.equal(vitrane.inspect(win.handle()), 'no effect view');
});

test('two effect views side by side, each with its own layer tree', () => {
  const win = makeWindow({
    content: {
      subviews: [
        effect('left', [0, 0, 200, 600], {
          class: 'NSVisualEffectViewBackingLayer',
          bg: true, // a background colour without a compositing filter
          sublayers: [
            {
              class: 'CABackdropLayer',
              filters: [
                blur(30),
                saturate(1.8),
                { name: 42, inputRadius: 2.5, inputAmount: 0.25 }, // name not a string
                { name: 'colorMatrix' }, // neither input key: both reads raise
                { inputRadius: null, inputAmount: 'x' }, // no name key; radius holds nothing
              ],
            },
            { class: 'CALayer', opacity: 0.5, comp: 'plusD' },
          ],
        }, { material: 7, state: 2 }),
        {
          frame: [200, 0, 600, 600],
          subviews: [effect('right', [10, 10, 100, 100], { opacity: 0.25, sublayers: [{ class: 'CASDFLayer' }] },
            { class: 'NSHUDEffectView', effect: true, material: 13 })],
        },
        effect('bare', [0, 0, 10, 10], undefined),
      ],
    },
  });
  const expected =
    'NSVisualEffectView material=7 state=2\n' +
    '  NSVisualEffectViewBackingLayer opacity=1.00 bg=yes comp=-\n' +
    '    CABackdropLayer opacity=1.00 bg=no comp=-' +
    ' [gaussianBlur r=30 a=-] [colorSaturate r=- a=1.8] [ r=2.5 a=0.25] [colorMatrix r=- a=-] [ r=- a=x]\n' +
    '    CALayer opacity=0.50 bg=no comp=plusD\n' +
    'NSHUDEffectView material=13 state=0\n' +
    '  CALayer opacity=0.25 bg=no comp=-\n' +
    '    CASDFLayer opacity=1.00 bg=no comp=-\n' +
    'NSVisualEffectView material=3 state=0\n';
  // Whichever view of the window the handle names, the whole window is searched.
  for (const id of [undefined, 'left', 'right', 'bare']) {
    assert.equal(vitrane.inspect(win.handle(id)), expected, `handle of ${id ?? 'content view'}`);
  }
  assert.equal(vitrane.inspect(win.handle()), expected, 'a second call gives the same report');
});

test('a nested effect view is listed under the outer one and again under its own header', () => {
  const win = makeWindow({
    content: {
      subviews: [
        effect('outer', [0, 0, 400, 400], { sublayers: [{ class: 'CABackdropLayer', filters: [blur(20)] }] }, {
          subviews: [effect('inner', [10, 10, 100, 100], { class: 'CALayer', bg: true })],
        }),
      ],
    },
  });
  // The inner view's layer hangs below the outer view's layer, as its view hangs below.
  assert.equal(
    vitrane.inspect(win.handle()),
    'NSVisualEffectView material=3 state=0\n' +
      '  CALayer opacity=1.00 bg=no comp=-\n' +
      '    CABackdropLayer opacity=1.00 bg=no comp=- [gaussianBlur r=20 a=-]\n' +
      '    CALayer opacity=1.00 bg=yes comp=-\n' +
      'NSVisualEffectView material=3 state=0\n' +
      '  CALayer opacity=1.00 bg=yes comp=-\n',
  );
});

test('title-bar effect views are found, after the content area', () => {
  const win = makeWindow({
    content: { subviews: [effect('body', [0, 0, 100, 100])] },
    titlebar_views: [effect('bar', [0, 600, 800, 28], undefined, { material: 3, state: 1 })],
  });
  assert.equal(
    vitrane.inspect(win.handle()),
    'NSVisualEffectView material=3 state=0\nNSVisualEffectView material=3 state=1\n',
  );
});
