// Finding the areas that hold light text and stretching each pixel against its background.
#include "vision/polarity.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vision {
namespace {

// Light text sits on backgrounds up to this bright; above it, text on a background is dark.
constexpr int MAX_TEXT_BACKGROUND = 192;
// The widest light stroke read as text, as a distance from its edge to its middle (a stroke of
// about 20 pixels, a bold title of over 100 pixels); a wider light shape is a region of its own.
constexpr int MAX_STROKE_DEPTH = 10;
// A background is at least this many times as deep as the light strokes it holds. Letters of
// heavy dark text are as deep as the counters they enclose, never four times deeper.
constexpr int DEPTH_RATIO = 4;

// The background around each pixel: the median over a window much larger than a text stroke.
// The median is the background as long as text covers less than half the window, where a mean
// is pulled over the line by bold white text; it is taken on a quarter-size copy, since a
// full-size pass would cost as much as reading a line.
PixPtr backgroundLevels(Pix* gray) {
  int w = pixGetWidth(gray), h = pixGetHeight(gray);
  int reduce = std::min(w, h) >= 64 ? 4 : 1;
  PixPtr small(reduce == 4 ? pixScaleAreaMap2(PixPtr(pixScaleAreaMap2(gray)).get())
                           : pixClone(gray));
  if (!small) return nullptr;
  int sw = pixGetWidth(small.get()), sh = pixGetHeight(small.get());
  int window = std::max(1, std::min({36 / reduce, sw, sh}) | 1);  // a slim title bar's height
  PixPtr median(pixRankFilterGray(small.get(), window, window, 0.5f));
  if (!median || reduce == 1) return median;
  PixPtr full(pixScaleGrayLI(median.get(), float(w) / sw, float(h) / sh));
  if (!full || pixGetWidth(full.get()) < w || pixGetHeight(full.get()) < h) return nullptr;
  return full;
}

// Pixels nearer their background than white, where the background is dark enough to hold
// light text: the backgrounds themselves, and dark text on light ones. A pixel too bright to be
// such a background is never one, or a light grey window would join its dark title bar and
// selected rows into one shape, to be judged as a whole.
PixPtr darkPixels(Pix* gray, Pix* background) {
  int w = pixGetWidth(gray), h = pixGetHeight(gray);
  PixPtr dark(pixCreate(w, h, 1));
  if (!dark) return nullptr;
  const l_int32 wplGray = pixGetWpl(gray), wplBg = pixGetWpl(background),
                wplDark = pixGetWpl(dark.get());
  for (int y = 0; y < h; ++y) {
    const l_uint32* g = pixGetData(gray) + y * wplGray;
    const l_uint32* b = pixGetData(background) + y * wplBg;
    l_uint32* d = pixGetData(dark.get()) + y * wplDark;
    for (int x = 0; x < w; ++x) {
      int m = std::min<int>(GET_DATA_BYTE(b, x), MAX_TEXT_BACKGROUND);
      int p = GET_DATA_BYTE(g, x);
      if (p * 3 < 2 * m + 255 && p <= MAX_TEXT_BACKGROUND) SET_DATA_BIT(d, x);
    }
  }
  return dark;
}

// The dark shapes with room for a 7 x 7 square; a background that holds text is never thinner.
PixPtr thickShapes(Pix* dark) {
  PixPtr seeds(pixErodeBrick(nullptr, dark, 7, 7));
  if (!seeds) return nullptr;
  return PixPtr(pixSeedfillBinary(nullptr, seeds.get(), dark, 8));
}

// How far a shape's pixels lie from its edge, on the average over the shape rather than at its
// deepest point: its pixels for each one on its edge. A stroke's deepest point is where strokes
// cross or join (the middle of a "4", the bar of an "f"), about twice as deep as the stroke;
// this measure is the half width of the strokes alone. 0 when it cannot be measured.
double meanDepth(Pix* shape) {
  PixPtr framed(pixAddBorder(shape, 1, 0));
  PixPtr core(framed ? pixErodeBrick(nullptr, framed.get(), 3, 3) : nullptr);
  PixPtr edge(core ? pixSubtract(nullptr, framed.get(), core.get()) : nullptr);
  l_int32 area = 0, edgePixels = 0;
  if (!edge || pixCountPixels(framed.get(), &area, nullptr) != 0 ||
      pixCountPixels(edge.get(), &edgePixels, nullptr) != 0 || edgePixels == 0) {
    return 0;
  }
  return double(area) / edgePixels;
}

int maxDistance(Pix* shape) {
  PixPtr distance(pixDistanceFunction(shape, 4, 16, L_BOUNDARY_BG));
  l_uint32 max = 0;
  if (!distance || pixGetMaxValueInRect(distance.get(), nullptr, &max, nullptr, nullptr) != 0) {
    return 0;
  }
  return static_cast<int>(max);
}

// Decides whether one dark shape is a background holding light text, judged by stroke rather
// than by how dark its neighbourhood is: light text is thin against the background around it,
// while the counters and gaps of heavy dark letters are as deep as the letters. On success,
// mask holds the shape with its text (in the shape's box); light regions it encloses that are
// too deep to be strokes (a page, a card, a white box) stay out, to be read as they are.
// lightPixels counts the pixels of the light strokes found.
bool holdsLightText(Pix* shape, Box* box, Pix* dark, PixPtr& mask, l_int32& lightPixels) {
  // The distance maps are the dearest measures here: the shape's is taken only once one of its
  // holes needs it, a hole's only once the count of the shapes it holds and its width leave it
  // a chance of being a stroke.
  std::optional<int> depth;
  PixPtr holes(pixHolesByFilling(shape, 4));
  if (!holes) return false;
  PixaPtr holePixa;
  Pixa* rawPixa = nullptr;
  BoxaPtr holeBoxes(pixConnComp(holes.get(), &rawPixa, 4));
  holePixa.reset(rawPixa);
  if (!holeBoxes || !holePixa) return false;
  PixPtr nested(pixClipRectangle(dark, box, nullptr));  // dark shapes inside the light ones
  if (!nested) return false;
  mask.reset(pixOr(nullptr, shape, holes.get()));
  if (!mask) return false;
  int strokes = 0;
  lightPixels = 0;
  for (int i = 0; i < pixaGetCount(holePixa.get()); ++i) {
    PixPtr hole(pixaGetPix(holePixa.get(), i, L_CLONE));
    l_int32 x = 0, y = 0, hw = 0, hh = 0;
    boxaGetBoxGeometry(holeBoxes.get(), i, &x, &y, &hw, &hh);
    PixPtr inner(pixCreate(hw, hh, 1));
    if (!hole || !inner) return false;
    pixRasterop(inner.get(), 0, 0, hw, hh, PIX_SRC, nested.get(), x, y);
    pixAnd(inner.get(), inner.get(), hole.get());  // the dark shapes it holds
    l_int32 innerShapes = 0;
    pixCountConnComp(inner.get(), 8, &innerShapes);
    PixPtr light(pixSubtract(nullptr, hole.get(), inner.get()));
    if (!light) return false;
    // A letter encloses at most two counters ("B", "g"); a light shape holding more holds text
    // of its own, like a light tab on a dark bar. The background's depth is set against the half
    // width of the strokes, since a tight selected row is not four times as deep as the joins of
    // its letters' strokes.
    bool stroke = false;
    if (innerShapes <= 2) {
      double strokeWidth = meanDepth(light.get());
      if (strokeWidth > 0) {
        if (!depth) depth = maxDistance(shape);
        stroke =
            strokeWidth * DEPTH_RATIO <= *depth && maxDistance(light.get()) <= MAX_STROKE_DEPTH;
      }
    }
    if (stroke) {
      ++strokes;
      l_int32 count = 0;
      pixCountPixels(light.get(), &count, nullptr);
      lightPixels += count;
    } else {
      pixRasterop(mask.get(), x, y, hw, hh, PIX_NOT(PIX_SRC) & PIX_DST, hole.get(), 0, 0);
    }
  }
  // One light mark alone may be a speck of noise in a heavy letter; text has two or more.
  return strokes >= 2;
}

// The pixels of a mid-tone shape that are clearly darker than its level: the strokes of dark
// text on it. A grey row holding black text and a couple of light marks (a scroll bar's thumb, a
// focus dot) reads as dark text on light, and turning it over would wash the text out; so a shape
// counts as light text on dark only when its light strokes outweigh its dark ones.
constexpr int DARK_STROKE_CONTRAST = 64;

l_int32 darkStrokePixels(Pix* shapeGray, Pix* shape, int level) {
  if (level <= DARK_STROKE_CONTRAST) return 0;  // nothing shows darker than a dark background
  PixPtr darker(pixThresholdToBinary(shapeGray, level - DARK_STROKE_CONTRAST));
  if (!darker) return 0;
  pixAnd(darker.get(), darker.get(), shape);
  l_int32 count = 0;
  pixCountPixels(darker.get(), &count, nullptr);
  return count;
}

struct LightTextAreas {
  PixPtr mask;   // 1 bit: the backgrounds that hold light text, with their text
  PixPtr level;  // 8 bits: the typical level of each such background
};

LightTextAreas lightTextAreas(Pix* gray, Pix* background) {
  LightTextAreas areas;
  PixPtr dark = darkPixels(gray, background);
  PixPtr thick(dark ? thickShapes(dark.get()) : nullptr);
  if (!thick) return areas;
  Pixa* rawPixa = nullptr;
  BoxaPtr boxes(pixConnComp(thick.get(), &rawPixa, 8));
  PixaPtr shapes(rawPixa);
  if (!boxes || !shapes) return areas;
  for (int i = 0; i < pixaGetCount(shapes.get()); ++i) {
    PixPtr shape(pixaGetPix(shapes.get(), i, L_CLONE));
    BoxPtr box(boxaGetBox(boxes.get(), i, L_CLONE));
    PixPtr mask;
    l_int32 lightPixels = 0;
    if (!shape || !box || !holdsLightText(shape.get(), box.get(), dark.get(), mask, lightPixels)) {
      continue;
    }
    PixPtr shapeGray(pixClipRectangle(gray, box.get(), nullptr));
    l_float32 level = 0;
    if (!shapeGray ||
        pixGetRankValueMasked(shapeGray.get(), shape.get(), 0, 0, 1, 0.5f, &level, nullptr) != 0) {
      return {};
    }
    if (darkStrokePixels(shapeGray.get(), shape.get(), static_cast<int>(level)) >= lightPixels) {
      continue;
    }
    if (!areas.mask) {
      areas.mask.reset(pixCreateTemplate(dark.get()));
      areas.level.reset(pixCreateTemplate(gray));
      if (!areas.mask || !areas.level) return {};
    }
    pixRasterop(areas.mask.get(), box->x, box->y, box->w, box->h, PIX_SRC | PIX_DST, mask.get(), 0,
                0);
    pixPaintThroughMask(areas.level.get(), mask.get(), box->x, box->y,
                        static_cast<l_uint32>(level));
  }
  return areas;
}

}  // namespace

