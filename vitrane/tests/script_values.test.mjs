// Throws random script values at every argument of the three functions, a fixed number of calls
// (VITRANE_FUZZ_CALLS) from a fixed seed (VITRANE_FUZZ_SEED), so every run makes the same calls
// and a failure seen once can be replayed. Whatever a script hands over, each call returns its
// documented kind of result, never throws (not even what a script's own getter or proxy raises)
// and never takes the process down; a live window keeps working afterwards.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { blur, effect, makeWindow, saturate, vitrane } from './kit.mjs';

const calls = Number(process.env.VITRANE_FUZZ_CALLS ?? 10000);
const seed = Number(process.env.VITRANE_FUZZ_SEED ?? 20240611);
const replay = `replay with VITRANE_FUZZ_SEED=${seed} VITRANE_FUZZ_CALLS=${calls}`;

// A small, seedable generator.
function rng(s) {
  let x = s >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 4294967296;
  };
}

function glass() {
  return makeWindow({
    content: {
      subviews: [
        effect('fx', [10, 10, 100, 80], {
          sublayers: [
            { class: 'CABackdropLayer', filters: [blur(30), saturate(1.8)] },
            { opacity: 0.7, bg: true },
          ],
        }),
        effect('tiny', [0, 0, 0.5, 0.5], {}),
      ],
    },
  });
}

function randomValue(r, handles, depth = 0) {
  const pick = Math.floor(r() * 18);
  const num = () =>
    [0, -0, 1, -1, 0.5, 1e308, -1e308, NaN, Infinity, -Infinity, 2 ** 53, 7, 40][
      Math.floor(r() * 13)
    ];
  switch (pick) {
    case 0: return undefined;
    case 1: return null;
    case 2: return num();
    case 3: return r() * 2000 - 1000;
    case 4: return 'x'.repeat(Math.floor(r() * 20));
    case 5: return r() < 0.5;
    case 6: return Symbol('s');
    case 7: return BigInt(Math.floor(r() * 1e6));
    case 8: return () => 1;
    case 9: { // a buffer of any length and content
      const b = Buffer.alloc(Math.floor(r() * 12));
      for (let i = 0; i < b.length; i++) b[i] = Math.floor(r() * 256);
      return b;
    }
    case 10: return handles[Math.floor(r() * handles.length)];
    case 11: { // a live handle with a byte changed
      const b = Buffer.from(handles[Math.floor(r() * handles.length)]);
      b[Math.floor(r() * b.length)] ^= 1 << Math.floor(r() * 8);
      return b;
    }
    case 12: case 13: { // arrays, nested, with holes and odd members
      if (depth > 2) return [];
      const a = [];
      const n = Math.floor(r() * 8);
      for (let i = 0; i < n; i++) a.push(depth < 2 && r() < 0.7 ? [num(), num(), num(), num(), num()] : randomValue(r, handles, depth + 1));
      if (r() < 0.1) a.length = 1 + Math.floor(r() * 100000);
      return a;
    }
    case 14: { // getters that throw
      const a = [1, 2, 3, 4, 5];
      Object.defineProperty(a, Math.floor(r() * 5), { get() { throw new Error('getter'); } });
      return r() < 0.5 ? a : [a];
    }
    case 15: {
      if (r() < 0.5) return new Proxy([], { get() { throw new Error('proxy'); } });
      const { proxy, revoke } = Proxy.revocable([[1, 2, 3, 4, 5]], {});
      revoke();
      return r() < 0.5 ? proxy : [proxy];
    }
    case 16: return { length: Math.floor(r() * 10), 0: 1 };
    default: return new Float64Array(Math.floor(r() * 10));
  }
}

test(`random script values for every argument (seed ${seed}, ${calls} calls)`, () => {
  console.log(`script values: seed ${seed}, ${calls} calls; ${replay}`);
  const r = rng(seed);
  const windows = [glass(), glass()];
  const handles = windows.map((w) => w.handle());
  const fns = ['inspect', 'set', 'setMask'];
  for (let call = 0; call < calls; call++) {
    const fn = fns[Math.floor(r() * 3)];
    const args = [];
    const n = Math.floor(r() * 6);
    for (let i = 0; i < n; i++) args.push(randomValue(r, handles));
    const where = `call ${call}, ${fn}; ${replay}`;
    let result;
    try {
      result = vitrane[fn](...args);
    } catch (e) {
      // Not even what a script's own getter or proxy throws comes back.
      assert.fail(`${where} threw ${e}`);
    }
    assert.equal(typeof result, fn === 'inspect' ? 'string' : 'number', `${where} gave ${result}`);
  }
  // The windows still answer as they should.
  assert.match(vitrane.inspect(handles[0]), /NSVisualEffectView/, replay);
  assert.equal(typeof vitrane.set(handles[1], 10, 1, false), 'number', replay);
});
