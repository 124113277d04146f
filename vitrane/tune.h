// Backdrop tuning and rounded-rectangle masks of a window's effect views.
#pragma once
#include <cstdint>
#include <vector>

#include "vitrane/traverse.h"

namespace vitrane {

// The layer key under which a tint layer keeps the opacity it had before it was made
// transparent. It lives and dies with the layer; nothing else remembers it.
inline constexpr const char* SAVED_OPACITY = "quorOpacity";

struct Tuning {
  double radius = 0.0;
  double saturation = 1.0;  // written only when above 0
  bool hideTint = false;    // false gives hidden tint layers their opacity back
};

// Puts every effect view of view's window into the active state and tunes its layers, leaving
// the layers of an effect view inside it to that view. Returns how many backdrop layers had their
// blur radius written and their filter list re-applied.
std::int32_t tune(const ViewRef& view, const Tuning& tuning);

// x, y, width, height in the content area's coordinates (top-left origin, y down), and the
// corner radius.
struct MaskRect {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

// What a mask image draws: the rectangles of its call and the effect view's top-left corner in
// content-area coordinates. Made once, never changed.
struct MaskSnapshot {
  std::vector<MaskRect> rects;
  double x0 = 0, y0 = 0;
};

// The mask image's drawing routine: each rectangle in opaque black, moved by the view's corner,
// its corner radius limited to half its smaller side.
bool drawMask(const MaskSnapshot& snapshot);

// Installs on every effect view of view's window of at least 1 x 1 points a mask that shows its
// material only inside rects. Returns how many views got one.
std::int32_t mask(const ViewRef& view, const std::vector<MaskRect>& rects);

}  // namespace vitrane