// Turns light-on-dark areas (dark title bars, dark themes, coloured buttons, selected rows)
// into dark text on white, which is what the layout analysis and the line recogniser are
// trained on. Each pixel is stretched against its background: in an area that holds light text,
// the area's own level becomes white and anything lighter dark; elsewhere the median around the
// pixel becomes white, never darker than a mid gray so that the median inside heavy dark
// letters cannot wash them out. Plain inversion would leave a mid-gray button as a gray box that
// thresholding turns black, text and all.
PixPtr evenPolarity(Pix* gray) {
  PixPtr background = backgroundLevels(gray);
  if (!background) return nullptr;
  LightTextAreas areas = lightTextAreas(gray, background.get());
  if (!areas.mask) return PixPtr(pixClone(gray));
  int w = pixGetWidth(gray), h = pixGetHeight(gray);
  PixPtr out(pixCreate(w, h, 8));
  if (!out) return nullptr;
  constexpr int LIGHT_FLOOR = 160;
  // 255 * 2^16 / span for every background level, so the stretch costs a multiply per pixel.
  int64_t toWhite[256], toBlack[256];
  for (int m = 0; m < 256; ++m) {
    toWhite[m] = (255 << 16) / std::max(m, LIGHT_FLOOR);
    toBlack[m] = (255 << 16) / std::max(255 - m, 1);
  }
  const l_int32 wplGray = pixGetWpl(gray), wplBg = pixGetWpl(background.get()),
                wplMask = pixGetWpl(areas.mask.get()), wplLevel = pixGetWpl(areas.level.get()),
                wplOut = pixGetWpl(out.get());
  for (int y = 0; y < h; ++y) {
    const l_uint32* g = pixGetData(gray) + y * wplGray;
    const l_uint32* b = pixGetData(background.get()) + y * wplBg;
    const l_uint32* d = pixGetData(areas.mask.get()) + y * wplMask;
    const l_uint32* l = pixGetData(areas.level.get()) + y * wplLevel;
    l_uint32* o = pixGetData(out.get()) + y * wplOut;
    for (int x = 0; x < w; ++x) {
      int p = GET_DATA_BYTE(g, x);
      int64_t v;
      if (GET_DATA_BIT(d, x)) {
        int m = GET_DATA_BYTE(l, x);
        v = 255 - std::min<int64_t>((std::max(p - m, 0) * toBlack[m]) >> 16, 255);
      } else {
        v = std::min<int64_t>((p * toWhite[GET_DATA_BYTE(b, x)]) >> 16, 255);
      }
      SET_DATA_BYTE(o, x, static_cast<l_uint32>(v));
    }
  }
  return out;
}

}  // namespace vision
