// Shared by the node tests: loads the module and the test add-on that CTest names, and builds
// windows from plain descriptions.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const MODULE = process.env.VITRANE_MODULE;
export const vitrane = require(MODULE);
export const kit = require(process.env.VITRANE_TESTKIT);

export const blur = (inputRadius) => ({ name: 'gaussianBlur', inputRadius });
export const saturate = (inputAmount) => ({ name: 'colorSaturate', inputAmount });

// An effect view description: frame in the unflipped content view's coordinates.
export function effect(id, frame, layer, more = {}) {
  return { id, class: 'NSVisualEffectView', frame, material: 3, state: 0, layer, ...more };
}

// A window with views built from desc ({size, content, titlebar_views}); dump() reads it back,
// with find(id) for a view or layer of it.
export function makeWindow(desc) {
  const w = kit.build(JSON.stringify(desc));
  const win = {
    w,
    handle: (id) => (id === undefined ? kit.handle(w) : kit.handle(w, id)),
    dump: () => JSON.parse(kit.dump(w)),
    find: (id) => findId(win.dump(), id),
    mask: (id) => kit.drawMask(w, id),
    setFrame: (id, frame) => kit.setFrame(w, id, frame),
    close: () => kit.close(w),
  };
  return win;
}

export function findId(node, id) {
  if (!node || typeof node !== 'object') return undefined;
  if (node.id === id) return node;
  for (const child of [node.layer, ...(node.subviews ?? []), ...(node.sublayers ?? [])]) {
    const hit = findId(child, id);
    if (hit) return hit;
  }
  return undefined;
}

// Alpha of pixel (x, y) of a drawn mask.
export const alpha = (m, x, y) => m.alpha[y * m.width + x];
