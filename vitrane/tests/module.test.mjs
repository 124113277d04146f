// Loading the module and reading the arguments of its three functions.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { MODULE, blur, effect, kit, makeWindow, saturate, vitrane } from './kit.mjs';

const glass = () =>
  makeWindow({
    content: {
      subviews: [
        effect('fx', [10, 10, 100, 80], {
          id: 'own',
          sublayers: [
            { id: 'backdrop', class: 'CABackdropLayer', filters: [blur(30), saturate(1.8)] },
            { id: 'tint', opacity: 0.7, bg: true },
          ],
        }),
      ],
    },
  });

test('loading gives exactly the three functions and answers version 8', () => {
  assert.deepEqual(Object.keys(vitrane), ['inspect', 'set', 'setMask']);
  for (const name of Object.keys(vitrane)) {
    assert.equal(typeof vitrane[name], 'function');
    assert.equal(vitrane[name].name, name);
  }
  assert.equal(kit.apiVersion(MODULE), 8);
});

test('the module exports two symbols and leaves Node-API to the host', (t) => {
  const nm = (...args) => spawnSync('nm', ['-D', ...args, MODULE], { encoding: 'utf8' });
  const defined = nm('--defined-only');
  if (defined.error) return t.skip('nm is not installed');
  const functions = defined.stdout
    .split('\n')
    .filter((l) => / T /.test(l))
    .map((l) => l.split(' ').pop())
    .sort();
  assert.deepEqual(functions, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  const undefinedNapi = nm('--undefined-only').stdout.split('\n').filter((l) => /napi_/.test(l));
  assert.ok(undefinedNapi.length > 0);
});

test('handles that name no live view give "no view" and 0', () => {
  const win = glass();
  const gone = makeWindow({ content: {} });
  const goneHandle = gone.handle();
  gone.close();
  const handles = [
    ['no argument', []],
    ['4-byte buffer', [win.handle().subarray(0, 4)]],
    ['a string', ['0123456789abcdef']],
    ['a number', [12345678]],
    ['null', [null]],
    ['zero address', [Buffer.alloc(8)]],
    ['unknown address', [Buffer.from('0102030405060708', 'hex')]],
    ['closed window', [goneHandle]],
  ];
  const before = win.dump();
  for (const [what, args] of handles) {
    assert.equal(vitrane.inspect(...args), 'no view', what);
    if (args.length) {
      assert.equal(vitrane.set(args[0], 5, 2, true), 0, what);
      assert.equal(vitrane.setMask(args[0], [[0, 0, 10, 10, 0]]), 0, what);
    }
  }
  assert.deepEqual(win.dump(), before);
});

test('a handle is read from its first 8 bytes wherever the buffer starts', () => {
  const win = glass();
  const report = vitrane.inspect(win.handle());
  const longer = Buffer.concat([win.handle(), Buffer.from('trailing bytes')]);
  const unaligned = Buffer.concat([Buffer.from([0]), win.handle()]).subarray(1);
  assert.equal(vitrane.inspect(longer), report);
  assert.equal(vitrane.inspect(unaligned), report);
  assert.equal(vitrane.inspect(win.handle(), 'extra', 42), report);
});

test('set needs four arguments and takes defaults for values of the wrong type', () => {
  const win = glass();
  const h = win.handle();
  const before = win.dump();
  assert.equal(vitrane.set(h, 5, 2), 0);
  assert.deepEqual(win.dump(), before, 'three arguments change nothing, not even the state');

  // A string radius, null saturation, and a number that is not a boolean: 0, 1 and false.
  assert.equal(vitrane.set(h, 'ten', null, 1, 'ignored'), 1);
  const backdrop = win.find('backdrop');
  assert.deepEqual(backdrop.filters, [
    { name: 'gaussianBlur', inputRadius: 0 },
    { name: 'colorSaturate', inputAmount: 1 },
  ]);
  assert.equal(win.find('tint').opacity, Math.fround(0.7));
  assert.equal(win.find('fx').state, 1);
});

test('setMask needs two arguments and an array', () => {
  const win = glass();
  const h = win.handle();
  for (const rects of [undefined, { length: 1, 0: [0, 0, 10, 10, 0] }, 'rects', 7, null]) {
    assert.equal(vitrane.setMask(h, rects), 0, String(rects));
  }
  assert.equal(vitrane.setMask(h), 0);
  assert.equal(win.find('fx').mask, false);
  assert.equal(vitrane.setMask(h, [], 'ignored'), 1);
  assert.equal(win.find('fx').mask, true);
});

test('rectangle entries that cannot be read count as 0 and never throw', () => {
  const win = makeWindow({ size: [100, 100], content: { subviews: [effect('fx', [0, 0, 100, 100])] } });
  const h = win.handle();
  const throwing = [];
  Object.defineProperty(throwing, 0, { get() { throw new Error('boom'); } });
  throwing[1] = 40;
  const rects = [null, undefined, 5, 'text', throwing, { 0: 60, 1: 60, 2: 10, 3: 10 }];
  Object.defineProperty(rects, 6, { get() { throw new Error('boom'); }, enumerable: true });
  rects.push([0, 0, 20, 20, 0]);
  assert.equal(vitrane.setMask(h, rects), 1);
  const m = win.mask('fx');
  assert.equal(m.alpha[5 * 100 + 5], 255, 'the last rectangle still counts');
  assert.equal(m.alpha[65 * 100 + 65], 255, 'an array-like element is read by index');
  assert.equal(m.alpha[45 * 100 + 45], 0);

  const sparse = [];
  sparse.length = 2 ** 32 - 1;
  const started = Date.now();
  assert.equal(vitrane.setMask(h, sparse), 0, 'an absurd length is refused, not read');
  assert.ok(Date.now() - started < 1000);
});

test('elements that are not objects are answered at once, as empty rectangles', () => {
  const win = makeWindow({ size: [100, 100], content: { subviews: [effect('fx', [0, 0, 100, 100])] } });
  const h = win.handle();
  const n = 65536; // the longest list read
  const kinds = {
    null: new Array(n).fill(null),
    holes: new Array(n),
    undefined: new Array(n).fill(undefined),
    numbers: new Array(n).fill(7),
    strings: new Array(n).fill('12345'),
    booleans: new Array(n).fill(true),
    symbols: new Array(n).fill(Symbol('s')),
    bigints: new Array(n).fill(5n),
  };
  for (const [kind, rects] of Object.entries(kinds)) {
    const started = process.hrtime.bigint();
    assert.equal(vitrane.setMask(h, rects), 1, kind);
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    // Well-behaved, this takes a few milliseconds; reading five entries of each element took
    // seconds. The bound is generous so that a loaded machine does not fail it.
    assert.ok(ms < 1000, `${kind}: ${ms.toFixed(0)} ms for ${n} elements`);
    assert.ok(win.mask('fx').alpha.every((a) => a === 0), kind);
  }
});

test('what a script\'s getter or proxy throws never comes back from a call', () => {
  const win = makeWindow({ size: [100, 100], content: { subviews: [effect('fx', [0, 0, 100, 100])] } });
  const h = win.handle();
  const revoked = () => {
    const { proxy, revoke } = Proxy.revocable([[0, 0, 10, 10, 0]], {});
    revoke();
    return proxy;
  };
  const throwingGetter = () => {
    const a = [0, 0, 10, 10, 0];
    Object.defineProperty(a, 2, { get() { throw new Error('getter'); } });
    return a;
  };
  const hostile = {
    'revoked proxy': revoked(),
    'throwing proxy': new Proxy([[0, 0, 10, 10, 0]], { get() { throw new Error('proxy'); } }),
    'throwing valueOf': { valueOf() { throw new Error('valueOf'); } },
    'throwing getter': throwingGetter(),
    'list of revoked proxies': [revoked(), revoked()],
    'list with a throwing getter': [throwingGetter()],
  };
  for (const [name, value] of Object.entries(hostile)) {
    const calls = [
      ['inspect', [value], 'no view'], ['set', [value, 1, 1, true], 0], ['setMask', [value, []], 0],
      ['set', [h, value, value, value], 0],
    ];
    for (const [fn, args, early] of calls) {
      assert.equal(vitrane[fn](...args), early, `${fn} with a ${name}`);
    }
    assert.equal(typeof vitrane.setMask(h, value), 'number', `setMask with a ${name} as rectangles`);
  }
});
